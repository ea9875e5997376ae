using System;

namespace Tavrin
{
    /// <summary>What every exception of the binding carries. <see cref="ReplyTimeoutException"/>
    /// derives from <see cref="TimeoutException"/> and so cannot derive from
    /// <see cref="TavrinException"/>; catch both with
    /// <c>catch (Exception e) when (e is ITavrinException)</c>.</summary>
    public interface ITavrinException
    {
        /// <summary>The library's result code, or null when no call was made.</summary>
        int? Code { get; }

        /// <summary>The port name as it was given, or null.</summary>
        string Port { get; }

        /// <summary>The property or method that failed.</summary>
        string Operation { get; }
    }

    /// <summary>A failure reported by TavrinCommandLib, or found by the binding before a call
    /// (a closed <see cref="Chopper"/>). The binding's exceptions derive from this one, except
    /// <see cref="ReplyTimeoutException"/> (see <see cref="ITavrinException"/>); bad arguments
    /// raise <see cref="ArgumentException"/> before anything is sent.</summary>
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
        /// binding found the failure without calling the library.</summary>
        public int? Code { get; private set; }

        /// <summary>The port name as it was given, or null.</summary>
        public string Port { get; private set; }

        /// <summary>The property or method that failed, e.g. Frequency or Query.</summary>
        public string Operation { get; private set; }
    }

    /// <summary>A port cannot be opened, listed, written or read, or the <see cref="Chopper"/> (or
    /// another Chopper of the same port) was disposed.</summary>
    public class PortException : TavrinException
    {
        /// <summary>Makes the exception.</summary>
        /// <param name="message">What failed.</param>
        /// <param name="code">The library's result code, or null when no call was made.</param>
        /// <param name="port">The port name.</param>
        /// <param name="operation">The property or method that failed.</param>
        public PortException(string message, int? code, string port, string operation)
            : base(message, code, port, operation)
        {
        }
    }

    /// <summary>The instrument answered CMD_NOT_DEFINED: it does not know the command, or the
    /// setting cannot be read or written that way.</summary>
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

    /// <summary>No complete reply came within the port's time-out. Derives from
    /// <see cref="TimeoutException"/> so that time-out handlers catch it; <see cref="Code"/>
    /// carries the library's result code.</summary>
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

        /// <summary>The library's result code (never null for a time-out).</summary>
        public int? Code { get; private set; }

        /// <summary>The port name as it was given.</summary>
        public string Port { get; private set; }

        /// <summary>The property or method that failed.</summary>
        public string Operation { get; private set; }
    }

    /// <summary>A read from the port failed during an exchange (e.g. the device went
    /// away).</summary>
    public class ReadFailedException : TavrinException
    {
        /// <summary>Makes the exception.</summary>
        /// <param name="message">What failed.</param>
        /// <param name="code">The library's result code.</param>
        /// <param name="port">The port name.</param>
        /// <param name="operation">The property or method that failed.</param>
        public ReadFailedException(string message, int code, string port, string operation)
            : base(message, code, port, operation)
        {
        }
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
}
