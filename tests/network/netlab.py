#!/usr/bin/env python3
"""Instruments behind ser2net for the network tests and the benchmark.

A lab is one ser2net process (in the foreground, on 127.0.0.1 or ::1 only) serving tavrin-sim
instruments. Its clients (the Linux and the Wine test programs, the benchmark) ask for labs over
a line protocol and end them by leaving; nothing of a lab outlives the client that asked for it.

    netlab.py start --sim PATH --dir DIR   starts the server in the background, writes DIR/lab.port
    netlab.py stop --dir DIR               ends it, and every ser2net and instrument it started
    netlab.py stdio --sim PATH --dir DIR   one client on standard input and output

Requests, one line each; the answer is one line, "ok ..." or "error MESSAGE":

    lab closer | lab refuser | lab silent | lab deaf | lab mute-telnet | lab telnet-closer
        no server or instrument: a listener that answers each connection's first line with a
        piece of a reply and ends the stream at once, the two arriving together (closer), or
        sends a refusal's text 100 ms after the connection, later than a client watches for
        one, and closes without reading, so that what the client sent meanwhile resets the
        connection (refuser); that reads and never answers (silent); that never reads, with a
        small receive buffer, so that a client's writes soon stall (deaf); an RFC 2217 server
        that takes COM-PORT-OPTION and answers a request for the rate, but no setting
        (mute-telnet), or ends the connection at the first rate it is given (telnet-closer).
        -> ok LAB PORT
    lab peer raw|telnet [nobinary] [banner=MS] [first-late=MS]
        no server: a small instrument of its own on each connection (echo, answers, prompt;
        freq, phase and id), answering each line 5 ms after it, the first first-late ms after
        it. telnet: it speaks Telnet and RFC 2217 (answers the line settings); nobinary: it
        refuses BINARY both ways and so sends each CR as CR NUL (RFC 854). banner: MS ms after
        the connection it sends "freq?\r4321\r> ", text that looks like a reply.
        -> ok LAB PORT
    lab KIND [banner] [missing] [chardelay] [host=ADDRESS] [ports=N] [sim=ARG,ARG...]
        KIND: raw, rfc2217, or both (a raw and an rfc2217 accepter on one device).
        banner: ser2net sends BANNER before the line's data. missing: the device does not exist.
        host=ADDRESS: the accepters listen there instead of on 127.0.0.1: another address of the
        loopback interface (::1; fe80::1%lo where the test has put it there).
        chardelay: ser2net's default character delay instead of none. ports=N: N instruments,
        one accepter each (raw or rfc2217 only). sim=...: options for tavrin-sim.
        -> ok LAB PORT... LINK...
    kill-server LAB | start-server LAB    SIGKILL ser2net / start it again on the same ports
    kill-sim LAB | start-sim LAB [sim=ARG,ARG...]
                                          SIGKILL the instruments (the device is gone) / again,
                                          with other options for tavrin-sim when given (another
                                          instrument behind the same server; "sim=": none)
    rate LAB                              the device's rate as termios2 shows it on the device
        -> ok ISPEED OSPEED CUSTOM        (CUSTOM 1: set by number, outside the Bnnn table)
    end LAB
"""
import argparse
import array
import fcntl
import os
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

# 137 bytes of text, as a configured banner might be.
BANNER = ("Tavrin lab: this server sends this line to every client before the data of the "
          "line; a client reads it as data, just as any other byte.\r\n")
assert len(BANNER) == 137, len(BANNER)

# Debian installs it in /usr/sbin, which a user's PATH may lack.
SER2NET = shutil.which("ser2net") or "/usr/sbin/ser2net"
STOP_BOUND_S = 3.0
LISTEN_BOUND_S = 10.0
TCGETS2 = 0x802C542A
CBAUD = 0o010017
BOTHER = 0o010000


def log(message):
    print(f"netlab: {message}", file=sys.stderr, flush=True)


# Ports handed to labs stay theirs while the server runs: a lab whose ser2net was killed must
# find its port free when the test starts it again, not taken by another lab.
handed_out = set()
handed_out_lock = threading.Lock()


def free_port():
    with handed_out_lock:
        while True:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            if port not in handed_out:
                handed_out.add(port)
                return port


def listening_ports(pid):
    """The TCP ports process pid listens on, from /proc (no ss needed)."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return set()
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and fields[9] in inodes:
                        ports.add(int(fields[1].rsplit(":", 1)[1], 16))
        except OSError:
            continue
    return ports


def end_process(process, sig=signal.SIGTERM):
    """Ends a child by its PID: the signal, then SIGKILL after a bound."""
    if process is None or process.poll() is not None:
        return
    try:
        process.send_signal(sig)
        process.wait(timeout=STOP_BOUND_S if sig != signal.SIGKILL else 10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=10)
    except ProcessLookupError:
        pass


class Lab:
    def __init__(self, number, directory, sim, kind, banner, missing, chardelay, count, sim_args,
                 host="127.0.0.1"):
        self.number = number
        self.dir = os.path.join(directory, f"lab{number}")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.sim = sim
        self.kind = kind
        self.banner = banner
        self.missing = missing
        self.chardelay = chardelay
        self.count = count
        self.sim_args = sim_args
        self.host = host
        self.links = [os.path.join(self.dir, f"dev{i}") for i in range(count)]
        kinds = ["raw", "rfc2217"] if kind == "both" else [kind] * count
        self.accepters = [(k, self.links[0 if kind == "both" else i]) for i, k in enumerate(kinds)]
        self.ports = []
        self.server = None
        self.instruments = None

    def start_sim(self):
        if self.missing:
            return
        end_process(self.instruments)
        if self.count == 1:
            args = [self.sim, "--link", self.links[0]]
        else:
            args = [self.sim, "--ports", str(self.count), "--link-dir", self.dir,
                    "--link-prefix", "dev"]
        self.instruments = subprocess.Popen(args + self.sim_args, stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL, start_new_session=True)
        # One line per instrument once its link is in place.
        for _ in range(self.count):
            if not self.instruments.stdout.readline():
                raise RuntimeError("tavrin-sim ended before its links were made")

    def kill_sim(self):
        # SIGKILL leaves the links behind, pointing at terminal numbers that the next
        # pseudo-terminal made on this machine takes again: they go too, so the device is gone.
        end_process(self.instruments, signal.SIGKILL)
        for link in self.links:
            try:
                os.remove(link)
            except OSError:
                pass

    def config(self):
        blocks = []
        for i, ((kind, link), port) in enumerate(zip(self.accepters, self.ports)):
            accepter = ("telnet(rfc2217),tcp" if kind == "rfc2217" else "tcp") + \
                f",{self.host},{port}"
            options = [] if self.chardelay else ["    chardelay: false"]
            if self.banner:
                text = BANNER.replace("\r", "\\r").replace("\n", "\\n")
                options.append(f'    banner: "{text}"')
            blocks.append(f"connection: &c{i}\n  accepter: {accepter}\n"
                          f"  connector: serialdev,{link},9600n81,local\n"
                          + ("  options:\n" + "\n".join(options) + "\n" if options else ""))
        return "".join(blocks)

    def start_server(self, fresh_ports):
        for attempt in range(3):
            if fresh_ports or not self.ports:
                self.ports = [free_port() for _ in self.accepters]
            path = os.path.join(self.dir, "ser2net.yaml")
            with open(path, "w") as f:
                f.write(self.config())
            logfile = open(os.path.join(self.dir, "ser2net.log"), "ab")
            self.server = subprocess.Popen([SER2NET, "-d", "-u", "-c", path],
                                           stdin=subprocess.DEVNULL, stdout=logfile,
                                           stderr=logfile, start_new_session=True)
            logfile.close()
            # A ser2net whose port is taken keeps running without listening: only the ports
            # this very process listens on count.
            deadline = time.monotonic() + LISTEN_BOUND_S
            while time.monotonic() < deadline and self.server.poll() is None:
                if set(self.ports) <= listening_ports(self.server.pid):
                    return
                time.sleep(0.01)
            end_process(self.server, signal.SIGKILL)
            if not fresh_ports:
                break
        raise RuntimeError(f"ser2net does not listen on {self.ports} (see {self.dir}/ser2net.log)")

    def kill_server(self):
        end_process(self.server, signal.SIGKILL)

    def rate(self):
        # O_NOCTTY: the server leads a session of its own and must not take the terminal.
        fd = os.open(self.links[0], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            # struct termios2: four flags, c_line, 19 control characters, two speeds.
            raw = bytearray(44)
            fcntl.ioctl(fd, TCGETS2, raw)
        finally:
            os.close(fd)
        words = array.array("I", bytes(raw[:12]))
        cflag = words[2]
        ispeed, ospeed = array.array("I", bytes(raw[36:44]))
        return ispeed, ospeed, 1 if (cflag & CBAUD) == BOTHER else 0

    def end(self):
        # ser2net may ignore SIGTERM for seconds; the instruments remove their links on it.
        end_process(self.server, signal.SIGKILL)
        end_process(self.instruments)
        shutil.rmtree(self.dir, ignore_errors=True)


class Peer:
    """A listener that plays one kind of server, on 127.0.0.1 (closer, refuser, silent, deaf,
    mute-telnet, telnet-closer: see the requests above). Each connection is served in a thread
    of its own and ends with the peer."""
    KINDS = ("closer", "refuser", "silent", "deaf", "mute-telnet", "telnet-closer")
    LAST_WORDS = b"freq?\r10"
    REFUSAL = b"Device open failure: Value or file not found\r\n"
    # What ser2net offers: WILL/DO SUPPRESS-GO-AHEAD, WILL ECHO, DONT ECHO, DO/WILL BINARY, DO
    # COM-PORT-OPTION.
    OFFERS = bytes([255, 251, 3, 255, 253, 3, 255, 251, 1, 255, 254, 1, 255, 253, 0, 255, 251, 0,
                    255, 253, 44])
    SET_BAUDRATE = 1

    def __init__(self, number, kind):
        self.number = number
        self.kind = kind
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if kind == "deaf":
            # Taken over by the accepted connections; the least the kernel allows.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(conn)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        try:
            conn.settimeout(30)
            if self.kind == "closer":
                got = b""
                while b"\r" not in got:
                    piece = conn.recv(256)
                    if not piece:
                        break
                    got += piece
                conn.sendall(self.LAST_WORDS)
                conn.shutdown(socket.SHUT_WR)
                conn.close()
            elif self.kind == "refuser":
                time.sleep(0.1)
                conn.sendall(self.REFUSAL)
                conn.close()
            elif self.kind == "silent":
                while conn.recv(4096):
                    pass
            elif self.kind == "deaf":
                time.sleep(30)
            else:
                self.serve_telnet(conn)
        except OSError:
            pass

    @staticmethod
    def commands(stream):
        """The COM-PORT-OPTION subnegotiations in what a client sent: (command, value)."""
        found, i = [], 0
        while True:
            i = stream.find(bytes([255, 250, 44]), i)
            end = stream.find(bytes([255, 240]), i)
            if i < 0 or end < 0:
                return found
            found.append((stream[i + 3], stream[i + 4:end].replace(b"\xff\xff", b"\xff")))
            i = end + 2

    def serve_telnet(self, conn):
        conn.sendall(self.OFFERS)
        stream, answered = b"", 0
        while True:
            piece = conn.recv(4096)
            if not piece:
                return
            stream += piece
            found = self.commands(stream)
            for command, value in found[answered:]:
                if command != self.SET_BAUDRATE:
                    continue
                if value == bytes(4):
                    # The rate the device has: 9600, as the answer's command + 100.
                    conn.sendall(bytes([255, 250, 44, 101]) + (9600).to_bytes(4, "big") +
                                 bytes([255, 240]))
                elif self.kind == "telnet-closer":
                    conn.close()
                    return
            answered = len(found)

    def end(self):
        # A close alone does not wake a thread blocked in accept or recv on Linux; a shutdown
        # does.
        with self.lock:
            for sock in [self.listener] + self.connections:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()
        self.thread.join(timeout=STOP_BOUND_S)


class InstrumentPeer:
    """An instrument of its own behind a TCP listener, for what ser2net cannot be made to do."""
    IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
    BINARY, SGA, COM_PORT = 0, 3, 44
    FAKE_REPLY = b"freq?\r4321\r> "

    def __init__(self, number, words):
        self.number = number
        self.telnet = words[0] == "telnet"
        self.binary = "nobinary" not in words[1:]
        self.banner_ms = self.first_late_ms = None
        for word in words[1:]:
            if word.startswith("banner="):
                self.banner_ms = int(word[7:])
            elif word.startswith("first-late="):
                self.first_late_ms = int(word[11:])
            elif word != "nobinary":
                raise ValueError(f"unknown peer option {word}")
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.ended = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        # A listener closed under a blocked accept() does not wake it: look now and then.
        self.listener.settimeout(0.1)
        while not self.ended.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self.connection, args=(conn,), daemon=True).start()

    def send(self, conn, lock, data):
        if self.telnet:
            data = data.replace(b"\xff", b"\xff\xff")
            if not self.binary:
                data = data.replace(b"\r", b"\r\0")
        with lock:
            conn.sendall(data)

    def answer(self, line, values):
        if line == b"id?":
            return b"Tavrin Virtual Chopper 1.0\r"
        word, _, value = line.partition(b"=")
        if line.endswith(b"?") and line[:-1] in values:
            return str(values[line[:-1]]).encode() + b"\r"
        if value and word in values:
            try:
                values[word] = int(value)
                return b""
            except ValueError:
                pass
        return b"CMD_NOT_DEFINED\r"

    def negotiate(self, conn, lock, verb, option):
        # It takes the client's COM-PORT-OPTION and SUPPRESS-GO-AHEAD, and BINARY unless told not
        # to; it performs SUPPRESS-GO-AHEAD and BINARY itself on the same terms.
        if verb == self.WILL:
            takes = option in (self.COM_PORT, self.SGA) or (option == self.BINARY and self.binary)
            reply = self.DO if takes else self.DONT
        elif verb == self.DO:
            performs = option == self.SGA or (option == self.BINARY and self.binary)
            reply = self.WILL if performs else self.WONT
        else:
            return
        with lock:
            conn.sendall(bytes([self.IAC, reply, option]))

    def connection(self, conn):
        lock = threading.Lock()
        values = {b"freq": 100, b"phase": 7}
        conn.settimeout(0.05)
        started = time.monotonic()
        banner_due = None if self.banner_ms is None else started + self.banner_ms / 1000
        first = True
        line = b""
        state, verb, sub = "data", 0, b""
        with conn:
            while not self.ended.is_set():
                if banner_due is not None and time.monotonic() >= banner_due:
                    self.send(conn, lock, self.FAKE_REPLY)
                    banner_due = None
                try:
                    data = conn.recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not data:
                    return
                for byte in data:
                    if self.telnet and state != "data":
                        if state == "iac":
                            if byte == self.IAC:
                                state = "data"
                            elif byte in (self.WILL, self.WONT, self.DO, self.DONT):
                                verb, state = byte, "option"
                                continue
                            elif byte == self.SB:
                                sub, state = b"", "sub"
                                continue
                            else:
                                state = "data"
                                continue
                        elif state == "option":
                            self.negotiate(conn, lock, verb, byte)
                            state = "data"
                            continue
                        elif state == "sub":
                            if byte == self.IAC:
                                state = "subiac"
                            else:
                                sub += bytes([byte])
                            continue
                        elif state == "subiac":
                            if byte == self.SE:
                                # A COM-PORT-OPTION command is answered with its value.
                                if len(sub) >= 2 and sub[0] == self.COM_PORT:
                                    with lock:
                                        conn.sendall(bytes([self.IAC, self.SB, self.COM_PORT,
                                                            sub[1] + 100]) + sub[2:] +
                                                     bytes([self.IAC, self.SE]))
                                state = "data"
                            else:
                                sub += bytes([byte])
                                state = "sub"
                            continue
                    elif self.telnet and byte == self.IAC:
                        state = "iac"
                        continue
                    if byte in (0, 10):
                        continue
                    if byte != 13:
                        line += bytes([byte])
                        continue
                    time.sleep((self.first_late_ms if first and self.first_late_ms else 5) / 1000)
                    first = False
                    self.send(conn, lock, line + b"\r" + self.answer(line, values) + b"> ")
                    line = b""

    def end(self):
        self.ended.set()
        self.listener.close()
        self.thread.join(timeout=STOP_BOUND_S)


class Client:
    """One client's labs; each request is a line, each answer a line."""
    counter = 0
    counter_lock = threading.Lock()

    def __init__(self, directory, sim):
        self.directory = directory
        self.sim = sim
        self.labs = {}

    def new_lab(self, words):
        if words and words[0] == "peer":
            if len(words) < 2 or words[1] not in ("raw", "telnet"):
                raise ValueError("lab peer raw|telnet [nobinary] [banner=MS] [first-late=MS]")
            with Client.counter_lock:
                Client.counter += 1
                number = Client.counter
            peer = InstrumentPeer(number, words[1:])
            self.labs[number] = peer
            return f"{number} {peer.port}"
        if len(words) == 1 and words[0] in Peer.KINDS:
            with Client.counter_lock:
                Client.counter += 1
                number = Client.counter
            peer = Peer(number, words[0])
            self.labs[number] = peer
            return f"{number} {peer.port}"
        if not words or words[0] not in ("raw", "rfc2217", "both"):
            raise ValueError("lab KIND: raw, rfc2217, both or one of " + ", ".join(Peer.KINDS))
        kind = words[0]
        banner = missing = chardelay = False
        host = "127.0.0.1"
        count = 1
        sim_args = []
        for word in words[1:]:
            if word == "banner":
                banner = True
            elif word == "missing":
                missing = True
            elif word == "chardelay":
                chardelay = True
            elif word.startswith("host="):
                host = word[5:]
            elif word.startswith("ports="):
                count = int(word[6:])
            elif word.startswith("sim="):
                sim_args = word[4:].split(",")
            else:
                raise ValueError(f"unknown lab option {word}")
        if kind == "both" and count != 1:
            raise ValueError("both takes one instrument")
        with Client.counter_lock:
            Client.counter += 1
            number = Client.counter
        lab = Lab(number, self.directory, self.sim, kind, banner, missing, chardelay, count,
                  sim_args, host)
        self.labs[number] = lab
        lab.start_sim()
        lab.start_server(fresh_ports=True)
        return f"{number} " + " ".join(str(p) for p in lab.ports) + " " + " ".join(lab.links)

    def handle(self, line):
        words = line.split()
        if not words:
            return "error empty request"
        try:
            if words[0] == "lab":
                return "ok " + self.new_lab(words[1:])
            lab = self.labs[int(words[1])]
            if words[0] == "kill-server":
                lab.kill_server()
            elif words[0] == "start-server":
                lab.start_server(fresh_ports=False)
            elif words[0] == "kill-sim":
                lab.kill_sim()
            elif words[0] == "start-sim":
                for word in words[2:]:
                    if not word.startswith("sim="):
                        return f"error unknown option {word}"
                    lab.sim_args = [arg for arg in word[4:].split(",") if arg]
                lab.start_sim()
            elif words[0] == "rate":
                return "ok %d %d %d" % lab.rate()
            elif words[0] == "end":
                self.labs.pop(lab.number).end()
            else:
                return f"error unknown request {words[0]}"
            return "ok"
        except (AttributeError, IndexError, KeyError, ValueError) as e:
            return f"error bad request: {e}"
        except (OSError, RuntimeError, subprocess.SubprocessError) as e:
            return f"error {e}"

    def end(self):
        for lab in self.labs.values():
            lab.end()
        self.labs.clear()


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        client = Client(self.server.lab_dir, self.server.sim)
        with self.server.clients_lock:
            self.server.clients.add(client)
        try:
            for raw in self.rfile:
                answer = client.handle(raw.decode("ascii", "replace").strip())
                self.wfile.write((answer + "\n").encode())
                self.wfile.flush()
        except OSError:
            pass
        finally:
            with self.server.clients_lock:
                if client in self.server.clients:
                    self.server.clients.discard(client)
                    client.end()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(args):
    server = Server(("127.0.0.1", 0), Handler)
    server.lab_dir = args.dir
    server.sim = args.sim
    server.clients = set()
    server.clients_lock = threading.Lock()
    port_file = os.path.join(args.dir, "lab.port")
    with open(port_file + ".new", "w") as f:
        f.write(f"{server.server_address[1]}\n")
    os.replace(port_file + ".new", port_file)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    server.serve_forever()
    server.server_close()
    # Clients still connected lose their labs with the server.
    with server.clients_lock:
        for client in server.clients:
            client.end()
        server.clients.clear()


def start(args):
    os.makedirs(args.dir, exist_ok=True)
    stop(args)
    # Each run starts from an empty folder: no lab, log or port file of an earlier one.
    shutil.rmtree(args.dir, ignore_errors=True)
    os.makedirs(args.dir)
    port_file = os.path.join(args.dir, "lab.port")
    logfile = open(os.path.join(args.dir, "netlab.log"), "ab")
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", "--sim",
                              args.sim, "--dir", args.dir], stdin=subprocess.DEVNULL,
                             stdout=logfile, stderr=logfile, start_new_session=True)
    with open(os.path.join(args.dir, "netlab.pid"), "w") as f:
        f.write(f"{child.pid}\n")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and child.poll() is None:
        if os.path.exists(port_file):
            with open(port_file) as f:
                print(f"netlab: serving on 127.0.0.1:{f.read().strip()}, pid {child.pid}")
            return 0
        time.sleep(0.02)
    log(f"the server did not start (see {args.dir}/netlab.log)")
    return 1


def stop(args):
    pid_file = os.path.join(args.dir, "netlab.pid")
    try:
        with open(pid_file) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return 0
    # The server ends its labs on SIGTERM; what is left after the bound goes with SIGKILL.
    try:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + STOP_BOUND_S * 2
        while time.monotonic() < deadline:
            os.kill(pid, 0)
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    for name in ("netlab.pid", "lab.port"):
        try:
            os.remove(os.path.join(args.dir, name))
        except OSError:
            pass
    return 0


class StdioLab:
    """A test's own labs: this program run on standard input and output, so that its labs end
    with the test. Python tests import it rather than each keeping a copy."""

    def __init__(self, sim, prefix="tavrin-lab-"):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "stdio", "--sim",
                                      sim, "--dir", self.dir], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def ask(self, request):
        self.proc.stdin.write(request + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().split()
        if not answer or answer[0] != "ok":
            raise RuntimeError(f"netlab: {request}: {' '.join(answer)}")
        return answer[1:]

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def stdio(args):
    os.makedirs(args.dir, exist_ok=True)
    client = Client(args.dir, args.sim)
    try:
        for line in sys.stdin:
            print(client.handle(line.strip()), flush=True)
    finally:
        client.end()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("action", choices=["start", "stop", "serve", "stdio"])
    parser.add_argument("--sim", default="")
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    if args.action in ("start", "serve", "stdio") and not os.access(args.sim, os.X_OK):
        log(f"--sim {args.sim!r} is not a program (build the linux preset first)")
        return 1
    if args.action == "serve":
        return serve(args) or 0
    return {"start": start, "stop": stop, "stdio": stdio}[args.action](args)


if __name__ == "__main__":
    sys.exit(main())
