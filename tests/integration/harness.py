"""Runs the real onesite binary in a network and mount namespace of its own.

A test module calls enter_namespace() first: it re-executes the script under
`unshare -mn`, brings loopback up and bind-mounts a fixture directory on
/var/www/html, so the binary serves it on ports 80 and 443 without touching
the host.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

BINARY = None


def enter_network_namespace():
    """Re-executes the calling script under `unshare -mn` (root needed; it
    exits with a note otherwise) and brings loopback up there."""
    if os.environ.get("ONESITE_IN_NAMESPACE") != "1":
        if os.geteuid() != 0:
            print("integration tests need root for unshare -mn; skipped")
            sys.exit(0)
        env = dict(os.environ, ONESITE_IN_NAMESPACE="1")
        os.execvpe("unshare", ["unshare", "-mn", "--", sys.executable] + sys.argv, env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def enter_namespace():
    global BINARY
    BINARY = os.path.abspath(sys.argv[1])
    enter_network_namespace()
    # A tmpfs over /var/www (or /var when there is none) holds the mount
    # points, so nothing is created on the host.
    base = "/var/www" if os.path.isdir("/var/www") else "/var"
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", base], check=True)
    os.makedirs("/var/www/html", exist_ok=True)


def mount_site(path):
    subprocess.run(["mount", "--bind", path, "/var/www/html"], check=True)


def make_site(files):
    """Creates a fixture directory: {relative path: bytes or None for a directory}."""
    root = tempfile.mkdtemp(prefix="onesite-site-")
    for rel, content in files.items():
        full = os.path.join(root, rel)
        if content is None:
            os.makedirs(full, exist_ok=True)
            continue
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(content)
    return root


def _listening_table():
    """The inodes of every listening TCP socket in the namespace."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A":
                    inodes.add(fields[9])
    return inodes


def listening_sockets(pid):
    """The inodes of the listening sockets process pid holds."""
    mine = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                mine.add(link[len("socket:["):-1])
    except OSError:
        return set()
    return mine & _listening_table()


def wait_closed(listeners, timeout=5):
    """Waits until the given listening sockets are gone. A process whose
    event loop runs on io_uring has its ring torn down by the kernel after
    it exited, and sockets with requests in flight stay open (their ports
    bound) until then."""
    deadline = time.time() + timeout
    while listeners & _listening_table() and time.time() < deadline:
        time.sleep(0.002)


class Server:
    def __init__(self, args=(), wrapper=(), binary=None, env=None):
        self.log = tempfile.NamedTemporaryFile(prefix="onesite-log-", delete=False)
        self.proc = subprocess.Popen([*wrapper, binary or BINARY, *args], stdout=subprocess.DEVNULL,
                                     stderr=self.log, env=env)
        # The inodes of the sockets it listens on, known once it listens.
        self.listeners = set()

    def wait_listening(self, port=80, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited: " + self.stderr())
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                self.listeners |= listening_sockets(self.proc.pid)
                return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not listen on %d" % port)

    def stderr(self):
        with open(self.log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def check_healthy(self):
        """Raises when the server died or a sanitizer reported a fault."""
        err = self.stderr()
        if self.proc.poll() is not None:
            raise AssertionError("server exited with %s: %s" % (self.proc.returncode, err))
        for mark in ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"):
            if mark in err:
                raise AssertionError("sanitizer report in server log:\n" + err)

    def stop(self):
        if self.proc.poll() is None:
            self.listeners |= listening_sockets(self.proc.pid)
            self.proc.kill()
            self.proc.wait()
        wait_closed(self.listeners)
        self.log.close()
        os.unlink(self.log.name)


class Conn:
    """A client socket that keeps bytes read past the end of a response."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def recv(self, n):
        if self.pending:
            b, self.pending = self.pending[:n], self.pending[n:]
            return b
        return self.sock.recv(n)

    def __getattr__(self, name):
        return getattr(self.sock, name)


def connect(port=80, host="127.0.0.1"):
    s = socket.create_connection((host, port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return Conn(s)


def read_until_close(s, timeout=5):
    s.settimeout(timeout)
    chunks = []
    while True:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        chunks.append(b)
    return b"".join(chunks)


def exchange(data, port=80, timeout=5):
    """Sends raw bytes and returns everything until the server closes."""
    s = connect(port)
    try:
        s.sendall(data)
        return read_until_close(s, timeout)
    finally:
        s.close()


class Response:
    def __init__(self, status_line, headers, body):
        self.status_line = status_line
        self.status = int(status_line.split(b" ")[1])
        self.headers = headers  # list of (name, value) as sent
        self.body = body

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower().encode():
                return v.decode()
        return None

    def names(self):
        return [n.decode() for n, _ in self.headers]


def read_response(s, head_request=False):
    """Reads one response from a keep-alive connection (length or chunked)."""
    buf = s.pending
    s.pending = b""
    s.settimeout(5)
    while b"\r\n\r\n" not in buf:
        b = s.recv(65536)
        if not b:
            raise EOFError("closed before a response head: %r" % buf)
        buf += b
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    headers = [tuple(l.split(b": ", 1)) for l in lines[1:]]
    resp = Response(lines[0], headers, b"")
    if head_request or resp.status in (204, 304) or 100 <= resp.status < 200:
        s.pending = rest
        return resp
    te = resp.header("Transfer-Encoding")
    cl = resp.header("Content-Length")

    def more():
        b = s.recv(65536)
        if not b:
            raise EOFError("closed inside a body")
        return b

    if cl is not None:
        n = int(cl)
        while len(rest) < n:
            rest += more()
        resp.body, s.pending = rest[:n], rest[n:]
    elif te == "chunked":
        body = b""
        while True:
            while b"\r\n" not in rest:
                rest += more()
            line, rest = rest.split(b"\r\n", 1)
            size = int(line, 16)
            while len(rest) < size + 2:
                rest += more()
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                break
        resp.body, s.pending = body, rest
    else:
        resp.body = rest + read_until_close(s)
        s.pending = b""
    return resp


def get(path, host="localhost", port=80, extra=b"", method=b"GET"):
    s = connect(port)
    try:
        s.sendall(method + b" " + path.encode() + b" HTTP/1.1\r\nHost: " + host.encode() +
                  b"\r\nConnection: close\r\n" + extra + b"\r\n")
        return read_response(s, head_request=(method == b"HEAD"))
    finally:
        s.close()


def is_closed(s, timeout=2):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


HANDSHAKE_ERROR = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: TLS handshake error from ([^ ]+): (.*)$")


def handshake_errors(server):
    """(client address, reason) of every handshake log line so far."""
    return [m.groups() for m in map(HANDSHAKE_ERROR.match, server.stderr().splitlines()) if m]


def start_secure_server():
    """Starts the binary and waits until port 443 answers. The probe's
    connection ends without a byte: one "EOF" line, awaited here so that no
    test counts it."""
    server = Server().wait_listening(80)
    wait_for(lambda: socket.create_connection(("127.0.0.1", 443), timeout=1).close() or True)
    wait_for(lambda: any(reason == "EOF" for _, reason in handshake_errors(server)))
    return server


def wait_for(check, timeout=10):
    """Polls check() until it returns something true (an OSError counts as
    not yet) and returns that; fails after `timeout` seconds."""
    deadline = time.time() + timeout
    while True:
        try:
            result = check()
            if result:
                return result
        except OSError:
            pass
        if time.time() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.05)


def curl(*args):
    return subprocess.run(["curl", "-sS", *args], capture_output=True, timeout=30)


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certs(names=("example.com", "www.example.com")):
    """Makes a test CA (root and intermediate) and, for each name, an ECDSA
    P-256 and an RSA 2048 leaf, in the certificate cache layout: "<name>"
    holds the ECDSA key (PKCS #8 PEM) then its chain, leaf first;
    "<name>+rsa" the same for RSA. Returns (cache directory, root CA file)."""
    work = tempfile.mkdtemp(prefix="onesite-ca-")
    cache = tempfile.mkdtemp(prefix="onesite-certs-")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
    _openssl("req", "-x509", *ec, "-nodes", "-keyout", "root.key", "-out", "root.pem", "-days", "30",
             "-subj", "/CN=onesite test root", "-addext", "basicConstraints=critical,CA:true", cwd=work)
    _openssl("req", "-new", *ec, "-nodes", "-keyout", "inter.key", "-out", "inter.csr",
             "-subj", "/CN=onesite test intermediate", cwd=work)
    with open(os.path.join(work, "inter.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n")
    _openssl("x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
             "-days", "30", "-extfile", "inter.ext", "-out", "inter.pem", cwd=work)
    for name in names:
        with open(os.path.join(work, name + ".ext"), "w") as f:
            f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:false\n" % name)
        for suffix, newkey in (("", ec), ("+rsa", ["-newkey", "rsa:2048"])):
            base = name + suffix
            _openssl("req", "-new", *newkey, "-nodes", "-keyout", base + ".key", "-out", base + ".csr",
                     "-subj", "/CN=" + name, cwd=work)
            _openssl("x509", "-req", "-in", base + ".csr", "-CA", "inter.pem", "-CAkey", "inter.key",
                     "-CAcreateserial", "-days", "30", "-extfile", name + ".ext", "-out", base + ".pem", cwd=work)
            with open(os.path.join(cache, base), "wb") as out:
                for part in (base + ".key", base + ".pem", "inter.pem"):
                    with open(os.path.join(work, part), "rb") as f:
                        out.write(f.read())
    return cache, os.path.join(work, "root.pem")


def mount_certs(path):
    """Puts a certificate cache on /var/www/certs (inside the tmpfs of enter_namespace)."""
    os.makedirs("/var/www/certs", exist_ok=True)
    subprocess.run(["mount", "--bind", path, "/var/www/certs"], check=True)


def check_keep_alive_orders(test, connect, host, small, large):
    """The orders in which a keep-alive client's next bytes can meet a
    connection that reads, answers and waits: none may leave a request
    unanswered. connect() returns a Conn; small and large are (path, body)."""

    def request(path):
        return b"GET " + path + b" HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"

    def expect(s, body, what):
        r = read_response(s)
        test.assertEqual(r.status, 200, what)
        test.assertTrue(r.body == body, (what, len(r.body)))

    with test.subTest("a request right behind the connect, on fresh connections"):
        for i in range(20):
            s = connect()
            s.sendall(request(small[0]))
            expect(s, small[1], i)
            s.close()

    with test.subTest("a pipelined pair split at every byte, the second part after a pause"):
        pair = request(small[0]) + request(b"/")
        index = None
        s = connect()
        for cut in range(1, len(pair)):
            s.sendall(pair[:cut])
            time.sleep(0.002)
            s.sendall(pair[cut:])
            expect(s, small[1], cut)
            r = read_response(s)
            test.assertEqual(r.status, 200, cut)
            if index is None:
                index = r.body
            test.assertEqual(r.body, index, cut)
        test.assertEqual(s.pending, b"")
        s.close()

    with test.subTest("the next request while the server is still writing the large answer"):
        s = connect()
        for _ in range(3):
            s.sendall(request(large[0]))
            time.sleep(0.05)  # the server fills the socket and waits to write
            s.sendall(request(small[0]))
            expect(s, large[1], "large")
            expect(s, small[1], "small behind large")
        s.close()

    with test.subTest("the next request a moment after the answer"):
        s = connect()
        for pause in (0, 0.001, 0.01, 0.05):
            s.sendall(request(small[0]))
            expect(s, small[1], pause)
            time.sleep(pause)
        s.close()

class Hammer:
    """Threads that keep asking for one file, each on a keep-alive connection
    of its own, so that the server's turns are busy with it: whatever the
    server shares within a turn is shared with these. Answers are not
    checked (the file changes under them); a connection that fails is
    replaced."""

    def __init__(self, connect, ask, threads=3):
        import threading
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._run, args=(connect, ask), daemon=True)
                        for _ in range(threads)]

    def _run(self, connect, ask):
        while not self.stopping.is_set():
            try:
                conn = connect()
            except OSError:
                continue
            try:
                while not self.stopping.is_set():
                    ask(conn)
            except Exception:
                pass
            finally:
                conn.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(10)


def check_changes_seen(test, disk_path, send, receive, rounds=300, same_size=False):
    """Changes the file at disk_path round after round and asks for it at
    once after each change, on one connection: send() sends a request and
    returns what receive() needs to read its answer, (status, body), in the
    order sent. Rounds take turns: the file replaced right after an answer
    was read, rewritten in place right after one, and replaced while a
    request sent before the change is still unanswered (its answer may be
    either version). The request sent after the change always gets it.
    same_size: every version is as long as the last, so that only the
    file's times (which may not move within one tick of their clock) and
    its bytes tell them apart."""
    old = None
    for i in range(rounds):
        new = b"round %06d\n" % i if same_size else b"round %d%s\n" % (i, b"." * (i % 5))
        kind = i % 3
        crossing = kind == 2 and old is not None
        in_flight = send() if crossing else None
        if kind == 1 and old is not None:
            with open(disk_path, "r+b") as f:
                f.truncate(0)
                f.write(new)
        else:
            tmp = disk_path + ".tmp"
            with open(tmp, "wb") as f:
                f.write(new)
            os.replace(tmp, disk_path)
        asked = send()
        if crossing:
            status, body = receive(in_flight)
            test.assertEqual(status, 200, i)
            test.assertIn(body, (old, new), i)
        test.assertEqual(receive(asked), (200, new), (i, kind))
        old = new
