using System;
using System.Collections.Generic;
using System.Linq;

namespace Tavrin.Tests
{
    // Usage: Tavrin.Tests.exe --header PATH --tables PATH --sim PATH --version X.Y.Z
    //                        [--lab-file PATH] GROUP...
    //        Tavrin.Tests.exe --list
    // --list prints the groups, one a line, each followed by what it needs besides the library:
    // "lab" for the network suite's netlab server (--lab-file), "usb" for a machine whose one
    // port is a USB adapter (tests/common/fake_usb_port.py). CTest registers one test per line
    // (see ../CMakeLists.txt).
    internal static class Program
    {
        private sealed class Group
        {
            public string Name;
            public Action Run;
            public string Needs = "";
        }

        private static readonly Group[] Groups = {
            new Group { Name = "header", Run = HeaderTests.Run },
            new Group { Name = "codes", Run = ResultCodeTests.Run },
            new Group { Name = "probe", Run = ProbeTests.Run },
            new Group { Name = "settings", Run = ChopperTests.Settings },
            new Group { Name = "errors", Run = ChopperTests.Errors },
            new Group { Name = "comes-back", Run = ChopperTests.LineThatComesBack },
            new Group { Name = "wire", Run = ChopperTests.Wire },
            new Group { Name = "lifetime", Run = ChopperTests.Lifetime },
            new Group { Name = "find", Run = ChopperTests.Discovery },
            new Group { Name = "hosts", Run = ChopperTests.Hosts },
            new Group { Name = "version", Run = VersionTest },
            new Group { Name = "network", Run = NetworkTests.Run, Needs = "lab" },
            new Group { Name = "usb", Run = ChopperTests.UsbAdapter, Needs = "usb" },
        };

        private static int Main(string[] args)
        {
            var chosen = new List<Group>();
            for (int i = 0; i < args.Length; i++)
            {
                switch (args[i])
                {
                case "--list":
                    foreach (var group in Groups)
                        Console.WriteLine((group.Name + " " + group.Needs).Trim());
                    return 0;
                case "--header":
                    HeaderTests.HeaderPath = args[++i];
                    break;
                case "--tables":
                    ResultCodeTests.TablesPath = args[++i];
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
                    var named = Groups.FirstOrDefault(g => g.Name == args[i]);
                    if (named == null)
                    {
                        Console.Error.WriteLine("unknown group " + args[i] + "; groups: " +
                                                    string.Join(" ", Groups.Select(g => g.Name)));
                        return 2;
                    }
                    chosen.Add(named);
                    break;
                }
            }
            if (chosen.Count == 0)
                chosen.AddRange(Groups);
            foreach (var group in chosen)
                group.Run();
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
