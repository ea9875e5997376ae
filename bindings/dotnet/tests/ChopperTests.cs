using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Text;
using System.Threading;

namespace Tavrin.Tests
{
    internal static class ChopperTests
    {
        private const string SimId = "Bench Unit 7";
        private const string MissingPort = "/dev/tavrin-no-such-port";

        // Property, instrument word, default in tavrin-sim, value to set. The values differ from
        // each other and from the defaults, so a property wired to another setting's function
        // shows.
        private static readonly object[][] ReadWrite = {
            new object[] { "Frequency", "freq", 100, 1234 },
            new object[] { "Blade", "blade", 0, 2 },
            new object[] { "HarmonicMultiplier", "nharmonic", 1, 3 },
            new object[] { "HarmonicDivider", "dharmonic", 1, 7 },
            new object[] { "Phase", "phase", 0, -45 },
            new object[] { "Enable", "enable", 0, 1 },
            new object[] { "Reference", "ref", 0, 4 },
            new object[] { "ReferenceOutput", "output", 0, 5 },
            new object[] { "Intensity", "intensity", 5, 6 },
            new object[] { "Verbose", "verbose", 1, 0 },
            new object[] { "CycleAdjust", "oncycle", 50, 37 },
        };

        // Read-only: property, word, value in tavrin-sim once ReadWrite is applied
        // (refoutfreq = freq * nharmonic / dharmonic; locked = enable 1 and ref not 0).
        private static readonly object[][] ReadOnly = {
            new object[] { "ReferenceFrequency", "input", 0 },
            new object[] { "ReferenceOutFrequency", "refoutfreq", 1234 * 3 / 7 },
            new object[] { "Locked", "locked", 1 },
        };

        private static PropertyInfo Property(object name)
        {
            return typeof(Chopper).GetProperty((string)name);
        }

        private static int Get(Chopper c, object name)
        {
            try
            {
                return (int)Property(name).GetValue(c, null);
            }
            catch (TargetInvocationException e)
            {
                throw e.InnerException;
            }
        }

        private static void Set(Chopper c, object name, int value)
        {
            try
            {
                Property(name).SetValue(c, value, null);
            }
            catch (TargetInvocationException e)
            {
                throw e.InnerException;
            }
        }

        public static void Settings()
        {
            using (var sim = new Simulator("--id", SimId))
            using (var c = new Chopper(sim.Link))
            {
                Runner.Run("settings: every read-write setting starts at the instrument's default", () => {
                    foreach (var s in ReadWrite)
                        Check.Equal((int)s[2], Get(c, s[0]), (string)s[0]);
                });

                Runner.Run("settings: every read-write setting round trips, each to its own word", () => {
                    foreach (var s in ReadWrite)
                        Set(c, s[0], (int)s[3]);
                    foreach (var s in ReadWrite)
                    {
                        Check.Equal((int)s[3], Get(c, s[0]), (string)s[0]);
                        string word = (string)s[1];
                        Check.Equal(word + "?\r" + s[3] + "\r> ", c.Query(word + "?"), "the instrument's " + word);
                    }
                });

                Runner.Run("settings: read-only values follow the instrument", () => {
                    foreach (var s in ReadOnly)
                    {
                        Check.Equal((int)s[2], Get(c, s[0]), (string)s[0]);
                        Check.True(Property(s[0]).CanRead && !Property(s[0]).CanWrite, s[0] + " is read-only");
                        var e = Check.Throws<CommandNotDefinedException>(() => c.Command(s[1] + "=3"),
                                                                     "writing " + s[1]);
                        Check.Equal(NativeMethods.ExchangeNotDefined, e.Code, "code");
                    }
                });

                Runner.Run("settings: IsLocked and IsEnabled are bools, as the Python binding's", () => {
                    c.Restore();
                    c.IsEnabled = false;
                    Check.Equal(false, c.IsEnabled, "disabled");
                    Check.Equal(false, c.IsLocked, "not locked with the motor off");
                    c.IsEnabled = true;
                    c.Reference = 1;
                    Check.Equal(true, c.IsLocked, "locked to a reference with the motor on");
                    Check.Equal("enable?\r1\r> ", c.Query("enable?"), "sent as 1");
#pragma warning disable 618  // the old ints, kept beside the bools
                    Check.Equal(1, c.Locked, "Locked");
                    Check.Equal(1, c.Enable, "Enable");
#pragma warning restore 618
                    foreach (var name in new[] { "Locked", "Enable" })
                        Check.Equal(1, typeof(Chopper).GetProperty(name)
                                           .GetCustomAttributes(typeof(ObsoleteAttribute), false).Length,
                                    name + " is marked obsolete");
                    c.Restore();
                });

                Runner.Run("settings: Language is write-only and sent", () => {
                    Check.True(!Property("Language").CanRead && Property("Language").CanWrite, "write-only");
                    c.Language = 2;
                    Check.Throws<CommandNotDefinedException>(() => c.Query("text?"), "reading text");
                });

                Runner.Run("settings: values at the ends of the 32-bit range", () => {
                    foreach (int value in new[] { int.MinValue, int.MaxValue, -1 })
                    {
                        c.Phase = value;
                        Check.Equal(value, c.Phase, "Phase");
                    }
                });

                Runner.Run("settings: Restore brings the defaults back", () => {
                    c.Frequency = 777;
                    c.Restore();
                    foreach (var s in ReadWrite)
                        Check.Equal((int)s[2], Get(c, s[0]), (string)s[0] + " after Restore");
                });

                Runner.Run("exchanges: identification, Query and Command", () => {
                    Check.Equal(SimId, c.Identification, "Identification");
                    Check.Equal("freq?\r100\r> ", c.Query("freq?"), "Query");
                    Check.Equal("freq?\r100\r> ", c.Query("freq?\r"), "Query with its own carriage return");
                    c.Command("freq=250");
                    Check.Equal(250, c.Frequency, "after Command");
                    c.Command("freq=100\r");
                    Check.Equal(100, c.Frequency, "after Command with its own carriage return");
                });

                Runner.Run("exchanges: the longest command goes out whole", () => {
                    string longest = "freq=" + new string('0', NativeMethods.MaxCommandLength - 10) + "1234";
                    Check.Equal(NativeMethods.MaxCommandLength - 1, longest.Length, "length without CR");
                    c.Command(longest);
                    Check.Equal(1234, c.Frequency, "frequency set by the longest command");
                    c.Frequency = 100;
                });

                Runner.Run("raw: Write, then Read what arrives, Purge drops it", () => {
                    Check.Equal(0, c.Read(0).Length, "Read(0)");
                    Check.Equal(4, c.Write(Encoding.ASCII.GetBytes("id?\r")), "bytes written");
                    string reply = ReadUntil(c, "> ");
                    Check.Equal("id?\r" + SimId + "\r> ", reply, "raw reply");
                    Check.Equal(0, c.Read(100).Length, "nothing left");
                    c.Write(Encoding.ASCII.GetBytes("freq?\r"));
                    Thread.Sleep(1000);  // the reply is in the input queue by now, even when loaded
                    c.Purge();
                    Check.Equal(0, c.Read(100).Length, "after Purge");
                    Check.Equal("freq?\r100\r> ", c.Query("freq?"), "exchange after Purge");
                    Check.Throws<ArgumentOutOfRangeException>(() => c.Read(-1), "Read(-1)");
                    Check.Throws<ArgumentNullException>(() => c.Write(null), "Write(null)");
                });

                Runner.Run("raw: Read returns at most what was asked", () => {
                    c.Write(Encoding.ASCII.GetBytes("id?\r"));
                    var first = new List<byte>();
                    var watch = Stopwatch.StartNew();
                    while (first.Count < 3 && watch.ElapsedMilliseconds < 5000)
                    {
                        var chunk = c.Read(3 - first.Count);
                        Check.True(chunk.Length <= 3 - first.Count, "Read gave " + chunk.Length + " bytes");
                        first.AddRange(chunk);
                    }
                    Check.Equal("id?", Encoding.ASCII.GetString(first.ToArray()), "first 3 bytes");
                    Check.Equal("\r" + SimId + "\r> ", ReadUntil(c, "> "), "the rest");
                });

                Runner.Run("timeout: set and shared", () => {
                    Check.Equal(3, c.TimeoutSeconds, "default");
                    c.TimeoutSeconds = 2;
                    Check.Equal(2, c.TimeoutSeconds, "after set");
                    Check.Throws<ArgumentOutOfRangeException>(() => c.TimeoutSeconds = 0, "0 s");
                    Check.Equal(2, c.TimeoutSeconds, "unchanged by a refused value");
                });
            }
        }

        private static string ReadUntil(Chopper c, string end)
        {
            var text = new StringBuilder();
            var watch = Stopwatch.StartNew();
            while (!text.ToString().EndsWith(end, StringComparison.Ordinal) && watch.ElapsedMilliseconds < 5000)
            {
                foreach (byte b in c.Read(64))
                    text.Append((char)b);
                Thread.Sleep(10);
            }
            return text.ToString();
        }

        // An instrument whose line hangs up 100 ms after every second reply and comes back behind
        // the same name at once, as an adapter pulled and plugged in again does. The binding has
        // no code of its own for it: the library reconnects.
        public static void LineThatComesBack()
        {
            using (var sim = new Simulator("--hang-up-after", "2"))
            {
                Runner.Run("a line that comes back: the Chopper goes on, and counts it", () => {
                    var c = new Chopper(sim.Link);
                    var seen = new StringBuilder();
                    for (int i = 0; i < 8; i++)
                    {
                        try
                        {
                            seen.Append(c.Frequency).Append(' ');
                        }
                        catch (ReadFailedException)
                        {
                            seen.Append("- ");
                        }
                    }
                    // The third call on each line meets the loss; the next reaches the fresh line.
                    Check.Equal("100 100 - 100 100 - 100 100 ", seen.ToString(), "the values read");
                    Check.Equal(2, c.Reconnections, "the reconnections counted");
                    Check.True(!c.IsClosed, "the Chopper stays open");
                    c.Dispose();
                    Check.Throws<PortException>(() => { var ignored = c.Reconnections; },
                                                "Reconnections of a closed Chopper");
                });
            }
        }

        public static void Errors()
        {
            using (var sim = new Simulator())
            using (var c = new Chopper(sim.Link))
            {
                Runner.Run("errors: unknown command", () => {
                    var e = Check.Throws<CommandNotDefinedException>(() => c.Query("bogus?"), "Query");
                    Check.Equal(NativeMethods.ExchangeNotDefined, e.Code, "code");
                    Check.Equal(sim.Link, e.Port, "port");
                    Check.Equal("Query", e.Operation, "operation");
                    Check.Contains(sim.Link, e.Message, "message");
                    Check.Contains("bogus?", e.Message, "message");
                    Check.Throws<CommandNotDefinedException>(() => c.Command("bogus=1"), "Command");
                    Check.Equal(100, c.Frequency, "the port still works");
                });
            }

            using (var silent = new Simulator("--silent"))
            using (var c = new Chopper(silent.Link, timeoutSeconds: 1))
            {
                Runner.Run("errors: silent instrument times out, for a property and a query", () => {
                    var watch = Stopwatch.StartNew();
                    var e = Check.Throws<ReplyTimeoutException>(() => { var ignored = c.Frequency; }, "Frequency");
                    Check.True(watch.ElapsedMilliseconds >= 900,
                               "waited the time-out: " + watch.ElapsedMilliseconds + " ms");
                    // What .NET programs catch for a time-out, with the library's code on it.
                    Check.True(e is TimeoutException && e is ITavrinException, "a TimeoutException");
                    Check.Equal(NativeMethods.ExchangeTimeout, e.Code, "the exchange code");
                    Check.Equal("Frequency", e.Operation, "operation");
                    Check.Contains(silent.Link, e.Message, "message names the port");
                    Check.Contains("Frequency", e.Message, "message names the property");
                    var q = Check.Throws<ReplyTimeoutException>(() => c.Query("freq?"), "Query");
                    Check.Equal(NativeMethods.ExchangeTimeout, q.Code, "exchange code");
                    Check.Throws<ReplyTimeoutException>(() => c.Phase = 3, "Phase setter");
                    Check.Throws<ReplyTimeoutException>(() => { var ignored = c.Identification; }, "Identification");
                });
            }

            Runner.Run("errors: a port that cannot be opened", () => {
                var e = Check.Throws<PortException>(() => new Chopper(MissingPort), "Open");
                Check.True(e is System.IO.IOException && e is ITavrinException, "an IOException");
                Check.Equal(NativeMethods.OpenFailed, e.Code, "code");
                Check.Equal(MissingPort, e.Port, "port");
                Check.Contains(MissingPort, e.Message, "message");
                Check.Equal(0, NativeMethods.IsOpen(MissingPort), "nothing left open");
            });

            Runner.Run("errors: arguments refused before anything is opened", () => {
                Check.Throws<ArgumentNullException>(() => new Chopper(null), "null name");
                Check.Throws<ArgumentException>(() => new Chopper(""), "empty name");
                string longName = "/dev/" + new string('x', NativeMethods.MaxNameLength);
                Check.Throws<ArgumentException>(() => new Chopper(longName), "long name");
                Check.Throws<ArgumentException>(() => new Chopper("/dev/tty\0S0"), "zero in the name");
                Check.Throws<ArgumentOutOfRangeException>(() => new Chopper(MissingPort, 0), "baud 0");
                Check.Throws<ArgumentOutOfRangeException>(() => new Chopper(MissingPort, timeoutSeconds: 0),
                                                          "time-out 0");
            });

            using (var sim = new Simulator("--id", "***"))
            using (var c = new Chopper(sim.Link))
            {
                Runner.Run("errors: a reply without an identification", () => {
                    var e = Check.Throws<InvalidReplyException>(() => { var ignored = c.Identification; },
                                                                "Identification");
                    Check.Equal(NativeMethods.Ok, e.Code, "code: the exchange itself went well");
                    Check.Contains(sim.Link, e.Message, "message");
                });
            }

            Runner.Run("errors: a disposed Chopper", () => {
                using (var sim = new Simulator())
                {
                    var c = new Chopper(sim.Link);
                    c.Dispose();
                    c.Dispose();
                    Check.True(c.IsClosed, "IsClosed");
                    Check.Equal(0, NativeMethods.IsOpen(sim.Link), "port closed");
                    var e = Check.Throws<PortException>(() => { var ignored = c.Frequency; }, "Frequency");
                    Check.Equal(null, e.Code, "no library call");
                    Check.Equal("Frequency", e.Operation, "operation");
                    Check.Contains("closed", e.Message, "message");
                    Check.Throws<PortException>(() => c.Query("freq?"), "Query");
                    Check.Throws<PortException>(() => c.Write(new byte[1]), "Write");
                    Check.Throws<PortException>(() => c.Read(1), "Read");
                    Check.Throws<PortException>(() => c.Purge(), "Purge");
                    Check.Throws<PortException>(() => c.TimeoutSeconds = 2, "TimeoutSeconds");
                    Check.Throws<PortException>(() => c.Language = 1, "Language");
                }
            });
        }

        // Properties as the wire sees them: exact command text, replies tavrin-sim does not give.
        public static void Wire()
        {
            var answers = new Dictionary<string, string>();
            Func<string, string> answer = command => {
                lock (answers)
                {
                    string reply;
                    if (answers.TryGetValue(command, out reply))
                        return reply;
                }
                int eq = command.IndexOf('=');
                if (eq > 0)
                    return FakeInstrument.Echo(command, null);
                return FakeInstrument.Echo(command, "42");
            };
            using (var fake = new FakeInstrument(answer))
            using (var c = new Chopper(fake.Port, timeoutSeconds: 1))
            {
                Runner.Run("wire: each property sends its own word", () => {
                    foreach (var s in ReadWrite.Concat(ReadOnly))
                    {
                        fake.Clear();
                        Check.Equal(42, Get(c, s[0]), (string)s[0]);
                        Check.Equal(s[1] + "?", string.Join("|", fake.Commands), "sent by " + s[0]);
                    }
                    foreach (var s in ReadWrite.Concat(new[] { new object[] { "Language", "text" } }))
                    {
                        fake.Clear();
                        Set(c, s[0], -9);
                        Check.Equal(s[1] + "=-9", string.Join("|", fake.Commands), "sent by " + s[0] + " = -9");
                    }
                    fake.Clear();
                    c.Restore();
                    Check.Equal("restore", string.Join("|", fake.Commands), "sent by Restore");
                });

                Runner.Run("wire: values equal to the binding's markers are real values", () => {
                    foreach (int value in new[] { int.MinValue, int.MaxValue })
                    {
                        lock (answers)
                            answers["phase?"] = FakeInstrument.Echo("phase?", value.ToString());
                        Check.Equal(value, c.Phase, "Phase");
                    }
                });

                Runner.Run("wire: a getter's reply without a value", () => {
                    lock (answers)
                        answers["freq?"] = FakeInstrument.Echo("freq?", "");
                    var e = Check.Throws<InvalidReplyException>(() => { var ignored = c.Frequency; }, "Frequency");
                    Check.Equal("Frequency", e.Operation, "operation");
                    Check.Contains(fake.Port, e.Message, "message");
                });

                Runner.Run("wire: a property the instrument does not know", () => {
                    lock (answers)
                        answers["blade?"] = "blade?\rCMD_NOT_DEFINED\r> ";
                    var e = Check.Throws<CommandNotDefinedException>(() => { var ignored = c.Blade; }, "Blade");
                    Check.Equal(NativeMethods.ExchangeNotDefined, e.Code, "the exchange code");
                    Check.Equal("Blade", e.Operation, "operation");
                    Check.Contains("Blade", e.Message, "message");
                });

                Runner.Run("wire: text refused before it is sent", () => {
                    fake.Clear();
                    Check.Throws<ArgumentNullException>(() => c.Query(null), "null");
                    Check.Throws<ArgumentException>(() => c.Query(""), "empty");
                    Check.Throws<ArgumentException>(() => c.Query("fr\u00e9q?"), "not ASCII");
                    Check.Throws<ArgumentException>(() => c.Command("freq\0=1"), "zero character");
                    Check.Throws<ArgumentException>(() => c.Command(new string('a', NativeMethods.MaxCommandLength)),
                                                    "too long with its CR");
                    Check.Equal(0, fake.Commands.Count, "commands sent");
                    c.Command(new string('a', NativeMethods.MaxCommandLength - 1));
                    Check.Equal(1, fake.Commands.Count, "the longest text is sent");
                });
            }

            // Closing the master on freq? is a device that goes away during the exchange.
            using (var fake = new FakeInstrument(cmd => cmd == "freq?" ? null : FakeInstrument.Echo(cmd, "1")))
            using (var c = new Chopper(fake.Port, timeoutSeconds: 2))
            {
                Runner.Run("wire: the device goes away during an exchange", () => {
                    Check.Equal(1, c.Phase, "before");
                    var e = Check.Throws<ReadFailedException>(() => { var ignored = c.Frequency; }, "Frequency");
                    Check.True(e is System.IO.IOException && e is ITavrinException, "an IOException");
                    Check.Equal(NativeMethods.ExchangeReadFailed, e.Code, "the exchange code");
                    Check.Contains(fake.Port, e.Message, "message");
                });
            }
        }

        public static void Lifetime()
        {
            using (var sim1 = new Simulator())
            using (var sim2 = new Simulator())
            {
                Runner.Run("lifetime: disposing one Chopper closes its twin, which never reaches the next port", () => {
                    var a = new Chopper(sim1.Link);
                    var b = new Chopper(sim1.Link, timeoutSeconds: 1);
                    Check.Equal(a.Index, b.Index, "twins share the index");
                    Check.Equal(3, b.TimeoutSeconds, "the twin has the time-out in force");
                    a.Dispose();
                    Check.True(b.IsClosed, "the twin is closed");
                    Check.Equal(0, NativeMethods.IsOpen(sim1.Link), "the port is closed");
                    using (var c = new Chopper(sim2.Link))
                    {
                        Check.Equal(a.Index, c.Index, "the library gave the freed index to the next port");
                        Check.Throws<PortException>(() => b.Frequency = 5, "the twin's setter");
                        Check.Throws<PortException>(() => b.Query("freq?"), "the twin's query");
                        b.Dispose();
                        Check.Equal(100, c.Frequency, "the next port is untouched and still open");
                        Check.True(!c.IsClosed, "the next port's Chopper is open");
                    }
                });

                Runner.Run("lifetime: a port closed past the binding is not used again", () => {
                    var a = new Chopper(sim1.Link);
                    Check.Equal(0, NativeMethods.Close(a.Index), "direct Close");
                    // Until the index is given again, the library says why in its own words.
                    var w = Check.Throws<PortException>(() => a.Write(new byte[4]), "Write");
                    Check.Equal(sim1.Link + ": Write: 4 bytes not written: nothing is open at this index (code -2)",
                                w.Message, "Write's message");
                    Check.Equal((int?)NativeMethods.SlotEmpty, w.Code, "Write's code");
                    var r = Check.Throws<PortException>(() => a.Read(4), "Read");
                    Check.Equal(sim1.Link + ": Read: nothing is open at this index (code -2)", r.Message, "Read's message");
                    using (var c = new Chopper(sim2.Link))
                    {
                        Check.Equal(a.Index, c.Index, "index reused");
                        Check.True(a.IsClosed, "the old Chopper sees the close");
                        Check.Throws<PortException>(() => a.Frequency = 5, "old Chopper");
                        a.Dispose();
                        Check.Equal(100, c.Frequency, "the new port is untouched");
                    }
                });

                Runner.Run("lifetime: a collected Chopper closes its port, unless a twin lives", () => {
                    OpenAndDrop(sim1.Link);
                    Collect();
                    Check.Equal(0, NativeMethods.IsOpen(sim1.Link), "closed by the finalizer");
                    using (var keep = new Chopper(sim1.Link))
                    {
                        OpenAndDrop(sim1.Link);
                        Collect();
                        Check.Equal(1, NativeMethods.IsOpen(sim1.Link), "open for the living twin");
                        Check.Equal(100, keep.Frequency, "the twin still works");
                    }
                });

                Runner.Run("lifetime: twins used from two threads at once", () => {
                    using (var a = new Chopper(sim1.Link))
                    using (var b = new Chopper(sim1.Link))
                    {
                        var errors = new List<string>();
                        var threads = new[] { a, b }.Select(c => new Thread(() => {
                            for (int i = 0; i < 20; i++)
                            {
                                try
                                {
                                    string reply = c.Query("freq?");
                                    if (reply != "freq?\r100\r> ")
                                        lock (errors) errors.Add("reply " + Check.Show(reply));
                                }
                                catch (Exception e)
                                {
                                    lock (errors) errors.Add(e.GetType().Name + ": " + e.Message);
                                }
                            }
                        })).ToList();
                        threads.ForEach(t => t.Start());
                        threads.ForEach(t => t.Join());
                        Check.True(errors.Count == 0, string.Join("; ", errors));
                    }
                });
            }
        }

        [MethodImpl(MethodImplOptions.NoInlining)]
        private static void OpenAndDrop(string port)
        {
            var c = new Chopper(port);
            Check.True(!c.IsClosed && NativeMethods.IsOpen(port) == 1, "open");
        }

        private static void Collect()
        {
            for (int i = 0; i < 3; i++)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
            }
        }

        public static void Discovery()
        {
            using (var silent = new Simulator("--silent"))
            using (var answering = new Simulator("--id", SimId))
            {
                var ports = new[] { silent.Link, MissingPort, answering.Link, answering.Link };

                Runner.Run("find: only the answering instrument, and nothing left open", () => {
                    var found = Chopper.Find(ports, 1);
                    Check.Equal(1, found.Count, "found: " + string.Join(", ", found));
                    Check.Equal(answering.Link, found[0].Port, "port");
                    Check.Equal(SimId, found[0].Identification, "identification");
                    foreach (var port in ports)
                        Check.Equal(0, NativeMethods.IsOpen(port), port + " open after Find");
                });

                Runner.Run("find: a port open in this process is passed over and stays open", () => {
                    using (var c = new Chopper(answering.Link))
                    {
                        Check.Equal(0, Chopper.Find(ports, 1).Count, "found");
                        Check.True(!c.IsClosed, "the Chopper is open");
                        Check.Equal(100, c.Frequency, "and works");
                    }
                });

                Runner.Run("find: Probe tells what became of every port, in the words of the other hosts", () => {
                    using (var held = new Simulator())
                    {
                        int fd = Libc.open(held.Link, Libc.O_RDWR | Libc.O_NOCTTY);
                        Check.True(fd >= 0 && Libc.flock(fd, Libc.LOCK_EX | Libc.LOCK_NB) == 0,
                                   "another holder's lock");
                        try
                        {
                            var probes = Chopper.Probe(new[] { silent.Link, held.Link, MissingPort, "/dev/null",
                                                               answering.Link }, 1);
                            Check.Equal(silent.Link + ": silent: no reply within 1 s|" +
                                            held.Link + ": skipped: in use: another program holds its lock|" +
                                            MissingPort + ": failed to open: no such device|" +
                                            "/dev/null: failed to open: not a serial device: a device that is " +
                                            "no terminal|" +
                                            answering.Link + ": answered (" + SimId + ")",
                                        string.Join("|", probes), "probes");
                            Check.Equal(SimId, probes[4].Identification, "identification");
                            Check.Equal(null, probes[0].Identification, "no identification");
                            // Links to pseudo-terminals: no port of the list, no stable name.
                            Check.True(probes.All(p => p.ById == null), "no by-id names");
                        }
                        finally
                        {
                            Libc.close(fd);
                        }
                    }
                });
            }

            Runner.Run("find: ListPorts gives what the library lists", () => {
                var buffer = new byte[NativeMethods.ListBufferSize + 1];
                int count = NativeMethods.List(buffer);
                var listed = Chopper.ListPorts();
                Check.Equal(count, listed.Count, "ports");
                string text = Encoding.ASCII.GetString(buffer, 0, Array.IndexOf(buffer, (byte)0));
                Check.Equal(text, string.Concat(listed.Select(p => p.Port + "," + p.Device + ",")), "entries");
                foreach (var p in listed)
                    Check.True(p.ById == null || p.ById.StartsWith("/dev/serial/by-id/", StringComparison.Ordinal),
                               p.Port + ": a by-id name or none: " + p.ById);
            });
        }

        // Run where tests/common/fake_usb_port.py makes the machine's one port a USB adapter,
        // tavrin-sim behind it.
        public static void UsbAdapter()
        {
            const string byId = "/dev/serial/by-id/usb-Bridgeworks_USB-Serial_Bridge_A10K3ZQX-if00-port0";
            Runner.Run("usb: ListPorts says what the adapter is", () => {
                var ports = Chopper.ListPorts();
                Check.Equal(1, ports.Count, "ports");
                var p = ports[0];
                Check.Equal("/dev/ttyUSB0|ftdi_sio|USB-Serial Bridge|61920|165|A10K3ZQX|Bridgeworks|" +
                                "USB-Serial Bridge||1-1.2|" + byId +
                                "|/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0|",
                            string.Join("|", p.Port, p.Device, p.Description, p.VendorId, p.ProductId,
                                        p.SerialNumber, p.Manufacturer, p.Product, p.Interface, p.Location,
                                        p.ById, p.ByPath, p.HardwareId),
                            "details");
            });
            Runner.Run("usb: Probe gives the by-id name beside the kernel's, also of a bare name", () => {
                foreach (var name in new[] { "/dev/ttyUSB0", "ttyUSB0" })
                {
                    var probes = Chopper.Probe(new[] { name }, 2);
                    Check.Equal(name + ": answered (Tavrin Virtual Chopper 1.0)", string.Join("|", probes), name);
                    Check.Equal(byId, probes[0].ById, name + ": by-id");
                }
            });
        }

        // What hosts' users expect: a Disconnect that ends a wait, refusals that are failures,
        // one base exception and one code scheme, open failures that say why.
        public static void Hosts()
        {
            using (var silent = new Simulator("--silent"))
            {
                Runner.Run("hosts: Dispose from another thread ends a waiting call at once", () => {
                    var c = new Chopper(silent.Link, timeoutSeconds: 10);
                    Exception caught = null;
                    long endedAt = 0;
                    var watch = Stopwatch.StartNew();
                    var call = new Thread(() => {
                        try
                        {
                            var ignored = c.Frequency;
                        }
                        catch (Exception e)
                        {
                            caught = e;
                        }
                        endedAt = watch.ElapsedMilliseconds;
                    });
                    call.Start();
                    Thread.Sleep(500);  // the call waits for the silent instrument by now
                    long disposing = watch.ElapsedMilliseconds;
                    c.Dispose();
                    long disposed = watch.ElapsedMilliseconds;
                    Check.True(call.Join(5000), "the call ended");
                    Check.True(disposed - disposing < 1000, "Dispose took " + (disposed - disposing) + " ms");
                    Check.True(endedAt - disposing < 1000, "the call ended " + (endedAt - disposing) +
                                                               " ms after Dispose, not at the 10 s time-out");
                    Check.True(caught is ObjectDisposedException,
                               "the call threw " + (caught == null ? "nothing" : caught.GetType().Name));
                    Check.Contains(silent.Link, caught.Message, "message");
                    Check.True(c.IsClosed, "closed");
                    Check.Equal(0, NativeMethods.IsOpen(silent.Link), "the port is released");
                });

                Runner.Run("hosts: every failure is a TavrinException, with the Python binding's codes", () => {
                    // Failure, expected type, expected code: the same codes as tavrin.*Error.code.
                    var fake = new FakeInstrument(cmd => cmd == "freq?" ? FakeInstrument.Echo(cmd, "")
                                                                         : "CMD_NOT_DEFINED\r> ");
                    using (fake)
                    using (var timingOut = new Chopper(silent.Link, timeoutSeconds: 1))
                    using (var odd = new Chopper(fake.Port, timeoutSeconds: 1))
                    {
                        var cases = new List<Tuple<Action, Type, int?>> {
                            Tuple.Create((Action)(() => { var v = timingOut.Phase; }), typeof(ReplyTimeoutException), (int?)235),
                            Tuple.Create((Action)(() => timingOut.Phase = 1), typeof(ReplyTimeoutException), (int?)235),
                            Tuple.Create((Action)(() => timingOut.Query("x?")), typeof(ReplyTimeoutException), (int?)235),
                            Tuple.Create((Action)(() => { var v = odd.Blade; }), typeof(CommandNotDefinedException), (int?)234),
                            Tuple.Create((Action)(() => odd.Command("x")), typeof(CommandNotDefinedException), (int?)234),
                            Tuple.Create((Action)(() => { var v = odd.Frequency; }), typeof(InvalidReplyException), (int?)232),
                            Tuple.Create((Action)(() => new Chopper(MissingPort)), typeof(PortException), (int?)-1),
                        };
                        foreach (var c in cases)
                        {
                            try
                            {
                                c.Item1();
                                throw new CheckFailed(c.Item2.Name + ": nothing was thrown");
                            }
                            catch (Exception e) when (e is ITavrinException)
                            {
                                Check.Equal(c.Item2, e.GetType(), "type");
                                Check.Equal(c.Item3, ((ITavrinException)e).Code, c.Item2.Name + " code");
                            }
                        }
                    }
                });
            }

            using (var ranged = new Simulator("--ranges"))
            using (var c = new Chopper(ranged.Link))
            {
                Runner.Run("hosts: a value the instrument refuses throws ValueRefusedException", () => {
                    c.Restore();
                    var e = Check.Throws<ValueRefusedException>(() => c.Intensity = -7, "Intensity = -7");
                    Check.Equal("INVALID VALUE", e.Reply, "the instrument's words");
                    Check.Equal(NativeMethods.ExchangeRefused, e.Code, "code");
                    Check.Equal("Intensity", e.Operation, "operation");
                    Check.Equal(ranged.Link + ": Intensity (intensity=-7): the instrument refused the value: INVALID VALUE",
                                e.Message, "message");
                    Check.True(e is TavrinException, "a TavrinException");
                    Check.Throws<ValueRefusedException>(() => c.Frequency = int.MaxValue, "Frequency");
                    Check.Equal(5, c.Intensity, "unchanged");
                    var watch = Stopwatch.StartNew();
                    c.Intensity = 9;
                    Check.True(watch.ElapsedMilliseconds >= 150, "the settle: " + watch.ElapsedMilliseconds + " ms");
                    Check.Equal(9, c.Intensity, "a value in range is taken");
                    var command = Check.Throws<ValueRefusedException>(() => c.Command("intensity=-7"), "Command");
                    Check.Equal("INVALID VALUE", command.Reply, "Command's refusal");
                    c.Command("intensity=4");
                    Check.Equal(4, c.Intensity, "Command's setting taken");
                });
            }

            using (var otherPrompt = new Simulator("--prompt", "< ", "--ranges"))
            using (var c = new Chopper(otherPrompt.Link))
            {
                Runner.Run("hosts: the other prompt is no refusal", () => {
                    c.Phase = 45;
                    c.Command("blade=2");
                    Check.Equal(45, c.Phase, "phase");
                    Check.Equal(2, c.Blade, "blade");
                    Check.Throws<ValueRefusedException>(() => c.Phase = 400, "a value out of range");
                });
            }

            using (var sim = new Simulator())
            {
                Runner.Run("hosts: the longest time-out is a long one", () => {
                    // Its milliseconds do not fit an int: the library is given its longest, not a
                    // number that wrapped round to one that ends every wait.
                    using (var c = new Chopper(sim.Link, timeoutSeconds: int.MaxValue))
                        Check.Equal(100, c.Frequency, "a reading");
                    var probes = Chopper.Probe(new[] { sim.Link }, int.MaxValue);
                    Check.Equal(PortProbe.Answered, probes[0].Result, "a probe");
                });
            }

            Runner.Run("hosts: an open failure says why", () => {
                string plain = System.IO.Path.GetTempFileName();
                try
                {
                    using (var held = new Simulator())
                    {
                        int fd = Libc.open(held.Link, Libc.O_RDWR | Libc.O_NOCTTY);
                        Check.True(fd >= 0 && Libc.flock(fd, Libc.LOCK_EX | Libc.LOCK_NB) == 0, "holder");
                        try
                        {
                            var cases = new[] {
                                new object[] { MissingPort, "no such device", NativeMethods.ReasonNoDevice },
                                new object[] { "tavrin-no-such-port", "no such device", NativeMethods.ReasonNoDevice },
                                new object[] { "/dev/null", "not a serial device: a device that is no terminal",
                                               NativeMethods.ReasonNotSerial },
                                new object[] { plain, "not a serial device: a regular file", NativeMethods.ReasonNotSerial },
                                new object[] { held.Link, "in use: another program holds its lock", NativeMethods.ReasonInUse },
                            };
                            foreach (var c in cases)
                            {
                                string name = (string)c[0];
                                var e = Check.Throws<PortException>(() => new Chopper(name), name);
                                Check.Equal(name + ": Open: cannot open: " + c[1] + " (code -1)", e.Message, "message");
                                Check.Equal((string)c[1], e.Reason, "reason's words");
                                Check.Equal((int?)(int)c[2], e.ReasonCode, "reason");
                            }
                        }
                        finally
                        {
                            Libc.close(fd);
                        }
                        using (var mine = new Chopper(held.Link))
                        {
                            string other = held.Link.Replace("/sim", "/../" + System.IO.Path.GetFileName(
                                                                         System.IO.Path.GetDirectoryName(held.Link)) + "/sim");
                            var e = Check.Throws<PortException>(() => new Chopper(other), "another spelling");
                            Check.Contains("already open in this process: as '" + held.Link + "' (one Chopper per " +
                                               "spelling; use the same name to share it)",
                                           e.Message, "message");
                            Check.Equal((int?)NativeMethods.ReasonOpenHere, e.ReasonCode, "reason");
                        }
                    }
                }
                finally
                {
                    System.IO.File.Delete(plain);
                }
            });

            using (var first = new Simulator("--id", "First"))
            using (var second = new Simulator("--id", "Second"))
            {
                Runner.Run("hosts: another AppDomain's port is never shared, nor another's closed", () => {
                    // Each AppDomain (a LabVIEW project has one) has a table of its own, the library
                    // one for the process: a shared index would be closed by one domain and
                    // given to another port while the other domain still used it.
                    var domain = AppDomain.CreateDomain("other", null, new AppDomainSetup {
                        ApplicationBase = AppDomain.CurrentDomain.BaseDirectory });
                    try
                    {
                        var peer = (DomainPeer)domain.CreateInstanceAndUnwrap(
                            typeof(DomainPeer).Assembly.FullName, typeof(DomainPeer).FullName);
                        Check.Equal("First", peer.Open(first.Link), "the other domain's port");
                        var e = Check.Throws<PortException>(() => new Chopper(first.Link), "this domain's open");
                        Check.Equal(first.Link + ": Open: cannot open: already open in this process outside " +
                                        "this binding's ports (another AppDomain, or NativeMethods.Open)",
                                    e.Message, "message");
                        using (var mine = new Chopper(second.Link))
                        {
                            Check.Equal("First", peer.Identification(), "the other domain's port still");
                            AppDomain.Unload(domain);
                            domain = null;
                            Check.Equal(0, NativeMethods.IsOpen(first.Link), "closed with its domain");
                            Check.Equal("Second", mine.Identification, "this domain's port is untouched");
                        }
                    }
                    finally
                    {
                        if (domain != null)
                            AppDomain.Unload(domain);
                    }
                });
            }

            using (var silent = new Simulator("--silent"))
            {
                Runner.Run("hosts: an open of a port this binding probes waits for the probe", () => {
                    IList<PortProbe> probes = null;
                    var probe = new Thread(() => probes = Chopper.Probe(new[] { silent.Link }, 1));
                    probe.Start();
                    Thread.Sleep(300);  // the probe waits for the silent instrument by now
                    using (var c = new Chopper(silent.Link))
                        Check.True(!c.IsClosed, "opened");
                    Check.True(probe.Join(5000), "the probe ended");
                    Check.Equal("silent: no reply within 1 s", probes[0].Result, "the probe's result");
                });
            }
        }
    }

    // A Chopper in another AppDomain, kept there until the domain is unloaded.
    public sealed class DomainPeer : MarshalByRefObject
    {
        private static Chopper kept;

        public string Open(string port)
        {
            kept = new Chopper(port);
            return kept.Identification;
        }

        public string Identification()
        {
            return kept.Identification;
        }
    }
}
