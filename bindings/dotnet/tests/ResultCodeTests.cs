using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text.RegularExpressions;

namespace Tavrin.Tests
{
    // The binding's table of what each failure code raises (Outcomes), held against the header's
    // result codes, family by family.
    internal static class ResultCodeTests
    {
        private const string ExchangeFamily = "Set and Get";
        private const string TypedFamily = "Typed commands";
        private const string OpenFamily = "Open";

        // The header's codes by family: the block each #define stands in, under its "/* Name. */"
        // heading.
        public static Dictionary<string, Dictionary<string, int>> Families(string text)
        {
            var families = new Dictionary<string, Dictionary<string, int>>();
            Dictionary<string, int> family = null;
            foreach (string line in text.Split('\n'))
            {
                var heading = Regex.Match(line, @"^/\* ([^*]+?)\. \*/\s*$");
                if (heading.Success)
                {
                    family = new Dictionary<string, int>();
                    families[heading.Groups[1].Value] = family;
                    continue;
                }
                var define = Regex.Match(line, @"^#define\s+TAVRIN_(\w+)\s+\(?(-?\d+)\)?");
                if (define.Success && family != null)
                    family[define.Groups[1].Value] = int.Parse(define.Groups[2].Value);
            }
            return families;
        }

        private static Dictionary<string, int> Family(Dictionary<string, Dictionary<string, int>> families,
                                                      string name, List<string> problems)
        {
            Dictionary<string, int> family;
            if (families.TryGetValue(name, out family) && family.Count > 0)
                return family;
            problems.Add("the header has no codes under /* " + name + ". */");
            return new Dictionary<string, int>();
        }

        public static List<string> Problems(string text)
        {
            var problems = new List<string>();
            var families = Families(text);
            var exchange = Family(families, ExchangeFamily, problems).Where(c => c.Value != NativeMethods.ExchangeOk)
                               .ToDictionary(c => c.Key, c => c.Value);
            var typed = Family(families, TypedFamily, problems).Where(c => c.Value != NativeMethods.Ok)
                            .ToDictionary(c => c.Key, c => c.Value);
            var open = Family(families, OpenFamily, problems);

            foreach (var c in exchange)
            {
                var outcome = Outcomes.Find(Outcomes.Exchange, c.Value);
                if (outcome == null)
                    problems.Add("TAVRIN_" + c.Key + " has no outcome");
                else if (string.IsNullOrEmpty(outcome.Says) || outcome.Make == null)
                    problems.Add("TAVRIN_" + c.Key + " has no words or no exception");
            }
            foreach (var o in Outcomes.Exchange.Where(o => !exchange.ContainsValue(o.Code)))
                problems.Add("an exchange outcome for " + o.Code + ", which the header does not have");

            var images = new HashSet<int>();
            foreach (var c in typed)
            {
                int mapped = Outcomes.ToExchange(c.Value);
                if (!exchange.ContainsValue(mapped))
                    problems.Add("TAVRIN_" + c.Key + " (" + c.Value + ") maps onto no exchange failure");
                images.Add(mapped);
            }
            if (images.Count != exchange.Count)
                problems.Add("the " + typed.Count + " typed failures map onto " + images.Count + " of the " +
                             exchange.Count + " exchange failures");
            var less = Regex.Match(text, @"code less (\d+)");
            if (!less.Success || int.Parse(less.Groups[1].Value) != Outcomes.TypedOffset)
                problems.Add("the typed offset is " + Outcomes.TypedOffset + ", the header says " +
                             (less.Success ? less.Groups[1].Value : "nothing"));

            foreach (var c in open.Where(c => Outcomes.Find(Outcomes.Open, c.Value) == null))
                problems.Add("TAVRIN_" + c.Key + " has no outcome");
            foreach (var o in Outcomes.Open.Where(o => !open.ContainsValue(o.Code)))
                problems.Add("an open outcome for " + o.Code + ", which the header does not have");
            return problems;
        }

        // Header edits that each must be noticed, and the start of the problem that must be
        // reported.
        private static readonly string[][] Edits = {
            new[] { "a new exchange code", "#define TAVRIN_EXCHANGE_BAD_ARGUMENT 237",
                    "#define TAVRIN_EXCHANGE_BUSY 238\n#define TAVRIN_EXCHANGE_BAD_ARGUMENT 237",
                    "TAVRIN_EXCHANGE_BUSY has no outcome" },
            new[] { "an exchange code changes", "TAVRIN_EXCHANGE_TIMEOUT 235", "TAVRIN_EXCHANGE_TIMEOUT 239",
                    "an exchange outcome for 235" },
            new[] { "a typed code moves", "TAVRIN_TIMEOUT (-3)", "TAVRIN_TIMEOUT (-6)",
                    "TAVRIN_TIMEOUT (-6) maps onto no exchange failure" },
            new[] { "a typed code is dropped", "#define TAVRIN_READ_ERROR (-2)\n", "",
                    "the 3 typed failures map onto 3 of the 4" },
            new[] { "the offset changes", "code less 238", "code less 240", "the typed offset is 238" },
            new[] { "a new open code", "#define TAVRIN_OPEN_NO_MEMORY (-3)",
                    "#define TAVRIN_OPEN_NO_MEMORY (-3)\n#define TAVRIN_OPEN_BUSY (-4)",
                    "TAVRIN_OPEN_BUSY has no outcome" },
            new[] { "a family is renamed", "/* Typed commands. */", "/* Typed functions. */",
                    "the header has no codes under /* Typed commands. */" },
        };

        // Code given, whether it is a typed command's, the exception, its code, its message.
        private static readonly object[][] Raised = {
            new object[] { 234, false, typeof(CommandNotDefinedException), 234,
                           "p: Op (x?): the instrument does not know the command (CMD_NOT_DEFINED)" },
            new object[] { 235, false, typeof(ReplyTimeoutException), 235, "p: Op (x?): no complete reply within 7 s" },
            new object[] { 236, false, typeof(ReadFailedException), 236,
                           "p: Op (x?): a read from the port failed, or the port is no longer open" },
            new object[] { 237, false, typeof(TavrinException), 237, "p: Op (x?): the library refused the argument (code 237)" },
            new object[] { 999, false, typeof(TavrinException), 999, "p: Op (x?): unexpected result 999" },
            new object[] { -4, true, typeof(CommandNotDefinedException), 234, null },
            new object[] { -3, true, typeof(ReplyTimeoutException), 235, null },
            new object[] { -2, true, typeof(ReadFailedException), 236, null },
            new object[] { -1, true, typeof(TavrinException), 237, null },
            new object[] { -5, true, typeof(TavrinException), -5, "p: Op (x?): unexpected result -5" },
            new object[] { 1, true, typeof(TavrinException), 1, "p: Op (x?): unexpected result 1" },
        };

        public static void Run()
        {
            string text = File.ReadAllText(HeaderTests.HeaderPath);

            Runner.Run("codes: every failure code of the header has its outcome in the binding, and no other", () => {
                var problems = Problems(text);
                Check.True(problems.Count == 0, string.Join("; ", problems));
            });

            foreach (var edit in Edits)
            {
                Runner.Run("codes: noticed when " + edit[0], () => {
                    Check.Contains(edit[1], text, "the text to edit");
                    var problems = Problems(text.Replace(edit[1], edit[2]));
                    Check.True(problems.Any(p => p.StartsWith(edit[3], StringComparison.Ordinal)),
                               "no \"" + edit[3] + "\" in: " + string.Join("; ", problems));
                });
            }

            Runner.Run("codes: each code raises its exception, typed codes as their exchange code", () => {
                Check.True(Outcomes.ExchangeFailure(NativeMethods.ExchangeOk, "p: Op (x?)", "p", "Op", 7) == null,
                           "no exception for ExchangeOk");
                Check.Equal(NativeMethods.ExchangeOk, Outcomes.ToExchange(NativeMethods.Ok), "Ok");
                foreach (var c in Raised)
                {
                    int given = (int)c[0];
                    int code = (bool)c[1] ? Outcomes.ToExchange(given) : given;
                    var e = Outcomes.ExchangeFailure(code, "p: Op (x?)", "p", "Op", 7);
                    string what = "code " + given;
                    Check.True(e != null, what + ": an exception");
                    Check.Equal((Type)c[2], e.GetType(), what + ": type");
                    Check.Equal((int?)(int)c[3], e.Code, what + ": code");
                    Check.Equal("p", e.Port, what + ": port");
                    Check.Equal("Op", e.Operation, what + ": operation");
                    if (c[4] != null)
                        Check.Equal((string)c[4], e.Message, what + ": message");
                }
                Check.Equal("all 256 ports of the library are open", Outcomes.OpenFailure(NativeMethods.OpenNoSlot),
                            "OpenNoSlot");
                Check.True(Outcomes.OpenFailure(NativeMethods.OpenFailed) == null, "OpenFailed: the system says why");
            });
        }
    }
}
