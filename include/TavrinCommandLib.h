/*
 * TavrinCommandLib: control of an optical chopper controller over a serial port.
 *
 * Threads. The library starts no threads and runs no timers. Every function runs on the
 * caller's thread, and every function may be called from any thread at any time:
 *   - Calls on one port take turns: two threads exchanging on one index each get their own
 *     whole reply, and a setter's 150 ms settle ends before the next command on that port is
 *     sent. Write, Read and Purge take the same turn. Turns go in the order the calls asked
 *     for them: no call is overtaken by one that asked later, also when a thread calls again
 *     the moment its call returns. Different ports run fully in parallel.
 *   - Close from another thread is safe at any moment. It ends the waits of calls on that port
 *     (an exchange, a Read waiting for its first byte) within 100 ms, waits for those calls to
 *     return (a setter's 150 ms settle is not cut short), then releases the device. The calls
 *     it cut short report a port that is gone:
 *     Set and Get TAVRIN_EXCHANGE_READ_FAILED, typed commands TAVRIN_READ_ERROR, Read
 *     TAVRIN_READ_FAILED, Write TAVRIN_WRITE_FAILED; calls that arrive while it closes get
 *     TAVRIN_SLOT_NOT_LIVE (Close, Write, Read) or the codes above. No call ever reaches a
 *     port that later took the index.
 *   - Open does its device work outside the table's lock: a slow device holds up no other
 *     port, and two Opens of one name share one port.
 *   - After fork(), the child has none of its parent's ports: every index names an empty slot
 *     there (TAVRIN_SLOT_EMPTY, TAVRIN_EXCHANGE_READ_FAILED, TAVRIN_READ_ERROR), also for
 *     calls that other threads of the parent had under way, and the parent's devices stay
 *     the parent's (Open of one of them gives TAVRIN_OPEN_FAILED). Nothing the child does,
 *     Close and its exit included, reaches the parent's ports. A fork waits only while another
 *     thread makes or releases a device's descriptor, never for a name server, a connection or
 *     a server's answer. Windows has no fork; there, network sockets are not inherited by child
 *     processes (a child started with inheritance keeps no connection after Close).
 *   - What stays the caller's: an index is a plain number, so a thread that keeps using an
 *     index after another thread closed it reaches whatever port is opened there next; a Read
 *     with a negative count holds its port (blocking every other call on it) until a byte
 *     arrives or the port is closed.
 * Waits keep their bounds when signals interrupt them.
 *
 * Buffers. Every pointer a caller passes stays the caller's; the library keeps none after the
 * call returns. Where a function takes a buffer without a size, its documentation says how
 * large the buffer must be.
 *
 * Trace. When the environment variable TAVRIN_TRACE names a file at the first call of Open,
 * Close, Write, Read, Purge, Set, Get, a typed command or one of the extended interface, the
 * library appends one line per such call to it (Purge: only when it met a lost device;
 * OpenPort's is an open line, Exchange's and GetValue's exchange lines, ProbePort's the open,
 * exchange and close lines of its port), and one more for each loss a call met and each
 * reconnection it made; "-" means standard error. The variable is read once, at that first
 * call, from the process's environment: set it before the program starts, or at run time
 * before the first Open (setenv; on Windows SetEnvironmentVariable, or _putenv of whichever C
 * run time the host uses). Lines, each written whole, never interleaved between threads:
 *   MS PORT open result=R
 *   MS PORT close index=I result=R
 *   MS PORT write bytes="..." result=R
 *   MS PORT read bytes="..." result=R        (reads that return 0 are left out)
 *   MS PORT exchange sent="..." reply="..." code=C ms=D [leftover="..." leftover_bytes=N]
 *   MS PORT CALL lost                        (the call, exchange, write, read or purge, met
 *                                            the loss of the port's device: see Devices
 *                                            that go and come back)
 *   MS PORT reconnected ms=D                 (the device was reached again after D ms)
 *   MS PORT identity different id="..." known="..."
 *                                            (the device reached again answers as another
 *                                            instrument: see Devices that go and come back)
 *   MS PORT identity unconfirmed known="..." (it did not say which it is)
 *   MS - trace lost=N                        (N lines were dropped before this one)
 * MS is a monotonic clock in milliseconds (only differences mean anything); PORT is the name
 * given to Open, or "-" when the index names no port; bytes are shown with \r, \n, \" and \\
 * escaped and other bytes outside printable ASCII as \xNN. Every exchange is traced, the typed
 * commands' (setters included) too. An exchange's reply is what arrived of its reply, also on a
 * time-out, zero bytes included; leftover, when there was any, is what the exchange read that
 * was not its reply (late replies of earlier exchanges, what came before its write): its first
 * 4096 bytes, and N, how many there were. D does not include a setter's 150 ms settle.
 * The trace never holds up or stops the program: a line is written after the call has let go
 * of its port and every lock, and never waits: a line the file cannot take at once (a pipe
 * whose reader is behind, a terminal that would stop a background job with SIGTTOU because
 * tostop is set) is dropped and counted in the next "trace lost" line. A FIFO without a reader
 * opens no trace, and a reader that goes away raises no SIGPIPE. Lines written to a pipe or a
 * terminal are cut at 4096 bytes, so that each leaves whole (a full terminal may take one in
 * part: the next then starts on a line of its own). On Windows, when "-" is a pipe that the
 * program set up as its standard error, a reader that stops can hold up the thread that writes
 * a line (never a port or a lock). A trace file that cannot be opened or written changes no
 * result. Off, the trace costs one test per call; on, each event costs one
 * formatted write (see bench/README.md).
 *
 * Result codes. Every function returns a 32-bit signed integer. Three families exist:
 *   - port functions (Open .. Purge, List): small negative codes, TAVRIN_OPEN_*, TAVRIN_SLOT_*,
 *     TAVRIN_WRITE_*, TAVRIN_READ_*, TAVRIN_LIST_*;
 *   - Set and Get: transaction codes TAVRIN_EXCHANGE_*;
 *   - typed commands: TAVRIN_OK or TAVRIN_NOT_DEFINED .. TAVRIN_BAD_ARGUMENT (the transaction
 *     code less 238).
 * The extended interface at the end adds codes to the first two families, and ProbePort's
 * TAVRIN_PROBE_*; its new exchange codes have no typed twin.
 * TavrinCommandLibTables.h lists the codes with a message each, the settings, the reasons and
 * the library's other numbers (the settle, the write bound, the prompt), as tables.
 */
#ifndef TAVRIN_COMMAND_LIB_H
#define TAVRIN_COMMAND_LIB_H

#include <stdint.h>

#include "TavrinCommandLibVersion.h"

#if defined(_WIN32)
#if defined(TAVRIN_BUILDING_LIBRARY)
#define TAVRIN_API __declspec(dllexport)
#elif defined(TAVRIN_STATIC)
#define TAVRIN_API
#else
#define TAVRIN_API __declspec(dllimport)
#endif
#define TAVRIN_CALL __cdecl
#else
#define TAVRIN_API __attribute__((visibility("default")))
#define TAVRIN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes. */
#define TAVRIN_MAX_PORTS 256             /* port indices are 0 .. 255 */
#define TAVRIN_MAX_NAME_LENGTH 79        /* longest port name accepted by Open */
#define TAVRIN_MAX_COMMAND_LENGTH 254    /* longest command text accepted by Set and Get */
#define TAVRIN_REPLY_BUFFER_SIZE 1048576 /* a Get reply buffer of this size always suffices */
#define TAVRIN_ID_BUFFER_SIZE 256        /* GetId's buffer must hold this many bytes */
#define TAVRIN_LIST_BUFFER_SIZE 255      /* List's buffer must hold this many bytes */
#define TAVRIN_DEFAULT_TIMEOUT 3         /* seconds, used when a time-out of 0 is given */

/* Open. */
#define TAVRIN_OPEN_FAILED (-1)  /* the device cannot be opened, or the name is bad */
#define TAVRIN_OPEN_NO_SLOT (-2) /* all 256 ports are open */
#define TAVRIN_OPEN_NO_MEMORY (-3)

/* Slot validation: Close, Write, Read. */
#define TAVRIN_SLOT_OUT_OF_RANGE (-1) /* index outside 0 .. 255 */
#define TAVRIN_SLOT_EMPTY (-2)        /* nothing open at this index */
#define TAVRIN_SLOT_NOT_LIVE (-3)     /* the port is being closed by another thread */

/* Write. */
#define TAVRIN_WRITE_FAILED (-5) /* the write failed, or bad arguments */
#define TAVRIN_WRITE_SHORT (-4)  /* fewer bytes were written than asked */

/* Read. */
#define TAVRIN_READ_NOT_RXCHAR (-5) /* the awaited event was not a received character */
#define TAVRIN_READ_FAILED (-4)     /* the read failed, or bad arguments */

/* Purge flags. */
#define TAVRIN_PURGE_INPUT 1  /* discard received bytes not yet read */
#define TAVRIN_PURGE_OUTPUT 2 /* discard bytes not yet sent */

/* List. */
#define TAVRIN_LIST_NO_TABLE (-1) /* the system's table of serial ports cannot be read */
#define TAVRIN_LIST_FAILED (-2)   /* reading an entry failed */
#define TAVRIN_LIST_NULL_BUFFER (-3)

/* Set and Get. */
#define TAVRIN_EXCHANGE_OK 0             /* the instrument prompted: the reply is complete */
#define TAVRIN_EXCHANGE_NOT_DEFINED 234  /* the instrument answered "CMD_NOT_DEFINED" */
#define TAVRIN_EXCHANGE_TIMEOUT 235      /* no complete reply within the port's time-out */
#define TAVRIN_EXCHANGE_READ_FAILED 236  /* a read failed, or the index names no open port */
#define TAVRIN_EXCHANGE_BAD_ARGUMENT 237 /* null or over-long argument; nothing was sent */

/* Typed commands. */
#define TAVRIN_OK 0
#define TAVRIN_NOT_DEFINED (-4)
#define TAVRIN_TIMEOUT (-3)
#define TAVRIN_READ_ERROR (-2)
#define TAVRIN_BAD_ARGUMENT (-1)

/* ---- Port management ---- */

/* Opens a serial port, or an instrument behind a network server (see Network ports below), and
 * configures its line: the given baud rate, 8 data bits, raw bytes both ways (on Windows
 * also: binary mode, no abort on error, no NUL stripping, no error character, no DSR
 * sensitivity); parity, stop bits and flow control stay as the device has them.
 * name: "COM3", "COM12" on Windows; "/dev/ttyUSB0" or "ttyUSB0" on Linux; on both,
 *   "socket://HOST:PORT" or "rfc2217://HOST:PORT". 1 to 79 characters; null, empty or longer
 *   names give TAVRIN_OPEN_FAILED. A name that starts with "socket:" or "rfc2217:" (in any
 *   case) is a network name and must be well formed (on Linux it is no longer taken as a
 *   relative path); any other name that holds "://" gives TAVRIN_OPEN_FAILED. On Windows this
 *   is decided before a long COM name is looked for in the \\.\ namespace.
 * baudRate: any rate the device accepts (Linux: also rates outside the classic table, such as
 *   250000; rfc2217://: whatever the server's device accepts); a rate the device refuses leaves
 *   the line at the rate it had, with the rest set as above, and Open still succeeds. socket://
 *   ports run at the server's rate. Over rfc2217:// the server must confirm the line settings:
 *   one that does not answer the rate and the data bits within the time-out, or ends the
 *   connection at them, gives TAVRIN_OPEN_FAILED (a local port ignores a driver's failure to
 *   set them).
 * timeoutSeconds: reply time-out of Set, Get and the typed commands; 0 means 3. For a network
 *   port it also bounds the connection and its negotiation, counted from the moment the name
 *   is resolved (0 or less: 3 s).
 * If a port of exactly this name (case-sensitive) is open already, its index is returned and
 * baudRate and timeoutSeconds are ignored.
 * The port is opened for this process alone; a device that another program holds (Linux: by
 * the terminal's exclusive flag or an advisory lock, also for root), and anything that is not
 * a serial device (a file, NUL), gives TAVRIN_OPEN_FAILED. An Open of a name whose Close is
 * under way in another thread waits for that Close. A network name that does not resolve, a
 * connection that is refused or not made within the time-out, and a server that refuses the
 * client give TAVRIN_OPEN_FAILED with nothing left open.
 * Linux, pseudo-terminals (/dev/pts/N: a virtual instrument, socat, a serial server): the
 * library takes the advisory lock there but not the exclusive flag, which outlives a killed
 * process while the other side stays open and would then lock everyone out. While the port
 * is open, other users of this library and programs that take an advisory lock (flock) are
 * refused, but a program that opens the terminal without one can open it and read and write
 * beside the library. Other terminals also get the flag, which keeps every program but root
 * out until Close clears it.
 * Returns the port index 0 .. 255, TAVRIN_OPEN_FAILED, TAVRIN_OPEN_NO_SLOT or
 * TAVRIN_OPEN_NO_MEMORY. */
TAVRIN_API int32_t TAVRIN_CALL Open(const char* name, int32_t baudRate, int32_t timeoutSeconds);

/* Returns 1 if a port of exactly this name is open, else 0 (also for null). */
TAVRIN_API int32_t TAVRIN_CALL IsOpen(const char* name);

/* Closes a port; its index may then be reused. One Close closes it for every holder of the
 * index. Calls on the port in other threads are ended first (see Threads above).
 * Returns 0 or a TAVRIN_SLOT_* code (TAVRIN_SLOT_NOT_LIVE: another thread is closing it). */
TAVRIN_API int32_t TAVRIN_CALL Close(int32_t index);

/* Sets a port's reply time-out in seconds (0 means 3; negative values make every exchange
 * time out at its first poll that does not complete). Does nothing for an index that names no
 * open port. Always returns 0. */
TAVRIN_API int32_t TAVRIN_CALL SetTimeout(int32_t index, int32_t timeoutSeconds);

/* ---- Network ports ----
 * An instrument on a serial port that a server shares over TCP (ser2net, a serial device
 * server) is opened by name, and then works as a local port does: Write, Read, Purge, the
 * exchanges, the typed commands, the 150 ms settle, the trace, the turns, Close from another
 * thread. docs/network.md shows a ser2net set-up.
 *   socket://HOST:PORT   raw TCP: the bytes of the line and nothing else.
 *   rfc2217://HOST:PORT  Telnet with the COM-PORT-OPTION of RFC 2217: Open sets the baud rate and
 *                        8 data bits on the server's device and waits for its answers.
 * HOST: a name, an IPv4 address, or an IPv6 address in brackets ("[::1]"), with a zone where
 * it needs one ("[fe80::1%eth0]", "[fe80::1%3]", or as URLs write it "[fe80::1%25eth0]");
 * PORT: 1 .. 65535.
 * The names are pyserial's, and so are the options that may follow a "?", joined by "&":
 * "ign_set_control", "poll_modem", "timeout=N" (a decimal number) and "logging=LEVEL" (debug,
 * info, warning or error) are accepted and change nothing (this library never waits for a
 * SET-CONTROL answer, reads no modem lines, bounds everything by the port's time-out, and
 * traces through TAVRIN_TRACE); any other option, a missing, zero or too large port, an empty
 * host, and anything after the port (a path, credentials) give TAVRIN_OPEN_FAILED.
 * Opening: the name is resolved once, by the system's resolver, which takes no deadline: a
 * name server that does not answer holds this Open up for as long as the resolver waits (an
 * address avoids that), and nothing else: the time-out starts once the name is resolved, and
 * other ports, their Open and Close, and fork() never wait for a resolution. The addresses are
 * tried as RFC 8305 says: in the resolver's order (IPv6 first where the machine can use it),
 * taking the families in turn; the next address 250 ms after the one before, or at once when
 * that one fails, without giving up those under way; the first that connects serves, so a
 * first address that drops every packet costs 250 ms, not the time-out. A server that
 * cannot serve a client accepts it, sends a line of text and ends the stream, so Open watches
 * the new connection: over socket:// for 50 ms (also when less of the time-out is left, so a
 * call may end up to 50 ms after it), over rfc2217:// until the server has answered the line
 * settings. An end of the stream meanwhile is a refusal, whatever the text; one that
 * says the port or its device is in use, or that comes without a word, is tried again for up to
 * 500 ms (ser2net refuses a client for a few milliseconds after the previous one left), others
 * give TAVRIN_OPEN_FAILED at once. A server serves one client: a second connection, also from
 * this process under another spelling of the name, is refused.
 * Data: what the server sends after the connection is made, a banner included, is the line's
 * data: a Read sees it; an exchange reads it as text before its write, or (arriving later) as
 * text that is no unit of its command's (see Command exchanges). Over rfc2217:// 0xFF passes as
 * itself both ways (the Telnet escape is the library's), and unsolicited notifications are taken
 * out. Purge discards what has arrived on the connection; over rfc2217:// it also sends PURGE-DATA
 * to the server and never waits for its answer. A server that does not agree to send binary
 * sends a carriage return as CR NUL: the NUL is dropped.
 * A lost connection (the server restarted or killed, the network reset, the instrument gone
 * behind the server) is a lost device (below): the port connects again to the address that
 * served before, without resolving the name again, and sends the baud rate and data bits
 * again. */

/* ---- Devices that go and come back ----
 * A port outlives its device: a USB adapter pulled and plugged in again, an instrument
 * power-cycled with its adapter, a pty whose far end (a virtual instrument, socat) restarts, a
 * network connection lost. The device is lost when a call meets its loss: a local line that
 * hangs up, a read or write failing with the errors of a gone device, a device name that no
 * longer leads to the device (Windows: a request failing while ClearCommError fails too, which
 * a line error never does), a network connection that ends or fails. Looking for a loss costs
 * no system call of its own while the device is there.
 * The call that meets the loss fails with the codes of a gone line (Set and Get
 * TAVRIN_EXCHANGE_READ_FAILED, typed commands TAVRIN_READ_ERROR, Read TAVRIN_READ_FAILED,
 * Write TAVRIN_WRITE_FAILED), at once, not at its time-out. A loss that Purge meets, which has
 * no code to report it with, is reported by the next call that may wait, which fails once
 * without reconnecting. So every loss makes at least one call fail.
 * The next call that may wait (Set, Get, a typed command, Write, Read with a negative count)
 * reaches the device again before it goes on, at the same index, with the same baud rate, 8
 * data bits and time-out: a local port opens its name again, for this process alone as Open
 * does, trying until the device is there (a USB adapter takes a second or so to be found
 * again); a network port connects again. It tries for up to its bound (the port's time-out;
 * Write: 5000 ms; 0 or less: 3 s), then fails with the codes above; the next such call tries
 * again. Read with a count of 0 or more and Purge never wait, so they never reconnect: until a
 * call does, they fail (Read) or do nothing (Purge). Close from another thread ends a
 * reconnection at once, as it ends any wait; the port's turn is held meanwhile, and fork() does
 * not wait for it.
 * The name is opened again as given: Linux's /dev/ttyUSB0 may come back as /dev/ttyUSB1 (and
 * another adapter may take ttyUSB0), while a /dev/serial/by-id/ name follows its adapter, so
 * open a port by that name; on Windows the COM number follows the adapter's serial number
 * (docs/reliability.md says how to pin it). A pty opened by its own name (/dev/pts/N) is not
 * opened again, as the next pty takes its number, whoever makes it: its calls fail at once
 * once it is gone; a link to it (tavrin-sim --link, socat's link=) is followed.
 * A reconnection never takes another instrument. Once the port knows its instrument's
 * identification (an exchange of exactly "id?\r" gave one: GetId, or Get, Set or Exchange of
 * that line), a device reached again is asked "id?" once, waiting up to the port's time-out,
 * before the call goes on. Another identification is refused: the call fails with the codes
 * above, the port lets the device go (GetReason says which identification answered), and each
 * later call reaches it and asks again, failing the same way until the instrument the port
 * knew answers there or the caller closes the port. A check that cannot tell (no reply in time,
 * CMD_NOT_DEFINED, a reply without an identification) is no refusal: the call fails all the
 * same, and the next call asks again. The other instrument hears only "id?". Two instruments
 * that give the same identification are not told apart; a port that never learned its
 * identification takes whatever answers.
 * A device that comes back may have come back at its defaults (an instrument power-cycled
 * answers as before, with its settings lost): GetReconnections (in the extended interface)
 * counts the times a port was reached again and taken.
 * The trace (see Trace above) says "CALL lost" for the call that met a loss (exchange, write,
 * read or purge) and "reconnected ms=D" for the one that reached the device again and took it,
 * D being how long it tried (the check included); the check is an exchange line of its own,
 * and a device not taken gives "identity different id=... known=..." or "identity unconfirmed
 * known=...". */

/* ---- Raw input and output ---- */

/* Writes count bytes; waits at most 5000 ms for them to leave.
 * bytes may be null only when count is 0. The exchanges follow what a Write sends (see Command
 * exchanges below): the lines it completes are owed to nobody, and text after its last "\r"
 * is taken as the start of the next line. After a Write that did not leave whole, the next
 * exchange first discards what the driver still has to send.
 * Returns count, a TAVRIN_SLOT_* code, TAVRIN_WRITE_FAILED (also for a negative count or null
 * bytes) or TAVRIN_WRITE_SHORT. */
TAVRIN_API int32_t TAVRIN_CALL Write(int32_t index, const char* bytes, int32_t count);

/* Reads what has arrived, at most count bytes, without waiting. A negative count first waits,
 * without limit, for a character to arrive (or for Close from another thread, or for the line
 * or connection to go, which give TAVRIN_READ_FAILED), then reads at most -count bytes. No zero
 * byte is appended. buffer must hold |count| bytes; it may be null only when count is 0.
 * What an exchange read after its reply's prompt comes first (a negative count then does not
 * wait). A Read that takes bytes leaves no reply owed to an earlier exchange.
 * Returns the number of bytes read (0 when nothing has arrived), a TAVRIN_SLOT_* code,
 * TAVRIN_READ_NOT_RXCHAR or TAVRIN_READ_FAILED (also for a null buffer). */
TAVRIN_API int32_t TAVRIN_CALL Read(int32_t index, char* buffer, int32_t count);

/* Discards the driver's queues: flags TAVRIN_PURGE_INPUT, TAVRIN_PURGE_OUTPUT or both; other
 * bits are ignored. The input flag also discards what an exchange read after its reply's
 * prompt. Afterwards no reply is owed to an earlier exchange, and (output) an unterminated text
 * written before is no longer known to be in the instrument. Does nothing for an index that
 * names no open port. Always returns 0. */
TAVRIN_API int32_t TAVRIN_CALL Purge(int32_t index, int32_t flags);

/* ---- Port listing ---- */

/* Lists the machine's serial ports as "port,device," for each, in a stable order; an entry that
 * would not fit whole is left out with all after it. buffer must hold 255 bytes.
 * Windows: port is the name to pass to Open (COM3), device the driver's object name.
 * Linux: port is the device path (/dev/ttyUSB0), device the kernel driver (ftdi_sio).
 * Returns the number of ports listed, TAVRIN_LIST_NO_TABLE, TAVRIN_LIST_FAILED or
 * TAVRIN_LIST_NULL_BUFFER (checked after the table is opened). A Windows PC without serial
 * ports has no table of them (HARDWARE\DEVICEMAP\SERIALCOMM, which Windows makes when a port
 * driver registers a port): that lists no port, 0 with the buffer empty. */
TAVRIN_API int32_t TAVRIN_CALL List(char* buffer);

/* ---- Command exchanges ----
 * The contract: an exchange returns TAVRIN_EXCHANGE_OK (a typed getter TAVRIN_OK with a value)
 * only with the instrument's reply to this very command line; and when that reply arrives
 * within the port's time-out, the exchange finds it and ends at its prompt (for
 * "CMD_NOT_DEFINED", at the prompt after it), whatever came before or around it: late replies
 * of earlier exchanges, left-over text, zero bytes, from a port's first exchange on and after
 * any number of time-outs. The time-out runs from the end of the exchange's write.
 * How replies are found. The instrument answers each line it receives (up to a "\r"), in the
 * order received, with a unit: the line's echo, its answer lines, a prompt (">" or "<"). The
 * library reads every unit that arrives and gives it to the line it answers:
 *   - What arrived before an exchange's write is read first, never discarded unseen, and is
 *     never that exchange's reply: it may answer lines still owed. The output queue is not
 *     discarded either (what the driver still has to send goes out first), except after a
 *     Write or an exchange's write that did not leave whole.
 *   - The echo is a whole line: after blanks, exactly the command's line (its text up to the
 *     "\r") and the instrument's line end. When the text this port last wrote ended without a
 *     "\r" (a Set or Get without one, a Write), that text and the line together are the echo.
 *     A line that only ends or begins with the command ("refoutfreq?" for "freq?",
 *     "freq=25000" for "freq=2") is not its echo, nor is one in other case or cut short: then
 *     the exchange ends in TAVRIN_EXCHANGE_TIMEOUT, never with another command's reply.
 *   - A line whose exchange ended without its unit (a time-out) is still owed: a unit that
 *     echoes it later is its, not the reply of the exchange under way, and goes to the oldest
 *     line still owed with that echo; lines older than that one stop being owed (an instrument
 *     that answers in order has lost them). Up to 16 lines are owed at a time.
 *   - Identical lines: within a run of identical lines that ends with an exchange's own (the
 *     earlier ones timed out), that exchange's reply is the first unit with its echo that began
 *     arriving after its write. In order, that unit answers the run's oldest line, which stops
 *     being owed; the run's later lines, the exchange's own included, stay owed for a unit
 *     with their echo that may still come, but count as answered once the instrument stops
 *     echoing (the unit taken may have been any of theirs).
 *   - A prompt alone answers an empty line (a "\r" alone) and is passed over; on a port framed
 *     by echo it is no command's reply otherwise. The blank after a prompt belongs to its unit.
 *     A line that is the echo of a line owed begins that line's unit even when the text before
 *     it never prompted (a server's banner, a reply cut short).
 *   - Zero bytes are dropped before replies are framed: they end and cut nothing, and a reply
 *     handed over holds none (the trace shows them as \x00).
 *   - The reply ends at its prompt and the blank right after it; what followed in the same read
 *     stays for the next exchange (as text before its write) or for Read.
 *   - A reply keeps its whole room (1,048,575 characters), whatever came before it.
 * Several lines in one text: each line is owed a unit (an empty one, a prompt alone), and the
 * reply runs from the first unit of a line that is not empty to the prompt of the unit of the
 * last such line; "CMD_NOT_DEFINED" in any of them gives TAVRIN_EXCHANGE_NOT_DEFINED. A text of
 * line ends only ends at the prompt that answers its last line; a text without any "\r" ends
 * by its time-out.
 * Instruments without echo: until a port's instrument has shown an echo (a unit that began with
 * the echo of a line written), and again once it has stopped echoing (an exchange times out
 * after two units without echo have come since the last unit with one: they answered the
 * oldest lines owed), replies are counted in order: each unit goes to the oldest line still
 * owed, empty lines included, and is all that came before its prompt; should the command's own
 * echo turn up inside it (after text that never prompted), the reply begins there. Counting is
 * not protected against lost commands: a lost line makes the exchanges after it time out, until
 * two in a row have each seen units go to older lines and then silence for half the time-out;
 * then nothing stays owed. An instrument that starts echoing is framed by its echo from the unit
 * that shows it.
 * The caller's own calls: the lines a Write completes are owed to nobody (their units are
 * passed over unless the caller reads them); a Read that takes bytes, and any Purge, leave
 * nothing owed; a failed read or write (a gone line, a lost connection, Close) does too, and a
 * network port that connects again starts afresh.
 * What no rule can tell, and how it goes:
 *   - identical lines with fewer units than lines (a line lost between them): the oldest owed
 *     line with that echo takes the unit, and in a run the exchange takes the first unit after
 *     its write; so a reading that changes by itself ("input?", "locked?") may be one time-out
 *     old, and an exchange may time out though its reply came;
 *   - an instrument without echo after a time-out (a late reply, a lost line, the change from
 *     echo): an exchange may take an earlier line's reply, or time out though its reply came,
 *     until the count is afresh;
 *   - units from before Open (a late reply to another program, a server's banner that echoes a
 *     command) or from before a caller's own Purge or Read, that arrive after an exchange's
 *     write and carry its echo (or, counted without echo, any unit), are taken as its reply.
 * What came before a reply (left over) is written to the trace (see Trace above). */

/* text must end with a carriage return ("freq=5\r"): the library sends it exactly as given.
 * Without the "\r" the instrument waits for the rest of the line, the exchange ends in
 * TAVRIN_EXCHANGE_TIMEOUT, and the unfinished line stays in the instrument: the next command
 * (even from another process) is taken as its continuation; from this library, the next
 * exchange then expects that continuation's echo, and its answer decides (CMD_NOT_DEFINED:
 * TAVRIN_EXCHANGE_NOT_DEFINED).
 * Reads what has arrived, sends text, and collects its reply (see Command exchanges above)
 * until its prompt, a failed read or the port's time-out. The text has the port's time-out to
 * leave (a network server that stops reading); one that has not left by then gives
 * TAVRIN_EXCHANGE_TIMEOUT at once, and the wait for the reply starts when it has. A reply
 * holding "CMD_NOT_DEFINED" gives TAVRIN_EXCHANGE_NOT_DEFINED once its prompt has been read too
 * (or the time-out has passed), so that nothing of it is left for the next exchange. text: at
 * most 254 characters, "\r" included, not null.
 * Returns a TAVRIN_EXCHANGE_* code. */
TAVRIN_API int32_t TAVRIN_CALL Set(int32_t index, const char* text);

/* As Set (text must end with "\r"), and on TAVRIN_EXCHANGE_OK copies this command's reply and a
 * terminating zero into reply: from its echo (or, without echo, its first answer line) to its
 * prompt and the blank after it, line ends included, zero bytes left out; nothing of what came
 * before it or after its prompt. reply must hold the reply and its zero: a buffer of
 * TAVRIN_REPLY_BUFFER_SIZE bytes always does (replies are kept to 1,048,575 characters).
 * Returns a TAVRIN_EXCHANGE_* code. */
TAVRIN_API int32_t TAVRIN_CALL Get(int32_t index, const char* text, char* reply);

/* ---- Typed commands ----
 * Each sends one command line through the exchange above (its contract and rules are theirs: a
 * value is stored only from this command's own reply) and returns TAVRIN_OK,
 * TAVRIN_NOT_DEFINED, TAVRIN_TIMEOUT, TAVRIN_READ_ERROR (a read failed, or the index names no
 * open port) or TAVRIN_BAD_ARGUMENT (null pointer; nothing is sent). Values pass through
 * unchecked: the instrument decides what it accepts, and a reply that reaches the prompt is
 * TAVRIN_OK whatever it says. A setter returns TAVRIN_OK only on its own acknowledgement.
 * Getters store the value only when the reply holds it (the echoed word, white space, a signed
 * decimal); otherwise *value keeps what it had. Every setter waits 150 ms after the exchange,
 * whatever its outcome. */

TAVRIN_API int32_t TAVRIN_CALL GetFrequency(int32_t index, int32_t* value); /* freq? */
TAVRIN_API int32_t TAVRIN_CALL SetFrequency(int32_t index, int32_t value);  /* freq= */
TAVRIN_API int32_t TAVRIN_CALL GetBladeType(int32_t index, int32_t* value); /* blade? */
TAVRIN_API int32_t TAVRIN_CALL SetBladeType(int32_t index, int32_t value);  /* blade= */
TAVRIN_API int32_t TAVRIN_CALL GetHarmonicMultiplier(int32_t index,
                                                     int32_t* value);               /* nharmonic? */
TAVRIN_API int32_t TAVRIN_CALL SetHarmonicMultiplier(int32_t index, int32_t value); /* nharmonic= */
TAVRIN_API int32_t TAVRIN_CALL GetHarmonicDivider(int32_t index, int32_t* value);   /* dharmonic? */
TAVRIN_API int32_t TAVRIN_CALL SetHarmonicDivider(int32_t index, int32_t value);    /* dharmonic= */
TAVRIN_API int32_t TAVRIN_CALL GetPhase(int32_t index, int32_t* value);             /* phase? */
TAVRIN_API int32_t TAVRIN_CALL SetPhase(int32_t index, int32_t value);              /* phase= */
TAVRIN_API int32_t TAVRIN_CALL GetEnable(int32_t index, int32_t* value);            /* enable? */
TAVRIN_API int32_t TAVRIN_CALL SetEnable(int32_t index, int32_t value);             /* enable= */
TAVRIN_API int32_t TAVRIN_CALL GetReference(int32_t index, int32_t* value);         /* ref? */
TAVRIN_API int32_t TAVRIN_CALL SetReference(int32_t index, int32_t value);          /* ref= */
TAVRIN_API int32_t TAVRIN_CALL GetReferenceOutput(int32_t index, int32_t* value);   /* output? */
TAVRIN_API int32_t TAVRIN_CALL SetReferenceOutput(int32_t index, int32_t value);    /* output= */
TAVRIN_API int32_t TAVRIN_CALL GetDisplayIntensity(int32_t index, int32_t* value);  /* intensity? */
TAVRIN_API int32_t TAVRIN_CALL SetDisplayIntensity(int32_t index, int32_t value);   /* intensity= */
TAVRIN_API int32_t TAVRIN_CALL GetVerbose(int32_t index, int32_t* value);           /* verbose? */
TAVRIN_API int32_t TAVRIN_CALL SetVerbose(int32_t index, int32_t value);            /* verbose= */
TAVRIN_API int32_t TAVRIN_CALL GetCycleAdjust(int32_t index, int32_t* value);       /* oncycle? */
TAVRIN_API int32_t TAVRIN_CALL SetCycleAdjust(int32_t index, int32_t value);        /* oncycle= */
/* Read-only values. */
TAVRIN_API int32_t TAVRIN_CALL GetReferenceFrequency(int32_t index, int32_t* value); /* input? */
TAVRIN_API int32_t TAVRIN_CALL GetReferenceOutFrequency(int32_t index,
                                                        int32_t* value); /* refoutfreq? */
TAVRIN_API int32_t TAVRIN_CALL GetLocked(int32_t index, int32_t* value); /* locked? */
/* Write-only. */
TAVRIN_API int32_t TAVRIN_CALL SetLanguage(int32_t index, int32_t value); /* text= */

/* Reads the identification: after the echoed "id?" and white space, the longest run of
 * letters, digits, spaces and full stops, at most 255 characters, with a terminating zero.
 * text must hold TAVRIN_ID_BUFFER_SIZE bytes; it is unchanged when the reply holds no such
 * run. */
TAVRIN_API int32_t TAVRIN_CALL GetId(int32_t index, char* text);

/* Tells the instrument to restore its default settings ("restore"); no wait afterwards. */
TAVRIN_API int32_t TAVRIN_CALL Restore(int32_t index);

/* ==== Extended interface ====
 * Functions beyond the 38, for what hosts would otherwise build again on their own (a refused
 * value, a reply without a value, why an Open failed, which ports answer, ending every wait),
 * in the same style and under the same rules of threads and buffers as above. The 38 keep
 * their behaviour and codes; the codes below are new functions' own. Time-outs here are in
 * milliseconds. New functions are added at the end of this section: in the DLLs the 38 keep
 * their ordinals 1 .. 38, and these follow in the order they are declared.
 *
 * Why a call failed. OpenPort fills a reason: a TAVRIN_REASON_* code, the system's own code
 * (errno on Linux, GetLastError on Windows, the resolver's for a network name; 0 when the
 * library refused on its own rules, as for a file or a device another program locked) and
 * words: the reason's own ("no such device", "in use: another program holds its lock"), and
 * the system's words for its code where the reason alone says little ("the device or its line
 * went away (errno 5: Input/output error)"). Every port keeps the reason of
 * the last call on it that failed, whichever thread made it, for GetReason: a host whose
 * GetFrequency returned TAVRIN_READ_ERROR asks there why. Advice a host gives (which group to
 * join, say) is the host's, made from the reason code.
 *
 * Interrupting every wait. InterruptWaits ends every wait of the process at once without
 * closing a port: the wait for a reply, Read's wait for its first byte, a
 * write waiting for room, a network connection being made, a setter's settle (what a settle
 * had left is waited for before the port's next command). It stays set, ending every wait that
 * starts later too, until ClearInterrupt. A call of the 38 that it cuts short returns what it
 * returns when a Close from another thread cuts it short (see Threads); an Open, which Close
 * cannot cut short, TAVRIN_OPEN_FAILED. The functions of this section that talk to a port
 * refuse to start while it is set (nothing is sent) and return their own codes
 * (TAVRIN_OPEN_INTERRUPTED, TAVRIN_EXCHANGE_INTERRUPTED, TAVRIN_PROBE_INTERRUPTED), also when
 * it cuts them short (then the command may have been sent). Linux: GetInterruptDescriptor gives
 * a descriptor whose every write sets it, as InterruptWaits does: Python's
 * signal.set_wakeup_fd takes it, so that a signal ends the wait that its handler waits for. */

/* Sizes. */
#define TAVRIN_WORDS_BUFFER_SIZE 256 /* words of a reason, a refusal or a probe */
#define TAVRIN_MAX_WORD_LENGTH 16    /* longest setting word accepted by GetValue */

/* OpenPort also returns the codes of Open. */
#define TAVRIN_OPEN_INTERRUPTED (-4) /* the interrupt was set, or came during the open */

/* Exchange and GetValue also return the codes of Set and Get. */
#define TAVRIN_EXCHANGE_REFUSED 233     /* a setting's reply held the instrument's words */
#define TAVRIN_EXCHANGE_NO_VALUE 232    /* the reply reached the prompt but held no value */
#define TAVRIN_EXCHANGE_INTERRUPTED 231 /* the interrupt was set, or came during the exchange */

/* ProbePort. */
#define TAVRIN_PROBE_ANSWERED 0    /* the instrument gave its identification */
#define TAVRIN_PROBE_SILENT 1      /* no complete reply within the time-out */
#define TAVRIN_PROBE_SKIPPED 2     /* open in this process, held by another, a session's */
#define TAVRIN_PROBE_OPEN_FAILED 3 /* the port cannot be opened */
#define TAVRIN_PROBE_FAILED 4      /* it opened, but gave no identification */
#define TAVRIN_PROBE_INTERRUPTED 5 /* the interrupt was set, or came during the probe */

/* Reasons: why a call failed. */
#define TAVRIN_REASON_NONE 0              /* nothing failed */
#define TAVRIN_REASON_OTHER 1             /* the system's code says what */
#define TAVRIN_REASON_BAD_NAME 2          /* empty, too long, or of no form Open knows */
#define TAVRIN_REASON_BAD_OPTION 3        /* a network name's option that is not taken */
#define TAVRIN_REASON_NO_DEVICE 4         /* no device of that name */
#define TAVRIN_REASON_PERMISSION 5        /* the device is there, this user may not open it */
#define TAVRIN_REASON_IN_USE 6            /* another program, or a server's other client, has it */
#define TAVRIN_REASON_NOT_SERIAL 7        /* a file, a directory, a device that is no terminal */
#define TAVRIN_REASON_NO_SUCH_HOST 8      /* a network name that does not resolve */
#define TAVRIN_REASON_REFUSED 9           /* no server listens there */
#define TAVRIN_REASON_TIMED_OUT 10        /* no connection, or no answer to the line settings */
#define TAVRIN_REASON_SERVER_REFUSED 11   /* the server took the connection, then refused */
#define TAVRIN_REASON_NO_MEMORY 12        /* out of memory */
#define TAVRIN_REASON_NO_SLOT 13          /* all 256 ports are open */
#define TAVRIN_REASON_OPEN_HERE 14        /* this process has the device open as another name */
#define TAVRIN_REASON_SESSION_TERMINAL 15 /* a session's terminal: ProbePort never writes to it */
#define TAVRIN_REASON_LOST 16             /* a read or write failed: the device or line went */
#define TAVRIN_REASON_REPLY_TIMED_OUT 17  /* no complete reply within the port's time-out */
#define TAVRIN_REASON_INTERRUPTED 18      /* InterruptWaits ended the wait */

/* Opens a port as Open does (the same names, rules, sharing of a name open already, and codes),
 * with the reply time-out in milliseconds, and says why it failed.
 * timeoutMs: 0 means 3000; a negative value as for SetTimeoutMs. For a network name it also
 * bounds the connection (0 or less: 3000 ms).
 * reason and systemCode receive a TAVRIN_REASON_* code and the system's code, words the reason
 * in words (TAVRIN_WORDS_BUFFER_SIZE bytes); each may be null. On success they receive
 * TAVRIN_REASON_NONE, 0 and "". The device of a name that this process has open under another
 * name (a link, "ttyUSB0" and "/dev/ttyUSB0") gives TAVRIN_REASON_OPEN_HERE, the words naming
 * the name it is open as.
 * Returns the port index 0 .. 255, TAVRIN_OPEN_FAILED, TAVRIN_OPEN_NO_SLOT,
 * TAVRIN_OPEN_NO_MEMORY or TAVRIN_OPEN_INTERRUPTED. */
TAVRIN_API int32_t TAVRIN_CALL OpenPort(const char* name, int32_t baudRate, int32_t timeoutMs,
                                        int32_t* reason, int32_t* systemCode, char* words);

/* The reason of the last call on the port that failed, any function's, any thread's: a read or
 * write that failed, a device or connection that went (TAVRIN_REASON_LOST, with the system's
 * code when it gave one), no complete reply within the time-out
 * (TAVRIN_REASON_REPLY_TIMED_OUT), the interrupt (TAVRIN_REASON_INTERRUPTED), a network port
 * that could not connect again (the reason its connection failed). TAVRIN_REASON_NONE while
 * nothing failed. The instrument's own answers (CMD_NOT_DEFINED, a refusal, a reply without a
 * value) are no failures of the port and change nothing here; a port's reason goes with it at
 * Close. Arguments as OpenPort's.
 * Returns 0 or a TAVRIN_SLOT_* code (the arguments are then left as they are). */
TAVRIN_API int32_t TAVRIN_CALL GetReason(int32_t index, int32_t* reason, int32_t* systemCode,
                                         char* words);

/* Sets a port's reply time-out in milliseconds, as SetTimeout does in seconds: 0 means 3000, a
 * negative value makes every exchange time out at its first poll that does not complete.
 * Returns 0 or a TAVRIN_SLOT_* code. */
TAVRIN_API int32_t TAVRIN_CALL SetTimeoutMs(int32_t index, int32_t timeoutMs);

/* One exchange as Get makes it (the same text rules: it must end with "\r"), which hands over
 * what arrived whatever the outcome, and takes a setting as the typed setters do.
 * reply receives this command's reply as far as it came (from its echo on, as Get's; after a
 * time-out or CMD_NOT_DEFINED, what had arrived of it), cut to replySize - 1 characters, and a
 * terminating zero. reply may be null; otherwise replySize must be at least 1.
 * A setting line (the text up to its first "\r" holds "=" and no "?", as "freq=100\r") is
 * followed by the 150 ms settle whatever its outcome. A setting's reply holds its echo and the
 * prompt and nothing else: other words there are the instrument's refusal of the value, and
 * the code is TAVRIN_EXCHANGE_REFUSED. refusal (TAVRIN_WORDS_BUFFER_SIZE bytes, may be null)
 * receives those words, blanks trimmed, cut to fit; else "".
 * Returns TAVRIN_EXCHANGE_OK, TAVRIN_EXCHANGE_REFUSED, TAVRIN_EXCHANGE_NOT_DEFINED,
 * TAVRIN_EXCHANGE_TIMEOUT, TAVRIN_EXCHANGE_READ_FAILED, TAVRIN_EXCHANGE_BAD_ARGUMENT (also for a
 * replySize below 1 with a reply; nothing was sent) or TAVRIN_EXCHANGE_INTERRUPTED. */
TAVRIN_API int32_t TAVRIN_CALL Exchange(int32_t index, const char* text, char* reply,
                                        int32_t replySize, char* refusal);

/* Reads a setting by its instrument word ("freq" sends "freq?\r"), as the typed getters read
 * theirs, and tells a reply without a value from a value.
 * word: 1 to 16 letters, digits or "_"; value must not be null. Either wrong gives
 * TAVRIN_EXCHANGE_BAD_ARGUMENT, and nothing is sent.
 * Returns TAVRIN_EXCHANGE_OK with *value set; TAVRIN_EXCHANGE_NO_VALUE (the reply reached the
 * prompt but held no value: *value is left as it was), or another code as Exchange's. */
TAVRIN_API int32_t TAVRIN_CALL GetValue(int32_t index, const char* word, int32_t* value);

/* Asks a port whether an instrument answers there: opens it as OpenPort does, sends "id?\r" and
 * closes it again; when index is not null and the instrument answered, the port stays open
 * instead and *index receives its index. A port this process has open, one another program
 * holds and a session's terminal (Linux: some process's controlling terminal, a shell's or a
 * login console's, where every byte would be typed into the session) are skipped without a
 * byte written. While the probe has the port open, an Open of its name in this process waits
 * until the probe is done with it (at most the time-out) and then opens it afresh. Many ports
 * may be asked at once from as many threads: silent ones then cost one time-out in all.
 * id (TAVRIN_ID_BUFFER_SIZE bytes) receives the identification when the instrument answered,
 * else "". words (TAVRIN_WORDS_BUFFER_SIZE bytes) receives what became of the port: "answered",
 * "silent: no reply within 1 s" (or "500 ms"), "skipped: " and the reason's words (already
 * open in this process; another program has it; a session's terminal), "failed to open: " and
 * the reason's words, "failed: the reply held no identification", "failed: id? answered
 * CMD_NOT_DEFINED", "failed: " and the reason's words. Each may be null.
 * Returns a TAVRIN_PROBE_* code. */
TAVRIN_API int32_t TAVRIN_CALL ProbePort(const char* name, int32_t baudRate, int32_t timeoutMs,
                                         int32_t* index, char* id, char* words);

/* Returns 1 when Open takes the name for a network name, well formed or not (it starts with
 * "socket:" or "rfc2217:" in any case, or holds "://"), else 0 (also for null). Such a name is
 * never a file: a host that expands shell-style patterns leaves it as it is ("?" starts its
 * options). */
TAVRIN_API int32_t TAVRIN_CALL IsNetworkName(const char* name);

/* Ends every wait of the process, and every wait that starts later, until ClearInterrupt (see
 * Interrupting every wait above). Safe in a signal handler, from any thread, at any time.
 * Always returns 0. */
TAVRIN_API int32_t TAVRIN_CALL InterruptWaits(void);

/* Lets waits run again after InterruptWaits or a write to the interrupt descriptor.
 * Returns 1 when it was set, else 0. */
TAVRIN_API int32_t TAVRIN_CALL ClearInterrupt(void);

/* Linux: the interrupt descriptor, non-blocking and close-on-exec, the same for the life of the
 * process (a forked child has one of its own under the same number, cleared): every write to
 * it does what InterruptWaits does. Windows: -1; a console control handler (which runs on a
 * thread of its own) calls InterruptWaits.
 * Returns the descriptor, or -1. */
TAVRIN_API int32_t TAVRIN_CALL GetInterruptDescriptor(void);

/* Tells more of each port than List: what is behind it (a USB adapter's vendor and product ids,
 * serial number and strings) and, on Linux, the names udev keeps for it under /dev/serial. A
 * by-id name (/dev/serial/by-id/usb-...) stays the same whichever ttyUSB number the kernel gives
 * the adapter, across plugging and restarts: the name to put in a script. Open takes it as it
 * takes any device path.
 * The ports are List's, in List's order (at most 255; none is left out for List's 255 bytes),
 * one line each: "key=value" fields in the order of TAVRIN_PORT_DETAILS (TavrinCommandLibTables.h:
 * port, driver, description, by_id, by_path, vid, pid, serial_number, manufacturer, product,
 * interface, location, hardware_id), every key on every line, separated by a tab, the line ended
 * by "\n". A value is "" where the port has none (a built-in UART has no vendor id) and holds
 * no tab, newline or other control character (each becomes a space); text is UTF-8, a value cut
 * at 511 bytes at the end of a character. vid and pid are 4 lower-case hex digits ("0403"), as
 * udev's rules write them. A key this library does not know yet may follow in later versions:
 * a host skips keys it does not know.
 * Linux reads sysfs and /dev/serial (by-id and by-path, the first link in name order for each);
 * Windows reads the registry (the ports of HARDWARE\DEVICEMAP\SERIALCOMM, then the device of
 * each under SYSTEM\CurrentControlSet\Enum whose PortName is that port: the friendly name as
 * description, the first hardware id, the vendor and product ids and serial number from the
 * device's instance id, the manufacturer, the location words). Nothing is opened.
 * buffer receives whole lines only: the first that does not fit ends the text, which is always
 * terminated (when size is at least 1). needed (may be null) receives the bytes the whole text
 * and its terminator take: call again with that size when it is more than size. buffer may be
 * null with a size of 0, to ask for needed only.
 * Returns the number of lines written, TAVRIN_LIST_NO_TABLE, TAVRIN_LIST_FAILED (as List; then
 * *needed is 0 and the text empty) or TAVRIN_LIST_NULL_BUFFER (size below 0, or a null buffer
 * with a size above 0; nothing is read). */
TAVRIN_API int32_t TAVRIN_CALL ListPortDetails(char* buffer, int32_t size, int32_t* needed);

/* How many times the port's device was reached again after it went, since Open (see Devices
 * that go and come back): a host that sees the count grow knows that its instrument may have
 * come back at its defaults (a power-cycled instrument answers as before), and sets what it
 * needs again. Any thread may ask, while another thread's call holds the port.
 * count may be null.
 * Returns 0 or a TAVRIN_SLOT_* code (*count is then left as it is). */
TAVRIN_API int32_t TAVRIN_CALL GetReconnections(int32_t index, int32_t* count);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_COMMAND_LIB_H */
