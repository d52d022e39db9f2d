/* The calls of the fiscal library libqev that paper_sensor_calibration makes, with the C linkage of
 * that library. The program is built against these declarations whether it links the fiscal
 * library of the board or the stand-in of this folder. */
#ifndef QEV_H
#define QEV_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the library up; called once at start-up. */
int QevInit(void);

/* Delivers one request of `size` data bytes to the fiscal printer on `channel`. */
int FP_SendCommand(int channel, int mode, const unsigned char *data, int size);

/* Waits for the fiscal printer's reply on `channel` and stores its data bytes in `buffer` (room for
 * 255 bytes) and their count in `size`. Returns 0 on success, anything else on failure. */
int FP_ReceiveCommand(int channel, unsigned char *buffer, int *size, int flags, int timeout);

/* Trace output at the given level. */
void qevlib_do_trace(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
