/*
 * Holds the customer display open the way a till does between sales, until the file named by its
 * argument appears, then tries the display again and prints what the library answered:
 *   "open 0" once open, then "clear CODE" and "not open" when the library reports it so.
 */
#include <stdio.h>
#include <unistd.h>

#include <TorviPeripheral.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: display_hold FILE\n");
        return 2;
    }
    int rc = AL_CDx_Open(0, NULL);
    printf("open %d\n", rc);
    fflush(stdout);
    if (rc != 0) return 1;
    for (int i = 0; i < 1200 && access(argv[1], F_OK) != 0; ++i) usleep(100 * 1000);
    rc = AL_CDx_Clear();
    printf("clear %d\n%s\n", rc, rc == AL_ERR_NOT_OPEN ? "not open" : "still open");
    AL_CDx_Close();
    return rc == AL_ERR_NOT_OPEN ? 0 : 1;
}
