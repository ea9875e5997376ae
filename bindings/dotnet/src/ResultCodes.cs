using System;

namespace Tavrin
{
    public static partial class NativeMethods
    {
        /// <summary>Port indices are 0 .. 255. (TAVRIN_MAX_PORTS)</summary>
        public const int MaxPorts = 256;

        /// <summary>Longest port name accepted by Open. (TAVRIN_MAX_NAME_LENGTH)</summary>
        public const int MaxNameLength = 79;

        /// <summary>Longest command text accepted by Set and Get.
        /// (TAVRIN_MAX_COMMAND_LENGTH)</summary>
        public const int MaxCommandLength = 254;

        /// <summary>A Get reply buffer of this size always suffices.
        /// (TAVRIN_REPLY_BUFFER_SIZE)</summary>
        public const int ReplyBufferSize = 1048576;

        /// <summary>GetId's buffer must hold this many bytes. (TAVRIN_ID_BUFFER_SIZE)</summary>
        public const int IdBufferSize = 256;

        /// <summary>List's buffer must hold this many bytes. (TAVRIN_LIST_BUFFER_SIZE)</summary>
        public const int ListBufferSize = 255;

        /// <summary>Seconds, used when a time-out of 0 is given. (TAVRIN_DEFAULT_TIMEOUT)</summary>
        public const int DefaultTimeout = 3;

        /// <summary>The device cannot be opened, or the name is bad. (TAVRIN_OPEN_FAILED)</summary>
        public const int OpenFailed = -1;

        /// <summary>All 256 ports are open. (TAVRIN_OPEN_NO_SLOT)</summary>
        public const int OpenNoSlot = -2;

        /// <summary>Out of memory while opening. (TAVRIN_OPEN_NO_MEMORY)</summary>
        public const int OpenNoMemory = -3;

        /// <summary>Index outside 0 .. 255. (TAVRIN_SLOT_OUT_OF_RANGE)</summary>
        public const int SlotOutOfRange = -1;

        /// <summary>Nothing open at this index. (TAVRIN_SLOT_EMPTY)</summary>
        public const int SlotEmpty = -2;

        /// <summary>The port is being closed by another thread. (TAVRIN_SLOT_NOT_LIVE)</summary>
        public const int SlotNotLive = -3;

        /// <summary>The write failed, or bad arguments. (TAVRIN_WRITE_FAILED)</summary>
        public const int WriteFailed = -5;

        /// <summary>Fewer bytes were written than asked. (TAVRIN_WRITE_SHORT)</summary>
        public const int WriteShort = -4;

        /// <summary>The awaited event was not a received character.
        /// (TAVRIN_READ_NOT_RXCHAR)</summary>
        public const int ReadNotRxchar = -5;

        /// <summary>The read failed, or bad arguments. (TAVRIN_READ_FAILED)</summary>
        public const int ReadFailed = -4;

        /// <summary>Discard received bytes not yet read. (TAVRIN_PURGE_INPUT)</summary>
        public const int PurgeInput = 1;

        /// <summary>Discard bytes not yet sent. (TAVRIN_PURGE_OUTPUT)</summary>
        public const int PurgeOutput = 2;

        /// <summary>The system's table of serial ports cannot be read.
        /// (TAVRIN_LIST_NO_TABLE)</summary>
        public const int ListNoTable = -1;

        /// <summary>Reading an entry failed. (TAVRIN_LIST_FAILED)</summary>
        public const int ListFailed = -2;

        /// <summary>List was given a null buffer. (TAVRIN_LIST_NULL_BUFFER)</summary>
        public const int ListNullBuffer = -3;

        /// <summary>The instrument prompted: the reply is complete. (TAVRIN_EXCHANGE_OK)</summary>
        public const int ExchangeOk = 0;

        /// <summary>The instrument answered "CMD_NOT_DEFINED".
        /// (TAVRIN_EXCHANGE_NOT_DEFINED)</summary>
        public const int ExchangeNotDefined = 234;

        /// <summary>No complete reply within the port's time-out.
        /// (TAVRIN_EXCHANGE_TIMEOUT)</summary>
        public const int ExchangeTimeout = 235;

        /// <summary>A read failed, or the index names no open port.
        /// (TAVRIN_EXCHANGE_READ_FAILED)</summary>
        public const int ExchangeReadFailed = 236;

        /// <summary>Null or over-long argument; nothing was sent.
        /// (TAVRIN_EXCHANGE_BAD_ARGUMENT)</summary>
        public const int ExchangeBadArgument = 237;

        /// <summary>The typed command succeeded. (TAVRIN_OK)</summary>
        public const int Ok = 0;

        /// <summary>The instrument answered CMD_NOT_DEFINED. (TAVRIN_NOT_DEFINED)</summary>
        public const int NotDefined = -4;

        /// <summary>No complete reply within the port's time-out. (TAVRIN_TIMEOUT)</summary>
        public const int Timeout = -3;

        /// <summary>A read failed, or the index names no open port. (TAVRIN_READ_ERROR)</summary>
        public const int ReadError = -2;

        /// <summary>A null pointer; nothing was sent. (TAVRIN_BAD_ARGUMENT)</summary>
        public const int BadArgument = -1;

        // ---- The extended interface ----

        /// <summary>Words of a reason, a refusal or a probe fill this many bytes at most.
        /// (TAVRIN_WORDS_BUFFER_SIZE)</summary>
        public const int WordsBufferSize = 256;

        /// <summary>Longest setting word <see cref="GetValue"/> takes.
        /// (TAVRIN_MAX_WORD_LENGTH)</summary>
        public const int MaxWordLength = 16;

        /// <summary>The interrupt was set, or came during the open.
        /// (TAVRIN_OPEN_INTERRUPTED)</summary>
        public const int OpenInterrupted = -4;

        /// <summary>A setting's reply held the instrument's words. (TAVRIN_EXCHANGE_REFUSED)</summary>
        public const int ExchangeRefused = 233;

        /// <summary>The reply reached the prompt but held no value.
        /// (TAVRIN_EXCHANGE_NO_VALUE)</summary>
        public const int ExchangeNoValue = 232;

        /// <summary>The interrupt was set, or came during the exchange.
        /// (TAVRIN_EXCHANGE_INTERRUPTED)</summary>
        public const int ExchangeInterrupted = 231;

        /// <summary>The instrument gave its identification. (TAVRIN_PROBE_ANSWERED)</summary>
        public const int ProbeAnswered = 0;

        /// <summary>No complete reply within the time-out. (TAVRIN_PROBE_SILENT)</summary>
        public const int ProbeSilent = 1;

        /// <summary>Open in this process, held by another, or a session's terminal.
        /// (TAVRIN_PROBE_SKIPPED)</summary>
        public const int ProbeSkipped = 2;

        /// <summary>The port cannot be opened. (TAVRIN_PROBE_OPEN_FAILED)</summary>
        public const int ProbeOpenFailed = 3;

        /// <summary>It opened, but gave no identification. (TAVRIN_PROBE_FAILED)</summary>
        public const int ProbeFailed = 4;

        /// <summary>The interrupt was set, or came during the probe.
        /// (TAVRIN_PROBE_INTERRUPTED)</summary>
        public const int ProbeInterrupted = 5;

        /// <summary>Nothing failed. (TAVRIN_REASON_NONE)</summary>
        public const int ReasonNone = 0;

        /// <summary>The system's code says what. (TAVRIN_REASON_OTHER)</summary>
        public const int ReasonOther = 1;

        /// <summary>Empty, too long, or of no form Open knows. (TAVRIN_REASON_BAD_NAME)</summary>
        public const int ReasonBadName = 2;

        /// <summary>A network name's option that is not taken. (TAVRIN_REASON_BAD_OPTION)</summary>
        public const int ReasonBadOption = 3;

        /// <summary>No device of that name. (TAVRIN_REASON_NO_DEVICE)</summary>
        public const int ReasonNoDevice = 4;

        /// <summary>The device is there, this user may not open it.
        /// (TAVRIN_REASON_PERMISSION)</summary>
        public const int ReasonPermission = 5;

        /// <summary>Another program, or a server's other client, has it.
        /// (TAVRIN_REASON_IN_USE)</summary>
        public const int ReasonInUse = 6;

        /// <summary>A file, a directory, a device that is no terminal.
        /// (TAVRIN_REASON_NOT_SERIAL)</summary>
        public const int ReasonNotSerial = 7;

        /// <summary>A network name that does not resolve. (TAVRIN_REASON_NO_SUCH_HOST)</summary>
        public const int ReasonNoSuchHost = 8;

        /// <summary>No server listens there. (TAVRIN_REASON_REFUSED)</summary>
        public const int ReasonRefused = 9;

        /// <summary>No connection, or no answer to the line settings, in time.
        /// (TAVRIN_REASON_TIMED_OUT)</summary>
        public const int ReasonTimedOut = 10;

        /// <summary>The server took the connection, then refused.
        /// (TAVRIN_REASON_SERVER_REFUSED)</summary>
        public const int ReasonServerRefused = 11;

        /// <summary>Out of memory. (TAVRIN_REASON_NO_MEMORY)</summary>
        public const int ReasonNoMemory = 12;

        /// <summary>All 256 ports are open. (TAVRIN_REASON_NO_SLOT)</summary>
        public const int ReasonNoSlot = 13;

        /// <summary>This process has the device open under another name.
        /// (TAVRIN_REASON_OPEN_HERE)</summary>
        public const int ReasonOpenHere = 14;

        /// <summary>A session's terminal, which a probe never writes to.
        /// (TAVRIN_REASON_SESSION_TERMINAL)</summary>
        public const int ReasonSessionTerminal = 15;

        /// <summary>A read or write failed: the device or line went. (TAVRIN_REASON_LOST)</summary>
        public const int ReasonLost = 16;

        /// <summary>No complete reply within the port's time-out.
        /// (TAVRIN_REASON_REPLY_TIMED_OUT)</summary>
        public const int ReasonReplyTimedOut = 17;

        /// <summary>InterruptWaits ended the wait. (TAVRIN_REASON_INTERRUPTED)</summary>
        public const int ReasonInterrupted = 18;

        // ---- The library's other numbers (TavrinCommandLibTables.h) ----

        /// <summary>A setter's wait after its exchange, in milliseconds.
        /// (TAVRIN_SETTLE_MS)</summary>
        public const int SettleMs = 150;

        /// <summary>How long <see cref="Write"/> waits for its bytes to leave, in milliseconds.
        /// (TAVRIN_WRITE_LIMIT_MS)</summary>
        public const int WriteLimitMs = 5000;

        /// <summary>The instrument's rate as it leaves the factory.
        /// (TAVRIN_DEFAULT_BAUD_RATE)</summary>
        public const int DefaultBaudRate = 115200;

        /// <summary><see cref="DefaultTimeout"/> in milliseconds.
        /// (TAVRIN_DEFAULT_TIMEOUT_MS)</summary>
        public const int DefaultTimeoutMs = 3000;

        /// <summary>Characters a reply keeps. (TAVRIN_MAX_REPLY_LENGTH)</summary>
        public const int MaxReplyLength = 1048575;
    }

    // The families of TavrinCommandLibTables.h, by its numbers: a code means something only
    // within the family of the function that returned it.
    internal enum Family
    {
        Open = 1,
        Slot = 2,
        Write = 3,
        Read = 4,
        List = 5,
        Exchange = 6,
        Typed = 7,
        Probe = 8,
    }

    // The library's result codes, a row for each row of TAVRIN_RESULT_CODES in
    // TavrinCommandLibTables.h with its message (the tests hold the two tables together), and
    // what the binding makes of them: the exception an exchange code raises, and the binding's
    // own words where it says more than the library's message.
    internal static class Results
    {
        internal delegate Exception Raise(string message, int code, string port,
                                                string operation);

        internal sealed class Row
        {
            internal Row(Family family, int code, string message, string says = null,
                         Raise raise = null)
            {
                Family = family;
                Code = code;
                Message = message;
                Says = says;
                Make = raise;
            }

            internal readonly Family Family;
            internal readonly int Code;
            internal readonly string Message;  // the library's table's
            internal readonly string Says;     // or null; {timeout}: the port's, in seconds
            internal readonly Raise Make;      // for the exchange codes

            internal string Words
            {
                get { return Says ?? Message; }
            }
        }

        internal static readonly Row[] Table = {
            // Why an open failed is the library's reason (OpenPort).
            new Row(Family.Open, NativeMethods.OpenFailed,
                    "the device cannot be opened, or the name is bad"),
            new Row(Family.Open, NativeMethods.OpenNoSlot, "no free slot",
                    "all " + NativeMethods.MaxPorts + " ports of the library are open"),
            new Row(Family.Open, NativeMethods.OpenNoMemory, "out of memory"),
            new Row(Family.Open, NativeMethods.OpenInterrupted, "interrupted (InterruptWaits)"),
            new Row(Family.Slot, NativeMethods.SlotOutOfRange, "the index is outside 0 .. 255"),
            new Row(Family.Slot, NativeMethods.SlotEmpty, "nothing is open at this index"),
            new Row(Family.Slot, NativeMethods.SlotNotLive,
                    "the port is being closed by another thread"),
            new Row(Family.Write, NativeMethods.WriteShort, "fewer bytes were written than asked"),
            new Row(Family.Write, NativeMethods.WriteFailed, "the write failed, or bad arguments"),
            new Row(Family.Read, NativeMethods.ReadFailed, "the read failed, or bad arguments"),
            new Row(Family.Read, NativeMethods.ReadNotRxchar,
                    "the awaited event was not a received character"),
            new Row(Family.List, NativeMethods.ListNoTable,
                    "the system's table of serial ports cannot be read"),
            new Row(Family.List, NativeMethods.ListFailed,
                    "reading an entry of the port table failed"),
            new Row(Family.List, NativeMethods.ListNullBuffer, "the library refused the buffer"),
            new Row(Family.Exchange, NativeMethods.ExchangeOk,
                    "the instrument prompted: the reply is complete"),
            new Row(Family.Exchange, NativeMethods.ExchangeNotDefined,
                    "the instrument does not know the command (CMD_NOT_DEFINED)", null,
                    (m, c, p, o) => new CommandNotDefinedException(m, c, p, o)),
            new Row(Family.Exchange, NativeMethods.ExchangeTimeout,
                    "no complete reply within the port's time-out",
                    "no complete reply within {timeout} s",
                    (m, c, p, o) => new ReplyTimeoutException(m, c, p, o)),
            // A binding user holds a Chopper, not an index.
            new Row(Family.Exchange, NativeMethods.ExchangeReadFailed,
                    "a read from the port failed, or the index names no open port",
                    "a read from the port failed, or the port is no longer open",
                    (m, c, p, o) => new ReadFailedException(m, c, p, o)),
            new Row(Family.Exchange, NativeMethods.ExchangeBadArgument,
                    "the library refused an argument (null or too long); nothing was sent", null,
                    (m, c, p, o) => new TavrinException(m, c, p, o)),
            // The refusal's words are the setting's own to give (Chopper.SetValue).
            new Row(Family.Exchange, NativeMethods.ExchangeRefused, "the instrument refused the value",
                    null, (m, c, p, o) => new ValueRefusedException(m, "", p, o)),
            new Row(Family.Exchange, NativeMethods.ExchangeNoValue, "the reply held no value", null,
                    (m, c, p, o) => new InvalidReplyException(m, c, p, o)),
            new Row(Family.Exchange, NativeMethods.ExchangeInterrupted, "interrupted (InterruptWaits)",
                    null, (m, c, p, o) => new TavrinException(m, c, p, o)),
            // Raised as their exchange codes, as the Python binding and tavrinctl do.
            new Row(Family.Typed, NativeMethods.Ok,
                    "the instrument prompted: the reply is complete"),
            new Row(Family.Typed, NativeMethods.NotDefined,
                    "the instrument does not know the command (CMD_NOT_DEFINED)"),
            new Row(Family.Typed, NativeMethods.Timeout,
                    "no complete reply within the port's time-out"),
            new Row(Family.Typed, NativeMethods.ReadError,
                    "a read from the port failed, or the index names no open port"),
            new Row(Family.Typed, NativeMethods.BadArgument,
                    "the library refused an argument (null or too long); nothing was sent"),
            // The probe's words are the library's (Chopper.Probe).
            new Row(Family.Probe, NativeMethods.ProbeAnswered, "the instrument gave its identification"),
            new Row(Family.Probe, NativeMethods.ProbeSilent, "no complete reply within the time-out"),
            new Row(Family.Probe, NativeMethods.ProbeSkipped,
                    "skipped: open here, held by another, a session's"),
            new Row(Family.Probe, NativeMethods.ProbeOpenFailed, "the port cannot be opened"),
            new Row(Family.Probe, NativeMethods.ProbeFailed, "the port opened, but gave no identification"),
            new Row(Family.Probe, NativeMethods.ProbeInterrupted, "interrupted (InterruptWaits)"),
        };

        // The library's rule: a typed command returns the exchange code less this.
        internal const int TypedOffset =
            NativeMethods.ExchangeNotDefined - NativeMethods.NotDefined;

        internal static Row Find(int code, params Family[] families)
        {
            foreach (var row in Table)
            {
                if (row.Code == code && Array.IndexOf(families, row.Family) >= 0)
                    return row;
            }
            return null;
        }

        // What the binding says of a code of these families, e.g. "nothing is open at this
        // index (code -2)".
        internal static string Describe(int code, params Family[] families)
        {
            var row = Find(code, families);
            return (row == null ? "unexpected result" : row.Words) + " (code " + code + ")";
        }

        // The exchange code of a typed command's result; one that maps onto no exchange code
        // stays as it is, to be reported as unexpected.
        internal static int ToExchange(int typed)
        {
            if (typed == NativeMethods.Ok)
                return NativeMethods.ExchangeOk;
            bool maps = Find(typed, Family.Typed) != null &&
                        Find(typed + TypedOffset, Family.Exchange) != null;
            return maps ? typed + TypedOffset : typed;
        }

        // Null for ExchangeOk.
        internal static Exception ExchangeFailure(int code, string what, string port,
                                                        string operation, int timeoutSeconds)
        {
            if (code == NativeMethods.ExchangeOk)
                return null;
            var row = Find(code, Family.Exchange);
            if (row == null)
                return new TavrinException(what + ": unexpected result " + code, code, port,
                                           operation);
            return row.Make(what + ": " + row.Words.Replace("{timeout}", timeoutSeconds.ToString()),
                            code, port, operation);
        }

    }
}
