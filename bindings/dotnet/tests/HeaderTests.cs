using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;

namespace Tavrin.Tests
{
    // The C header is the contract: the declarations of the binding are compared with it, so a
    // change of the header that the binding does not follow fails here.
    internal static class Header
    {
        internal sealed class Function
        {
            public string ReturnType;
            public string Name;
            public List<string> Arguments = new List<string>();  // C types, e.g. "const char*"
        }

        public static List<Function> Functions(string text)
        {
            var functions = new List<Function>();
            string code = Regex.Replace(text, @"/\*.*?\*/", " ", RegexOptions.Singleline);
            foreach (Match m in Regex.Matches(code, @"TAVRIN_API\s+(\w+)\s+TAVRIN_CALL\s+(\w+)\s*\(([^)]*)\)\s*;"))
            {
                var function = new Function { ReturnType = m.Groups[1].Value, Name = m.Groups[2].Value };
                string arguments = m.Groups[3].Value.Trim();
                if (arguments != "void" && arguments.Length != 0)
                {
                    foreach (string argument in arguments.Split(','))
                    {
                        var parts = Regex.Match(Regex.Replace(argument.Trim(), @"\s+", " "), @"^(.*?)\s*(\w+)$");
                        function.Arguments.Add(Regex.Replace(parts.Groups[1].Value, @"\s*\*", "*"));
                    }
                }
                functions.Add(function);
            }
            return functions;
        }

        public static Dictionary<string, int> Constants(string text)
        {
            var constants = new Dictionary<string, int>();
            foreach (Match m in Regex.Matches(text, @"^#define\s+TAVRIN_(\w+)\s+\(?(-?\d+)\)?", RegexOptions.Multiline))
                constants[m.Groups[1].Value] = int.Parse(m.Groups[2].Value);
            return constants;
        }

        // TAVRIN_REPLY_BUFFER_SIZE is NativeMethods.ReplyBufferSize.
        public static string ManagedName(string define)
        {
            return string.Concat(define.Split('_').Select(w => w.Substring(0, 1) + w.Substring(1).ToLowerInvariant()));
        }

        // What a parameter of this C type must be in a declaration: const buffers are strings or
        // [In] byte arrays, writable ones byte arrays with neither [In] nor [Out] (pinned, so
        // the library writes into the caller's array), pointers to values ref int.
        public static string Mismatch(string cType, ParameterInfo p)
        {
            Type t = p.ParameterType;
            switch (cType)
            {
            case "int32_t":
                return t == typeof(int) ? null : "int";
            case "int32_t*":
                // An array where the header lets the pointer be null and the binding passes none.
                bool array = t == typeof(int[]) && !p.IsIn && !p.IsOut;
                return (t == typeof(int).MakeByRefType() && !p.IsOut) || array ? null : "ref int or int[]";
            case "const char*":
                bool inBytes = t == typeof(byte[]) && p.IsIn && !p.IsOut;
                return t == typeof(string) || inBytes ? null : "string or [In] byte[]";
            case "char*":
                return t == typeof(byte[]) && !p.IsIn && !p.IsOut ? null : "byte[] without [In] or [Out]";
            default:
                return "a mapping for the C type " + cType;
            }
        }

        // The binding's declarations: one field per function, of a delegate type.
        public static Dictionary<string, FieldInfo> Declared()
        {
            return NativeMethods.Functions.Declared.ToDictionary(f => f.Name);
        }

        public static MethodInfo Invoke(FieldInfo declaration)
        {
            return declaration.FieldType.GetMethod("Invoke");
        }

        public static List<string> Compare(List<Function> header)
        {
            var problems = new List<string>();
            var declared = Declared();
            foreach (var f in header)
            {
                FieldInfo field;
                if (!declared.TryGetValue(f.Name, out field))
                {
                    problems.Add(f.Name + ": not declared");
                    continue;
                }
                MethodInfo m = Invoke(field);
                if (f.ReturnType != "int32_t" || m.ReturnType != typeof(int))
                    problems.Add(f.Name + ": returns " + f.ReturnType + " in the header, " +
                                 m.ReturnType.Name + " here");
                var shape = (UnmanagedFunctionPointerAttribute)field.FieldType.GetCustomAttributes(
                    typeof(UnmanagedFunctionPointerAttribute), false).SingleOrDefault();
                if (shape == null || shape.CallingConvention != CallingConvention.Cdecl)
                    problems.Add(f.Name + ": not declared cdecl");
                else if (shape.CharSet != CharSet.Ansi)
                    problems.Add(f.Name + ": strings not ANSI");
                var parameters = m.GetParameters();
                if (parameters.Length != f.Arguments.Count)
                {
                    problems.Add(f.Name + ": " + parameters.Length + " arguments, the header has " + f.Arguments.Count);
                    continue;
                }
                for (int i = 0; i < parameters.Length; i++)
                {
                    string want = Mismatch(f.Arguments[i], parameters[i]);
                    if (want != null)
                        problems.Add(f.Name + ": argument " + (i + 1) + " (" + f.Arguments[i] + ") must be " + want);
                }
            }
            foreach (var name in declared.Keys.Except(header.Select(f => f.Name)))
                problems.Add(name + ": declared but not in the header");
            return problems;
        }
    }

    internal static class HeaderTests
    {
        public static string HeaderPath;

        // Header edits that each must make the comparison fail, and the function it must name.
        private static readonly string[][] Edits = {
            new[] { "a pointer argument becomes a value",
                    "GetPhase(int32_t index, int32_t* value)", "GetPhase(int32_t index, int32_t value)", "GetPhase" },
            new[] { "an argument is dropped",
                    "Write(int32_t index, const char* bytes, int32_t count)", "Write(int32_t index, const char* bytes)",
                    "Write" },
            new[] { "an argument is added",
                    "Restore(int32_t index)", "Restore(int32_t index, int32_t flags)", "Restore" },
            new[] { "a buffer becomes const", "List(char* buffer)", "List(const char* buffer)", "List" },
            new[] { "an extended function changes",
                    "GetValue(int32_t index, const char* word, int32_t* value)",
                    "GetValue(int32_t index, char* word, int32_t* value)", "GetValue" },
            new[] { "a string becomes writable", "IsOpen(const char* name)", "IsOpen(char* name)", "IsOpen" },
            new[] { "a function is renamed", "TAVRIN_CALL Purge(", "TAVRIN_CALL PurgeQueues(", "PurgeQueues" },
            new[] { "a return type changes",
                    "TAVRIN_API int32_t TAVRIN_CALL Close(", "TAVRIN_API int64_t TAVRIN_CALL Close(", "Close" },
            new[] { "a function is added", "#ifdef __cplusplus\n}",
                    "TAVRIN_API int32_t TAVRIN_CALL GetSpeed(int32_t index, int32_t* value);\n#ifdef __cplusplus\n}",
                    "GetSpeed" },
        };

        public static void Run()
        {
            string text = File.ReadAllText(HeaderPath);
            var header = Header.Functions(text);

            Runner.Run("header: the parser finds the 38 functions and the extended interface's", () => {
                int extended = text.IndexOf("==== Extended interface", StringComparison.Ordinal);
                Check.True(extended > 0, "the extended interface's section");
                Check.Equal(38, Header.Functions(text.Substring(0, extended)).Count, "the 38 before it");
                Check.True(header.Count > 38, "functions in " + HeaderPath + ": " + header.Count);
                Check.Equal(header.Count, header.Select(f => f.Name).Distinct().Count(), "distinct names");
            });

            // One set of declarations serves every kind of process (see the probe group).
            Runner.Run("header: the declarations match the header", () => {
                var problems = Header.Compare(header);
                Check.True(problems.Count == 0, string.Join("; ", problems));
            });

            Runner.Run("header: the public functions of NativeMethods match the declarations", () => {
                var problems = new List<string>();
                var declared = Header.Declared();
                foreach (var f in header)
                {
                    var types = Header.Invoke(declared[f.Name]).GetParameters().Select(p => p.ParameterType).ToArray();
                    var outer = typeof(NativeMethods).GetMethod(f.Name, BindingFlags.Static | BindingFlags.Public,
                                                                null, types, null);
                    if (outer == null || outer.ReturnType != typeof(int))
                        problems.Add(f.Name);
                }
                Check.True(problems.Count == 0, "no public counterpart: " + string.Join(", ", problems));
            });

            foreach (var edit in Edits)
            {
                Runner.Run("header: noticed when " + edit[0], () => {
                    Check.Contains(edit[1], text, "the text to edit");
                    var problems = Header.Compare(Header.Functions(text.Replace(edit[1], edit[2])));
                    Check.True(problems.Any(p => p.StartsWith(edit[3] + ":", StringComparison.Ordinal)),
                               "no problem reported for " + edit[3] + " (" + string.Join("; ", problems) + ")");
                });
            }

            Runner.Run("header: every size and result code is a constant of NativeMethods", () => {
                var constants = Header.Constants(text);
                Check.True(constants.ContainsKey("REPLY_BUFFER_SIZE") && constants.ContainsKey("EXCHANGE_TIMEOUT"),
                           "the parser finds the sizes and codes");
                var problems = ConstantProblems(constants);
                Check.True(problems.Count == 0, string.Join("; ", problems));
            });

            Runner.Run("header: a changed size or a new code is noticed", () => {
                string edited = text.Replace("TAVRIN_ID_BUFFER_SIZE 256", "TAVRIN_ID_BUFFER_SIZE 512") +
                                "\n#define TAVRIN_BUSY (-6)\n";
                var problems = ConstantProblems(Header.Constants(edited));
                string all = string.Join("; ", problems);
                Check.True(problems.Any(p => p.StartsWith("IdBufferSize is 256", StringComparison.Ordinal)), all);
                Check.True(problems.Any(p => p.StartsWith("TAVRIN_BUSY has no constant", StringComparison.Ordinal)), all);
            });
        }

        private static List<string> ConstantProblems(Dictionary<string, int> constants)
        {
            var problems = new List<string>();
            foreach (var c in constants)
            {
                var field = typeof(NativeMethods).GetField(Header.ManagedName(c.Key),
                                                           BindingFlags.Static | BindingFlags.Public);
                if (field == null || !field.IsLiteral)
                    problems.Add("TAVRIN_" + c.Key + " has no constant " + Header.ManagedName(c.Key));
                else if ((int)field.GetRawConstantValue() != c.Value)
                    problems.Add(Header.ManagedName(c.Key) + " is " + field.GetRawConstantValue() +
                                 ", the header says " + c.Value);
            }
            return problems;
        }
    }
}
