using System.Collections.Generic;
using System.Threading;

namespace Tavrin
{
    // One library index while it is open. Every Chopper of a port name holds the same SharedPort,
    // so a close by one is seen by all, and a closed one is never used again: a later Open that
    // is given the same index makes a new SharedPort.
    internal sealed class SharedPort
    {
        internal SharedPort(string name, int index, int timeoutSeconds)
        {
            Name = name;
            Index = index;
            TimeoutSeconds = timeoutSeconds;
        }

        internal readonly string Name;
        internal readonly int Index;

        // Held for each call of the binding on the port: the calls take turns, as the library's
        // own do, and a setter's settle is kept before the next command.
        internal readonly object Gate = new object();

        // Guards Closed and Calls: the calls between their check of Closed and their return.
        // Close waits for them with the table's lock held, so no Open can give the index to
        // another port while a call may still use it.
        internal readonly object State = new object();
        internal int Calls;

        internal volatile bool Closed;
        internal int Owners;  // Choppers not yet collected, and probes, that count on the port
        internal int TimeoutSeconds;
        internal byte[] Reply;
    }

    // Open and Close and the table change together under one lock. Lock order: a SharedPort's
    // Gate, then the table's lock; nothing takes a Gate while holding the table's lock.
    internal static class PortRegistry
    {
        private static readonly object TableLock = new object();
        private static readonly Dictionary<string, SharedPort> Ports =
            new Dictionary<string, SharedPort>(System.StringComparer.Ordinal);
        // Names that this binding's probes have open: an Open of one waits for its probe.
        private static readonly Dictionary<string, int> Probed =
            new Dictionary<string, int>(System.StringComparer.Ordinal);

        // Opens the port, or joins the SharedPort of the same name; one more owner either way.
        // A port open in the process but not in this table is not joined: its owner (another
        // AppDomain, whose table is its own, or a direct NativeMethods.Open) would close it
        // without this table knowing, and the library would give the index to another port.
        internal static SharedPort Acquire(string name, int baudRate, int timeoutSeconds,
                                           string operation)
        {
            lock (TableLock)
            {
                SharedPort known;
                bool ours = (Ports.TryGetValue(name, out known) && !known.Closed) ||
                            Probed.ContainsKey(name);
                if (!ours && NativeMethods.IsOpen(name) == 1)
                    throw new PortException(name + ": " + operation + ": cannot open: already open in " +
                                                "this process outside this binding's ports (another " +
                                                "AppDomain, or NativeMethods.Open)",
                                            null, name, operation);
                int reason = 0, systemCode = 0;
                var words = new byte[NativeMethods.WordsBufferSize];
                int index = NativeMethods.OpenPort(name, baudRate, Chopper.Milliseconds(timeoutSeconds), ref reason,
                                                   ref systemCode, words);
                if (index < 0)
                    throw OpenFailure(name, index, reason, systemCode, Text.Of(words), operation);
                SharedPort shared;
                if (Ports.TryGetValue(name, out shared) && !shared.Closed && shared.Index == index)
                {
                    shared.Owners++;
                    return shared;
                }
                // Whatever the table says about this index or name is stale: the port was closed
                // behind the binding's back (NativeMethods.Close), and the index is another port
                // now.
                var stale = new List<string>();
                foreach (var entry in Ports)
                {
                    if (entry.Value.Index == index || entry.Key == name)
                    {
                        entry.Value.Closed = true;
                        stale.Add(entry.Key);
                    }
                }
                foreach (var key in stale)
                    Ports.Remove(key);
                shared = new SharedPort(name, index, timeoutSeconds);
                shared.Owners = 1;
                Ports[name] = shared;
                return shared;
            }
        }

        // A probe of this binding's has the name open (probing true) or is done with it.
        internal static void NoteProbe(string name, bool probing)
        {
            lock (TableLock)
            {
                int count;
                Probed.TryGetValue(name, out count);
                count += probing ? 1 : -1;
                if (count > 0)
                    Probed[name] = count;
                else
                    Probed.Remove(name);
            }
        }

        // Closes the port for every owner. A call waiting on it from another thread ends within
        // about 100 ms: the library's Close ends the wait and returns once the call has.
        internal static void Close(SharedPort shared)
        {
            lock (TableLock)
            {
                lock (shared.State)
                {
                    if (shared.Closed)
                        return;
                    shared.Closed = true;
                }
                NativeMethods.Close(shared.Index);
                lock (shared.State)
                {
                    while (shared.Calls > 0)
                        Monitor.Wait(shared.State);
                }
                Forget(shared);
            }
        }

        // One owner is gone; the last one closes the port. Runs from finalizers too: when no owner
        // is left no call can be using the port, so its Gate is not needed.
        internal static void Release(SharedPort shared)
        {
            lock (TableLock)
            {
                shared.Owners--;
                if (shared.Owners > 0 || shared.Closed)
                    return;
                shared.Closed = true;
                NativeMethods.Close(shared.Index);
                Forget(shared);
            }
        }

        private static void Forget(SharedPort shared)
        {
            SharedPort current;
            if (Ports.TryGetValue(shared.Name, out current) && current == shared)
                Ports.Remove(shared.Name);
        }

        private static PortException OpenFailure(string name, int code, int reason, int systemCode,
                                                 string words, string operation)
        {
            var e = new PortException(name + ": " + operation + ": cannot open: " + words +
                                          OpenAdvice.For(name, reason) + " (code " + code + ")",
                                      code, name, operation);
            e.Reason = words;
            e.ReasonCode = reason;
            e.SystemCode = systemCode;
            return e;
        }
    }
}
