using System;
using System.IO;
using System.Linq;
using System.Net.Sockets;

namespace Tavrin.Tests
{
    // The binding with instruments behind ser2net (tests/network/netlab.py, which the network
    // suite's fixture runs): socket:// and rfc2217:// names go to the library as they are.
    internal static class NetworkTests
    {
        public static string LabFile;

        private const string SimId = "Tavrin Virtual Chopper 1.0";

        // One connection to netlab; its labs end when it closes.
        private sealed class Lab : IDisposable
        {
            private readonly TcpClient client;
            private readonly StreamReader reader;
            private readonly StreamWriter writer;

            public Lab()
            {
                int port = int.Parse(File.ReadAllText(LabFile).Trim());
                client = new TcpClient("127.0.0.1", port);
                reader = new StreamReader(client.GetStream());
                writer = new StreamWriter(client.GetStream());
                writer.AutoFlush = true;
            }

            public string[] Ask(string request)
            {
                writer.Write(request + "\n");
                string answer = reader.ReadLine() ?? "";
                var words = answer.Split(' ');
                if (words[0] != "ok")
                    throw new InvalidOperationException("netlab: " + request + ": " + answer);
                return words.Skip(1).ToArray();
            }

            public void Dispose()
            {
                client.Close();
            }
        }

        public static void Run()
        {
            if (LabFile == null)
            {
                Runner.Run("network: --lab-file is given", () => Check.True(false, "no --lab-file"));
                return;
            }
            using (var lab = new Lab())
            {
                string raw = "socket://127.0.0.1:" + lab.Ask("lab raw")[1];
                string rfc = "rfc2217://127.0.0.1:" + lab.Ask("lab rfc2217")[1];
                var gone = lab.Ask("lab raw");
                lab.Ask("kill-server " + gone[0]);
                string closed = "socket://127.0.0.1:" + gone[1];

                foreach (var name in new[] { raw, rfc + "?ign_set_control" })
                {
                    Runner.Run("network: a Chopper on " + name, () => {
                        using (var c = new Chopper(name, 115200, 2))
                        {
                            Check.Equal(name, c.Port, "port");
                            Check.Equal(SimId, c.Identification, "identification");
                            c.Frequency = 321;
                            Check.Equal(321, c.Frequency, "frequency");
                            Check.Equal("phase?\r0\r> ", c.Query("phase?"), "query");
                            c.Restore();
                        }
                    });
                }

                Runner.Run("network: a server that cannot be reached", () => {
                    var e = Check.Throws<PortException>(() => new Chopper(closed, 9600, 1), "open");
                    Check.Equal((int?)NativeMethods.OpenFailed, e.Code, "code");
                    Check.Equal((int?)NativeMethods.ReasonRefused, e.ReasonCode, "reason");
                    Check.Equal("connection refused: no server there", e.Reason, "words");
                    Check.Equal(0, NativeMethods.IsOpen(closed), "left open");
                });

                Runner.Run("network: Find asks network names as they are", () => {
                    string good = rfc + "?poll_modem";
                    var found = Chopper.Find(new[] { closed, good }, 2);
                    Check.Equal(1, found.Count, "found: " + string.Join(", ", found));
                    Check.Equal(good, found[0].Port, "port");
                    Check.Equal(SimId, found[0].Identification, "identification");
                });
            }
        }
    }
}
