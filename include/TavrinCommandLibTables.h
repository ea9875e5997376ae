/*
 * TavrinCommandLibTables.h: the facts of TavrinCommandLib.h as tables, for programs that make
 * their own lists from them (a front end's settings, a message per result code) instead of
 * copying them. TavrinCommandLib.h stays the contract and documents every function and code;
 * this header adds nothing to the library and declares no function. It includes the main
 * header. C99 and C++.
 *
 * Each table is an X-macro (libuv's UV_ERRNO_MAP): define a macro X with the row's arguments,
 * pass it to the table, and each row becomes one expansion of X. Example, a message for a
 * result of Read (its codes are of the SLOT and READ families):
 *
 *   #define READ_MESSAGE(name, value, family, message) \
 *     if ((TAVRIN_FAMILY_##family == TAVRIN_FAMILY_SLOT || \
 *          TAVRIN_FAMILY_##family == TAVRIN_FAMILY_READ) && rc == (value)) return message;
 *   TAVRIN_RESULT_CODES(READ_MESSAGE)
 *
 * The library is made from these tables: an exported getter and setter per setting row, and a
 * build that fails when a row and the main header disagree.
 */
#ifndef TAVRIN_COMMAND_LIB_TABLES_H
#define TAVRIN_COMMAND_LIB_TABLES_H

#include "TavrinCommandLib.h"

/* ---- Settings ----
 * One row per instrument setting: name (the readable name tavrinctl uses, lower case, words
 * joined by '-'), word (the instrument's own: the getter sends word "?", the setter word "="
 * and the value), and the exported functions that read and write it (declared in
 * TavrinCommandLib.h). */

/* X(name, word, Getter, Setter) */
#define TAVRIN_READ_WRITE_SETTINGS(X)                                                 \
  X("frequency", "freq", GetFrequency, SetFrequency)                                  \
  X("blade", "blade", GetBladeType, SetBladeType)                                     \
  X("harmonic-multiplier", "nharmonic", GetHarmonicMultiplier, SetHarmonicMultiplier) \
  X("harmonic-divider", "dharmonic", GetHarmonicDivider, SetHarmonicDivider)          \
  X("phase", "phase", GetPhase, SetPhase)                                             \
  X("enable", "enable", GetEnable, SetEnable)                                         \
  X("reference", "ref", GetReference, SetReference)                                   \
  X("reference-output", "output", GetReferenceOutput, SetReferenceOutput)             \
  X("intensity", "intensity", GetDisplayIntensity, SetDisplayIntensity)               \
  X("verbose", "verbose", GetVerbose, SetVerbose)                                     \
  X("cycle-adjust", "oncycle", GetCycleAdjust, SetCycleAdjust)

/* X(name, word, Getter) */
#define TAVRIN_READ_ONLY_SETTINGS(X)                                   \
  X("reference-frequency", "input", GetReferenceFrequency)             \
  X("reference-out-frequency", "refoutfreq", GetReferenceOutFrequency) \
  X("locked", "locked", GetLocked)

/* X(name, word, Setter) */
#define TAVRIN_WRITE_ONLY_SETTINGS(X) X("language", "text", SetLanguage)

/* ---- Result codes ----
 * One row per result code: its name in TavrinCommandLib.h, its value, its family and a
 * message. Values repeat between families (-1 is TAVRIN_OPEN_FAILED, TAVRIN_SLOT_OUT_OF_RANGE,
 * TAVRIN_LIST_NO_TABLE and TAVRIN_BAD_ARGUMENT), so a code is looked up by the family of the
 * function that returned it:
 *   Open               OPEN
 *   Close              SLOT
 *   Write              SLOT, WRITE (or the count written)
 *   Read               SLOT, READ (or the count read)
 *   List               LIST (or the count listed)
 *   Set, Get           EXCHANGE
 *   typed commands     TYPED (GetFrequency .. SetLanguage, GetId, Restore)
 *   OpenPort           OPEN
 *   GetReason, SetTimeoutMs, GetReconnections   SLOT
 *   Exchange, GetValue EXCHANGE
 *   ProbePort          PROBE
 * IsOpen, SetTimeout, Purge, IsNetworkName, InterruptWaits, ClearInterrupt and
 * GetInterruptDescriptor return no code. TAVRIN_FAMILY_<family> names each family as a
 * number, for comparisons (see the example above). */
#define TAVRIN_FAMILY_OPEN 1
#define TAVRIN_FAMILY_SLOT 2
#define TAVRIN_FAMILY_WRITE 3
#define TAVRIN_FAMILY_READ 4
#define TAVRIN_FAMILY_LIST 5
#define TAVRIN_FAMILY_EXCHANGE 6
#define TAVRIN_FAMILY_TYPED 7
#define TAVRIN_FAMILY_PROBE 8

/* X(name, value, family, message) */
#define TAVRIN_RESULT_CODES(X)                                                                    \
  X(TAVRIN_OPEN_FAILED, -1, OPEN, "the device cannot be opened, or the name is bad")              \
  X(TAVRIN_OPEN_NO_SLOT, -2, OPEN, "no free slot")                                                \
  X(TAVRIN_OPEN_NO_MEMORY, -3, OPEN, "out of memory")                                             \
  X(TAVRIN_OPEN_INTERRUPTED, -4, OPEN, "interrupted (InterruptWaits)")                            \
  X(TAVRIN_SLOT_OUT_OF_RANGE, -1, SLOT, "the index is outside 0 .. 255")                          \
  X(TAVRIN_SLOT_EMPTY, -2, SLOT, "nothing is open at this index")                                 \
  X(TAVRIN_SLOT_NOT_LIVE, -3, SLOT, "the port is being closed by another thread")                 \
  X(TAVRIN_WRITE_SHORT, -4, WRITE, "fewer bytes were written than asked")                         \
  X(TAVRIN_WRITE_FAILED, -5, WRITE, "the write failed, or bad arguments")                         \
  X(TAVRIN_READ_FAILED, -4, READ, "the read failed, or bad arguments")                            \
  X(TAVRIN_READ_NOT_RXCHAR, -5, READ, "the awaited event was not a received character")           \
  X(TAVRIN_LIST_NO_TABLE, -1, LIST, "the system's table of serial ports cannot be read")          \
  X(TAVRIN_LIST_FAILED, -2, LIST, "reading an entry of the port table failed")                    \
  X(TAVRIN_LIST_NULL_BUFFER, -3, LIST, "the library refused the buffer")                          \
  X(TAVRIN_EXCHANGE_OK, 0, EXCHANGE, "the instrument prompted: the reply is complete")            \
  X(TAVRIN_EXCHANGE_NOT_DEFINED, 234, EXCHANGE,                                                   \
    "the instrument does not know the command (CMD_NOT_DEFINED)")                                 \
  X(TAVRIN_EXCHANGE_TIMEOUT, 235, EXCHANGE, "no complete reply within the port's time-out")       \
  X(TAVRIN_EXCHANGE_READ_FAILED, 236, EXCHANGE,                                                   \
    "a read from the port failed, or the index names no open port")                               \
  X(TAVRIN_EXCHANGE_BAD_ARGUMENT, 237, EXCHANGE,                                                  \
    "the library refused an argument (null or too long); nothing was sent")                       \
  X(TAVRIN_EXCHANGE_REFUSED, 233, EXCHANGE, "the instrument refused the value")                   \
  X(TAVRIN_EXCHANGE_NO_VALUE, 232, EXCHANGE, "the reply held no value")                           \
  X(TAVRIN_EXCHANGE_INTERRUPTED, 231, EXCHANGE, "interrupted (InterruptWaits)")                   \
  X(TAVRIN_OK, 0, TYPED, "the instrument prompted: the reply is complete")                        \
  X(TAVRIN_NOT_DEFINED, -4, TYPED, "the instrument does not know the command (CMD_NOT_DEFINED)")  \
  X(TAVRIN_TIMEOUT, -3, TYPED, "no complete reply within the port's time-out")                    \
  X(TAVRIN_READ_ERROR, -2, TYPED, "a read from the port failed, or the index names no open port") \
  X(TAVRIN_BAD_ARGUMENT, -1, TYPED,                                                               \
    "the library refused an argument (null or too long); nothing was sent")                       \
  X(TAVRIN_PROBE_ANSWERED, 0, PROBE, "the instrument gave its identification")                    \
  X(TAVRIN_PROBE_SILENT, 1, PROBE, "no complete reply within the time-out")                       \
  X(TAVRIN_PROBE_SKIPPED, 2, PROBE, "skipped: open here, held by another, a session's")           \
  X(TAVRIN_PROBE_OPEN_FAILED, 3, PROBE, "the port cannot be opened")                              \
  X(TAVRIN_PROBE_FAILED, 4, PROBE, "the port opened, but gave no identification")                 \
  X(TAVRIN_PROBE_INTERRUPTED, 5, PROBE, "interrupted (InterruptWaits)")

/* A typed command's code is its exchange's less TAVRIN_TYPED_OFFSET (238): 234 .. 237 become
 * TAVRIN_NOT_DEFINED .. TAVRIN_BAD_ARGUMENT, and 0 stays 0; the codes below 234 that only the
 * extended interface returns have no typed twin. Both macros evaluate code more than once.
 * TAVRIN_EXCHANGE_FROM_TYPED leaves any other value as it is. */
#define TAVRIN_TYPED_OFFSET (TAVRIN_EXCHANGE_NOT_DEFINED - TAVRIN_NOT_DEFINED)
#define TAVRIN_TYPED_FROM_EXCHANGE(code) \
  ((code) == TAVRIN_EXCHANGE_OK ? TAVRIN_OK : (code) - (TAVRIN_TYPED_OFFSET))
#define TAVRIN_EXCHANGE_FROM_TYPED(code)                                                        \
  ((code) >= TAVRIN_NOT_DEFINED && (code) <= TAVRIN_BAD_ARGUMENT ? (code) + TAVRIN_TYPED_OFFSET \
                                                                 : (code))

/* ---- Sizes and flags ----
 * The other numbers of TavrinCommandLib.h. X(name, value) */
#define TAVRIN_CONSTANTS(X)            \
  X(TAVRIN_MAX_PORTS, 256)             \
  X(TAVRIN_MAX_NAME_LENGTH, 79)        \
  X(TAVRIN_MAX_COMMAND_LENGTH, 254)    \
  X(TAVRIN_REPLY_BUFFER_SIZE, 1048576) \
  X(TAVRIN_ID_BUFFER_SIZE, 256)        \
  X(TAVRIN_LIST_BUFFER_SIZE, 255)      \
  X(TAVRIN_DEFAULT_TIMEOUT, 3)         \
  X(TAVRIN_PURGE_INPUT, 1)             \
  X(TAVRIN_PURGE_OUTPUT, 2)            \
  X(TAVRIN_WORDS_BUFFER_SIZE, 256)     \
  X(TAVRIN_MAX_WORD_LENGTH, 16)

/* ---- Reasons ----
 * One row per reason code (OpenPort, GetReason, ProbePort): its name in TavrinCommandLib.h, its
 * value and the words the reason's words begin with. X(name, value, words) */
#define TAVRIN_REASONS(X)                                                       \
  X(TAVRIN_REASON_NONE, 0, "no failure")                                        \
  X(TAVRIN_REASON_OTHER, 1, "the system refused")                               \
  X(TAVRIN_REASON_BAD_NAME, 2, "bad name")                                      \
  X(TAVRIN_REASON_BAD_OPTION, 3, "an option the library does not take")         \
  X(TAVRIN_REASON_NO_DEVICE, 4, "no such device")                               \
  X(TAVRIN_REASON_PERMISSION, 5, "permission denied")                           \
  X(TAVRIN_REASON_IN_USE, 6, "in use")                                          \
  X(TAVRIN_REASON_NOT_SERIAL, 7, "not a serial device")                         \
  X(TAVRIN_REASON_NO_SUCH_HOST, 8, "no such host")                              \
  X(TAVRIN_REASON_REFUSED, 9, "connection refused: no server there")            \
  X(TAVRIN_REASON_TIMED_OUT, 10, "no connection within the time-out")           \
  X(TAVRIN_REASON_SERVER_REFUSED, 11, "the server refused the connection")      \
  X(TAVRIN_REASON_NO_MEMORY, 12, "out of memory")                               \
  X(TAVRIN_REASON_NO_SLOT, 13, "all 256 ports are open")                        \
  X(TAVRIN_REASON_OPEN_HERE, 14, "already open in this process")                \
  X(TAVRIN_REASON_SESSION_TERMINAL, 15, "a session's terminal")                 \
  X(TAVRIN_REASON_LOST, 16, "the device or its line went away")                 \
  X(TAVRIN_REASON_REPLY_TIMED_OUT, 17, "no complete reply within the time-out") \
  X(TAVRIN_REASON_INTERRUPTED, 18, "interrupted (InterruptWaits)")

/* ---- Port details ----
 * One row per field of a ListPortDetails line, in the order of the line: its key and what it
 * holds. X(key, what) */
#define TAVRIN_PORT_DETAILS(X)                                                                     \
  X("port", "the name to pass to Open, as List gives it")                                          \
  X("driver", "List's second field: Linux the kernel driver, Windows the driver's object name")    \
  X("description", "Windows the friendly name; Linux a USB port's interface, else product string") \
  X("by_id", "Linux: the port's name under /dev/serial/by-id, the same whichever ttyUSB it is")    \
  X("by_path", "Linux: the port's name under /dev/serial/by-path, the same for the same socket")   \
  X("vid", "a USB device's vendor id, 4 lower-case hex digits")                                    \
  X("pid", "a USB device's product id, 4 lower-case hex digits")                                   \
  X("serial_number", "a USB device's serial number")                                               \
  X("manufacturer", "Linux the USB manufacturer string, Windows the driver's manufacturer")        \
  X("product", "Linux: the USB product string")                                                    \
  X("interface", "Linux: the USB interface string")                                                \
  X("location",                                                                                    \
    "Linux the USB bus path (1-1.2, or 1-1.2:1.0 on a device of several interfaces), "             \
    "Windows the system's location words")                                                         \
  X("hardware_id", "Windows the device's first hardware id; Linux a PNP device's id (PNP0501)")

/* ---- The library's other numbers ----
 * What the functions' documentation states in words, for hosts that keep to the same rules. */
#define TAVRIN_SETTLE_MS 150       /* a setter's wait after its exchange, the port held */
#define TAVRIN_WRITE_LIMIT_MS 5000 /* how long Write waits for the bytes to leave */
/* The instrument's rate as it leaves the factory: what the hosts open with unless told. */
#define TAVRIN_DEFAULT_BAUD_RATE 115200
#define TAVRIN_DEFAULT_TIMEOUT_MS 3000 /* TAVRIN_DEFAULT_TIMEOUT in milliseconds */
#define TAVRIN_PROMPT_CHARACTERS "><"  /* either ends a reply */
/* Characters a reply keeps: TAVRIN_REPLY_BUFFER_SIZE - 1. */
#define TAVRIN_MAX_REPLY_LENGTH 1048575
/* Windows: a name longer than this is opened in the device namespace (COM10 and above exist
 * only there), with this prefix before it; shorter names are opened as they are. */
#define TAVRIN_WINDOWS_SHORT_NAME_LENGTH 4
#define TAVRIN_WINDOWS_DEVICE_PREFIX "\\\\.\\"

#endif /* TAVRIN_COMMAND_LIB_TABLES_H */
