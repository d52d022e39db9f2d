/* A plain C99 caller of the library: the header compiles as C and the names link unmangled. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "TorviPeripheral.h"

int main(void)
{
    AL_Device dev;
    AL_Device *copy;
    byte_buffer *bytes;

    memset(&dev, 0, sizeof dev);
    dev.kind = AL_DEVICE_SERIAL;
    strcpy(dev.info.serial.path, "/dev/ttyS1");
    dev.info.serial.baud = 9600;
    copy = AL_DeviceDup(&dev);
    if (copy == NULL || strcmp(copy->info.serial.path, "/dev/ttyS1") != 0 || copy->next != NULL) {
        fprintf(stderr, "AL_DeviceDup failed\n");
        return 1;
    }
    AL_FreeDeviceList(copy);

    bytes = fromHex("1A2b");
    if (bytes == NULL || bytes->size != 2 || bytes->data[0] != 0x1A || bytes->data[1] != 0x2B) {
        fprintf(stderr, "fromHex failed\n");
        return 1;
    }
    free(bytes->data);
    free(bytes);
    return 0;
}
