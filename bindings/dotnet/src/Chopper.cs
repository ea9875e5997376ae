using System;
using System.Collections.Generic;
using System.Runtime.CompilerServices;
using System.Text;
using System.Threading;

namespace Tavrin
{
    /// <summary>A serial port the system lists: the name to open, its driver, and what the
    /// system says is behind it (the library's ListPortDetails); a detail the port has none of
    /// is null.</summary>
    public sealed class SerialPortInfo
    {
        internal SerialPortInfo(Dictionary<string, string> details)
        {
            Func<string, string> text = key => {
                string value;
                return details.TryGetValue(key, out value) && value.Length > 0 ? value : null;
            };
            Port = text("port") ?? "";
            Device = text("driver") ?? "";
            Description = text("description");
            ById = text("by_id");
            ByPath = text("by_path");
            VendorId = Hex(text("vid"));
            ProductId = Hex(text("pid"));
            SerialNumber = text("serial_number");
            Manufacturer = text("manufacturer");
            Product = text("product");
            Interface = text("interface");
            Location = text("location");
            HardwareId = text("hardware_id");
        }

        private static int? Hex(string digits)
        {
            int value;
            return digits != null && int.TryParse(digits, System.Globalization.NumberStyles.HexNumber,
                                                  null, out value) ? value : (int?)null;
        }

        /// <summary>The name to give <see cref="Chopper"/>: COM3 on Windows, /dev/ttyUSB0 on
        /// Linux.</summary>
        public string Port { get; private set; }

        /// <summary>The driver: its object name on Windows, the kernel driver (ftdi_sio) on
        /// Linux.</summary>
        public string Device { get; private set; }

        /// <summary>What it is: Windows' friendly name ("USB Serial Port (COM3)"); on Linux a USB
        /// adapter's interface or product string.</summary>
        public string Description { get; private set; }

        /// <summary>Linux: the port's name under /dev/serial/by-id, which stays the same
        /// whichever ttyUSB number the adapter gets: the name to put in a program's
        /// settings.</summary>
        public string ById { get; private set; }

        /// <summary>Linux: the port's name under /dev/serial/by-path (the same for the same USB
        /// socket).</summary>
        public string ByPath { get; private set; }

        /// <summary>A USB adapter's vendor id.</summary>
        public int? VendorId { get; private set; }

        /// <summary>A USB adapter's product id.</summary>
        public int? ProductId { get; private set; }

        /// <summary>A USB adapter's serial number.</summary>
        public string SerialNumber { get; private set; }

        /// <summary>The manufacturer: Linux the USB string, Windows the driver's.</summary>
        public string Manufacturer { get; private set; }

        /// <summary>Linux: the USB product string.</summary>
        public string Product { get; private set; }

        /// <summary>Linux: the USB interface string.</summary>
        public string Interface { get; private set; }

        /// <summary>Where it is: Linux the USB bus path (1-1.2), Windows the system's location
        /// words.</summary>
        public string Location { get; private set; }

        /// <summary>Windows: the device's first hardware id; Linux: a PNP device's id.</summary>
        public string HardwareId { get; private set; }

        /// <summary>The port and its driver, e.g. "COM3 (\Device\VCP0)".</summary>
        /// <returns>A short description.</returns>
        public override string ToString()
        {
            return Port + " (" + Device + ")";
        }
    }

    /// <summary>A port whose instrument answered the identification query.</summary>
    public sealed class FoundInstrument
    {
        internal FoundInstrument(string port, string identification)
        {
            Port = port;
            Identification = identification;
        }

        /// <summary>The port name as it was given to <see cref="Chopper.Find(IEnumerable{string},
        /// int, int)"/> or listed by <see cref="Chopper.ListPorts"/>.</summary>
        public string Port { get; private set; }

        /// <summary>What the instrument answered to id?.</summary>
        public string Identification { get; private set; }

        /// <summary>The port and the identification.</summary>
        /// <returns>A short description.</returns>
        public override string ToString()
        {
            return Port + ": " + Identification;
        }
    }

    /// <summary>What <see cref="Chopper.Probe"/> did with one port.</summary>
    public sealed class PortProbe
    {
        /// <summary>The result of a port whose instrument answered.</summary>
        public const string Answered = "answered";

        internal PortProbe(string port, string result, string identification)
        {
            Port = port;
            Result = result;
            Identification = identification;
        }

        /// <summary>The port name as it was given.</summary>
        public string Port { get; private set; }

        /// <summary>Linux: a listed port's name under /dev/serial/by-id, beside the kernel's
        /// (<see cref="SerialPortInfo.ById"/>); else null.</summary>
        public string ById { get; internal set; }

        /// <summary>"answered", "silent: ...", "skipped: ..." or "failed ..." (see
        /// <see cref="Chopper.Probe"/>).</summary>
        public string Result { get; private set; }

        /// <summary>What the instrument answered to id?, or null when it did not.</summary>
        public string Identification { get; private set; }

        /// <summary>The port and the result.</summary>
        /// <returns>A short description.</returns>
        public override string ToString()
        {
            return Port + ": " + Result + (Identification == null ? "" : " (" + Identification + ")");
        }
    }

    /// <summary>
    /// One instrument on one serial port. Every setting of the instrument is a property; reading
    /// or writing one is one exchange with the instrument, and every setter waits 150 ms after it.
    /// Failures are thrown, never returned (see <see cref="TavrinException"/>).
    /// </summary>
    /// <remarks>
    /// <para>A setting property throws <see cref="ReplyTimeoutException"/>,
    /// <see cref="CommandNotDefinedException"/> or <see cref="ReadFailedException"/> when its
    /// exchange fails, <see cref="InvalidReplyException"/> when a reply held no value,
    /// <see cref="ValueRefusedException"/> when the instrument refused a value, and
    /// <see cref="PortException"/> when the Chopper is closed.</para>
    /// <para>Two Choppers of the same port name share the library's port: disposing either
    /// closes it for both, and afterwards both throw <see cref="PortException"/>, even when the
    /// library has since given the same index to another port. A Chopper that is collected
    /// without being disposed closes the port once no other Chopper of that port is left. Calls
    /// are serialised per port, so a Chopper may be shared between threads.</para>
    /// </remarks>
    public sealed class Chopper : IDisposable
    {
        /// <summary>The baud rate used when none is given: the instrument's own as it leaves the
        /// factory.</summary>
        public const int DefaultBaudRate = NativeMethods.DefaultBaudRate;

        /// <summary>The reply time-out, in seconds, used when none is given.</summary>
        public const int DefaultTimeoutSeconds = NativeMethods.DefaultTimeout;

        private readonly SharedPort shared;
        private int disposed;

        /// <summary>Opens the port. A port this process has open already is shared, and then
        /// <paramref name="baudRate"/> and <paramref name="timeoutSeconds"/> are not applied
        /// (<see cref="TimeoutSeconds"/> tells the one in force).</summary>
        /// <param name="port">COM3 on Windows; /dev/ttyUSB0 or ttyUSB0 on Linux.</param>
        /// <param name="baudRate">The line's baud rate.</param>
        /// <param name="timeoutSeconds">How long an exchange waits for the instrument's prompt,
        /// in whole seconds, at least 1.</param>
        /// <exception cref="ArgumentException">The name is empty, too long or holds a zero
        /// character, or a number is not positive.</exception>
        /// <exception cref="PortException">The port cannot be opened.</exception>
        public Chopper(string port, int baudRate = DefaultBaudRate,
                       int timeoutSeconds = DefaultTimeoutSeconds)
        {
            CheckPortName(port);
            if (baudRate <= 0)
                throw new ArgumentOutOfRangeException("baudRate", baudRate, "must be positive");
            CheckTimeout(timeoutSeconds);
            shared = PortRegistry.Acquire(port, baudRate, timeoutSeconds, "Open");
        }

        /// <summary>Gives up this Chopper's claim on the port; the last one closes it.</summary>
        ~Chopper()
        {
            if (shared != null && Interlocked.Exchange(ref disposed, 1) == 0)
                PortRegistry.Release(shared);
        }

        /// <summary>Closes the port, for every Chopper of this port name. A call waiting on the
        /// port in another thread ends within about 100 ms and throws
        /// <see cref="ObjectDisposedException"/>, so a Disconnect button never waits for a
        /// time-out. Disposing twice is harmless.</summary>
        public void Dispose()
        {
            if (Interlocked.Exchange(ref disposed, 1) == 0)
                PortRegistry.Close(shared);
            GC.SuppressFinalize(this);
        }

        /// <summary>The port name as it was given.</summary>
        public string Port
        {
            get { return shared.Name; }
        }

        /// <summary>True once this Chopper or another Chopper of the same port was
        /// disposed.</summary>
        public bool IsClosed
        {
            get { return shared.Closed; }
        }

        /// <summary>How many times the library reached the port's instrument again after it
        /// went (an adapter plugged in again, a server restarted) since the port was opened:
        /// when it grows, the instrument may have come back at its defaults. Any thread may read
        /// it, also while another thread's call waits on the port.</summary>
        /// <exception cref="PortException">The Chopper is closed.</exception>
        public int Reconnections
        {
            get
            {
                int count = 0;
                if (shared.Closed || NativeMethods.GetReconnections(shared.Index, ref count) != 0)
                    throw new PortException(Port + ": Reconnections: the Chopper is closed", null,
                                            Port, "Reconnections");
                return count;
            }
        }

        // The library's index, for the tests of index reuse.
        internal int Index
        {
            get { return shared.Index; }
        }

        /// <summary>How long an exchange waits for the instrument's prompt, in whole seconds;
        /// shared by every Chopper of this port.</summary>
        /// <exception cref="ArgumentOutOfRangeException">Set to less than 1.</exception>
        /// <exception cref="PortException">Set on a closed Chopper.</exception>
        public int TimeoutSeconds
        {
            get { return shared.TimeoutSeconds; }
            set
            {
                CheckTimeout(value);
                Call("TimeoutSeconds", index => {
                    NativeMethods.SetTimeout(index, value);
                    shared.TimeoutSeconds = value;
                    return 0;
                });
            }
        }

        /// <summary>The chopping frequency (freq).</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        public int Frequency
        {
            get { return GetValue("freq"); }
            set { SetValue("freq", value); }
        }

        /// <summary>The blade type (blade).</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        public int Blade
        {
            get { return GetValue("blade"); }
            set { SetValue("blade", value); }
        }

        /// <summary>The harmonic multiplier (nharmonic).</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        public int HarmonicMultiplier
        {
            get { return GetValue("nharmonic"); }
            set { SetValue("nharmonic", value); }
        }

        /// <summary>The harmonic divider (dharmonic).</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        public int HarmonicDivider
        {
            get { return GetValue("dharmonic"); }
            set { SetValue("dharmonic", value); }
        }

        /// <summary>The phase (phase).</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        public int Phase
        {
            get { return GetValue("phase"); }
            set { SetValue("phase", value); }
        }

        /// <summary>Whether the motor is enabled (enable: 1 or 0), a bool as the Python binding's
        /// enable is.</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        public bool IsEnabled
        {
            get { return GetValue("enable") != 0; }
            set { SetValue("enable", value ? 1 : 0); }
        }

        /// <summary>The motor enable (enable) as the instrument's number; use
        /// <see cref="IsEnabled"/>.</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        [Obsolete("Use IsEnabled, a bool, as the Python binding's enable is.")]
        public int Enable
        {
            get { return GetValue("enable"); }
            set { SetValue("enable", value); }
        }

        /// <summary>The reference mode (ref).</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        public int Reference
        {
            get { return GetValue("ref"); }
            set { SetValue("ref", value); }
        }

        /// <summary>The reference output mode (output).</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        public int ReferenceOutput
        {
            get { return GetValue("output"); }
            set { SetValue("output", value); }
        }

        /// <summary>The display intensity (intensity).</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        public int Intensity
        {
            get { return GetValue("intensity"); }
            set { SetValue("intensity", value); }
        }

        /// <summary>The verbose mode (verbose).</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        public int Verbose
        {
            get { return GetValue("verbose"); }
            set { SetValue("verbose", value); }
        }

        /// <summary>The duty-cycle adjustment (oncycle).</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        public int CycleAdjust
        {
            get { return GetValue("oncycle"); }
            set { SetValue("oncycle", value); }
        }

        /// <summary>The frequency of the reference input (input?); read-only.</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        public int ReferenceFrequency
        {
            get { return GetValue("input"); }
        }

        /// <summary>The frequency of the reference output (refoutfreq?); read-only.</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        public int ReferenceOutFrequency
        {
            get { return GetValue("refoutfreq"); }
        }

        /// <summary>True when the instrument is locked to its reference (locked?), a bool as the
        /// Python binding's locked is; read-only.</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        public bool IsLocked
        {
            get { return GetValue("locked") != 0; }
        }

        /// <summary>1 when the instrument is locked to its reference, else 0 (locked?);
        /// read-only; use <see cref="IsLocked"/>.</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        [Obsolete("Use IsLocked, a bool, as the Python binding's locked is.")]
        public int Locked
        {
            get { return GetValue("locked"); }
        }

        /// <summary>The display language (text=); write-only, as in the instrument.</summary>
        /// <exception cref="TavrinException">The exchange failed (see the remarks).</exception>
        public int Language
        {
            set { SetValue("text", value); }
        }

        /// <summary>The instrument's identification (id?).</summary>
        /// <exception cref="InvalidReplyException">The reply held no identification.</exception>
        /// <exception cref="TavrinException">The exchange failed (see the derived
        /// types).</exception>
        /// <exception cref="ReplyTimeoutException">No complete reply within the
        /// time-out.</exception>
        public string Identification
        {
            get
            {
                const string operation = "Identification";
                var buffer = new byte[NativeMethods.IdBufferSize];
                int code = Call(operation, index => NativeMethods.GetId(index, buffer));
                Throw(code, false, operation, "id?");
                if (buffer[0] == 0)
                    throw new InvalidReplyException(Name(operation, "id?") +
                                                        ": the reply held no identification",
                                                    code, Port, operation);
                return Text.Of(buffer);
            }
        }

        /// <summary>Tells the instrument to restore its default settings (restore).</summary>
        /// <exception cref="TavrinException">The exchange failed (see the derived
        /// types).</exception>
        /// <exception cref="ReplyTimeoutException">No complete reply within the
        /// time-out.</exception>
        public void Restore()
        {
            Throw(Call("Restore", NativeMethods.Restore), false, "Restore", "restore");
        }

        /// <summary>Sends a command and returns the whole reply: echo, line ends and prompt
        /// included, e.g. "freq?\r100\r&gt; ".</summary>
        /// <param name="text">ASCII text; a carriage return is added when it does not end with
        /// one. At most 254 characters with the carriage return.</param>
        /// <returns>The reply as the instrument sent it.</returns>
        /// <exception cref="ArgumentException">The text is empty, too long, or not
        /// ASCII.</exception>
        /// <exception cref="CommandNotDefinedException">The instrument does not know the
        /// command.</exception>
        /// <exception cref="TavrinException">The exchange failed (see the derived
        /// types).</exception>
        /// <exception cref="ReplyTimeoutException">No complete reply within the
        /// time-out.</exception>
        public string Query(string text)
        {
            string line = CommandLine(text);
            string reply = null;
            int code = Call("Query", index => GetReply(index, line, ref reply));
            Throw(code, true, "Query", line);
            return reply;
        }

        /// <summary>Sends a command and waits for the instrument's prompt. A setting (NAME=VALUE)
        /// is taken as the properties take theirs: it waits the 150 ms settle, and words of the
        /// instrument's own in its reply raise <see cref="ValueRefusedException"/>.</summary>
        /// <param name="text">ASCII text; a carriage return is added when it does not end with
        /// one. At most 254 characters with the carriage return.</param>
        /// <exception cref="ArgumentException">The text is empty, too long, or not
        /// ASCII.</exception>
        /// <exception cref="CommandNotDefinedException">The instrument does not know the
        /// command.</exception>
        /// <exception cref="TavrinException">The exchange failed (see the derived
        /// types).</exception>
        /// <exception cref="ReplyTimeoutException">No complete reply within the
        /// time-out.</exception>
        /// <exception cref="ValueRefusedException">The instrument refused a setting's
        /// value.</exception>
        public void Command(string text)
        {
            Setting(CommandLine(text), "Command");
        }

        /// <summary>Writes raw bytes to the port; waits at most 5 s for them to leave.</summary>
        /// <param name="data">The bytes.</param>
        /// <returns>The number of bytes written: all of them.</returns>
        /// <exception cref="ArgumentNullException">data is null.</exception>
        /// <exception cref="PortException">The write failed or was short.</exception>
        public int Write(byte[] data)
        {
            if (data == null)
                throw new ArgumentNullException("data");
            int written = Call("Write", index => NativeMethods.Write(index, data, data.Length));
            if (written != data.Length)
                ThrowIfDisposedDuringCall("Write");
            if (written != data.Length)
                throw new PortException(Port + ": Write: " + data.Length + " bytes not written: " +
                                            Results.Describe(written, Family.Slot, Family.Write),
                                        written, Port, "Write");
            return written;
        }

        /// <summary>Returns what has arrived, at most <paramref name="count"/> bytes, without
        /// waiting.</summary>
        /// <param name="count">The most bytes to return; 0 or more.</param>
        /// <returns>The bytes read; empty when nothing has arrived.</returns>
        /// <exception cref="ArgumentOutOfRangeException">count is negative.</exception>
        /// <exception cref="PortException">The read failed.</exception>
        public byte[] Read(int count)
        {
            if (count < 0)
                throw new ArgumentOutOfRangeException("count", count, "must not be negative");
            var buffer = new byte[count];
            int got = Call("Read",
                           index => count == 0 ? 0 : NativeMethods.Read(index, buffer, count));
            if (got < 0)
                ThrowIfDisposedDuringCall("Read");
            if (got < 0)
                throw new PortException(
                    Port + ": Read: " + Results.Describe(got, Family.Slot, Family.Read), got, Port,
                    "Read");
            if (got == count)
                return buffer;
            var result = new byte[got];
            Array.Copy(buffer, result, got);
            return result;
        }

        /// <summary>Discards bytes received and not yet read, and bytes not yet sent.</summary>
        /// <param name="input">Discard what was received.</param>
        /// <param name="output">Discard what is waiting to be sent.</param>
        /// <exception cref="PortException">The Chopper is closed.</exception>
        public void Purge(bool input = true, bool output = true)
        {
            int flags = (input ? NativeMethods.PurgeInput : 0) |
                        (output ? NativeMethods.PurgeOutput : 0);
            Call("Purge", index => NativeMethods.Purge(index, flags));
        }

        /// <summary>The port name and whether it is open.</summary>
        /// <returns>A short description.</returns>
        public override string ToString()
        {
            return "Chopper(" + Port + (IsClosed ? ", closed)" : ", open)");
        }

        /// <summary>The machine's serial ports, in the library's order; may be empty.</summary>
        /// <returns>The ports and their drivers.</returns>
        /// <exception cref="PortException">The system's table of serial ports cannot be
        /// read.</exception>
        public static IList<SerialPortInfo> ListPorts()
        {
            int needed = 64 * 1024;
            byte[] buffer;
            int count;
            // The ports may grow between two calls: again with the size the last one asked for.
            do
            {
                buffer = new byte[needed];
                count = NativeMethods.ListPortDetails(buffer, buffer.Length, ref needed);
            } while (count >= 0 && needed > buffer.Length);
            if (count < 0)
                throw new PortException("ListPorts: the serial ports cannot be listed: " +
                                            Results.Describe(count, Family.List),
                                        count, null, "ListPorts");
            int end = Array.IndexOf(buffer, (byte)0);
            var ports = new List<SerialPortInfo>();
            foreach (string line in Encoding.UTF8.GetString(buffer, 0, end < 0 ? buffer.Length : end)
                                            .Split('\n'))
            {
                if (line.Length == 0)
                    continue;
                var details = new Dictionary<string, string>(StringComparer.Ordinal);
                foreach (string field in line.Split('\t'))
                {
                    int eq = field.IndexOf('=');
                    if (eq > 0)
                        details[field.Substring(0, eq)] = field.Substring(eq + 1);
                }
                ports.Add(new SerialPortInfo(details));
            }
            return ports;
        }

        /// <summary>The listed ports (<see cref="ListPorts"/>) whose instrument answers the
        /// identification query within a second.</summary>
        /// <returns>The answering ports with their identifications.</returns>
        public static IList<FoundInstrument> Find()
        {
            var names = new List<string>();
            foreach (var port in ListPorts())
                names.Add(port.Port);
            return Find(names);
        }

        /// <summary>The given ports whose instrument answers the identification query, in the
        /// given order: the ports <see cref="Probe"/> finds "answered".</summary>
        /// <param name="ports">Port names.</param>
        /// <param name="timeoutSeconds">How long each port may take to answer, in whole seconds
        /// (at least 1).</param>
        /// <param name="baudRate">The baud rate to open the ports with.</param>
        /// <returns>The answering ports with their identifications.</returns>
        /// <exception cref="ArgumentNullException">ports is null.</exception>
        public static IList<FoundInstrument> Find(IEnumerable<string> ports, int timeoutSeconds = 1,
                                                  int baudRate = DefaultBaudRate)
        {
            var found = new List<FoundInstrument>();
            foreach (var probe in Probe(ports, timeoutSeconds, baudRate))
            {
                if (probe.Result == PortProbe.Answered)
                    found.Add(new FoundInstrument(probe.Port, probe.Identification));
            }
            return found;
        }

        /// <summary>Asks each given port for its identification, all at once, and tells what
        /// became of every one, in the given order (a name given twice is asked once). A port this
        /// process has open, one another program holds and a terminal that is some session's
        /// (a shell's) are passed over; a port opened for the question is closed again. The
        /// results, in the library's words (ProbePort), as the Python binding and tavrinctl
        /// find give them: "answered", "silent: no reply within N s", "skipped: already open in
        /// this process", "skipped: in use: ...", "skipped: a session's terminal",
        /// "failed to open: ..." (no such device, not a serial device, ...) and "failed: ..."
        /// (no identification in the reply, CMD_NOT_DEFINED, a failed read).</summary>
        /// <param name="ports">Port names.</param>
        /// <param name="timeoutSeconds">How long each port may take to answer, in whole seconds
        /// (at least 1).</param>
        /// <param name="baudRate">The baud rate to open the ports with.</param>
        /// <returns>One result per port.</returns>
        /// <exception cref="ArgumentNullException">ports is null.</exception>
        public static IList<PortProbe> Probe(IEnumerable<string> ports, int timeoutSeconds = 1,
                                             int baudRate = DefaultBaudRate)
        {
            if (ports == null)
                throw new ArgumentNullException("ports");
            CheckTimeout(timeoutSeconds);
            // A name given twice is asked once: two probes of one port would share its exchanges.
            var names = new List<string>();
            var seen = new Dictionary<string, bool>(StringComparer.Ordinal);
            foreach (var name in ports)
            {
                if (name != null && !seen.ContainsKey(name))
                {
                    seen[name] = true;
                    names.Add(name);
                }
            }
            var results = new PortProbe[names.Count];
            var threads = new List<Thread>();
            for (int i = 0; i < names.Count; i++)
            {
                int slot = i;
                var thread = new Thread(() => results[slot] = ProbeOne(names[slot], timeoutSeconds,
                                                                         baudRate));
                thread.IsBackground = true;
                thread.Start();
                threads.Add(thread);
            }
            foreach (var thread in threads)
                thread.Join();
            var byId = new Dictionary<string, string>(StringComparer.Ordinal);
            try
            {
                foreach (var port in ListPorts())
                    if (port.ById != null)
                        byId[port.Port] = port.ById;
            }
            catch (PortException)
            {
                // No list: no stable names to show.
            }
            bool windows = new PlatformProbe().IsWindows;
            foreach (var result in results)
            {
                // A bare name (ttyUSB0) as the list has it: the library opens it in /dev.
                string listed = windows || result.Port.IndexOf('/') >= 0 ? result.Port
                                                                          : "/dev/" + result.Port;
                string stable;
                if (byId.TryGetValue(listed, out stable))
                    result.ById = stable;
            }
            return results;
        }

        private static PortProbe ProbeOne(string name, int timeoutSeconds, int baudRate)
        {
            try
            {
                CheckPortName(name);
            }
            catch (ArgumentException e)
            {
                return new PortProbe(name, "failed to open: " + e.Message, null);
            }
            var id = new byte[NativeMethods.IdBufferSize];
            var words = new byte[NativeMethods.WordsBufferSize];
            int code;
            PortRegistry.NoteProbe(name, true);
            try
            {
                code = NativeMethods.ProbePort(name, baudRate, Milliseconds(timeoutSeconds), null, id, words);
            }
            finally
            {
                PortRegistry.NoteProbe(name, false);
            }
            return new PortProbe(name, Text.Of(words), code == NativeMethods.ProbeAnswered ? Text.Of(id) : null);
        }

        private int Call(string operation, Func<int, int> call)
        {
            lock (shared.Gate)
                return CallOnTurn(operation, call);
        }

        // With the port's turn (Gate) held.
        private int CallOnTurn(string operation, Func<int, int> call)
        {
            lock (shared.State)
            {
                if (shared.Closed)
                    throw new PortException(Port + ": " + operation + ": the Chopper is closed",
                                            null, Port, operation);
                shared.Calls++;
            }
            try
            {
                return call(shared.Index);
            }
            finally
            {
                lock (shared.State)
                {
                    shared.Calls--;
                    Monitor.PulseAll(shared.State);
                }
            }
        }

        // A failure that a Dispose from another thread caused, as .NET objects report it.
        private void ThrowIfDisposedDuringCall(string operation)
        {
            if (shared.Closed)
                throw new ObjectDisposedException(
                    "Tavrin.Chopper", Port + ": " + operation + ": the Chopper was disposed during the call");
        }

        // operation: the property's name, for the messages.
        private int GetValue(string word, [CallerMemberName] string operation = null)
        {
            int value = 0;
            Throw(Call(operation, index => NativeMethods.GetValue(index, word, ref value)), true, operation,
                  word + "?");
            return value;
        }

        // One Get into the port's reply buffer (made on first use: 1 MiB), the reply decoded
        // when the exchange succeeded.
        private int GetReply(int index, string line, ref string reply)
        {
            if (shared.Reply == null)
                shared.Reply = new byte[NativeMethods.ReplyBufferSize];
            int rc = NativeMethods.Get(index, line, shared.Reply);
            if (rc == NativeMethods.ExchangeOk)
                reply = Text.Of(shared.Reply);
            return rc;
        }

        private void SetValue(string word, int value, [CallerMemberName] string operation = null)
        {
            Setting(word + "=" + value + "\r", operation);
        }

        // A setting line through the library's Exchange, which settles with the port held and
        // tells a value the instrument refused.
        private void Setting(string line, string operation)
        {
            var refusal = new byte[NativeMethods.WordsBufferSize];
            int code = Call(operation, index => NativeMethods.Exchange(index, line, null, 0, refusal));
            if (code == NativeMethods.ExchangeRefused)
            {
                string words = Text.Of(refusal);
                throw new ValueRefusedException(Name(operation, line) + ": the instrument refused the value: " +
                                                    words,
                                                words, Port, operation);
            }
            Throw(code, true, operation, line);
        }

        // One scheme for every exchange, the Python binding's: a typed command's code is mapped
        // onto the exchange code.
        private void Throw(int code, bool exchange, string operation, string sent)
        {
            if (!exchange)
                code = Results.ToExchange(code);
            if (code == NativeMethods.ExchangeOk)
                return;
            ThrowIfDisposedDuringCall(operation);
            throw Results.ExchangeFailure(code, Name(operation, sent), Port, operation,
                                           shared.TimeoutSeconds);
        }

        private string Name(string operation, string sent)
        {
            return Port + ": " + operation + " (" + sent.TrimEnd('\r') + ")";
        }

        private static string CommandLine(string text)
        {
            if (text == null)
                throw new ArgumentNullException("text");
            if (text.Length == 0)
                throw new ArgumentException("the command text is empty", "text");
            foreach (char c in text)
            {
                // ASCII is what every ANSI code page and UTF-8 agree on, so the instrument gets the
                // same bytes on every platform.
                if (c == '\0' || c > '\x7f')
                    throw new ArgumentException(
                        "the command text must be ASCII without zero characters", "text");
            }
            string line = text.EndsWith("\r", StringComparison.Ordinal) ? text : text + "\r";
            if (line.Length > NativeMethods.MaxCommandLength)
                throw new ArgumentException("the command text is longer than " +
                                                NativeMethods.MaxCommandLength +
                                                " characters with its carriage return",
                                            "text");
            return line;
        }

        private static void CheckPortName(string port)
        {
            if (port == null)
                throw new ArgumentNullException("port");
            if (port.Length == 0 || port.Length > NativeMethods.MaxNameLength)
                throw new ArgumentException("a port name has 1 to " + NativeMethods.MaxNameLength +
                                                " characters",
                                            "port");
            if (port.IndexOf('\0') >= 0)
                throw new ArgumentException("a port name holds no zero character", "port");
        }

        // Whole seconds as the library's milliseconds; beyond 32 bits, the longest it takes.
        internal static int Milliseconds(int seconds)
        {
            return seconds > int.MaxValue / 1000 ? int.MaxValue : seconds * 1000;
        }

        private static void CheckTimeout(int seconds)
        {
            if (seconds <= 0)
                throw new ArgumentOutOfRangeException("timeoutSeconds", seconds,
                                                      "must be at least 1 s");
        }

    }

    internal static class Text
    {
        // The bytes up to the first zero, one character per byte, so no byte is lost or changed.
        internal static string Of(byte[] buffer)
        {
            int end = Array.IndexOf(buffer, (byte)0);
            if (end < 0)
                end = buffer.Length;
            var text = new StringBuilder(end);
            for (int i = 0; i < end; i++)
                text.Append((char)buffer[i]);
            return text.ToString();
        }
    }
}
