using System;
using System.Collections.Generic;
using System.Reflection;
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
    /// The functions of TavrinCommandLib as TavrinCommandLib.h declares them (cdecl, ANSI
    /// strings): the 38 of the first release and those of its extended interface, and the
    /// header's sizes, result codes and reasons. At the first call the binding loads the
    /// build of the library that fits the process, <see cref="Win64FileName"/> in a 64-bit and
    /// <see cref="Win32FileName"/> in a 32-bit Windows process, <see cref="LinuxFileName"/>
    /// elsewhere, so one assembly serves x86, x64 and Any CPU programs. It looks for the file
    /// where a DllImport would: next to the binding and the program first.
    /// </summary>
    /// <remarks>
    /// <para>Strings pass through the platform's ANSI conversion (the system code page on
    /// Windows, UTF-8 on Mono and .NET on Linux); the instrument's commands are ASCII, where both
    /// agree. Buffers the library writes into are byte arrays of the sizes given here.</para>
    /// <para>Port functions return the small negative codes (Open*, Slot*, Write*, Read*,
    /// List*), Set and Get the Exchange* codes, the typed commands (GetFrequency .. Restore)
    /// <see cref="Ok"/>, <see cref="NotDefined"/>, <see cref="Timeout"/>,
    /// <see cref="ReadError"/> (a read failed, or the index names no open port) or
    /// <see cref="BadArgument"/>. A typed setter sends the value unchecked, waits 150 ms after
    /// its exchange, and returns Ok for any reply that reaches the prompt, a refusal included; a
    /// typed getter stores the value only when the reply holds one and leaves the variable as
    /// it was otherwise.</para>
    /// <para>A library file that cannot be loaded raises <see cref="DllNotFoundException"/>
    /// naming the file, at every call until it can; one that lacks a function raises
    /// <see cref="EntryPointNotFoundException"/> naming it.</para>
    /// </remarks>
    public static partial class NativeMethods
    {
        /// <summary>The library's file name on Linux (its soname).</summary>
        public const string LinuxFileName = "libTavrinCommandLib.so.1";

        /// <summary>The library's file name for 64-bit Windows processes.</summary>
        public const string Win64FileName = "TavrinCommandLibWin64.dll";

        /// <summary>The library's file name for 32-bit Windows processes.</summary>
        public const string Win32FileName = "TavrinCommandLibWin32.dll";

        private static readonly object BindLock = new object();
        private static LibraryKind kind = Choose(new PlatformProbe());
        private static ILibraryLoader loader = Loaders.ForThisProcess();
        private static volatile Functions bound;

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

        /// <summary>The file name a process of this kind asks the loader for.</summary>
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

        // For the tests: the next call binds the file a process of another kind would load, or
        // binds through another loader.
        internal static void UseProbe(IPlatformProbe probe)
        {
            lock (BindLock)
            {
                kind = Choose(probe);
                bound = null;
            }
        }

        internal static void UseLoader(ILibraryLoader other)
        {
            lock (BindLock)
            {
                loader = other;
                bound = null;
            }
        }

        private static Functions Bound
        {
            get { return bound ?? Bind(); }
        }

        // Once per process: a file that does not load is asked for again at the next call.
        private static Functions Bind()
        {
            lock (BindLock)
            {
                if (bound == null)
                    bound = Functions.From(loader, FileNameOf(kind));
                return bound;
            }
        }

        // The shapes of the header's functions. Writable buffers are plain byte arrays: the
        // marshaller pins a byte[] and the library writes into it, while Mono copies an [Out]
        // array in and out on every call (about 1 ms for Get's 1 MiB reply).
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int OpenCall(string name, int baudRate, int timeoutSeconds);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int NameCall(string name);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int IndexCall(int index);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int IndexValueCall(int index, int value);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int GetterCall(int index, ref int value);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int WriteCall(int index, [In] byte[] bytes, int count);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int ReadCall(int index, byte[] buffer, int count);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int ListCall(byte[] buffer);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int TextCall(int index, string text);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int QueryCall(int index, string text, byte[] reply);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int IdCall(int index, byte[] text);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int OpenPortCall(string name, int baudRate, int timeoutMs, ref int reason,
                                           ref int systemCode, byte[] words);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int ReasonCall(int index, ref int reason, ref int systemCode, byte[] words);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int ExchangeCall(int index, string text, byte[] reply, int replySize,
                                           byte[] refusal);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int ValueCall(int index, string word, ref int value);
        // index is an array so that null (close after the probe) can be passed.
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int ProbeCall(string name, int baudRate, int timeoutMs, int[] index,
                                        byte[] id, byte[] words);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int PlainCall();
        [UnmanagedFunctionPointer(CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        internal delegate int DetailsCall(byte[] buffer, int size, ref int needed);

        // The library's functions, one field each, named as the library exports them.
#pragma warning disable 649  // filled by From, by name
        internal sealed class Functions
        {
            internal OpenCall Open;
            internal NameCall IsOpen;
            internal IndexCall Close;
            internal IndexValueCall SetTimeout;
            internal WriteCall Write;
            internal ReadCall Read;
            internal IndexValueCall Purge;
            internal ListCall List;
            internal TextCall Set;
            internal QueryCall Get;
            internal GetterCall GetFrequency;
            internal IndexValueCall SetFrequency;
            internal GetterCall GetBladeType;
            internal IndexValueCall SetBladeType;
            internal GetterCall GetHarmonicMultiplier;
            internal IndexValueCall SetHarmonicMultiplier;
            internal GetterCall GetHarmonicDivider;
            internal IndexValueCall SetHarmonicDivider;
            internal GetterCall GetPhase;
            internal IndexValueCall SetPhase;
            internal GetterCall GetEnable;
            internal IndexValueCall SetEnable;
            internal GetterCall GetReference;
            internal IndexValueCall SetReference;
            internal GetterCall GetReferenceOutput;
            internal IndexValueCall SetReferenceOutput;
            internal GetterCall GetDisplayIntensity;
            internal IndexValueCall SetDisplayIntensity;
            internal GetterCall GetVerbose;
            internal IndexValueCall SetVerbose;
            internal GetterCall GetCycleAdjust;
            internal IndexValueCall SetCycleAdjust;
            internal GetterCall GetReferenceFrequency;
            internal GetterCall GetReferenceOutFrequency;
            internal GetterCall GetLocked;
            internal IndexValueCall SetLanguage;
            internal IdCall GetId;
            internal IndexCall Restore;
            internal OpenPortCall OpenPort;
            internal ReasonCall GetReason;
            internal IndexValueCall SetTimeoutMs;
            internal ExchangeCall Exchange;
            internal ValueCall GetValue;
            internal ProbeCall ProbePort;
            internal NameCall IsNetworkName;
            internal PlainCall InterruptWaits;
            internal PlainCall ClearInterrupt;
            internal PlainCall GetInterruptDescriptor;
            internal DetailsCall ListPortDetails;
            internal GetterCall GetReconnections;

            internal static FieldInfo[] Declared
            {
                get
                {
                    return typeof(Functions).GetFields(BindingFlags.Instance | BindingFlags.NonPublic);
                }
            }

            internal static Functions From(ILibraryLoader loader, string file)
            {
                IntPtr library = loader.Load(file);
                var functions = new Functions();
                var missing = new List<string>();
                foreach (FieldInfo field in Declared)
                {
                    IntPtr address = loader.Export(library, field.Name);
                    if (address == IntPtr.Zero)
                        missing.Add(field.Name);
                    else
                        field.SetValue(functions,
                                       Marshal.GetDelegateForFunctionPointer(address, field.FieldType));
                }
                if (missing.Count > 0)
                    throw new EntryPointNotFoundException(
                        file + " does not export " + string.Join(", ", missing) +
                        ": it is another library, or a build of another version");
                return functions;
            }
        }
#pragma warning restore 649

        /// <summary>Opens a serial port, or an instrument behind a network server, at the given
        /// baud rate with 8 data bits. A name that is open already gives its index, and then the
        /// rate and the time-out are not applied. A device another program holds, or one that
        /// is no serial device, gives <see cref="OpenFailed"/>.</summary>
        /// <param name="name">COM3 or COM12 on Windows, /dev/ttyUSB0 or ttyUSB0 on Linux,
        /// socket://HOST:PORT or rfc2217://HOST:PORT on both; 1 to <see cref="MaxNameLength"/>
        /// characters, compared case-sensitively.</param>
        /// <param name="baudRate">The line's rate; one the device refuses leaves the line at the
        /// rate it had, and the port still opens.</param>
        /// <param name="timeoutSeconds">How long the exchanges wait for a reply; 0 means
        /// <see cref="DefaultTimeout"/>. For a network name it also bounds the
        /// connection.</param>
        /// <returns>The port's index 0 .. 255, <see cref="OpenFailed"/>,
        /// <see cref="OpenNoSlot"/> or <see cref="OpenNoMemory"/>.</returns>
        public static int Open(string name, int baudRate, int timeoutSeconds)
        {
            return Bound.Open(name, baudRate, timeoutSeconds);
        }

        /// <summary>Tells whether this process has a port of exactly this name open.</summary>
        /// <param name="name">The name as it was given to <see cref="Open"/>; another spelling
        /// of the same device does not count.</param>
        /// <returns>1 when it is open, else 0 (also for null).</returns>
        public static int IsOpen(string name)
        {
            return Bound.IsOpen(name);
        }

        /// <summary>Closes a port for every holder of its index; calls on it in other threads
        /// end first, within 100 ms. The index may then be given to the next port
        /// opened.</summary>
        /// <param name="index">The index <see cref="Open"/> gave.</param>
        /// <returns>0, <see cref="SlotOutOfRange"/>, <see cref="SlotEmpty"/> or
        /// <see cref="SlotNotLive"/> (another thread is closing it).</returns>
        public static int Close(int index)
        {
            return Bound.Close(index);
        }

        /// <summary>Changes how long a port's exchanges wait for a reply; does nothing for an
        /// index that names no open port.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="timeoutSeconds">Seconds; 0 means <see cref="DefaultTimeout"/>, and a
        /// negative value makes every exchange time out at once.</param>
        /// <returns>0, always.</returns>
        public static int SetTimeout(int index, int timeoutSeconds)
        {
            return Bound.SetTimeout(index, timeoutSeconds);
        }

        /// <summary>Writes bytes to the port as they are, and waits at most 5 s for them to
        /// leave.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="bytes">The bytes to write; null only when <paramref name="count"/> is
        /// 0.</param>
        /// <param name="count">How many bytes of <paramref name="bytes"/> to write, from the
        /// first.</param>
        /// <returns><paramref name="count"/>, a Slot* code, <see cref="WriteFailed"/> (also for
        /// a negative count or null bytes) or <see cref="WriteShort"/>.</returns>
        public static int Write(int index, byte[] bytes, int count)
        {
            return Bound.Write(index, bytes, count);
        }

        /// <summary>Takes what has arrived, without waiting; no zero is appended. A negative
        /// count first waits without limit for a character (or for a Close from another
        /// thread, which gives <see cref="ReadFailed"/>).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="buffer">Receives the bytes; at least as long as the count says, null
        /// only when it is 0.</param>
        /// <param name="count">The most bytes to take; negative: wait first, then take at most
        /// -count.</param>
        /// <returns>The number of bytes taken (0 when nothing has arrived), a Slot* code,
        /// <see cref="ReadNotRxchar"/> or <see cref="ReadFailed"/> (also for a null
        /// buffer).</returns>
        public static int Read(int index, byte[] buffer, int count)
        {
            return Bound.Read(index, buffer, count);
        }

        /// <summary>Discards what the driver holds for the port; does nothing for an index that
        /// names no open port.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="flags"><see cref="PurgeInput"/> (received, not yet read),
        /// <see cref="PurgeOutput"/> (not yet sent) or both; other bits are ignored.</param>
        /// <returns>0, always.</returns>
        public static int Purge(int index, int flags)
        {
            return Bound.Purge(index, flags);
        }

        /// <summary>Lists the machine's serial ports as "port,device," each, in a stable order;
        /// an entry that would not fit whole is left out with all after it. Linux lists no
        /// pseudo-terminals.</summary>
        /// <param name="buffer">Receives the list; at least <see cref="ListBufferSize"/>
        /// bytes.</param>
        /// <returns>The number of ports listed, <see cref="ListNoTable"/>,
        /// <see cref="ListFailed"/> or <see cref="ListNullBuffer"/>.</returns>
        public static int List(byte[] buffer)
        {
            return Bound.List(buffer);
        }

        /// <summary>Sends a command line exactly as given and waits for the instrument's prompt;
        /// the reply is not kept.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="text">The line with its carriage return, e.g. "freq=5\r"; at most
        /// <see cref="MaxCommandLength"/> characters. Without the carriage return the exchange
        /// times out and the instrument takes the next command as the rest of the line.</param>
        /// <returns><see cref="ExchangeOk"/>, <see cref="ExchangeNotDefined"/>,
        /// <see cref="ExchangeTimeout"/>, <see cref="ExchangeReadFailed"/> or
        /// <see cref="ExchangeBadArgument"/> (nothing was sent).</returns>
        public static int Set(int index, string text)
        {
            return Bound.Set(index, text);
        }

        /// <summary>Sends a command line as <see cref="Set"/> does, and on
        /// <see cref="ExchangeOk"/> copies the reply from the command's echo on, line ends and
        /// prompt included, and a terminating zero into <paramref name="reply"/>.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="text">The line with its carriage return, e.g. "freq?\r".</param>
        /// <param name="reply">Receives the reply; <see cref="ReplyBufferSize"/> bytes always
        /// suffice.</param>
        /// <returns>An Exchange* code, as <see cref="Set"/>.</returns>
        public static int Get(int index, string text, byte[] reply)
        {
            return Bound.Get(index, text, reply);
        }

        /// <summary>Reads the chopping frequency (freq?).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">Receives the frequency.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int GetFrequency(int index, ref int value)
        {
            return Bound.GetFrequency(index, ref value);
        }

        /// <summary>Sets the chopping frequency (freq=).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">The frequency to send.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int SetFrequency(int index, int value)
        {
            return Bound.SetFrequency(index, value);
        }

        /// <summary>Reads which blade the instrument is set up for (blade?).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">Receives the blade type's number.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int GetBladeType(int index, ref int value)
        {
            return Bound.GetBladeType(index, ref value);
        }

        /// <summary>Tells the instrument which blade is fitted (blade=).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">The blade type's number.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int SetBladeType(int index, int value)
        {
            return Bound.SetBladeType(index, value);
        }

        /// <summary>Reads the harmonic multiplier (nharmonic?), the numerator of the reference
        /// output's ratio to the chopping frequency.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">Receives the multiplier.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int GetHarmonicMultiplier(int index, ref int value)
        {
            return Bound.GetHarmonicMultiplier(index, ref value);
        }

        /// <summary>Sets the harmonic multiplier (nharmonic=).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">The multiplier to send.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int SetHarmonicMultiplier(int index, int value)
        {
            return Bound.SetHarmonicMultiplier(index, value);
        }

        /// <summary>Reads the harmonic divider (dharmonic?), the denominator of the reference
        /// output's ratio to the chopping frequency.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">Receives the divider.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int GetHarmonicDivider(int index, ref int value)
        {
            return Bound.GetHarmonicDivider(index, ref value);
        }

        /// <summary>Sets the harmonic divider (dharmonic=).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">The divider to send.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int SetHarmonicDivider(int index, int value)
        {
            return Bound.SetHarmonicDivider(index, value);
        }

        /// <summary>Reads the phase of the reference output (phase?).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">Receives the phase; it may be negative.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int GetPhase(int index, ref int value)
        {
            return Bound.GetPhase(index, ref value);
        }

        /// <summary>Sets the phase of the reference output (phase=).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">The phase to send; negative values pass as they are.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int SetPhase(int index, int value)
        {
            return Bound.SetPhase(index, value);
        }

        /// <summary>Reads whether the motor is enabled (enable?).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">Receives 1 when the motor runs, 0 when it is stopped.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int GetEnable(int index, ref int value)
        {
            return Bound.GetEnable(index, ref value);
        }

        /// <summary>Starts or stops the motor (enable=).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">1 to run the motor, 0 to stop it.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int SetEnable(int index, int value)
        {
            return Bound.SetEnable(index, value);
        }

        /// <summary>Reads the reference mode (ref?): which signal the instrument locks
        /// to.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">Receives the mode's number.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int GetReference(int index, ref int value)
        {
            return Bound.GetReference(index, ref value);
        }

        /// <summary>Chooses the reference mode (ref=).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">The mode's number.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int SetReference(int index, int value)
        {
            return Bound.SetReference(index, value);
        }

        /// <summary>Reads what the reference output carries (output?).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">Receives the output mode's number.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int GetReferenceOutput(int index, ref int value)
        {
            return Bound.GetReferenceOutput(index, ref value);
        }

        /// <summary>Chooses what the reference output carries (output=).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">The output mode's number.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int SetReferenceOutput(int index, int value)
        {
            return Bound.SetReferenceOutput(index, value);
        }

        /// <summary>Reads the brightness of the front panel's display (intensity?).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">Receives the brightness level.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int GetDisplayIntensity(int index, ref int value)
        {
            return Bound.GetDisplayIntensity(index, ref value);
        }

        /// <summary>Sets the brightness of the front panel's display (intensity=).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">The brightness level; one the instrument refuses is still
        /// <see cref="Ok"/> here (<see cref="Chopper.Intensity"/> looks at the reply).</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int SetDisplayIntensity(int index, int value)
        {
            return Bound.SetDisplayIntensity(index, value);
        }

        /// <summary>Reads the verbose mode of the instrument's replies (verbose?).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">Receives the mode.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int GetVerbose(int index, ref int value)
        {
            return Bound.GetVerbose(index, ref value);
        }

        /// <summary>Sets the verbose mode (verbose=).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">The mode to send.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int SetVerbose(int index, int value)
        {
            return Bound.SetVerbose(index, value);
        }

        /// <summary>Reads the duty-cycle adjustment (oncycle?).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">Receives the adjustment.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int GetCycleAdjust(int index, ref int value)
        {
            return Bound.GetCycleAdjust(index, ref value);
        }

        /// <summary>Sets the duty-cycle adjustment (oncycle=).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">The adjustment to send.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int SetCycleAdjust(int index, int value)
        {
            return Bound.SetCycleAdjust(index, value);
        }

        /// <summary>Reads the frequency measured at the reference input (input?);
        /// read-only.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">Receives the frequency.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int GetReferenceFrequency(int index, ref int value)
        {
            return Bound.GetReferenceFrequency(index, ref value);
        }

        /// <summary>Reads the frequency of the reference output (refoutfreq?), the chopping
        /// frequency times the multiplier over the divider; read-only.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">Receives the frequency.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int GetReferenceOutFrequency(int index, ref int value)
        {
            return Bound.GetReferenceOutFrequency(index, ref value);
        }

        /// <summary>Reads whether the instrument is locked to its reference (locked?);
        /// read-only.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">Receives 1 when locked, else 0.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int GetLocked(int index, ref int value)
        {
            return Bound.GetLocked(index, ref value);
        }

        /// <summary>Chooses the language of the front panel (text=); write-only: the instrument
        /// cannot be asked for it.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="value">The language's number.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int SetLanguage(int index, int value)
        {
            return Bound.SetLanguage(index, value);
        }

        /// <summary>Reads the instrument's identification (id?): after the echo, the longest run
        /// of letters, digits, spaces and full stops, at most 255 characters.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="text">Receives the identification and a terminating zero;
        /// <see cref="IdBufferSize"/> bytes. Unchanged when the reply holds no such
        /// run.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int GetId(int index, byte[] text)
        {
            return Bound.GetId(index, text);
        }

        /// <summary>Tells the instrument to restore its default settings (restore); unlike the
        /// setters, no wait follows.</summary>
        /// <param name="index">The port's index.</param>
        /// <returns>A typed code: <see cref="Ok"/> or a failure.</returns>
        public static int Restore(int index)
        {
            return Bound.Restore(index);
        }

        // ---- The extended interface ----

        /// <summary>Opens a port as <see cref="Open"/> does, with the time-out in milliseconds,
        /// and says why it failed.</summary>
        /// <param name="name">As for <see cref="Open"/>.</param>
        /// <param name="baudRate">As for <see cref="Open"/>.</param>
        /// <param name="timeoutMs">The reply time-out in milliseconds; 0 means
        /// <see cref="DefaultTimeoutMs"/>.</param>
        /// <param name="reason">Receives a Reason* code (<see cref="ReasonNone"/> on
        /// success).</param>
        /// <param name="systemCode">Receives the system's code (errno, GetLastError), 0 when the
        /// library refused on its own rules.</param>
        /// <param name="words">Receives the reason in words; <see cref="WordsBufferSize"/> bytes,
        /// or null.</param>
        /// <returns>The index, or an Open* code (also <see cref="OpenInterrupted"/>).</returns>
        public static int OpenPort(string name, int baudRate, int timeoutMs, ref int reason,
                                   ref int systemCode, byte[] words)
        {
            return Bound.OpenPort(name, baudRate, timeoutMs, ref reason, ref systemCode, words);
        }

        /// <summary>The reason of the last call on the port that failed, any thread's.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="reason">Receives a Reason* code.</param>
        /// <param name="systemCode">Receives the system's code, or 0.</param>
        /// <param name="words">Receives the reason in words; <see cref="WordsBufferSize"/> bytes,
        /// or null.</param>
        /// <returns>0 or a Slot* code.</returns>
        public static int GetReason(int index, ref int reason, ref int systemCode, byte[] words)
        {
            return Bound.GetReason(index, ref reason, ref systemCode, words);
        }

        /// <summary>Sets a port's reply time-out in milliseconds (0 means
        /// <see cref="DefaultTimeoutMs"/>).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="timeoutMs">Milliseconds.</param>
        /// <returns>0 or a Slot* code.</returns>
        public static int SetTimeoutMs(int index, int timeoutMs)
        {
            return Bound.SetTimeoutMs(index, timeoutMs);
        }

        /// <summary>One exchange as <see cref="Get"/> makes it, handing over what arrived
        /// whatever the code; a setting line (NAME=VALUE) settles, and words of the instrument's
        /// own in its reply are its refusal (<see cref="ExchangeRefused"/>).</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="text">The line with its carriage return.</param>
        /// <param name="reply">Receives what arrived of the reply, or null.</param>
        /// <param name="replySize">The size of <paramref name="reply"/>, at least 1 when it is
        /// not null.</param>
        /// <param name="refusal">Receives a refusal's words; <see cref="WordsBufferSize"/>
        /// bytes, or null.</param>
        /// <returns>An Exchange* code.</returns>
        public static int Exchange(int index, string text, byte[] reply, int replySize,
                                   byte[] refusal)
        {
            return Bound.Exchange(index, text, reply, replySize, refusal);
        }

        /// <summary>Reads a setting by its instrument word ("freq" sends "freq?"), telling a
        /// reply without a value (<see cref="ExchangeNoValue"/>) from a value.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="word">1 to <see cref="MaxWordLength"/> letters, digits or '_'.</param>
        /// <param name="value">Receives the value; left as it was without one.</param>
        /// <returns>An Exchange* code.</returns>
        public static int GetValue(int index, string word, ref int value)
        {
            return Bound.GetValue(index, word, ref value);
        }

        /// <summary>Asks a port whether an instrument answers (opens it, sends id?, closes it),
        /// skipping a port this process has, one another program holds and a session's
        /// terminal.</summary>
        /// <param name="name">The port name.</param>
        /// <param name="baudRate">The rate to open it at.</param>
        /// <param name="timeoutMs">How long the instrument may take to answer.</param>
        /// <param name="index">Null: the port is closed again; else an array of one, which
        /// receives the index of a port that answered, left open.</param>
        /// <param name="id">Receives the identification; <see cref="IdBufferSize"/> bytes, or
        /// null.</param>
        /// <param name="words">Receives what became of the port; <see cref="WordsBufferSize"/>
        /// bytes, or null.</param>
        /// <returns>A Probe* code.</returns>
        public static int ProbePort(string name, int baudRate, int timeoutMs, int[] index,
                                    byte[] id, byte[] words)
        {
            return Bound.ProbePort(name, baudRate, timeoutMs, index, id, words);
        }

        /// <summary>Whether Open takes the name for a network name (never a file or a
        /// pattern).</summary>
        /// <param name="name">A port name.</param>
        /// <returns>1 or 0.</returns>
        public static int IsNetworkName(string name)
        {
            return Bound.IsNetworkName(name);
        }

        /// <summary>Ends every wait of the process, and every later one, until
        /// <see cref="ClearInterrupt"/>; safe from any thread, a console's cancel handler
        /// too.</summary>
        /// <returns>0.</returns>
        public static int InterruptWaits()
        {
            return Bound.InterruptWaits();
        }

        /// <summary>Lets waits run again after <see cref="InterruptWaits"/>.</summary>
        /// <returns>1 when it was set, else 0.</returns>
        public static int ClearInterrupt()
        {
            return Bound.ClearInterrupt();
        }

        /// <summary>Linux: the descriptor whose every write interrupts as
        /// <see cref="InterruptWaits"/> does; Windows: -1.</summary>
        /// <returns>The descriptor, or -1.</returns>
        public static int GetInterruptDescriptor()
        {
            return Bound.GetInterruptDescriptor();
        }

        /// <summary>The ports of <see cref="List"/> with what is behind each, one line a port of
        /// tab-separated key=value fields (UTF-8).</summary>
        /// <param name="buffer">Receives whole lines; null with a size of 0.</param>
        /// <param name="size">The buffer's size in bytes.</param>
        /// <param name="needed">Receives the size the whole text needs.</param>
        /// <returns>The lines written, or a List* code.</returns>
        public static int ListPortDetails(byte[] buffer, int size, ref int needed)
        {
            return Bound.ListPortDetails(buffer, size, ref needed);
        }

        /// <summary>How many times the port's device was reached again after it went, since
        /// Open.</summary>
        /// <param name="index">The port's index.</param>
        /// <param name="count">Receives the count.</param>
        /// <returns>0 or a Slot* code.</returns>
        public static int GetReconnections(int index, ref int count)
        {
            return Bound.GetReconnections(index, ref count);
        }
    }
}
