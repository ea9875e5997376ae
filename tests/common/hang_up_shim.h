/* Makes certain what a closing pseudo-terminal shows only now and then, for everything linked
 * into the program that links hang_up_shim.c (its poll and ioctl take the place of the C
 * library's): on the watched terminal, a hang-up that poll reports without POLLIN (which of the
 * two a closing pty shows is a race), and a FIONREAD that still answers 0 once the line has
 * hung up (as it does until the kernel has done hanging it up). Every other call reaches the
 * kernel unchanged. */
#ifndef TAVRIN_TESTS_HANG_UP_SHIM_H
#define TAVRIN_TESTS_HANG_UP_SHIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Watches the terminal at path (until the next call); null watches none. 0, or -1 when path
 * cannot be looked at. */
int hang_up_shim_watch(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_TESTS_HANG_UP_SHIM_H */
