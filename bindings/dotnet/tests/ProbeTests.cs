using System;
using System.Reflection;
using System.Runtime.InteropServices;

namespace Tavrin.Tests
{
    internal sealed class FakeProbe : IPlatformProbe
    {
        public FakeProbe(bool windows, bool is64)
        {
            IsWindows = windows;
            Is64BitProcess = is64;
        }

        public bool IsWindows { get; private set; }
        public bool Is64BitProcess { get; private set; }
    }

    internal static class ProbeTests
    {
        private static readonly object[][] Cases = {
            new object[] { true, true, LibraryKind.Win64, "TavrinCommandLibWin64.dll" },
            new object[] { true, false, LibraryKind.Win32, "TavrinCommandLibWin32.dll" },
            new object[] { false, true, LibraryKind.Linux, "libTavrinCommandLib.so.1" },
            new object[] { false, false, LibraryKind.Linux, "libTavrinCommandLib.so.1" },
        };

        public static void Run()
        {
            foreach (var c in Cases)
            {
                bool windows = (bool)c[0], is64 = (bool)c[1];
                var kind = (LibraryKind)c[2];
                var file = (string)c[3];
                string process = (windows ? "Windows" : "Linux") + (is64 ? " 64-bit" : " 32-bit");
                Runner.Run("probe: a " + process + " process loads " + file, () => {
                    var probe = new FakeProbe(windows, is64);
                    Check.Equal(kind, NativeMethods.Choose(probe), "kind");
                    Check.Equal(file, NativeMethods.FileNameOf(NativeMethods.Choose(probe)), "file name");
                    // The name the loader is really given is the one in the declarations of that
                    // kind.
                    var open = Header.Declarations(kind).GetMethod("Open",
                                                                   BindingFlags.Static | BindingFlags.NonPublic);
                    var import = (DllImportAttribute)open.GetCustomAttributes(typeof(DllImportAttribute), false)[0];
                    Check.Equal(file, import.Value, "DllImport of " + kind + ".Open");
                });
            }

            Runner.Run("probe: calls go to the library the probe chose", () => {
                try
                {
                    foreach (var c in Cases)
                    {
                        if (!(bool)c[0])
                            continue;
                        NativeMethods.UseProbe(new FakeProbe(true, (bool)c[1]));
                        Check.Equal((LibraryKind)c[2], NativeMethods.Kind, "kind in use");
                        // No Windows DLL loads here: the loader's complaint names the file it was
                        // asked for.
                        var e = Check.Throws<DllNotFoundException>(() => NativeMethods.IsOpen("x"),
                                                                   "IsOpen through " + c[3]);
                        Check.Contains((string)c[3], e.Message, "the file the loader looked for");
                        Check.Throws<DllNotFoundException>(() => Chopper.ListPorts(), "ListPorts through " + c[3]);
                    }
                }
                finally
                {
                    NativeMethods.UseProbe(new PlatformProbe());
                }
                Check.Equal(LibraryKind.Linux, NativeMethods.Kind, "kind after the real probe");
                Check.Equal(0, NativeMethods.IsOpen("/dev/tavrin-no-such-port"), "IsOpen through the Linux library");
            });

            Runner.Run("probe: the process's own probe", () => {
                var probe = new PlatformProbe();
                Check.Equal(false, probe.IsWindows, "IsWindows on this machine");
                Check.Equal(Environment.Is64BitProcess, probe.Is64BitProcess, "bitness");
                Check.Equal("libTavrinCommandLib.so.1", NativeMethods.LibraryFileName, "LibraryFileName");
            });
        }
    }
}
