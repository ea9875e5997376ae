using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Tavrin.Tests
{
    internal static class Libc
    {
        [DllImport("libc", SetLastError = true)]
        public static extern int kill(int pid, int signal);

        [DllImport("libc", SetLastError = true)]
        public static extern int posix_openpt(int flags);

        [DllImport("libc", SetLastError = true)]
        public static extern int grantpt(int fd);

        [DllImport("libc", SetLastError = true)]
        public static extern int unlockpt(int fd);

        [DllImport("libc", SetLastError = true)]
        public static extern IntPtr ptsname(int fd);

        [DllImport("libc", SetLastError = true)]
        public static extern IntPtr read(int fd, byte[] buffer, IntPtr count);

        [DllImport("libc", SetLastError = true)]
        public static extern IntPtr write(int fd, byte[] buffer, IntPtr count);

        [DllImport("libc", SetLastError = true)]
        public static extern int close(int fd);

        [DllImport("libc", SetLastError = true)]
        public static extern int open(string path, int flags);

        [DllImport("libc", SetLastError = true)]
        public static extern int flock(int fd, int operation);

        [DllImport("libc", SetLastError = true)]
        public static extern int poll([In, Out] PollFd[] fds, UIntPtr count, int timeoutMs);

        [StructLayout(LayoutKind.Sequential)]
        public struct PollFd
        {
            public int Fd;
            public short Events;
            public short Revents;
        }

        public const int SIGTERM = 15;
        public const int O_RDWR = 2;
        public const int O_NOCTTY = 0x100;
        public const int LOCK_EX = 2;
        public const int LOCK_NB = 4;
        public const short POLLIN = 1;
    }

    // tavrin-sim in its own process, on a link in a fresh folder.
    internal sealed class Simulator : IDisposable
    {
        public static string Program;
        private static int count;

        private readonly Process process;
        private readonly string folder;

        public Simulator(params string[] options)
        {
            folder = Path.Combine(Path.GetTempPath(),
                                  "tavrin-dotnet-" + Process.GetCurrentProcess().Id + "-" +
                                      Interlocked.Increment(ref count));
            Directory.CreateDirectory(folder);
            Link = Path.Combine(folder, "sim");
            var arguments = new StringBuilder("--link " + Quote(Link));
            foreach (var option in options)
                arguments.Append(' ').Append(Quote(option));
            var start = new ProcessStartInfo(Program, arguments.ToString());
            start.UseShellExecute = false;
            start.RedirectStandardOutput = true;
            process = Process.Start(start);
            string line = process.StandardOutput.ReadLine();
            if (line == null || !File.Exists(Link))
            {
                Dispose();
                throw new InvalidOperationException("tavrin-sim printed no port (" + Program + ")");
            }
        }

        public string Link { get; private set; }

        public void Dispose()
        {
            if (!process.HasExited)
            {
                Libc.kill(process.Id, Libc.SIGTERM);
                if (!process.WaitForExit(5000))
                    process.Kill();
            }
            process.WaitForExit();
            process.Dispose();
            Directory.Delete(folder, true);
        }

        private static string Quote(string text)
        {
            return "\"" + text.Replace("\"", "\\\"") + "\"";
        }
    }

    // An instrument played by the test on a pseudo-terminal of its own, for what tavrin-sim does
    // not do: show the bytes each call sends, and answer anything.
    internal sealed class FakeInstrument : IDisposable
    {
        private readonly int master;
        private readonly Thread thread;
        private readonly object gate = new object();
        private readonly List<string> commands = new List<string>();
        private volatile bool stopping;
        private bool closed;

        // answer: the command line (without its carriage return) to the reply bytes; null closes
        // the pseudo-terminal's master, as a device that goes away.
        public FakeInstrument(Func<string, string> answer)
        {
            master = Libc.posix_openpt(Libc.O_RDWR | Libc.O_NOCTTY);
            if (master < 0 || Libc.grantpt(master) != 0 || Libc.unlockpt(master) != 0)
                throw new InvalidOperationException("no pseudo-terminal: errno " +
                                                    Marshal.GetLastWin32Error());
            Port = Marshal.PtrToStringAnsi(Libc.ptsname(master));
            thread = new Thread(() => Serve(answer));
            thread.IsBackground = true;
            thread.Start();
        }

        public string Port { get; private set; }

        public List<string> Commands
        {
            get
            {
                lock (gate)
                    return new List<string>(commands);
            }
        }

        public void Clear()
        {
            lock (gate)
                commands.Clear();
        }

        public void Dispose()
        {
            stopping = true;
            // The reader must be gone before the descriptor is closed: its number is reused at once.
            thread.Join();
            lock (gate)
            {
                if (!closed)
                    Libc.close(master);
                closed = true;
            }
        }

        private void Serve(Func<string, string> answer)
        {
            var line = new StringBuilder();
            var buffer = new byte[256];
            var fds = new Libc.PollFd[1];
            while (!stopping)
            {
                fds[0].Fd = master;
                fds[0].Events = Libc.POLLIN;
                fds[0].Revents = 0;
                if (Libc.poll(fds, (UIntPtr)1, 50) <= 0 || (fds[0].Revents & Libc.POLLIN) == 0)
                    continue;
                int n = (int)Libc.read(master, buffer, (IntPtr)buffer.Length);
                if (n <= 0)
                    continue;
                for (int i = 0; i < n; i++)
                {
                    if (buffer[i] != '\r')
                    {
                        line.Append((char)buffer[i]);
                        continue;
                    }
                    string command = line.ToString();
                    line.Clear();
                    lock (gate)
                        commands.Add(command);
                    string reply = answer(command);
                    if (reply == null)
                    {
                        lock (gate)
                        {
                            Libc.close(master);
                            closed = true;
                        }
                        return;
                    }
                    var bytes = Encoding.ASCII.GetBytes(reply);
                    Libc.write(master, bytes, (IntPtr)bytes.Length);
                }
            }
        }

        // What the instrument answers: the echo, a value for a query, the prompt.
        public static string Echo(string command, string value)
        {
            return command + "\r" + (value == null ? "" : value + "\r") + "> ";
        }
    }
}
