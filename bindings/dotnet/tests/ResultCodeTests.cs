using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text.RegularExpressions;

namespace Tavrin.Tests
{
    // The binding's table of result codes (Results) against the library's,
    // TAVRIN_RESULT_CODES in TavrinCommandLibTables.h.
    internal static class ResultCodeTests
    {
        public static string TablesPath;

        internal sealed class Code
        {
            public string Name;  // without TAVRIN_
            public int Value;
            public string Family;
            public string Message;
        }

        public static List<Code> Codes(string text)
        {
            string code = Regex.Replace(text, @"\\\r?\n", " ");
            var table = Regex.Match(code, @"#define\s+TAVRIN_RESULT_CODES\(X\)(.*)");
            var codes = new List<Code>();
            foreach (Match m in Regex.Matches(table.Groups[1].Value,
                                              @"X\(\s*TAVRIN_(\w+)\s*,\s*(-?\d+)\s*,\s*(\w+)\s*,\s*""((?:[^""\\]|\\.)*)""\s*\)"))
            {
                codes.Add(new Code { Name = m.Groups[1].Value, Value = int.Parse(m.Groups[2].Value),
                                     Family = m.Groups[3].Value, Message = Regex.Unescape(m.Groups[4].Value) });
            }
            return codes;
        }

        public static List<string> Problems(string text)
        {
            var problems = new List<string>();
            var codes = Codes(text);
            if (codes.Count == 0)
                problems.Add("no rows found in TAVRIN_RESULT_CODES");

            // The families' numbers.
            var numbers = Regex.Matches(text, @"^#define\s+TAVRIN_FAMILY_(\w+)\s+(\d+)", RegexOptions.Multiline)
                              .Cast<Match>().ToDictionary(m => m.Groups[1].Value, m => int.Parse(m.Groups[2].Value));
            foreach (var f in numbers)
            {
                Family family;
                if (!Enum.TryParse(f.Key, true, out family) || (int)family != f.Value)
                    problems.Add("TAVRIN_FAMILY_" + f.Key + " is " + f.Value + ", the binding has no such family");
            }
            foreach (Family family in Enum.GetValues(typeof(Family)))
            {
                if (!numbers.ContainsKey(family.ToString().ToUpperInvariant()))
                    problems.Add("the binding's family " + family + " is not in the library's table");
            }

            // Row by row, both ways; a row's name is also the NativeMethods constant of its value.
            var matched = new HashSet<Results.Row>();
            foreach (var c in codes)
            {
                Family family;
                Results.Row row = Enum.TryParse(c.Family, true, out family) ? Results.Find(c.Value, family) : null;
                if (row == null)
                {
                    problems.Add("TAVRIN_" + c.Name + " (" + c.Family + " " + c.Value + ") has no row in the binding");
                    continue;
                }
                matched.Add(row);
                if (row.Message != c.Message)
                    problems.Add("TAVRIN_" + c.Name + ": the binding's message is " + Check.Show(row.Message) +
                                 ", the library's " + Check.Show(c.Message));
                var constant = typeof(NativeMethods).GetField(Header.ManagedName(c.Name));
                if (constant == null || (int)constant.GetRawConstantValue() != c.Value)
                    problems.Add("TAVRIN_" + c.Name + ": NativeMethods." + Header.ManagedName(c.Name) + " is not " + c.Value);
            }
            foreach (var row in Results.Table.Where(r => !matched.Contains(r)))
                problems.Add("the binding's row " + row.Family + " " + row.Code + " is not in the library's table");

            // What the binding makes of them.
            var exchange = Results.Table.Where(r => r.Family == Family.Exchange && r.Code != NativeMethods.ExchangeOk).ToList();
            foreach (var row in exchange.Where(r => r.Make == null))
                problems.Add("the exchange code " + row.Code + " raises no exception");
            var typed = Results.Table.Where(r => r.Family == Family.Typed && r.Code != NativeMethods.Ok).ToList();
            foreach (var row in typed.Where(r => Results.Find(Results.ToExchange(r.Code), Family.Exchange) == null))
                problems.Add("the typed code " + row.Code + " maps onto no exchange code");
            // The exchange codes below 234 are the extended interface's own: no typed twin.
            int images = typed.Select(r => Results.ToExchange(r.Code)).Distinct().Count();
            int twinned = exchange.Count(r => r.Code >= NativeMethods.ExchangeNotDefined);
            if (images != twinned)
                problems.Add("the " + typed.Count + " typed failures map onto " + images + " of the " +
                             twinned + " exchange failures that have typed twins");
            var offset = Regex.Match(text, @"TAVRIN_TYPED_OFFSET \((\d+)\)");
            if (!offset.Success || int.Parse(offset.Groups[1].Value) != Results.TypedOffset)
                problems.Add("the typed offset is " + Results.TypedOffset + ", the library's table says " +
                             (offset.Success ? offset.Groups[1].Value : "nothing"));
            return problems;
        }

        // Edits of the library's table that each must be noticed, and the start of the problem
        // that must be reported.
        private static readonly string[][] Edits = {
            new[] { "a new exchange code", "X(TAVRIN_EXCHANGE_TIMEOUT,",
                    "X(TAVRIN_EXCHANGE_BUSY, 238, EXCHANGE, \"busy\") X(TAVRIN_EXCHANGE_TIMEOUT,",
                    "TAVRIN_EXCHANGE_BUSY (EXCHANGE 238) has no row in the binding" },
            new[] { "a message changes", "\"no free slot\"", "\"all slots are taken\"",
                    "TAVRIN_OPEN_NO_SLOT: the binding's message is \"no free slot\", the library's \"all slots are taken\"" },
            new[] { "a code changes", "X(TAVRIN_SLOT_EMPTY, -2,", "X(TAVRIN_SLOT_EMPTY, -6,",
                    "TAVRIN_SLOT_EMPTY (SLOT -6) has no row in the binding" },
            new[] { "a row is dropped", "X(TAVRIN_READ_NOT_RXCHAR, -5, READ,", "X(TAVRIN_READ_NOT_RXCHAR, -5, NOPE,",
                    "the binding's row Read -5 is not in the library's table" },
            new[] { "a family is renumbered", "TAVRIN_FAMILY_LIST 5", "TAVRIN_FAMILY_LIST 8",
                    "TAVRIN_FAMILY_LIST is 8" },
            new[] { "the offset changes", "TAVRIN_TYPED_OFFSET (238)", "TAVRIN_TYPED_OFFSET (240)",
                    "the typed offset is 238, the library's table says 240" },
        };

        // Code given, whether it is a typed command's, the exception, its code, its message.
        private static readonly object[][] Raised = {
            new object[] { 234, false, typeof(CommandNotDefinedException), 234,
                           "p: Op (x?): the instrument does not know the command (CMD_NOT_DEFINED)" },
            new object[] { 235, false, typeof(ReplyTimeoutException), 235, "p: Op (x?): no complete reply within 7 s" },
            new object[] { 236, false, typeof(ReadFailedException), 236,
                           "p: Op (x?): a read from the port failed, or the port is no longer open" },
            new object[] { 237, false, typeof(TavrinException), 237,
                           "p: Op (x?): the library refused an argument (null or too long); nothing was sent" },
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
            if (TablesPath == null)
            {
                Runner.Run("codes: --tables is given", () => Check.True(false, "no --tables"));
                return;
            }
            string text = File.ReadAllText(TablesPath);

            Runner.Run("codes: the binding's table of result codes is the library's, row for row", () => {
                var problems = Problems(text);
                Check.True(problems.Count == 0, string.Join("; ", problems));
                Check.Equal(Results.Table.Length, Codes(text).Count, "rows");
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
                Check.True(Results.ExchangeFailure(NativeMethods.ExchangeOk, "p: Op (x?)", "p", "Op", 7) == null,
                           "no exception for ExchangeOk");
                Check.Equal(NativeMethods.ExchangeOk, Results.ToExchange(NativeMethods.Ok), "Ok");
                foreach (var c in Raised)
                {
                    int given = (int)c[0];
                    int code = (bool)c[1] ? Results.ToExchange(given) : given;
                    var raised = Results.ExchangeFailure(code, "p: Op (x?)", "p", "Op", 7);
                    string what = "code " + given;
                    Check.True(raised is ITavrinException, what + ": an exception of the binding's");
                    var e = (ITavrinException)raised;
                    Check.Equal((Type)c[2], raised.GetType(), what + ": type");
                    Check.Equal((int?)(int)c[3], e.Code, what + ": code");
                    Check.Equal("p", e.Port, what + ": port");
                    Check.Equal("Op", e.Operation, what + ": operation");
                    if (c[4] != null)
                        Check.Equal((string)c[4], raised.Message, what + ": message");
                }
            });

            Runner.Run("codes: the library's other numbers are constants of NativeMethods", () => {
                var problems = new List<string>();
                var numbers = Regex.Matches(text, @"^#define\s+TAVRIN_(\w+)\s+(\d+)", RegexOptions.Multiline)
                                   .Cast<Match>().Where(m => !m.Groups[1].Value.StartsWith("FAMILY_") &&
                                                             !m.Groups[1].Value.StartsWith("WINDOWS_"))
                                   .ToList();
                Check.True(numbers.Any(m => m.Groups[1].Value == "SETTLE_MS"), "the parser finds the settle");
                foreach (Match m in numbers)
                {
                    var field = typeof(NativeMethods).GetField(Header.ManagedName(m.Groups[1].Value));
                    if (field == null || (int)field.GetRawConstantValue() != int.Parse(m.Groups[2].Value))
                        problems.Add("TAVRIN_" + m.Groups[1].Value + " is " + m.Groups[2].Value + ", NativeMethods." +
                                     Header.ManagedName(m.Groups[1].Value) + " is not");
                }
                Check.True(problems.Count == 0, string.Join("; ", problems));
                Check.Equal(NativeMethods.DefaultBaudRate, Chopper.DefaultBaudRate, "the Chopper's default rate");
            });

            Runner.Run("codes: a port function's code is told within its function's families", () => {
                // -2 is SLOT_EMPTY for Write, LIST_FAILED for List, OPEN_NO_SLOT for Open.
                Check.Equal("nothing is open at this index (code -2)", Results.Describe(-2, Family.Slot, Family.Write), "Write");
                Check.Equal("reading an entry of the port table failed (code -2)", Results.Describe(-2, Family.List), "List");
                Check.Equal("the write failed, or bad arguments (code -5)", Results.Describe(-5, Family.Slot, Family.Write),
                            "Write");
                Check.Equal("the awaited event was not a received character (code -5)",
                            Results.Describe(-5, Family.Slot, Family.Read), "Read");
                Check.Equal("unexpected result (code -9)", Results.Describe(-9, Family.Slot, Family.Read), "unknown");
            });
        }
    }
}
