/*
 * The end of a sale at a till: the total on the customer display, the receipt printed and cut, the
 * cash drawer opened.
 *
 *   till RECEIPT.BMP [TOTAL]
 *
 * RECEIPT.BMP is the receipt as the till's own layout drew it: a 1-bit BMP as wide as the paper
 * (576 dots). Build against the installed library:
 *   cc till.c $(pkg-config --cflags --libs torvi-peripheral) -o till
 */
#include <stdio.h>
#include <string.h>

#include <TorviPeripheral.h>

/* The first of the system's own peripherals whose product string contains `word`, or NULL. */
static AL_Device *find_device(AL_Device *list, const char *word) {
    for (AL_Device *d = list; d != NULL; d = d->next) {
        if (d->kind == AL_DEVICE_USB && strstr(d->info.usb.product, word) != NULL) {
            return d;
        }
    }
    return NULL;
}

static int fail(const char *what, int code) {
    fprintf(stderr, "till: %s failed with code %d\n", what, code);
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: till RECEIPT.BMP [TOTAL]\n");
        return 2;
    }
    const char *receipt = argv[1];
    char total[64];
    snprintf(total, sizeof total, "TOTAL %s", argc > 2 ? argv[2] : "6.80");

    AL_Device *devices = AL_GetUSBDeviceList();
    AL_Device *display = find_device(devices, "Display");
    AL_Device *printer = find_device(devices, "Printer");
    if (display == NULL || printer == NULL) {
        AL_FreeDeviceList(devices);
        fprintf(stderr, "till: no customer display or no receipt printer attached\n");
        return 1;
    }

    int status = 0;
    int rc = AL_CDx_Open(0, display);
    if (rc != 0) {
        status = fail("opening the customer display", rc);
        goto free_list;
    }
    if ((rc = AL_CDx_Clear()) != 0 ||
        (rc = AL_CDx_WriteMsg((const uint8_t *)total, (int)strlen(total))) != 0) {
        status = fail("showing the total", rc);
        goto close_display;
    }

    /* Printer type 1: 576 dots a line. */
    rc = AL_Printer_Open(1, printer);
    if (rc != 0) {
        status = fail("opening the receipt printer", rc);
        goto close_display;
    }
    rc = AL_Printer_PrintBmpFile(receipt);
    if (rc == 2) {
        fprintf(stderr, "till: the printer is out of paper\n");
        status = 1;
        goto close_printer;
    }
    if (rc != 0 || (rc = AL_Printer_Feed(48)) != 0 || (rc = AL_Printer_Cut()) != 0) {
        status = fail("printing the receipt", rc);
        goto close_printer;
    }
    if ((rc = AL_Printer_OpenDrawer()) != 0) {
        status = fail("opening the cash drawer", rc);
        goto close_printer;
    }
    printf("%s shown, receipt printed, drawer opened\n", total);

close_printer:
    AL_Printer_Close();
close_display:
    AL_CDx_Close();
free_list:
    AL_FreeDeviceList(devices);
    return status;
}
