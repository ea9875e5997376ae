using System;
using System.Collections.Generic;

namespace Tavrin.Tests
{
    internal sealed class CheckFailed : Exception
    {
        public CheckFailed(string message) : base(message)
        {
        }
    }

    internal static class Check
    {
        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new CheckFailed(what + ": expected " + Show(expected) + ", got " + Show(actual));
        }

        public static void True(bool condition, string what)
        {
            if (!condition)
                throw new CheckFailed(what);
        }

        public static void Contains(string part, string text, string what)
        {
            if (text == null || text.IndexOf(part, StringComparison.Ordinal) < 0)
                throw new CheckFailed(what + ": " + Show(text) + " does not hold " + Show(part));
        }

        // The exception must be of exactly this type: a derived or sibling kind is a different
        // failure for the caller.
        public static T Throws<T>(Action action, string what) where T : Exception
        {
            try
            {
                action();
            }
            catch (Exception e)
            {
                if (e.GetType() == typeof(T))
                    return (T)e;
                throw new CheckFailed(what + ": expected " + typeof(T).Name + ", got " +
                                      e.GetType().Name + ": " + e.Message);
            }
            throw new CheckFailed(what + ": expected " + typeof(T).Name + ", nothing was thrown");
        }

        public static string Show(object value)
        {
            if (value == null)
                return "null";
            var text = value as string;
            if (text == null)
                return value.ToString();
            return "\"" + text.Replace("\\", "\\\\").Replace("\r", "\\r").Replace("\n", "\\n") + "\"";
        }
    }

    internal static class Runner
    {
        private static int failures;

        public static void Run(string name, Action body)
        {
            try
            {
                body();
                Console.WriteLine("ok     " + name);
            }
            catch (Exception e)
            {
                failures++;
                Console.WriteLine("FAILED " + name + ": " +
                                  (e is CheckFailed ? e.Message : e.ToString()));
            }
        }

        public static int Finish()
        {
            Console.WriteLine(failures == 0 ? "all passed" : failures + " failed");
            return failures == 0 ? 0 : 1;
        }
    }
}
