using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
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

    // Records what the binding asks for, and loads the Linux library whatever file is named;
    // a name in Withheld is not found.
    internal sealed class RecordingLoader : ILibraryLoader
    {
        private readonly ILibraryLoader real = new PosixLoader();
        public readonly List<string> Files = new List<string>();
        public readonly List<string> Exports = new List<string>();
        public string Withheld;

        public IntPtr Load(string file)
        {
            Files.Add(file);
            return real.Load(NativeMethods.LinuxFileName);
        }

        public IntPtr Export(IntPtr library, string name)
        {
            Exports.Add(name);
            return name == Withheld ? IntPtr.Zero : real.Export(library, name);
        }
    }

    // The two methods of .NET's System.Runtime.InteropServices.NativeLibrary that the binding
    // uses where the runtime has them (Mono has not), with their signatures.
    internal static class FakeNativeLibrary
    {
        public static readonly List<object[]> Loads = new List<object[]>();

        public static IntPtr Load(string libraryName, Assembly assembly, DllImportSearchPath? searchPath)
        {
            Loads.Add(new object[] { libraryName, assembly, searchPath });
            if (libraryName != NativeMethods.LinuxFileName)
                throw new DllNotFoundException("fake: no " + libraryName);
            return new PosixLoader().Load(libraryName);
        }

        public static bool TryGetExport(IntPtr handle, string name, out IntPtr address)
        {
            address = new PosixLoader().Export(handle, name);
            return address != IntPtr.Zero;
        }
    }

    internal static class ProbeTests
    {
        private static readonly object[][] Cases = {
            new object[] { true, true, LibraryKind.Win64, "TavrinCommandLibWin64.dll" },
            new object[] { true, false, LibraryKind.Win32, "TavrinCommandLibWin32.dll" },
            new object[] { false, true, LibraryKind.Linux, "libTavrinCommandLib.so.1" },
            new object[] { false, false, LibraryKind.Linux, "libTavrinCommandLib.so.1" },
        };

        private static readonly IPlatformProbe Windows64 = new FakeProbe(true, true);

        // Runs body with the binding bound afresh through probe and loader; afterwards the
        // process's own again.
        private static void With(IPlatformProbe probe, ILibraryLoader loader, Action body)
        {
            try
            {
                NativeMethods.UseProbe(probe);
                NativeMethods.UseLoader(loader);
                body();
            }
            finally
            {
                NativeMethods.UseProbe(new PlatformProbe());
                NativeMethods.UseLoader(Loaders.ForThisProcess());
            }
        }

        public static void Run()
        {
            var header = Header.Functions(File.ReadAllText(HeaderTests.HeaderPath)).Select(f => f.Name).ToList();

            foreach (var c in Cases)
            {
                bool windows = (bool)c[0], is64 = (bool)c[1];
                var kind = (LibraryKind)c[2];
                var file = (string)c[3];
                string process = (windows ? "Windows" : "Linux") + (is64 ? " 64-bit" : " 32-bit");
                Runner.Run("probe: a " + process + " process loads " + file + ", once, by the header's names", () => {
                    var probe = new FakeProbe(windows, is64);
                    Check.Equal(kind, NativeMethods.Choose(probe), "kind");
                    Check.Equal(file, NativeMethods.FileNameOf(NativeMethods.Choose(probe)), "file name");
                    var loader = new RecordingLoader();
                    With(probe, loader, () => {
                        Check.Equal(kind, NativeMethods.Kind, "kind in use");
                        Check.Equal(0, NativeMethods.IsOpen("/dev/tavrin-no-such-port"), "IsOpen");
                        int value = 5;
                        Check.Equal(NativeMethods.ReadError, NativeMethods.GetPhase(300, ref value), "GetPhase(300)");
                        Check.Equal(5, value, "value left alone");
                        Check.Equal(NativeMethods.SlotEmpty, NativeMethods.Close(200), "Close(200)");
                    });
                    Check.Equal(file, string.Join("|", loader.Files), "files asked for, over four calls");
                    // The 32-bit DLL exports its cdecl functions undecorated, as the header names them.
                    Check.Equal(string.Join(" ", header.OrderBy(n => n, StringComparer.Ordinal)),
                                string.Join(" ", loader.Exports.OrderBy(n => n, StringComparer.Ordinal)),
                                "functions asked for");
                });
            }

            Runner.Run("probe: the system's loader is asked for the Windows DLLs, and names the file it missed", () => {
                foreach (var c in Cases.Where(c => (bool)c[0]))
                {
                    With(new FakeProbe(true, (bool)c[1]), Loaders.ForThisProcess(), () => {
                        var e = Check.Throws<DllNotFoundException>(() => NativeMethods.IsOpen("x"), "IsOpen through " + c[3]);
                        Check.Contains((string)c[3], e.Message, "the file the loader looked for");
                        // Not bound: asked again, and again it fails.
                        Check.Throws<DllNotFoundException>(() => Chopper.ListPorts(), "ListPorts through " + c[3]);
                    });
                }
                Check.Equal(LibraryKind.Linux, NativeMethods.Kind, "kind after the real probe");
                Check.Equal(0, NativeMethods.IsOpen("/dev/tavrin-no-such-port"), "IsOpen through the Linux library");
            });

            // Files put next to the binding for a moment: the build folder of the tests.
            string folder = Path.GetDirectoryName(typeof(NativeMethods).Assembly.Location);
            Action<string, byte[], Action> beside = (name, bytes, body) => {
                string path = Path.Combine(folder, name);
                File.WriteAllBytes(path, bytes);
                try
                {
                    body();
                }
                finally
                {
                    File.Delete(path);
                }
            };

            Runner.Run("probe: a file next to the binding is found, where the system's search does not look", () => {
                string linux = Environment.GetEnvironmentVariable("LD_LIBRARY_PATH").Split(':')
                                   .Select(d => Path.Combine(d, NativeMethods.LinuxFileName)).First(File.Exists);
                beside(NativeMethods.Win64FileName, File.ReadAllBytes(linux), () => {
                    With(Windows64, Loaders.ForThisProcess(), () => {
                        Check.Equal(0, NativeMethods.IsOpen("/dev/tavrin-no-such-port"), "IsOpen through the copy");
                    });
                });
            });

            Runner.Run("probe: a broken file next to the binding: the system's search goes on, and is named", () => {
                var junk = new byte[] { 0x7f, (byte)'E', (byte)'L', (byte)'F', 0 };
                beside(NativeMethods.LinuxFileName, junk, () => {
                    With(new PlatformProbe(), Loaders.ForThisProcess(), () => {
                        Check.Equal(0, NativeMethods.IsOpen("/dev/tavrin-no-such-port"), "IsOpen through LD_LIBRARY_PATH");
                    });
                });
                beside(NativeMethods.Win32FileName, junk, () => {
                    With(new FakeProbe(true, false), Loaders.ForThisProcess(), () => {
                        var e = Check.Throws<DllNotFoundException>(() => NativeMethods.IsOpen("x"), "IsOpen");
                        Check.Contains(Path.Combine(folder, NativeMethods.Win32FileName) + ":", e.Message,
                                       "the broken file's own failure");
                    });
                });
            });

            Runner.Run("probe: threads racing the first call bind once", () => {
                var loader = new RecordingLoader();
                With(Windows64, loader, () => {
                    var start = new System.Threading.ManualResetEvent(false);
                    var results = new int[8];
                    var threads = Enumerable.Range(0, results.Length).Select(i => new System.Threading.Thread(() => {
                        start.WaitOne();
                        results[i] = NativeMethods.Close(200 + i);
                    })).ToList();
                    threads.ForEach(t => t.Start());
                    start.Set();
                    threads.ForEach(t => t.Join());
                    Check.True(results.All(r => r == NativeMethods.SlotEmpty), "Close: " + string.Join(" ", results));
                });
                Check.Equal(1, loader.Files.Count, "loads");
            });

            Runner.Run("probe: a library without one of the functions is refused, naming it", () => {
                var loader = new RecordingLoader { Withheld = "GetLocked" };
                With(Windows64, loader, () => {
                    var e = Check.Throws<EntryPointNotFoundException>(() => NativeMethods.IsOpen("x"), "IsOpen");
                    Check.Contains(NativeMethods.Win64FileName + " does not export GetLocked:", e.Message, "message");
                    loader.Withheld = null;
                    Check.Equal(0, NativeMethods.IsOpen("x"), "bound once the library has it");
                });
                Check.Equal(2, loader.Files.Count, "loads: the refused one and the next");
            });

            Runner.Run("probe: where .NET has NativeLibrary, the binding asks it, as DllImport would", () => {
                Check.True(RuntimeLoader.Of(null) == null && RuntimeLoader.Of(typeof(Math)) == null,
                           "no loader from a type without the two methods");
                var runtime = RuntimeLoader.Of(typeof(FakeNativeLibrary));
                Check.True(runtime != null, "a loader from a type that has them");
                FakeNativeLibrary.Loads.Clear();
                With(new PlatformProbe(), runtime, () => {
                    Check.Equal(0, NativeMethods.IsOpen("/dev/tavrin-no-such-port"), "IsOpen");
                });
                Check.Equal(1, FakeNativeLibrary.Loads.Count, "loads");
                var load = FakeNativeLibrary.Loads[0];
                Check.Equal(NativeMethods.LinuxFileName, (string)load[0], "file");
                Check.True(ReferenceEquals(load[1], typeof(NativeMethods).Assembly), "on behalf of the binding's assembly");
                Check.True(load[2] == null, "with the search path a DllImport would use");
                With(Windows64, runtime, () => {
                    var e = Check.Throws<DllNotFoundException>(() => NativeMethods.IsOpen("x"), "IsOpen");
                    Check.Equal("fake: no " + NativeMethods.Win64FileName, e.Message, "the runtime's own exception");
                });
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
