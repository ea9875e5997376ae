/* Dresses one pseudo-terminal as a UART for everything linked into the program that links
 * uart_shim.c (its fstat and ioctl take the place of the C library's): fstat of it reports a
 * serial port's device number, and TIOCGSERIAL / TIOCSSERIAL, which a pty refuses, are
 * answered and recorded as a serial driver would. Every other request reaches the kernel
 * unchanged, so the exclusive flag and the line settings are the pty's own. */
#ifndef TAVRIN_TESTS_UART_SHIM_H
#define TAVRIN_TESTS_UART_SHIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Dresses the terminal at path (until the next call); null undresses. 0, or -1 when path
 * cannot be looked at. */
int uart_shim_dress(const char* path);
/* The driver flags TIOCGSERIAL reports; refused: it fails with ENOTTY, as on a pty. */
void uart_shim_serial_flags(int flags, int refused);
/* TIOCSSERIAL requests seen since the last dress: their number, and the flags of the last. */
int uart_shim_set_count(void);
int uart_shim_last_set_flags(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_TESTS_UART_SHIM_H */
