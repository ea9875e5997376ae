using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;

namespace Tavrin
{
    // Finds the library file and its functions where a DllImport of the file would find them.
    internal interface ILibraryLoader
    {
        // The library's handle; throws DllNotFoundException naming the file.
        IntPtr Load(string file);

        // The function's address, or IntPtr.Zero when the library does not export it.
        IntPtr Export(IntPtr library, string name);
    }

    internal static class Loaders
    {
        internal static ILibraryLoader ForThisProcess()
        {
            // .NET Core 3 and later: the runtime's own search, which also reads the
            // application's deps.json, where a NuGet package's runtimes/ folders are listed.
            var type = Type.GetType("System.Runtime.InteropServices.NativeLibrary");
            var runtime = RuntimeLoader.Of(type);
            if (runtime != null)
                return runtime;
            if (Environment.OSVersion.Platform == PlatformID.Win32NT)
                return new WindowsLoader();
            return new PosixLoader();
        }

        // Where a DllImport looks before the system's search: next to the binding, then next
        // to the application. Mono on Linux looks there too, which dlopen by itself does not.
        internal static List<string> FilesBeside(string file)
        {
            var folders = new List<string>();
            try
            {
                folders.Add(Path.GetDirectoryName(typeof(Loaders).Assembly.Location));
            }
            catch (Exception e) when (e is NotSupportedException || e is ArgumentException)
            {
                // Loaded from bytes: no folder of its own.
            }
            folders.Add(AppDomain.CurrentDomain.BaseDirectory);
            var files = new List<string>();
            foreach (string folder in folders)
            {
                if (string.IsNullOrEmpty(folder))
                    continue;
                string path = Path.GetFullPath(Path.Combine(folder, file));
                if (File.Exists(path) && !files.Contains(path))
                    files.Add(path);
            }
            return files;
        }

        internal static DllNotFoundException NotFound(string file, List<string> failures)
        {
            return new DllNotFoundException("Unable to load the library '" + file + "': " +
                                            string.Join("; ", failures));
        }
    }

    // System.Runtime.InteropServices.NativeLibrary, which netstandard2.0 and net45 do not
    // declare, reached through reflection.
    internal sealed class RuntimeLoader : ILibraryLoader
    {
        private readonly MethodInfo load;
        private readonly MethodInfo tryGetExport;

        private RuntimeLoader(MethodInfo load, MethodInfo tryGetExport)
        {
            this.load = load;
            this.tryGetExport = tryGetExport;
        }

        // Null when the type is missing or lacks the two methods.
        internal static RuntimeLoader Of(Type nativeLibrary)
        {
            if (nativeLibrary == null)
                return null;
            var load = nativeLibrary.GetMethod(
                "Load", BindingFlags.Public | BindingFlags.Static, null,
                new[] { typeof(string), typeof(Assembly), typeof(DllImportSearchPath?) }, null);
            var tryGetExport = nativeLibrary.GetMethod(
                "TryGetExport", BindingFlags.Public | BindingFlags.Static, null,
                new[] { typeof(IntPtr), typeof(string), typeof(IntPtr).MakeByRefType() }, null);
            if (load == null || tryGetExport == null)
                return null;
            return new RuntimeLoader(load, tryGetExport);
        }

        public IntPtr Load(string file)
        {
            // No search path of its own: the one a DllImport in this assembly would use.
            var arguments = new object[] { file, typeof(RuntimeLoader).Assembly, null };
            return (IntPtr)Invoke(load, arguments);
        }

        public IntPtr Export(IntPtr library, string name)
        {
            var arguments = new object[] { library, name, IntPtr.Zero };
            return (bool)Invoke(tryGetExport, arguments) ? (IntPtr)arguments[2] : IntPtr.Zero;
        }

        // The runtime's own exception (DllNotFoundException, BadImageFormatException), not
        // reflection's wrapper.
        private static object Invoke(MethodInfo method, object[] arguments)
        {
            try
            {
                return method.Invoke(null, arguments);
            }
            catch (TargetInvocationException e)
            {
                ExceptionDispatchInfo.Capture(e.InnerException).Throw();
                throw;
            }
        }
    }

    internal sealed class WindowsLoader : ILibraryLoader
    {
        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
        private static extern IntPtr LoadLibraryW(string file);

        [DllImport("kernel32.dll", CharSet = CharSet.Ansi, ExactSpelling = true)]
        private static extern IntPtr GetProcAddress(IntPtr module, string name);

        public IntPtr Load(string file)
        {
            var failures = new List<string>();
            var tries = Loaders.FilesBeside(file);
            tries.Add(file);  // the system's search: the program's folder, System32, PATH
            foreach (string path in tries)
            {
                IntPtr module = LoadLibraryW(path);
                if (module != IntPtr.Zero)
                    return module;
                int error = Marshal.GetLastWin32Error();
                failures.Add(path + ": " + (error == 193 ? "not a DLL of this process's bitness"
                                                         : "system error " + error));
            }
            throw Loaders.NotFound(file, failures);
        }

        public IntPtr Export(IntPtr library, string name)
        {
            return GetProcAddress(library, name);
        }
    }

    internal sealed class PosixLoader : ILibraryLoader
    {
        private const int RTLD_NOW = 2;

        [DllImport("libdl.so.2")]
        private static extern IntPtr dlopen(string file, int flags);

        [DllImport("libdl.so.2")]
        private static extern IntPtr dlsym(IntPtr library, string name);

        [DllImport("libdl.so.2")]
        private static extern IntPtr dlerror();

        public IntPtr Load(string file)
        {
            var failures = new List<string>();
            var tries = Loaders.FilesBeside(file);
            tries.Add(file);  // the system's search: LD_LIBRARY_PATH, the loader's cache
            foreach (string path in tries)
            {
                IntPtr library = dlopen(path, RTLD_NOW);
                if (library != IntPtr.Zero)
                    return library;
                IntPtr why = dlerror();
                failures.Add(why == IntPtr.Zero ? path : Marshal.PtrToStringAnsi(why));
            }
            throw Loaders.NotFound(file, failures);
        }

        public IntPtr Export(IntPtr library, string name)
        {
            return dlsym(library, name);
        }
    }
}
