using System;
using System.Runtime.InteropServices;

namespace Tavrin
{
    // What the binding adds to the library's words when a port does not open: advice a user can
    // act on. Why it did not open is the library's to say (OpenPort's reason).
    internal static class OpenAdvice
    {
        internal static string For(string name, int reason)
        {
            if (reason == NativeMethods.ReasonOpenHere)
                return " (one Chopper per spelling; use the same name to share it)";
            if (reason != NativeMethods.ReasonPermission || Environment.OSVersion.Platform == PlatformID.Win32NT)
                return "";
            try
            {
                string group = GroupThatLetsIn(name);
                return group == null ? ""
                                     : "; the device's group '" + group + "' may open it: add your user to it " +
                                           "(sudo usermod -aG " + group + " $USER) and log in again";
            }
            catch (Exception e) when (e is DllNotFoundException || e is EntryPointNotFoundException)
            {
                return "";
            }
        }

        // statx's record has the same layout on every architecture, unlike stat's.
        [DllImport("libc", SetLastError = true)]
        private static extern int statx(int dirfd, string path, int flags, uint mask, byte[] buffer);

        [DllImport("libc")]
        private static extern IntPtr getgrgid(uint gid);

        // The device's group when its members may read and write it, else null: a root-owned
        // device of mode 0600 lets no group in.
        private static string GroupThatLetsIn(string name)
        {
            string path = name.IndexOf('/') >= 0 ? name : "/dev/" + name;  // the library's rule
            var buffer = new byte[256];
            if (statx(-100, path, 0, 0x7ff, buffer) != 0)  // AT_FDCWD, STATX_BASIC_STATS
                return null;
            uint mode = BitConverter.ToUInt16(buffer, 28), gid = BitConverter.ToUInt32(buffer, 24);
            const uint groupReadWrite = 0x30;  // S_IRGRP | S_IWGRP
            if ((mode & groupReadWrite) != groupReadWrite)
                return null;
            IntPtr group = getgrgid(gid);
            return group == IntPtr.Zero ? gid.ToString() : Marshal.PtrToStringAnsi(Marshal.ReadIntPtr(group));
        }
    }
}
