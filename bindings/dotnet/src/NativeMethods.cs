using System;
using System.Runtime.InteropServices;

namespace Tavrin
{
    /// <summary>Which build of the native library a process loads.</summary>
    public enum LibraryKind
    {
        /// <summary>libTavrinCommandLib.so.1 (Linux and other Unix-like systems).</summary>
        Linux,

        /// <summary>TavrinCommandLibWin64.dll (64-bit Windows process).</summary>
        Win64,

        /// <summary>TavrinCommandLibWin32.dll (32-bit Windows process).</summary>
        Win32,
    }

    /// <summary>Tells the binding what kind of process it runs in; the native library is chosen
    /// from it. <see cref="PlatformProbe"/> asks the running process.</summary>
    public interface IPlatformProbe
    {
        /// <summary>True when the process runs on Windows.</summary>
        bool IsWindows { get; }

        /// <summary>True when the process is 64-bit (an Any CPU program on 64-bit Windows is,
        /// unless it prefers 32-bit).</summary>
        bool Is64BitProcess { get; }
    }

    /// <summary>The probe of the running process.</summary>
    public sealed class PlatformProbe : IPlatformProbe
    {
        /// <summary>True when <see cref="Environment.OSVersion"/> says Windows NT.</summary>
        public bool IsWindows
        {
            get { return Environment.OSVersion.Platform == PlatformID.Win32NT; }
        }

        /// <summary>The bitness of the running process, not of the machine: that is what decides
        /// which DLL the process can load.</summary>
        public bool Is64BitProcess
        {
            get { return IntPtr.Size == 8; }
        }
    }

    /// <summary>
    /// The 38 functions of TavrinCommandLib as declared in TavrinCommandLib.h (cdecl, ANSI
    /// strings),
    /// and the header's sizes and result codes. Each call goes to the build of the library that
    /// fits the process: <see cref="Win64FileName"/> in a 64-bit and <see cref="Win32FileName"/> in
    /// a 32-bit Windows process, <see cref="LinuxFileName"/> elsewhere, so one assembly serves
    /// x86, x64 and Any CPU programs. The loader looks for the file next to the application first.
    /// </summary>
    /// <remarks>Strings pass through the platform's ANSI conversion (the system code page on
    /// Windows, UTF-8 on Mono and .NET on Linux); the instrument's commands are ASCII, where both
    /// agree. Buffers the library writes into are byte arrays of the sizes given here.</remarks>
    public static class NativeMethods
    {
        /// <summary>The library's file name on Linux (its soname).</summary>
        public const string LinuxFileName = "libTavrinCommandLib.so.1";

        /// <summary>The library's file name for 64-bit Windows processes.</summary>
        public const string Win64FileName = "TavrinCommandLibWin64.dll";

        /// <summary>The library's file name for 32-bit Windows processes.</summary>
        public const string Win32FileName = "TavrinCommandLibWin32.dll";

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

        private const CallingConvention Cdecl = CallingConvention.Cdecl;
        private const CharSet Ansi = CharSet.Ansi;

        private static LibraryKind kind = Choose(new PlatformProbe());

        /// <summary>The build of the library this process calls.</summary>
        public static LibraryKind Kind
        {
            get { return kind; }
        }

        /// <summary>The file name the loader is asked for in this process.</summary>
        public static string LibraryFileName
        {
            get { return FileNameOf(kind); }
        }

        /// <summary>The build of the library a process described by <paramref name="probe"/>
        /// must load.</summary>
        /// <param name="probe">What the process is.</param>
        /// <returns>The kind of library for that process.</returns>
        public static LibraryKind Choose(IPlatformProbe probe)
        {
            if (probe == null)
                throw new ArgumentNullException("probe");
            if (!probe.IsWindows)
                return LibraryKind.Linux;
            return probe.Is64BitProcess ? LibraryKind.Win64 : LibraryKind.Win32;
        }

        /// <summary>The file name a process of this kind asks the loader for: the name in the
        /// DllImport declarations that such a process calls.</summary>
        /// <param name="library">The kind of library.</param>
        /// <returns>The file name, e.g. TavrinCommandLibWin64.dll.</returns>
        public static string FileNameOf(LibraryKind library)
        {
            switch (library)
            {
            case LibraryKind.Win64:
                return Win64FileName;
            case LibraryKind.Win32:
                return Win32FileName;
            default:
                return LinuxFileName;
            }
        }

        // For the tests: makes every call go where a process of another kind would send it.
        internal static void UseProbe(IPlatformProbe probe)
        {
            kind = Choose(probe);
        }

        /// <summary>Opens a serial port; returns its index 0 .. 255 or an Open* code. A name
        /// already open returns its index.</summary>
        /// <param name="name">The port name: COM3 on Windows, /dev/ttyUSB0 or ttyUSB0 on Linux; 1
        /// to MaxNameLength characters.</param>
        /// <param name="baudRate">The line's baud rate.</param>
        /// <param name="timeoutSeconds">Reply time-out in seconds; 0 means DefaultTimeout.</param>
        /// <returns>The library's result code.</returns>
        public static int Open(string name, int baudRate, int timeoutSeconds)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.Open(name, baudRate, timeoutSeconds);
            case LibraryKind.Win32:
                return Win32.Open(name, baudRate, timeoutSeconds);
            default:
                return Linux.Open(name, baudRate, timeoutSeconds);
            }
        }

        /// <summary>Returns 1 if a port of exactly this name is open, else 0.</summary>
        /// <param name="name">The port name: COM3 on Windows, /dev/ttyUSB0 or ttyUSB0 on Linux; 1
        /// to MaxNameLength characters.</param>
        /// <returns>The library's result code.</returns>
        public static int IsOpen(string name)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.IsOpen(name);
            case LibraryKind.Win32:
                return Win32.IsOpen(name);
            default:
                return Linux.IsOpen(name);
            }
        }

        /// <summary>Closes a port for every holder of its index; returns 0 or a Slot*
        /// code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <returns>The library's result code.</returns>
        public static int Close(int index)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.Close(index);
            case LibraryKind.Win32:
                return Win32.Close(index);
            default:
                return Linux.Close(index);
            }
        }

        /// <summary>Sets a port's reply time-out in seconds (0 means 3); always returns
        /// 0.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="timeoutSeconds">Reply time-out in seconds; 0 means DefaultTimeout.</param>
        /// <returns>The library's result code.</returns>
        public static int SetTimeout(int index, int timeoutSeconds)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.SetTimeout(index, timeoutSeconds);
            case LibraryKind.Win32:
                return Win32.SetTimeout(index, timeoutSeconds);
            default:
                return Linux.SetTimeout(index, timeoutSeconds);
            }
        }

        /// <summary>Writes count bytes; returns count, a Slot* code, WriteFailed or
        /// WriteShort.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="bytes">The bytes to write; null only when count is 0.</param>
        /// <param name="count">The number of bytes.</param>
        /// <returns>The library's result code.</returns>
        public static int Write(int index, byte[] bytes, int count)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.Write(index, bytes, count);
            case LibraryKind.Win32:
                return Win32.Write(index, bytes, count);
            default:
                return Linux.Write(index, bytes, count);
            }
        }

        /// <summary>Reads at most count bytes of what has arrived (a negative count first waits
        /// without limit for one); returns the number read, a Slot* code, ReadNotRxchar or
        /// ReadFailed.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="buffer">Receives the bytes; it must hold the number of bytes the function
        /// documents.</param>
        /// <param name="count">The number of bytes.</param>
        /// <returns>The library's result code.</returns>
        public static int Read(int index, byte[] buffer, int count)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.Read(index, buffer, count);
            case LibraryKind.Win32:
                return Win32.Read(index, buffer, count);
            default:
                return Linux.Read(index, buffer, count);
            }
        }

        /// <summary>Discards the driver's queues (PurgeInput, PurgeOutput); always returns
        /// 0.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="flags">PurgeInput, PurgeOutput or both.</param>
        /// <returns>The library's result code.</returns>
        public static int Purge(int index, int flags)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.Purge(index, flags);
            case LibraryKind.Win32:
                return Win32.Purge(index, flags);
            default:
                return Linux.Purge(index, flags);
            }
        }

        /// <summary>Writes "port,device," for each serial port into buffer (ListBufferSize bytes);
        /// returns the number of ports or a List* code.</summary>
        /// <param name="buffer">Receives the bytes; it must hold the number of bytes the function
        /// documents.</param>
        /// <returns>The library's result code.</returns>
        public static int List(byte[] buffer)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.List(buffer);
            case LibraryKind.Win32:
                return Win32.List(buffer);
            default:
                return Linux.List(buffer);
            }
        }

        /// <summary>Sends text as given (at most MaxCommandLength characters, carriage return
        /// included) and waits for the prompt; returns an Exchange* code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="text">The command text, carriage return included (GetId: the buffer of
        /// IdBufferSize bytes that receives the identification).</param>
        /// <returns>The library's result code.</returns>
        public static int Set(int index, string text)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.Set(index, text);
            case LibraryKind.Win32:
                return Win32.Set(index, text);
            default:
                return Linux.Set(index, text);
            }
        }

        /// <summary>As Set, and on ExchangeOk copies the whole reply and a terminating zero into
        /// reply (ReplyBufferSize bytes always suffice); returns an Exchange* code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="text">The command text, carriage return included (GetId: the buffer of
        /// IdBufferSize bytes that receives the identification).</param>
        /// <param name="reply">Receives the reply; ReplyBufferSize bytes always suffice.</param>
        /// <returns>The library's result code.</returns>
        public static int Get(int index, string text, byte[] reply)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.Get(index, text, reply);
            case LibraryKind.Win32:
                return Win32.Get(index, text, reply);
            default:
                return Linux.Get(index, text, reply);
            }
        }

        /// <summary>Reads freq?; stores value only when the reply holds one; returns Ok or a typed
        /// code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int GetFrequency(int index, ref int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.GetFrequency(index, ref value);
            case LibraryKind.Win32:
                return Win32.GetFrequency(index, ref value);
            default:
                return Linux.GetFrequency(index, ref value);
            }
        }

        /// <summary>Sends freq=value and waits 150 ms; returns Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int SetFrequency(int index, int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.SetFrequency(index, value);
            case LibraryKind.Win32:
                return Win32.SetFrequency(index, value);
            default:
                return Linux.SetFrequency(index, value);
            }
        }

        /// <summary>Reads blade?; stores value only when the reply holds one; returns Ok or a typed
        /// code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int GetBladeType(int index, ref int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.GetBladeType(index, ref value);
            case LibraryKind.Win32:
                return Win32.GetBladeType(index, ref value);
            default:
                return Linux.GetBladeType(index, ref value);
            }
        }

        /// <summary>Sends blade=value and waits 150 ms; returns Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int SetBladeType(int index, int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.SetBladeType(index, value);
            case LibraryKind.Win32:
                return Win32.SetBladeType(index, value);
            default:
                return Linux.SetBladeType(index, value);
            }
        }

        /// <summary>Reads nharmonic?; stores value only when the reply holds one; returns Ok or a
        /// typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int GetHarmonicMultiplier(int index, ref int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.GetHarmonicMultiplier(index, ref value);
            case LibraryKind.Win32:
                return Win32.GetHarmonicMultiplier(index, ref value);
            default:
                return Linux.GetHarmonicMultiplier(index, ref value);
            }
        }

        /// <summary>Sends nharmonic=value and waits 150 ms; returns Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int SetHarmonicMultiplier(int index, int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.SetHarmonicMultiplier(index, value);
            case LibraryKind.Win32:
                return Win32.SetHarmonicMultiplier(index, value);
            default:
                return Linux.SetHarmonicMultiplier(index, value);
            }
        }

        /// <summary>Reads dharmonic?; stores value only when the reply holds one; returns Ok or a
        /// typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int GetHarmonicDivider(int index, ref int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.GetHarmonicDivider(index, ref value);
            case LibraryKind.Win32:
                return Win32.GetHarmonicDivider(index, ref value);
            default:
                return Linux.GetHarmonicDivider(index, ref value);
            }
        }

        /// <summary>Sends dharmonic=value and waits 150 ms; returns Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int SetHarmonicDivider(int index, int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.SetHarmonicDivider(index, value);
            case LibraryKind.Win32:
                return Win32.SetHarmonicDivider(index, value);
            default:
                return Linux.SetHarmonicDivider(index, value);
            }
        }

        /// <summary>Reads phase?; stores value only when the reply holds one; returns Ok or a typed
        /// code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int GetPhase(int index, ref int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.GetPhase(index, ref value);
            case LibraryKind.Win32:
                return Win32.GetPhase(index, ref value);
            default:
                return Linux.GetPhase(index, ref value);
            }
        }

        /// <summary>Sends phase=value and waits 150 ms; returns Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int SetPhase(int index, int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.SetPhase(index, value);
            case LibraryKind.Win32:
                return Win32.SetPhase(index, value);
            default:
                return Linux.SetPhase(index, value);
            }
        }

        /// <summary>Reads enable?; stores value only when the reply holds one; returns Ok or a
        /// typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int GetEnable(int index, ref int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.GetEnable(index, ref value);
            case LibraryKind.Win32:
                return Win32.GetEnable(index, ref value);
            default:
                return Linux.GetEnable(index, ref value);
            }
        }

        /// <summary>Sends enable=value and waits 150 ms; returns Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int SetEnable(int index, int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.SetEnable(index, value);
            case LibraryKind.Win32:
                return Win32.SetEnable(index, value);
            default:
                return Linux.SetEnable(index, value);
            }
        }

        /// <summary>Reads ref?; stores value only when the reply holds one; returns Ok or a typed
        /// code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int GetReference(int index, ref int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.GetReference(index, ref value);
            case LibraryKind.Win32:
                return Win32.GetReference(index, ref value);
            default:
                return Linux.GetReference(index, ref value);
            }
        }

        /// <summary>Sends ref=value and waits 150 ms; returns Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int SetReference(int index, int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.SetReference(index, value);
            case LibraryKind.Win32:
                return Win32.SetReference(index, value);
            default:
                return Linux.SetReference(index, value);
            }
        }

        /// <summary>Reads output?; stores value only when the reply holds one; returns Ok or a
        /// typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int GetReferenceOutput(int index, ref int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.GetReferenceOutput(index, ref value);
            case LibraryKind.Win32:
                return Win32.GetReferenceOutput(index, ref value);
            default:
                return Linux.GetReferenceOutput(index, ref value);
            }
        }

        /// <summary>Sends output=value and waits 150 ms; returns Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int SetReferenceOutput(int index, int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.SetReferenceOutput(index, value);
            case LibraryKind.Win32:
                return Win32.SetReferenceOutput(index, value);
            default:
                return Linux.SetReferenceOutput(index, value);
            }
        }

        /// <summary>Reads intensity?; stores value only when the reply holds one; returns Ok or a
        /// typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int GetDisplayIntensity(int index, ref int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.GetDisplayIntensity(index, ref value);
            case LibraryKind.Win32:
                return Win32.GetDisplayIntensity(index, ref value);
            default:
                return Linux.GetDisplayIntensity(index, ref value);
            }
        }

        /// <summary>Sends intensity=value and waits 150 ms; returns Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int SetDisplayIntensity(int index, int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.SetDisplayIntensity(index, value);
            case LibraryKind.Win32:
                return Win32.SetDisplayIntensity(index, value);
            default:
                return Linux.SetDisplayIntensity(index, value);
            }
        }

        /// <summary>Reads verbose?; stores value only when the reply holds one; returns Ok or a
        /// typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int GetVerbose(int index, ref int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.GetVerbose(index, ref value);
            case LibraryKind.Win32:
                return Win32.GetVerbose(index, ref value);
            default:
                return Linux.GetVerbose(index, ref value);
            }
        }

        /// <summary>Sends verbose=value and waits 150 ms; returns Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int SetVerbose(int index, int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.SetVerbose(index, value);
            case LibraryKind.Win32:
                return Win32.SetVerbose(index, value);
            default:
                return Linux.SetVerbose(index, value);
            }
        }

        /// <summary>Reads oncycle?; stores value only when the reply holds one; returns Ok or a
        /// typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int GetCycleAdjust(int index, ref int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.GetCycleAdjust(index, ref value);
            case LibraryKind.Win32:
                return Win32.GetCycleAdjust(index, ref value);
            default:
                return Linux.GetCycleAdjust(index, ref value);
            }
        }

        /// <summary>Sends oncycle=value and waits 150 ms; returns Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int SetCycleAdjust(int index, int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.SetCycleAdjust(index, value);
            case LibraryKind.Win32:
                return Win32.SetCycleAdjust(index, value);
            default:
                return Linux.SetCycleAdjust(index, value);
            }
        }

        /// <summary>Reads input? (read-only); stores value only when the reply holds one; returns
        /// Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int GetReferenceFrequency(int index, ref int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.GetReferenceFrequency(index, ref value);
            case LibraryKind.Win32:
                return Win32.GetReferenceFrequency(index, ref value);
            default:
                return Linux.GetReferenceFrequency(index, ref value);
            }
        }

        /// <summary>Reads refoutfreq? (read-only); stores value only when the reply holds one;
        /// returns Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int GetReferenceOutFrequency(int index, ref int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.GetReferenceOutFrequency(index, ref value);
            case LibraryKind.Win32:
                return Win32.GetReferenceOutFrequency(index, ref value);
            default:
                return Linux.GetReferenceOutFrequency(index, ref value);
            }
        }

        /// <summary>Reads locked? (read-only); stores value only when the reply holds one; returns
        /// Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int GetLocked(int index, ref int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.GetLocked(index, ref value);
            case LibraryKind.Win32:
                return Win32.GetLocked(index, ref value);
            default:
                return Linux.GetLocked(index, ref value);
            }
        }

        /// <summary>Sends text=value (write-only) and waits 150 ms; returns Ok or a typed
        /// code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="value">The value to send, or the variable that receives the value
        /// read.</param>
        /// <returns>The library's result code.</returns>
        public static int SetLanguage(int index, int value)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.SetLanguage(index, value);
            case LibraryKind.Win32:
                return Win32.SetLanguage(index, value);
            default:
                return Linux.SetLanguage(index, value);
            }
        }

        /// <summary>Reads the identification (id?) into text (IdBufferSize bytes), zero-terminated;
        /// returns Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <param name="text">The command text, carriage return included (GetId: the buffer of
        /// IdBufferSize bytes that receives the identification).</param>
        /// <returns>The library's result code.</returns>
        public static int GetId(int index, byte[] text)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.GetId(index, text);
            case LibraryKind.Win32:
                return Win32.GetId(index, text);
            default:
                return Linux.GetId(index, text);
            }
        }

        /// <summary>Sends restore; returns Ok or a typed code.</summary>
        /// <param name="index">A port index that Open returned.</param>
        /// <returns>The library's result code.</returns>
        public static int Restore(int index)
        {
            switch (kind)
            {
            case LibraryKind.Win64:
                return Win64.Restore(index);
            case LibraryKind.Win32:
                return Win32.Restore(index);
            default:
                return Linux.Restore(index);
            }
        }

        internal static class Linux
        {
            private const string Library = LinuxFileName;

            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Open(string name, int baudRate, int timeoutSeconds);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int IsOpen(string name);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Close(int index);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetTimeout(int index, int timeoutSeconds);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Write(int index, [In] byte[] bytes, int count);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Read(int index, [Out] byte[] buffer, int count);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Purge(int index, int flags);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int List([Out] byte[] buffer);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Set(int index, string text);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Get(int index, string text, [Out] byte[] reply);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetFrequency(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetFrequency(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetBladeType(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetBladeType(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetHarmonicMultiplier(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetHarmonicMultiplier(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetHarmonicDivider(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetHarmonicDivider(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetPhase(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetPhase(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetEnable(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetEnable(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetReference(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetReference(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetReferenceOutput(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetReferenceOutput(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetDisplayIntensity(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetDisplayIntensity(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetVerbose(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetVerbose(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetCycleAdjust(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetCycleAdjust(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetReferenceFrequency(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetReferenceOutFrequency(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetLocked(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetLanguage(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetId(int index, [Out] byte[] text);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Restore(int index);
        }

        internal static class Win64
        {
            private const string Library = Win64FileName;

            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Open(string name, int baudRate, int timeoutSeconds);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int IsOpen(string name);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Close(int index);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetTimeout(int index, int timeoutSeconds);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Write(int index, [In] byte[] bytes, int count);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Read(int index, [Out] byte[] buffer, int count);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Purge(int index, int flags);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int List([Out] byte[] buffer);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Set(int index, string text);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Get(int index, string text, [Out] byte[] reply);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetFrequency(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetFrequency(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetBladeType(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetBladeType(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetHarmonicMultiplier(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetHarmonicMultiplier(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetHarmonicDivider(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetHarmonicDivider(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetPhase(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetPhase(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetEnable(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetEnable(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetReference(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetReference(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetReferenceOutput(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetReferenceOutput(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetDisplayIntensity(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetDisplayIntensity(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetVerbose(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetVerbose(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetCycleAdjust(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetCycleAdjust(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetReferenceFrequency(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetReferenceOutFrequency(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetLocked(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetLanguage(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetId(int index, [Out] byte[] text);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Restore(int index);
        }

        internal static class Win32
        {
            private const string Library = Win32FileName;

            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Open(string name, int baudRate, int timeoutSeconds);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int IsOpen(string name);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Close(int index);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetTimeout(int index, int timeoutSeconds);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Write(int index, [In] byte[] bytes, int count);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Read(int index, [Out] byte[] buffer, int count);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Purge(int index, int flags);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int List([Out] byte[] buffer);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Set(int index, string text);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Get(int index, string text, [Out] byte[] reply);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetFrequency(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetFrequency(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetBladeType(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetBladeType(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetHarmonicMultiplier(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetHarmonicMultiplier(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetHarmonicDivider(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetHarmonicDivider(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetPhase(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetPhase(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetEnable(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetEnable(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetReference(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetReference(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetReferenceOutput(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetReferenceOutput(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetDisplayIntensity(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetDisplayIntensity(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetVerbose(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetVerbose(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetCycleAdjust(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetCycleAdjust(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetReferenceFrequency(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetReferenceOutFrequency(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetLocked(int index, ref int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int SetLanguage(int index, int value);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int GetId(int index, [Out] byte[] text);
            [DllImport(Library, CallingConvention = Cdecl, CharSet = Ansi, ExactSpelling = true)]
            internal static extern int Restore(int index);
        }
    }
}
