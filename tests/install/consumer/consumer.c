/* Calls the installed library without any device: the printer is not open, and the class names. */
#include <stdio.h>
#include <string.h>

#include <TorviPeripheral.h>

int main(void) {
    if (AL_Printer_DotWidth() != -1 || strcmp(parse_usb_class_code(7), "print") != 0) {
        fprintf(stderr, "unexpected answers from the library\n");
        return 1;
    }
    printf("c ok %d\n", AL_CDx_Clear());
    return 0;
}
