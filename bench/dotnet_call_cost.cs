// tavrin-bench-dotnet: what a call through the .NET binding costs when the library does no I/O
// (index 200 names no port), under the runtime that runs this program (mono here).
//
//   mono tavrin-bench-dotnet.exe --assembly DIR/Tavrin.dll [--assembly OTHER/Tavrin.dll]
//                                [--count N] [--rounds R]
//
// Each round runs every assembly once, each in a process of its own (so two builds of the
// binding never share a process), in reversed order every other round. A round times each call
// in 5 runs of N calls after N/10 unmeasured ones and keeps its best run (the least disturbed:
// the loop does no I/O, so wall time is CPU time). The table gives, per assembly and call, the
// median over the rounds of those figures, their range, and the median over the first
// assembly's. Every call is made through one delegate call in this program, the same for every
// assembly. Exit status: 0, 1 when a call returned another code than the library's for that
// case or a round failed, 2 on bad options.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.Linq;
using System.Reflection;
using System.Runtime.CompilerServices;
using Tavrin;

internal static class CallCost
{
    private const int NoPort = 200;

    // Name, calls per round as a share of --count, the call (its result is checked).
    private sealed class Row
    {
        public string Name;
        public int Divisor;
        public Func<bool> Call;
    }

    private static int Main(string[] args)
    {
        var assemblies = new List<string>();
        int count = 100000, rounds = 10;
        string child = null;
        try
        {
            for (int i = 0; i < args.Length; i++)
            {
                switch (args[i])
                {
                case "--assembly":
                    assemblies.Add(System.IO.Path.GetFullPath(args[++i]));
                    break;
                case "--count":
                    count = int.Parse(args[++i], CultureInfo.InvariantCulture);
                    break;
                case "--rounds":
                    rounds = int.Parse(args[++i], CultureInfo.InvariantCulture);
                    break;
                case "--child":
                    child = args[++i];
                    break;
                default:
                    throw new FormatException("unknown option " + args[i]);
                }
            }
            if ((assemblies.Count == 0 && child == null) || count < 100 || rounds < 1)
                throw new FormatException("give --assembly PATH, a --count of 100 or more, --rounds 1 or more");
        }
        catch (Exception e) when (e is FormatException || e is IndexOutOfRangeException ||
                                  e is OverflowException)
        {
            Console.Error.WriteLine("tavrin-bench-dotnet: " + e.Message);
            return 2;
        }
        if (child != null)
            return Child(child, count);
        return Parent(assemblies, count, rounds);
    }

    // ---- one round in a process of its own: prints "ROW<tab>ns per call" per row ----

    private static int Child(string assembly, int count)
    {
        // The program is built against Tavrin.dll but does not carry it: each run names its own.
        AppDomain.CurrentDomain.AssemblyResolve += (sender, e) =>
            new AssemblyName(e.Name).Name == "Tavrin" ? Assembly.LoadFrom(assembly) : null;
        return Measure(count);
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    private static int Measure(int count)
    {
        var small = new byte[256];
        var reply = new byte[NativeMethods.ReplyBufferSize];
        int value = 0;
        var rows = new[] {
            new Row { Name = "Get, 256-byte reply", Divisor = 1,
                      Call = () => NativeMethods.Get(NoPort, "freq?\r", small) == NativeMethods.ExchangeReadFailed },
            new Row { Name = "GetFrequency", Divisor = 1,
                      Call = () => NativeMethods.GetFrequency(NoPort, ref value) == NativeMethods.ReadError },
            new Row { Name = "IsOpen", Divisor = 1,
                      Call = () => NativeMethods.IsOpen("/dev/tavrin-no-such-port") == 0 },
            // The buffer Chopper.Query passes; fewer calls, as it may cost a copy of 1 MiB.
            new Row { Name = "Get, 1 MiB reply (Chopper's)", Divisor = 100,
                      Call = () => NativeMethods.Get(NoPort, "freq?\r", reply) == NativeMethods.ExchangeReadFailed },
        };
        foreach (var row in rows)
        {
            int calls = Math.Max(10, count / row.Divisor);
            for (int i = 0; i < Math.Max(10, calls / 10); i++)  // the binding binds, the JIT compiles
            {
                if (!row.Call())
                    return Broken(row);
            }
            double best = double.MaxValue;
            for (int run = 0; run < 5; run++)
            {
                var watch = Stopwatch.StartNew();
                for (int i = 0; i < calls; i++)
                {
                    if (!row.Call())
                        return Broken(row);
                }
                best = Math.Min(best, watch.Elapsed.TotalMilliseconds * 1e6 / calls);
            }
            Console.WriteLine(row.Name + "\t" + best.ToString("R", CultureInfo.InvariantCulture));
        }
        return 0;
    }

    private static int Broken(Row row)
    {
        Console.Error.WriteLine("tavrin-bench-dotnet: " + row.Name + " returned another code than expected");
        return 1;
    }

    // ---- the rounds ----

    private static int Parent(List<string> assemblies, int count, int rounds)
    {
        string runtime = Process.GetCurrentProcess().MainModule.FileName;
        string program = typeof(CallCost).Assembly.Location;
        // assembly -> row -> ns per call, one per round
        var results = assemblies.ToDictionary(a => a, a => new Dictionary<string, List<double>>());
        var rowOrder = new List<string>();
        for (int round = 0; round < rounds; round++)
        {
            var order = round % 2 == 0 ? assemblies : Enumerable.Reverse(assemblies).ToList();
            foreach (string assembly in order)
            {
                var start = new ProcessStartInfo(runtime, "\"" + program + "\" --child \"" + assembly +
                                                              "\" --count " + count) {
                    UseShellExecute = false,
                    RedirectStandardOutput = true,
                };
                string output;
                int exit;
                using (var run = Process.Start(start))
                {
                    output = run.StandardOutput.ReadToEnd();
                    run.WaitForExit();
                    exit = run.ExitCode;
                }
                if (exit != 0)
                {
                    Console.Error.WriteLine("tavrin-bench-dotnet: the round with " + assembly + " failed (exit " +
                                            exit + ")");
                    return 1;
                }
                foreach (string line in output.Split(new[] { '\n' }, StringSplitOptions.RemoveEmptyEntries))
                {
                    var fields = line.Split('\t');
                    if (!rowOrder.Contains(fields[0]))
                        rowOrder.Add(fields[0]);
                    List<double> figures;
                    if (!results[assembly].TryGetValue(fields[0], out figures))
                        results[assembly][fields[0]] = figures = new List<double>();
                    figures.Add(double.Parse(fields[1], CultureInfo.InvariantCulture));
                }
            }
        }

        Console.WriteLine("tavrin-bench-dotnet: " + count + " calls per round (the 1 MiB row: " +
                          Math.Max(10, count / 100) + "), " + rounds + " rounds, on " + runtime + " " +
                          RuntimeVersion());
        for (int i = 0; i < assemblies.Count; i++)
            Console.WriteLine("  [" + (i + 1) + "] " + assemblies[i]);
        Console.WriteLine("| assembly | call | ns per call (median) | range over the rounds | median / [1] |");
        Console.WriteLine("|---|---|---|---|---|");
        foreach (string row in rowOrder)
        {
            double first = Median(results[assemblies[0]][row]);
            for (int i = 0; i < assemblies.Count; i++)
            {
                var figures = results[assemblies[i]][row];
                double median = Median(figures);
                Console.WriteLine(string.Format(CultureInfo.InvariantCulture,
                                                "| [{0}] | {1} | {2:F1} | {3:F1} - {4:F1} | {5:G3} |", i + 1,
                                                row, median, figures.Min(), figures.Max(), median / first));
            }
        }
        return 0;
    }

    private static double Median(IEnumerable<double> values)
    {
        var sorted = values.OrderBy(v => v).ToList();
        int n = sorted.Count;
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    private static string RuntimeVersion()
    {
        var mono = Type.GetType("Mono.Runtime");
        var display = mono == null ? null : mono.GetMethod("GetDisplayName", BindingFlags.NonPublic | BindingFlags.Static);
        return display == null ? Environment.Version.ToString() : (string)display.Invoke(null, null);
    }
}
