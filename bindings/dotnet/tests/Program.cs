using System;
using System.Collections.Generic;

namespace Tavrin.Tests
{
    // Usage: Tavrin.Tests.exe --header PATH --sim PATH --version X.Y.Z [--lab-file PATH] GROUP...
    internal static class Program
    {
        private static int Main(string[] args)
        {
            var groups = new Dictionary<string, Action> {
                { "header", HeaderTests.Run },
                { "probe", ProbeTests.Run },
                { "settings", ChopperTests.Settings },
                { "errors", ChopperTests.Errors },
                { "wire", ChopperTests.Wire },
                { "lifetime", ChopperTests.Lifetime },
                { "find", ChopperTests.Discovery },
                { "hosts", ChopperTests.Hosts },
                { "version", VersionTest },
                { "network", NetworkTests.Run },
            };
            var chosen = new List<Action>();
            for (int i = 0; i < args.Length; i++)
            {
                switch (args[i])
                {
                case "--header":
                    HeaderTests.HeaderPath = args[++i];
                    break;
                case "--sim":
                    Simulator.Program = args[++i];
                    break;
                case "--version":
                    version = args[++i];
                    break;
                case "--lab-file":
                    NetworkTests.LabFile = args[++i];
                    break;
                default:
                    if (!groups.ContainsKey(args[i]))
                    {
                        Console.Error.WriteLine("unknown group " + args[i] + "; groups: " +
                                                    string.Join(" ", groups.Keys));
                        return 2;
                    }
                    chosen.Add(groups[args[i]]);
                    break;
                }
            }
            if (chosen.Count == 0)
                chosen.AddRange(groups.Values);
            foreach (var group in chosen)
                group();
            return Runner.Finish();
        }

        private static string version;

        private static void VersionTest()
        {
            Runner.Run("version: the assembly carries the project's version", () => {
                var name = typeof(Chopper).Assembly.GetName();
                Check.Equal("Tavrin", name.Name, "assembly name");
                Check.Equal(new Version(version + ".0"), name.Version, "assembly version");
            });
        }
    }
}
