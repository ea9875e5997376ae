using System;
using System.IO;

namespace Tavrin
{
    /// <summary>What every exception of the binding carries: <see cref="TavrinException"/>, the
    /// base of the instrument's answers, and the exceptions whose base is the .NET one that
    /// users catch for their kind (<see cref="ReplyTimeoutException"/> a
    /// <see cref="TimeoutException"/>, <see cref="PortException"/> and
    /// <see cref="ReadFailedException"/> an <see cref="IOException"/>) implement it;
    /// <c>catch (Exception e) when (e is ITavrinException)</c> catches every failure the binding
    /// reports.</summary>
    public interface ITavrinException
    {
        /// <summary>The library's result code, or null when no call was made.</summary>
        int? Code { get; }

        /// <summary>The port name as it was given, or null.</summary>
        string Port { get; }

        /// <summary>The property or method that failed.</summary>
        string Operation { get; }
    }

    /// <summary>A failure of the instrument's answer (CMD_NOT_DEFINED, a reply without a value,
    /// a refused value) or another the library reports: the base of those exceptions. A
    /// time-out is a <see cref="ReplyTimeoutException"/> (a <see cref="TimeoutException"/>), a
    /// port that cannot be opened, written or read a <see cref="PortException"/> and a failed
    /// read during an exchange a <see cref="ReadFailedException"/> (both
    /// <see cref="IOException"/>s): they are no TavrinException since version 1.1; every one
    /// of them is an <see cref="ITavrinException"/>, with the library's code. Bad arguments
    /// raise <see cref="ArgumentException"/> before anything is sent, and a call that a
    /// <see cref="Chopper.Dispose"/> from another thread ends raises
    /// <see cref="ObjectDisposedException"/>, as .NET objects do.</summary>
    public class TavrinException : Exception, ITavrinException
    {
        /// <summary>Makes an exception for a failed call.</summary>
        /// <param name="message">What failed, naming the port and the property or method.</param>
        /// <param name="code">The library's result code, or null when no call was made.</param>
        /// <param name="port">The port name, or null when the failure is not about one
        /// port.</param>
        /// <param name="operation">The property or method that failed.</param>
        public TavrinException(string message, int? code, string port, string operation)
            : base(message)
        {
            Code = code;
            Port = port;
            Operation = operation;
        }

        /// <summary>The library's result code (see <see cref="NativeMethods"/>), or null when the
        /// binding found the failure without calling the library. Exchanges report the
        /// exchange codes (<see cref="NativeMethods.ExchangeNotDefined"/> ..
        /// <see cref="NativeMethods.ExchangeBadArgument"/>) whichever function ran, a
        /// property's typed code mapped onto them, as the Python binding does; a failed open,
        /// write or read the port function's own code; <see cref="NativeMethods.ExchangeOk"/>
        /// when the exchange completed but its reply would not do.</summary>
        public int? Code { get; private set; }

        /// <summary>The port name as it was given, or null.</summary>
        public string Port { get; private set; }

        /// <summary>The property or method that failed, e.g. Frequency or Query.</summary>
        public string Operation { get; private set; }
    }

    /// <summary>A port cannot be opened, listed, written or read, or the <see cref="Chopper"/> (or
    /// another Chopper of the same port) was disposed: an <see cref="IOException"/>, with the
    /// library's code.</summary>
    public class PortException : IOException, ITavrinException
    {
        /// <summary>Makes the exception.</summary>
        /// <param name="message">What failed.</param>
        /// <param name="code">The library's result code, or null when no call was made.</param>
        /// <param name="port">The port name.</param>
        /// <param name="operation">The property or method that failed.</param>
        public PortException(string message, int? code, string port, string operation)
            : base(message)
        {
            Code = code;
            Port = port;
            Operation = operation;
        }

        /// <summary>The port function's result code (<see cref="NativeMethods.OpenFailed"/> ..),
        /// or null when the binding found the failure without calling the library.</summary>
        public int? Code { get; private set; }

        /// <summary>The port name as it was given, or null.</summary>
        public string Port { get; private set; }

        /// <summary>The property or method that failed.</summary>
        public string Operation { get; private set; }

        /// <summary>Why a port did not open, in the library's words ("no such device",
        /// "in use: another program holds its lock", ...); null for other failures.</summary>
        public string Reason { get; internal set; }

        /// <summary>The library's reason code (<see cref="NativeMethods.ReasonNoDevice"/> ..),
        /// or null for a failure that is no open.</summary>
        public int? ReasonCode { get; internal set; }

        /// <summary>The system's code (errno, GetLastError) when it gave one, else 0; null for a
        /// failure that is no open.</summary>
        public int? SystemCode { get; internal set; }
    }

    /// <summary>The instrument answered CMD_NOT_DEFINED: it does not know the command, or the
    /// setting cannot be read or written that way
    /// (<see cref="NativeMethods.ExchangeNotDefined"/>).</summary>
    public class CommandNotDefinedException : TavrinException
    {
        /// <summary>Makes the exception.</summary>
        /// <param name="message">What failed.</param>
        /// <param name="code">The library's result code.</param>
        /// <param name="port">The port name.</param>
        /// <param name="operation">The property or method that failed.</param>
        public CommandNotDefinedException(string message, int code, string port, string operation)
            : base(message, code, port, operation)
        {
        }
    }

    /// <summary>No complete reply came within the port's time-out
    /// (<see cref="NativeMethods.ExchangeTimeout"/>): a <see cref="TimeoutException"/>, with the
    /// library's code.</summary>
    public class ReplyTimeoutException : TimeoutException, ITavrinException
    {
        /// <summary>Makes the exception.</summary>
        /// <param name="message">What failed.</param>
        /// <param name="code">The library's result code.</param>
        /// <param name="port">The port name.</param>
        /// <param name="operation">The property or method that failed.</param>
        public ReplyTimeoutException(string message, int code, string port, string operation)
            : base(message)
        {
            Code = code;
            Port = port;
            Operation = operation;
        }

        /// <summary>The exchange code, <see cref="NativeMethods.ExchangeTimeout"/>.</summary>
        public int? Code { get; private set; }

        /// <summary>The port name as it was given.</summary>
        public string Port { get; private set; }

        /// <summary>The property or method that failed.</summary>
        public string Operation { get; private set; }
    }

    /// <summary>A read from the port failed during an exchange, e.g. the device went away
    /// (<see cref="NativeMethods.ExchangeReadFailed"/>): an <see cref="IOException"/>, with the
    /// library's code.</summary>
    public class ReadFailedException : IOException, ITavrinException
    {
        /// <summary>Makes the exception.</summary>
        /// <param name="message">What failed.</param>
        /// <param name="code">The library's result code.</param>
        /// <param name="port">The port name.</param>
        /// <param name="operation">The property or method that failed.</param>
        public ReadFailedException(string message, int code, string port, string operation)
            : base(message)
        {
            Code = code;
            Port = port;
            Operation = operation;
        }

        /// <summary>The exchange code, <see cref="NativeMethods.ExchangeReadFailed"/>.</summary>
        public int? Code { get; private set; }

        /// <summary>The port name as it was given.</summary>
        public string Port { get; private set; }

        /// <summary>The property or method that failed.</summary>
        public string Operation { get; private set; }
    }

    /// <summary>The reply reached the prompt but held no value (or no identification).</summary>
    public class InvalidReplyException : TavrinException
    {
        /// <summary>Makes the exception.</summary>
        /// <param name="message">What failed.</param>
        /// <param name="code">The library's result code (the exchange itself succeeded).</param>
        /// <param name="port">The port name.</param>
        /// <param name="operation">The property or method that failed.</param>
        public InvalidReplyException(string message, int code, string port, string operation)
            : base(message, code, port, operation)
        {
        }
    }

    /// <summary>The instrument answered a setting with words of its own instead of taking the
    /// value, e.g. "INVALID VALUE" (<see cref="TavrinException.Code"/>
    /// <see cref="NativeMethods.ExchangeRefused"/>). The library's typed setters report success
    /// for any reply that reaches the prompt; the binding makes its settings through the
    /// library's Exchange, which tells a refusal: a setting's normal reply is its echo and the
    /// prompt.</summary>
    public class ValueRefusedException : TavrinException
    {
        /// <summary>Makes the exception.</summary>
        /// <param name="message">What failed.</param>
        /// <param name="reply">The instrument's words.</param>
        /// <param name="port">The port name.</param>
        /// <param name="operation">The property that was set.</param>
        public ValueRefusedException(string message, string reply, string port, string operation)
            : base(message, NativeMethods.ExchangeRefused, port, operation)
        {
            Reply = reply;
        }

        /// <summary>What the instrument said instead of taking the value.</summary>
        public string Reply { get; private set; }
    }
}
