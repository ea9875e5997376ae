using System.Collections.Generic;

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

    // What the binding makes of the library's failure codes: the exception each one raises and
    // what its message says. The tests hold it against the header's families, so that a code
    // the library adds and the binding does not know fails there.
    internal static class Outcomes
    {
        internal delegate TavrinException Raise(string message, int code, string port,
                                                string operation);

        internal sealed class Outcome
        {
            internal Outcome(int code, string says, Raise raise = null)
            {
                Code = code;
                Says = says;
                Make = raise;
            }

            internal readonly int Code;
            internal readonly string Says;  // {timeout}: the port's, in seconds; {code}
            internal readonly Raise Make;  // for the exchange codes
        }

        // Every exchange reports these, the typed commands' codes mapped onto them, as the
        // Python binding and tavrinctl do.
        internal static readonly Outcome[] Exchange = {
            new Outcome(NativeMethods.ExchangeNotDefined,
                        "the instrument does not know the command (CMD_NOT_DEFINED)",
                        (m, c, p, o) => new CommandNotDefinedException(m, c, p, o)),
            new Outcome(NativeMethods.ExchangeTimeout, "no complete reply within {timeout} s",
                        (m, c, p, o) => new ReplyTimeoutException(m, c, p, o)),
            new Outcome(NativeMethods.ExchangeReadFailed,
                        "a read from the port failed, or the port is no longer open",
                        (m, c, p, o) => new ReadFailedException(m, c, p, o)),
            new Outcome(NativeMethods.ExchangeBadArgument,
                        "the library refused the argument (code {code})",
                        (m, c, p, o) => new TavrinException(m, c, p, o)),
        };

        // OpenFailed says nothing of why: OpenDiagnosis asks the system.
        internal static readonly Outcome[] Open = {
            new Outcome(NativeMethods.OpenFailed, null),
            new Outcome(NativeMethods.OpenNoSlot,
                        "all " + NativeMethods.MaxPorts + " ports of the library are open"),
            new Outcome(NativeMethods.OpenNoMemory, "out of memory"),
        };

        // The header's rule: a typed command returns the exchange code less this.
        internal const int TypedOffset =
            NativeMethods.ExchangeNotDefined - NativeMethods.NotDefined;

        // The exchange code of a typed command's result; a code that maps onto no exchange
        // failure stays as it is, to be reported as unexpected.
        internal static int ToExchange(int typed)
        {
            if (typed == NativeMethods.Ok)
                return NativeMethods.ExchangeOk;
            return Find(Exchange, typed + TypedOffset) != null ? typed + TypedOffset : typed;
        }

        // Null for ExchangeOk.
        internal static TavrinException ExchangeFailure(int code, string what, string port,
                                                        string operation, int timeoutSeconds)
        {
            if (code == NativeMethods.ExchangeOk)
                return null;
            var outcome = Find(Exchange, code);
            if (outcome == null)
                return new TavrinException(what + ": unexpected result " + code, code, port,
                                           operation);
            string says = outcome.Says.Replace("{timeout}", timeoutSeconds.ToString())
                              .Replace("{code}", code.ToString());
            return outcome.Make(what + ": " + says, code, port, operation);
        }

        // Open's own words for its code, or null when only the system can say why.
        internal static string OpenFailure(int code)
        {
            var outcome = Find(Open, code);
            return outcome == null ? null : outcome.Says;
        }

        internal static Outcome Find(IEnumerable<Outcome> family, int code)
        {
            foreach (var outcome in family)
            {
                if (outcome.Code == code)
                    return outcome;
            }
            return null;
        }
    }
}
