using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;

namespace Tavrin
{
    // Why a port the library could not open cannot be opened, asked of the system afterwards:
    // the library says only that it failed. The same reasons, in the same words, as the Python
    // binding and tavrinctl give.
    internal static class OpenDiagnosis
    {
        internal const string InUse = "in use by another program";

        internal static string Reason(string name, IList<string> openHere)
        {
            try
            {
                return Environment.OSVersion.Platform == PlatformID.Win32NT ? Windows(name)
                                                                             : Posix(name, openHere);
            }
            catch (Exception e) when (e is DllNotFoundException || e is EntryPointNotFoundException)
            {
                return "cannot open the device";
            }
        }

        // ---- Windows ----

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        private static extern IntPtr CreateFileW(string name, uint access, uint share, IntPtr security,
                                                 uint creation, uint flags, IntPtr template);

        [DllImport("kernel32.dll", SetLastError = true)]
        private static extern bool GetCommState(IntPtr handle, byte[] dcb);

        [DllImport("kernel32.dll")]
        private static extern bool CloseHandle(IntPtr handle);

        private static string Windows(string name)
        {
            string path = name.StartsWith("\\\\", StringComparison.Ordinal) ? name : "\\\\.\\" + name;
            IntPtr h = CreateFileW(path, 0xC0000000u, 0, IntPtr.Zero, 3, 0, IntPtr.Zero);
            if (h == new IntPtr(-1))
            {
                switch (Marshal.GetLastWin32Error())
                {
                case 2:
                case 3:
                    return "no such device";
                case 5:  // what Windows answers for a port another program holds
                    return "in use by another program, or access denied";
                case 32:
                    return InUse;
                default:
                    return "cannot open the device (system error " + Marshal.GetLastWin32Error() + ")";
                }
            }
            var dcb = new byte[80];  // a DCB is 28 bytes; DCBlength first
            BitConverter.GetBytes(28).CopyTo(dcb, 0);
            bool serial = GetCommState(h, dcb);
            CloseHandle(h);
            return serial ? "cannot open the device" : "not a serial device";
        }

        // ---- Linux ----

        private const int ENOENT = 2, EACCES = 13, EPERM = 1, EBUSY = 16, ENOTDIR = 20, ENXIO = 6,
                          ENODEV = 19, EWOULDBLOCK = 11;
        private const int O_RDWR = 2, O_NOCTTY = 0x100, O_NONBLOCK = 0x800, O_CLOEXEC = 0x80000;
        private const int LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8;
        private const uint TIOCGEXCL = 0x80045440;

        // statx's record has the same layout on every architecture, unlike stat's.
        [DllImport("libc", SetLastError = true)]
        private static extern int statx(int dirfd, string path, int flags, uint mask, byte[] buffer);

        [DllImport("libc", SetLastError = true)]
        private static extern int access(string path, int mode);

        [DllImport("libc", SetLastError = true)]
        private static extern int open(string path, int flags);

        [DllImport("libc")]
        private static extern int close(int fd);

        [DllImport("libc")]
        private static extern int isatty(int fd);

        [DllImport("libc", SetLastError = true)]
        private static extern int flock(int fd, int operation);

        [DllImport("libc", SetLastError = true)]
        private static extern int ioctl(int fd, UIntPtr request, ref int value);

        [DllImport("libc")]
        private static extern IntPtr getgrgid(uint gid);

        internal static string DevicePath(string name)
        {
            return name.IndexOf('/') >= 0 ? name : "/dev/" + name;
        }

        // (mode, group, device number) of a path, or null with errno.
        private static uint[] Stat(string path, out int errno)
        {
            var buffer = new byte[256];
            errno = 0;
            if (statx(-100, path, 0, 0x7ff, buffer) != 0)  // AT_FDCWD, STATX_BASIC_STATS
            {
                errno = Marshal.GetLastWin32Error();
                return null;
            }
            uint mode = BitConverter.ToUInt16(buffer, 28), gid = BitConverter.ToUInt32(buffer, 24);
            uint rdevMajor = BitConverter.ToUInt32(buffer, 128), rdevMinor = BitConverter.ToUInt32(buffer, 132);
            return new[] { mode, gid, rdevMajor, rdevMinor };
        }

        private static bool IsCharacterDevice(uint[] st)
        {
            return (st[0] & 0xF000) == 0x2000;
        }

        // (major, minor) of a character device, or null.
        internal static uint[] DeviceNumber(string name)
        {
            int errno;
            uint[] st = Stat(DevicePath(name), out errno);
            return st != null && IsCharacterDevice(st) ? new[] { st[2], st[3] } : null;
        }

        private static string InUseHere(uint[] st, IList<string> openHere)
        {
            foreach (string other in openHere)
            {
                uint[] device = DeviceNumber(other);
                if (device != null && device[0] == st[2] && device[1] == st[3])
                    return "in use: already open in this process as '" + other +
                           "' (one Chopper per spelling; use the same name to share it)";
            }
            return InUse;
        }

        private static string Permission(uint[] st)
        {
            IntPtr group = getgrgid(st[1]);
            string name = group == IntPtr.Zero ? st[1].ToString()
                                               : Marshal.PtrToStringAnsi(Marshal.ReadIntPtr(group));
            return "permission denied: the device belongs to the group '" + name +
                   "'; add your user to it (sudo usermod -aG " + name + " $USER) and log in again";
        }

        private static string Posix(string name, IList<string> openHere)
        {
            string path = DevicePath(name);
            int errno;
            uint[] st = Stat(path, out errno);
            if (st == null)
            {
                if (errno == ENOENT || errno == ENOTDIR)
                    return "no such device";
                return errno == EACCES ? "permission denied" : "cannot open the device (errno " + errno + ")";
            }
            if (!IsCharacterDevice(st))
                return "not a serial device";
            if (access(path, 6) != 0)  // R_OK | W_OK
                return Permission(st);
            int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
            {
                errno = Marshal.GetLastWin32Error();
                if (errno == EBUSY)
                    return InUseHere(st, openHere);
                if (errno == EACCES || errno == EPERM)
                    return Permission(st);
                if (errno == ENOENT || errno == ENXIO || errno == ENODEV)
                    return "no such device";
                return "cannot open the device (errno " + errno + ")";
            }
            try
            {
                if (isatty(fd) == 0)
                    return "not a serial device";
                if (flock(fd, LOCK_EX | LOCK_NB) != 0)
                {
                    if (Marshal.GetLastWin32Error() == EWOULDBLOCK)
                        return InUseHere(st, openHere);
                }
                else
                {
                    flock(fd, LOCK_UN);
                }
                int exclusive = 0;
                if (ioctl(fd, new UIntPtr(TIOCGEXCL), ref exclusive) == 0 && exclusive != 0)
                    return InUseHere(st, openHere);
            }
            finally
            {
                close(fd);
            }
            return "cannot open the device";
        }

        // Whether the port is the controlling terminal of some process (a shell's, a login's):
        // whatever is written to it is typed into that session. Linux only.
        internal static bool IsSessionTerminal(string name)
        {
            if (Environment.OSVersion.Platform == PlatformID.Win32NT)
                return false;
            uint[] device;
            try
            {
                device = DeviceNumber(name);
            }
            catch (Exception e) when (e is DllNotFoundException || e is EntryPointNotFoundException)
            {
                return false;
            }
            if (device == null)
                return false;
            string[] entries;
            try
            {
                entries = Directory.GetDirectories("/proc");
            }
            catch (Exception e) when (e is IOException || e is UnauthorizedAccessException)
            {
                return false;
            }
            foreach (string folder in entries)
            {
                string text;
                try
                {
                    text = File.ReadAllText(Path.Combine(folder, "stat"));
                }
                catch (Exception e) when (e is IOException || e is UnauthorizedAccessException)
                {
                    continue;
                }
                // After "(name)": state, ppid, pgrp, session, tty_nr.
                int end = text.LastIndexOf(')');
                if (end < 0)
                    continue;
                string[] fields = text.Substring(end + 1).Split(new[] { ' ' },
                                                                   StringSplitOptions.RemoveEmptyEntries);
                long tty;
                if (fields.Length < 5 || !long.TryParse(fields[4], out tty) || tty == 0)
                    continue;
                uint major = (uint)((tty >> 8) & 0xFFF), minor = (uint)((tty & 0xFF) | ((tty >> 12) & 0xFFF00));
                if (major == device[0] && minor == device[1])
                    return true;
            }
            return false;
        }
    }
}
