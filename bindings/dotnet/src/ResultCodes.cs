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
    }

    // The library's result codes, a row for each row of TAVRIN_RESULT_CODES in
    // TavrinCommandLibTables.h with its message (the tests hold the two tables together), and
    // what the binding makes of them: the exception an exchange code raises, and the binding's
    // own words where it says more than the library's message.
    internal static class Results
    {
        internal delegate TavrinException Raise(string message, int code, string port,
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
            // The binding asks the system why an open failed (OpenDiagnosis).
            new Row(Family.Open, NativeMethods.OpenFailed,
                    "the device cannot be opened, or the name is bad"),
            new Row(Family.Open, NativeMethods.OpenNoSlot, "no free slot",
                    "all " + NativeMethods.MaxPorts + " ports of the library are open"),
            new Row(Family.Open, NativeMethods.OpenNoMemory, "out of memory"),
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
        internal static TavrinException ExchangeFailure(int code, string what, string port,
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

        // Open's words for its code, or null when only the system can say why.
        internal static string OpenFailure(int code)
        {
            var row = Find(code, Family.Open);
            return row == null || code == NativeMethods.OpenFailed ? null : row.Words;
        }
    }
}
