"""HTTP/2 on port 443: the server's opening frames, real clients (curl,
nghttp, h2load), requests seen frame by frame through python's h2 or frames
made by hand, connection errors with their log lines, and abuse that must
stay bounded while other connections are served."""
import collections
import os
import re
import select
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import h2.config
import h2.connection
import h2.events
import h2.settings
import hpack

import harness as h

h.enter_namespace()

BIG = os.urandom(3 * 1024 * 1024)
INDEX = b"<!doctype html><title>home</title>\n"
SITE = {"index.html": INDEX, "a.txt": b"hello\n", "notes": b"%PDF-1.7 pretend", "big.bin": BIG,
        "mid.bin": os.urandom(5000), "small/x": b"", "small/y z": b""}
# A directory whose listing is about 650 kB.
LISTED = ["%04d-" % i + "n" * 95 for i in range(3000)]
SITE.update(("listing/" + name, b"") for name in LISTED)
# One of about 18 kB, for windows of a byte.
MID_LISTED = ["m%03d-" % i + "q" * 60 for i in range(120)]
SITE.update(("midlisting/" + name, b"") for name in MID_LISTED)
LISTING_HEAD = b'<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>\n'
LISTING = LISTING_HEAD + b"".join(b'<a href="%s">%s</a>\n' % (n.encode(), n.encode()) for n in sorted(LISTED)) + \
    b"</pre>\n"

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 2, 3, 4, 6, 7, 8, 9
END_STREAM = ACK = 0x1
END_HEADERS = 0x4
HEADER_TABLE_SIZE, MAX_CONCURRENT_STREAMS, INITIAL_WINDOW_SIZE, MAX_FRAME_SIZE, MAX_HEADER_LIST_SIZE = 1, 3, 4, 5, 6
NO_ERROR, PROTOCOL_ERROR, STREAM_CLOSED, REFUSED_STREAM, CANCEL = 0, 1, 5, 7, 8

# What the server announces, in its order.
SERVER_SETTINGS = [(MAX_FRAME_SIZE, 1_048_576), (MAX_CONCURRENT_STREAMS, 250), (MAX_HEADER_LIST_SIZE, 1_048_896),
                   (HEADER_TABLE_SIZE, 4_096), (INITIAL_WINDOW_SIZE, 1_048_576)]
CONNECTION_WINDOW_RAISE = 983_041
HEADER_LIST_LIMIT = 1_048_896
RSS_LIMIT_KB = 300 * 1024

STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "

server = None
CA = None


def setUpModule():
    global server, CA
    # AddressSanitizer keeps up to 256 MB of freed memory in quarantine,
    # which counts in the RSS; a small quarantine keeps the memory bound about
    # what the server itself holds.
    os.environ["ASAN_OPTIONS"] = ":".join(filter(None, ["quarantine_size_mb=16", os.environ.get("ASAN_OPTIONS")]))
    global ROOT
    ROOT = h.make_site(SITE)
    h.mount_site(ROOT)
    cache, CA = h.make_certs()
    h.mount_certs(cache)
    # One I/O thread: every connection shares it, so one that keeps the
    # thread to itself shows in the others.
    cpu = str(min(os.sched_getaffinity(0)))
    server = h.Server(wrapper=["taskset", "-c", cpu]).wait_listening(80).wait_listening(443)


def tearDownModule():
    try:
        server.check_healthy()
    finally:
        server.stop()


def log_count(text):
    """How many log lines are exactly `text` after the time stamp."""
    pattern = re.compile(STAMP + re.escape(text))
    return sum(1 for line in server.stderr().splitlines() if pattern.fullmatch(line))


def rss_kb():
    with open("/proc/%d/status" % server.proc.pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for the server")


def curl_h2(*args):
    return h.curl("--http2", "--cacert", CA, "--resolve", "example.com:443:127.0.0.1", *args)


# ---- frames made by hand ----------------------------------------------------

def frame(kind, flags=0, stream=0, payload=b""):
    return struct.pack("!I", len(payload))[1:] + struct.pack("!BBI", kind, flags, stream) + payload


def settings(*pairs, ack=False):
    return frame(SETTINGS, ACK if ack else 0, 0, b"".join(struct.pack("!HI", k, v) for k, v in pairs))


def goaway(code, last_stream=0):
    return frame(GOAWAY, 0, 0, struct.pack("!II", last_stream, code))


def rst(stream, code):
    return frame(RST_STREAM, 0, stream, struct.pack("!I", code))


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal(name, value, huffman=False):
    """A literal field without indexing, so the decoder's table is untouched."""
    return b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7, 0x80 if huffman else 0) + value


def indexed_literal(name, value):
    """A literal field with incremental indexing: it becomes entry 62."""
    return b"\x40" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def request_block(path=b"/a.txt", method=b"GET", extra=b""):
    return (literal(b":method", method) + literal(b":scheme", b"https") + literal(b":authority", b"example.com") +
            literal(b":path", path) + extra)


def header_frames(stream, block, end_stream=True, size=16384):
    """HEADERS, then CONTINUATION frames, each carrying at most `size` bytes."""
    parts = [block[i:i + size] for i in range(0, len(block), size)] or [b""]
    out = []
    for i, part in enumerate(parts):
        flags = END_HEADERS if i == len(parts) - 1 else 0
        if i == 0:
            out.append(frame(HEADERS, flags | (END_STREAM if end_stream else 0), stream, part))
        else:
            out.append(frame(CONTINUATION, flags, stream, part))
    return b"".join(out)


def code_of(payload, offset=0):
    return struct.unpack("!I", payload[offset:offset + 4])[0]


Frame = collections.namedtuple("Frame", "type flags stream payload headers")


def tls_connect(rcvbuf=None, tls12_cipher=None):
    ctx = ssl.create_default_context(cafile=CA)
    ctx.set_alpn_protocols(["h2"])
    if tls12_cipher:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers(tls12_cipher)
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    raw.settimeout(10)
    raw.connect(("127.0.0.1", 443))
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s = ctx.wrap_socket(raw, server_hostname="example.com")
    if s.selected_alpn_protocol() != "h2":
        raise AssertionError("ALPN chose %r" % s.selected_alpn_protocol())
    return s


class Wire:
    """A TLS connection that speaks frames made by hand and reads the
    server's frames one by one, decoding its field blocks."""

    def __init__(self, rcvbuf=None, decode=True):
        self.sock = tls_connect(rcvbuf)
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.buf = b""
        self.decode = decode
        self.decoder = hpack.Decoder()
        self.decoder.max_header_list_size = 1 << 30
        self.block = b""
        self.closed = False

    def close(self):
        self.sock.close()

    def send(self, *data):
        self.sock.settimeout(10)
        self.sock.sendall(b"".join(data))

    def start(self, *pairs, ack=True):
        """Sends the preface and SETTINGS, reads up to the server's SETTINGS
        and acknowledges them unless told not to."""
        self.send(PREFACE, settings(*pairs))
        f = self.frame()
        if f is None or f.type != SETTINGS or f.flags & ACK:
            raise AssertionError("expected the server's SETTINGS first, got %r" % (f,))
        if ack:
            self.send(settings(ack=True))

    def _fill(self, timeout):
        self.sock.settimeout(timeout)
        try:
            b = self.sock.recv(65536)
        except (ssl.SSLWantReadError, BlockingIOError):
            return False  # nothing yet, when not waiting
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            b = b""
        if not b:
            self.closed = True
        self.buf += b
        return bool(b)

    def frame(self, timeout=10):
        """The next frame, or None once the server has closed."""
        while True:
            if len(self.buf) >= 9:
                length = int.from_bytes(self.buf[:3], "big")
                if len(self.buf) >= 9 + length:
                    kind, flags, stream = struct.unpack("!BBI", self.buf[3:9])
                    payload, self.buf = self.buf[9:9 + length], self.buf[9 + length:]
                    return Frame(kind, flags, stream & 0x7FFFFFFF, payload, self._fields(kind, flags, payload))
            if self.closed or not self._fill(timeout):
                return None

    def _fields(self, kind, flags, payload):
        if kind not in (HEADERS, CONTINUATION) or not self.decode:
            return None
        if kind == HEADERS:
            pad = payload[0] if flags & 0x8 else 0
            start = (1 if flags & 0x8 else 0) + (5 if flags & 0x20 else 0)
            payload = payload[start:len(payload) - pad]
        self.block += payload
        if not flags & END_HEADERS:
            return None
        block, self.block = self.block, b""
        return dict(self.decoder.decode(block, raw=True))

    def frames_until(self, done, timeout=10):
        """Frames up to and including the first for which done(frame) holds."""
        out = []
        while True:
            f = self.frame(timeout)
            if f is None:
                raise AssertionError("closed before the expected frame; got %r" % out[-5:])
            out.append(f)
            if done(f):
                return out

    def until_closed(self, timeout=10):
        out = []
        while True:
            try:
                f = self.frame(timeout)
            except socket.timeout:
                raise AssertionError("the server did not close; frames: %r" % out[-5:])
            if f is None:
                return out
            out.append(f)

    def readable(self):
        return self.sock.pending() > 0 or bool(select.select([self.sock], [], [], 0)[0])

    def drain(self):
        """Frames that have already arrived, without waiting."""
        out = []
        while not self.closed and self.readable() and self._fill(0):
            pass
        while True:
            f = self.frame(0) if len(self.buf) >= 9 else None
            if f is None:
                return out
            out.append(f)


class Responses:
    """Responses gathered from frames, per stream."""

    def __init__(self):
        self.status, self.fields, self.body, self.ended, self.reset = {}, {}, {}, set(), {}

    def add(self, frames):
        for f in frames:
            if f.type == HEADERS and f.headers is not None and f.stream not in self.status:
                self.status[f.stream] = int(f.headers[b":status"])
                self.fields[f.stream] = f.headers
            elif f.type == DATA:
                padded = f.flags & 0x8
                data = f.payload[1:len(f.payload) - f.payload[0]] if padded else f.payload
                self.body[f.stream] = self.body.get(f.stream, b"") + data
            elif f.type == RST_STREAM:
                self.reset[f.stream] = code_of(f.payload)
            if f.type in (HEADERS, DATA) and f.flags & END_STREAM:
                self.ended.add(f.stream)
        return self


def collect(w, r, done):
    """Adds the server's frames to r until done() holds."""
    w.frames_until(lambda f: bool(r.add([f])) and done())


def fetch(w, stream, block, end_stream=True, size=16384):
    """Sends one request and returns (status, fields, body) once it ends."""
    w.send(header_frames(stream, block, end_stream, size))
    r = Responses()
    r.add(w.frames_until(lambda f: f.stream == stream and (f.type == RST_STREAM or
                                                           (f.type in (HEADERS, DATA) and f.flags & END_STREAM))))
    if stream not in r.ended:
        raise AssertionError("stream %d reset with %r" % (stream, r.reset.get(stream)))
    return r.status[stream], r.fields[stream], r.body.get(stream, b"")


# ---- python h2 as the client --------------------------------------------------

class H2Client:
    def __init__(self):
        self.sock = tls_connect()
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, validate_outbound_headers=False, normalize_outbound_headers=False,
            header_encoding=None))
        self.conn.initiate_connection()
        self.flush()
        self.events = []

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def close(self):
        self.sock.close()

    def pump(self, done, timeout=10):
        """Reads until done(events so far) holds; returns the events."""
        self.sock.settimeout(timeout)
        while not done(self.events):
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("closed; events: %r" % self.events[-5:])
            for e in self.conn.receive_data(data):
                if isinstance(e, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                self.events.append(e)
            self.flush()
        return self.events

    def request(self, fields, body=None, end=True, path="/a.txt"):
        sid = self.conn.get_next_available_stream_id()
        base = [(":method", "GET" if body is None else "POST"), (":scheme", "https"),
                (":authority", "example.com"), (":path", path)]
        self.conn.send_headers(sid, base + list(fields), end_stream=end and body is None)
        if body is not None:
            self.conn.send_data(sid, body, end_stream=end)
        self.flush()
        return sid

    def stream_events(self, sid):
        return [e for e in self.events if getattr(e, "stream_id", None) == sid]

    def response(self, sid):
        """(status, fields, body) of a finished response on stream sid."""
        self.pump(lambda _: any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset))
                                for e in self.stream_events(sid)))
        events = self.stream_events(sid)
        fields = dict(next(e.headers for e in events if isinstance(e, h2.events.ResponseReceived)))
        body = b"".join(e.data for e in events if isinstance(e, h2.events.DataReceived))
        return int(fields[b":status"]), fields, body


# ---- tests --------------------------------------------------------------------

class Opening(unittest.TestCase):
    def test_block_listed_tls12_suite_gets_goaway(self):
        """A CBC suite under TLS 1.2 may not carry HTTP/2: GOAWAY
        INADEQUATE_SECURITY with the suite's number, nothing logged."""
        before = server.stderr()
        s = tls_connect(tls12_cipher="ECDHE-ECDSA-AES128-SHA")
        try:
            s.sendall(PREFACE + settings())
            got = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                got += b
            debug = b"Prohibited TLS 1.2 Cipher Suite: c009"
            self.assertEqual(got, frame(GOAWAY, 0, 0, struct.pack("!II", 0, 12) + debug))
        finally:
            s.close()
        time.sleep(0.2)
        self.assertEqual(server.stderr(), before)

    def test_settings_then_window_update_unasked(self):
        s = tls_connect()
        try:
            expected = (settings(*SERVER_SETTINGS) +
                        frame(WINDOW_UPDATE, 0, 0, struct.pack("!I", CONNECTION_WINDOW_RAISE)))
            got = b""
            while len(got) < len(expected):
                b = s.recv(len(expected) - len(got))
                self.assertTrue(b, got)
                got += b
            self.assertEqual(got.hex(" "), expected.hex(" "))
        finally:
            s.close()


class RealClients(unittest.TestCase):
    def test_curl_fetches_several_urls_on_one_connection(self):
        form = "%{http_version} %{response_code} %{num_connects} [%{content_type}] [%header{content-length}]\\n"
        # path, curl options, status, content type, content length, body (None: the head curl wrote)
        cases = [
            ("/a.txt", [], 200, "text/plain; charset=utf-8", "6", b"hello\n"),
            ("/notes", [], 200, "application/pdf", str(len(SITE["notes"])), SITE["notes"]),
            ("/big.bin", [], 200, None, str(len(BIG)), BIG),
            ("/", [], 200, "text/html; charset=utf-8", str(len(INDEX)), INDEX),
            ("/missing", [], 404, "text/plain; charset=utf-8", None, b"404 page not found\n"),
            ("/a.txt", ["-I"], 200, "text/plain; charset=utf-8", "6", None),
        ]
        with tempfile.TemporaryDirectory(prefix="onesite-h2-") as out:
            args = []
            for i, (path, extra, *_rest) in enumerate(cases):
                if i:
                    args.append("--next")
                args += ["--http2", "--cacert", CA, "--resolve", "example.com:443:127.0.0.1", "-w", form, *extra,
                         "-o", os.path.join(out, str(i)), "https://example.com" + path]
            r = h.curl(*args)
            self.assertEqual(r.returncode, 0, r.stderr)
            lines = r.stdout.decode().splitlines()
            self.assertEqual(len(lines), len(cases), lines)
            for i, ((path, extra, status, ctype, length, body), line) in enumerate(zip(cases, lines)):
                with self.subTest(path=path, head=bool(extra)):
                    version, code, connects, rest = line.split(" ", 3)
                    # One new connection, for the first URL only.
                    self.assertEqual((version, int(code), int(connects)), ("2", status, 1 if i == 0 else 0))
                    got_type, got_length = re.fullmatch(r"\[(.*)\] \[(.*)\]", rest).groups()
                    if ctype is not None:
                        self.assertEqual(got_type, ctype)
                    if length is not None:
                        self.assertEqual(got_length, length)
                    with open(os.path.join(out, str(i)), "rb") as f:
                        got = f.read()
                    if body is None:
                        self.assertTrue(got.startswith(b"HTTP/2 200") and got.endswith(b"\r\n\r\n"), got)
                    else:
                        self.assertEqual(len(got), len(body))
                        self.assertTrue(got == body, "body differs")

    def test_nghttp_concurrent_requests(self):
        paths = ["/a.txt", "/", "/notes", "/big.bin", "/a.txt?x=1", "/notes?y"]
        r = subprocess.run(["nghttp", "-nv", "-H", ":authority: example.com"] +
                           ["https://127.0.0.1" + p for p in paths], capture_output=True, timeout=60)
        out = r.stdout.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, out[-2000:] + r.stderr.decode())
        statuses = re.findall(r"recv \(stream_id=(\d+)\) :status: (\d+)", out)
        self.assertEqual(len(statuses), len(paths), out[-2000:])
        self.assertEqual([s for _, s in statuses], ["200"] * len(paths))
        self.assertEqual(len({sid for sid, _ in statuses}), len(paths))

    def test_nghttp_listing_through_one_byte_windows(self):
        """nghttp gives the stream a window of one byte and opens it a byte
        at a time: the listing, made as the window lets it leave, arrives
        whole, each byte in a frame of its own."""
        mid = LISTING_HEAD + b"".join(b'<a href="%s">%s</a>\n' % (n.encode(), n.encode())
                                      for n in sorted(MID_LISTED)) + b"</pre>\n"
        command = ["nghttp", "-w", "1", "-H", ":authority: example.com", "https://127.0.0.1/midlisting/"]
        r = subprocess.run(command, capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertTrue(r.stdout == mid, "listing differs (%d bytes)" % len(r.stdout))
        r = subprocess.run(command[:1] + ["-nv"] + command[1:], capture_output=True, timeout=120)
        out = r.stdout.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertIn(":status: 200", out)
        self.assertNotIn("content-length", out)
        data = re.findall(r"recv DATA frame <length=(\d+), flags=0x0(\d)", out)
        self.assertEqual(sum(int(n) for n, _ in data), len(mid))
        self.assertEqual({n for n, _ in data if n != "0"}, {"1"})
        self.assertEqual([f for _, f in data].count("1"), 1)  # END_STREAM once

    def test_h2load_run_succeeds_whole(self):
        r = subprocess.run(["h2load", "-n", "2000", "-c", "4", "-m", "10", "--connect-to=127.0.0.1:443",
                            "https://example.com/a.txt"], capture_output=True, timeout=120)
        out = r.stdout.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, out + r.stderr.decode())
        self.assertIn("Application protocol: h2", out)
        self.assertRegex(out, r"requests: 2000 total, 2000 started, 2000 done, 2000 succeeded, 0 failed, 0 errored")
        self.assertRegex(out, r"status codes: 2000 2xx, 0 3xx, 0 4xx, 0 5xx")


    def test_python_h2_reads_repeated_heads_at_each_table_size(self):
        """A head like the one before it is sent as the same bytes: python's
        HPACK decoder reads every head of a connection right, with the
        default table, a small one, none, and sizes the client changes in
        the middle of the connection (beyond ours, too)."""
        bodies = {"/a.txt": SITE["a.txt"], "/notes": SITE["notes"], "/": INDEX}
        paths = ["/a.txt", "/a.txt", "/a.txt", "/notes", "/notes", "/a.txt", "/", "/", "/a.txt"]
        for sizes in ([], [256], [0], [0, 4096], [4096, 64, 100_000]):
            with self.subTest(sizes=sizes):
                c = H2Client()
                try:
                    heads = {}
                    for size in [None] + sizes:
                        if size is not None:
                            c.conn.update_settings({h2.settings.SettingCodes.HEADER_TABLE_SIZE: size})
                            c.flush()
                        for path in paths:
                            status, fields, body = c.response(c.request([], path=path))
                            self.assertEqual((status, body), (200, bodies[path]), path)
                            fields.pop(b"date")
                            self.assertEqual(fields, heads.setdefault(path, fields), path)
                finally:
                    c.close()
        self.assertEqual(heads["/notes"][b"content-type"], b"application/pdf")


class ChangedFiles(unittest.TestCase):
    """A reader takes in all the frames at hand, so a request sent right
    after an answer (or with another still in flight) may be read in the
    same turn as requests that opened the file before the change."""

    def test_a_change_right_after_an_answer_is_seen_by_the_next_request(self):
        disk = os.path.join(ROOT, "changing.txt")
        with open(disk, "wb") as f:
            f.write(b"first\n")
        self.addCleanup(os.remove, disk)

        def ask(c):
            for sid in [c.request([], path="/changing.txt") for _ in range(10)]:
                c.response(sid)
            c.events.clear()

        c = H2Client()
        self.addCleanup(c.close)

        def receive(sid):
            status, _, body = c.response(sid)
            return status, body

        with h.Hammer(H2Client, ask):
            for same_size in (False, True):
                with self.subTest(same_size=same_size):
                    h.check_changes_seen(self, disk, lambda: c.request([], path="/changing.txt"), receive,
                                         same_size=same_size)


class StreamLimit(unittest.TestCase):
    """With the client's stream window at 0 no response can finish, so every
    request keeps its stream open."""

    def test_the_251st_open_stream(self):
        for acked, code in ((True, PROTOCOL_ERROR), (False, REFUSED_STREAM)):
            with self.subTest(settings_acknowledged=acked):
                w = Wire()
                try:
                    w.start((INITIAL_WINDOW_SIZE, 0), ack=acked)
                    streams = [2 * i + 1 for i in range(251)]
                    w.send(*(header_frames(sid, request_block()) for sid in streams))
                    last = streams[-1]
                    r = Responses()
                    collect(w, r, lambda: last in r.reset and len(r.status) == 250)
                    self.assertEqual(r.reset, {last: code})
                    self.assertEqual(sorted(r.status), streams[:-1])
                    self.assertEqual(set(r.status.values()), {200})
                    # Opening the window lets every other response finish.
                    w.send(settings((INITIAL_WINDOW_SIZE, 65535)))
                    collect(w, r, lambda: len(r.ended) == 250)
                    self.assertEqual(sorted(r.ended), streams[:-1])
                    self.assertEqual({r.body[sid] for sid in streams[:-1]}, {b"hello\n"})
                    self.assertEqual(r.reset, {last: code})
                    self.assertFalse([f for f in w.drain() if f.type in (GOAWAY, RST_STREAM)])
                finally:
                    w.close()


def not_valid(name):
    return 'request header "%s" is not valid in HTTP/2\n' % name


class RequestFields(unittest.TestCase):
    """Fields a request may not carry in HTTP/2, each on its own stream of
    one connection, which stays usable."""

    # fields added to a GET of /a.txt, status, body
    CASES = [
        ([("connection", "keep-alive")], 400, not_valid("Connection")),
        ([("upgrade", "h2c"), ("keep-alive", "timeout=5")], 400, not_valid("Keep-Alive")),
        ([("upgrade", "h2c"), ("transfer-encoding", "chunked"), ("proxy-connection", "x"), ("keep-alive", "1"),
          ("connection", "close")], 400, not_valid("Connection")),
        ([("upgrade", "h2c"), ("transfer-encoding", "chunked"), ("proxy-connection", "x")], 400,
         not_valid("Proxy-Connection")),
        ([("upgrade", "h2c"), ("transfer-encoding", "chunked")], 400, not_valid("Transfer-Encoding")),
        ([("upgrade", "websocket")], 400, not_valid("Upgrade")),
        ([("te", "gzip")], 400, 'request header "TE" may only be "trailers" in HTTP/2\n'),
        ([("te", "trailers, gzip")], 400, 'request header "TE" may only be "trailers" in HTTP/2\n'),
        ([("te", "trailers")], 200, "hello\n"),
    ]

    def test_refused_fields(self):
        c = H2Client()
        try:
            for fields, status, body in self.CASES:
                with self.subTest(fields):
                    got_status, got_fields, got_body = c.response(c.request(fields))
                    self.assertEqual((got_status, got_body.decode()), (status, body))
                    if status == 400:
                        self.assertEqual(got_fields.get(b"content-type"), b"text/plain; charset=utf-8")
                        self.assertEqual(got_fields.get(b"x-content-type-options"), b"nosniff")
        finally:
            c.close()

    def test_a_body_left_open_is_reset_after_the_response(self):
        c = H2Client()
        try:
            sid = c.request([], body=b"partial", end=False)
            c.pump(lambda _: any(isinstance(e, h2.events.StreamReset) for e in c.stream_events(sid)))
            kinds = [type(e).__name__ for e in c.stream_events(sid) if not isinstance(e, h2.events.WindowUpdated)]
            self.assertEqual(kinds[0], "ResponseReceived")
            self.assertEqual(kinds[-2:], ["StreamEnded", "StreamReset"])
            reset = c.stream_events(sid)[-1]
            self.assertEqual(reset.error_code, NO_ERROR)
            body = b"".join(e.data for e in c.stream_events(sid) if isinstance(e, h2.events.DataReceived))
            self.assertEqual(body, b"hello\n")
        finally:
            c.close()


class HeaderListSize(unittest.TestCase):
    """The list size counts name, value and 32 per field, pseudo-fields
    included; the layer answers 431 above the announced limit."""

    BASE = sum(len(n) + len(v) + 32 for n, v in ((b":method", b"GET"), (b":scheme", b"https"),
                                                   (b":authority", b"example.com"), (b":path", b"/a.txt")))

    @classmethod
    def plain(cls, list_size):
        """A request whose list size is exactly list_size, in one plain literal."""
        return request_block(extra=literal(b"x", b"v" * (list_size - cls.BASE - 1 - 32)))

    @staticmethod
    def huffman_a(n):
        """n times 'a' Huffman-coded: 5 bits each, so 8 make 5 whole bytes."""
        assert n % 8 == 0
        return int("00011" * 8, 2).to_bytes(5, "big") * (n // 8)

    def test_limit(self):
        # name, block, largest frame payload, status
        cases = [
            ("1.1 MB value, Huffman-coded, one frame", request_block(
                extra=literal(b"x-big", self.huffman_a(1_100_000), huffman=True)), 1_048_576, 431),
            ("at the limit, 16 KiB frames", self.plain(HEADER_LIST_LIMIT), 16384, 200),
            ("one byte over, 16 KiB frames", self.plain(HEADER_LIST_LIMIT + 1), 16384, 431),
        ]
        w = Wire()
        try:
            w.start()
            sid = 1
            for name, block, size, status in cases:
                with self.subTest(name):
                    got_status, fields, body = fetch(w, sid, block, size=size)
                    self.assertEqual(got_status, status)
                    if status == 431:
                        self.assertEqual(body, b"<h1>HTTP Error 431</h1><p>Request Header Field(s) Too Large</p>")
                        self.assertEqual(fields.get(b"content-type"), b"text/html; charset=utf-8")
                    else:
                        self.assertEqual(body, b"hello\n")
                    # The connection, and its field decoder, go on.
                    self.assertEqual(fetch(w, sid + 2, request_block())[::2], (200, b"hello\n"))
                    sid += 4
        finally:
            w.close()


class Parking(unittest.TestCase):
    """A connection that has stayed quiet waits without a task of its own,
    keeping only what the client relies on; the client cannot tell."""

    QUIET = 0.5  # well past the moment a quiet connection parks (100 to 200 ms)

    @staticmethod
    def fetch_sized(w, stream, block):
        """fetch(), with the size of the response's field block as well."""
        w.send(header_frames(stream, block))
        frames = w.frames_until(lambda f: f.stream == stream and (f.type == RST_STREAM or
                                                                  (f.type in (HEADERS, DATA) and f.flags & END_STREAM)))
        r = Responses().add(frames)
        if stream not in r.ended:
            raise AssertionError("stream %d reset with %r" % (stream, r.reset.get(stream)))
        size = sum(len(f.payload) for f in frames if f.stream == stream and f.type in (HEADERS, CONTINUATION))
        return r.status[stream], r.fields[stream], r.body.get(stream, b""), size

    def test_a_connection_woken_after_quiet_spells_keeps_tables_settings_and_windows(self):
        w = Wire()
        try:
            w.start((INITIAL_WINDOW_SIZE, 4000))
            # The request puts x-park into the server's table as entry 62;
            # the response puts its fields into the client's.
            status, fields, body, first_block = self.fetch_sized(
                w, 1, request_block(extra=indexed_literal(b"x-park", b"p" * 50)))
            self.assertEqual((status, body), (200, b"hello\n"))
            time.sleep(self.QUIET)
            # Entry 62 by its index: a server that lost its table fails the block.
            status, fields2, body, second_block = self.fetch_sized(w, 3, request_block(extra=bytes([0x80 | 62])))
            self.assertEqual((status, body), (200, b"hello\n"))
            self.assertEqual({k: v for k, v in fields2.items() if k != b"date"},
                             {k: v for k, v in fields.items() if k != b"date"})
            # The server's own table is kept too: the fields it sent before
            # go by their indices (only a date of a later second is new).
            self.assertLess(second_block, first_block // 2, (second_block, first_block))
            time.sleep(self.QUIET)
            # The stream window the client's SETTINGS set before both quiet
            # spells still bounds a response; a stream that waits for window
            # keeps the connection awake and completes when it opens.
            w.send(header_frames(5, request_block(path=b"/mid.bin")))
            r = Responses()
            collect(w, r, lambda: len(r.body.get(5, b"")) >= 4000)
            time.sleep(self.QUIET)
            r.add(w.drain())
            self.assertEqual(len(r.body[5]), 4000)
            self.assertNotIn(5, r.ended)
            w.send(frame(WINDOW_UPDATE, 0, 5, struct.pack("!I", 1000)))
            collect(w, r, lambda: 5 in r.ended)
            self.assertEqual(r.body[5], SITE["mid.bin"])
            self.assertEqual(r.reset, {})
        finally:
            w.close()
        server.check_healthy()

    def test_python_h2_client_after_quiet_spells(self):
        """python's h2 indexes the fields it sends and refers to them in later
        requests; every one of them, after each quiet spell, is answered."""
        c = H2Client()
        try:
            extra = [("user-agent", "parking-test/1.0"), ("x-client-state", "k" * 80)]
            for _ in range(3):
                status, _, body = c.response(c.request(extra))
                self.assertEqual((status, body), (200, b"hello\n"))
                time.sleep(self.QUIET)
            self.assertFalse(any(isinstance(e, h2.events.ConnectionTerminated) for e in c.events))
        finally:
            c.close()


class FieldBlocks(unittest.TestCase):
    """The rules on field blocks and stream ids apply at the frame where they
    are broken."""

    BASE = HeaderListSize.BASE
    FIELD = indexed_literal(b"x-r", b"r" * 200)  # 235 in the list's measure; then one byte (index 62) a copy

    @classmethod
    def repeated(cls, copies):
        """A request block with `copies` of a 235-byte field: list size
        BASE + 235 * copies, in a block of about `copies` bytes."""
        return request_block(extra=cls.FIELD + b"\xbe" * (copies - 1))

    @classmethod
    def over(cls):
        return cls.repeated((HEADER_LIST_LIMIT - cls.BASE) // 235 + 1)

    def test_connection_errors(self):
        near = self.repeated((HEADER_LIST_LIMIT - self.BASE) // 235 - 20)
        left = HEADER_LIST_LIMIT - self.BASE - 235 * ((HEADER_LIST_LIMIT - self.BASE) // 235 - 20)

        def send(data):
            return lambda w: w.send(data)

        def after_a_request(w):
            self.assertEqual(fetch(w, 1, request_block())[::2], (200, b"hello\n"))
            w.send(header_frames(1, request_block()))

        cases = [
            ("over the limit, then a CONTINUATION with a field",
             send(frame(HEADERS, END_STREAM, 1, self.over()) + frame(CONTINUATION, END_HEADERS, 1, b"\x82"))),
            ("a CONTINUATION longer than twice what the limit leaves",
             send(frame(HEADERS, END_STREAM, 1, near) + frame(CONTINUATION, END_HEADERS, 1, b"\x82" * (2 * left + 1)))),
            ("an invalid field, then a CONTINUATION",
             send(frame(HEADERS, END_STREAM, 1, request_block(extra=literal(b"X-Upper", b"1"))) +
                  frame(CONTINUATION, END_HEADERS, 1, b""))),
            ("HEADERS on a stream id lower than one used",
             send(header_frames(3, request_block()) + header_frames(1, request_block()))),
            ("HEADERS on a stream that has ended", after_a_request),
        ]
        for name, act in cases:
            with self.subTest(name):
                w = Wire()
                try:
                    line = "http2: server connection error from %s: connection error: PROTOCOL_ERROR" % w.addr
                    before = log_count(line)
                    w.start()
                    act(w)
                    frames = w.until_closed()
                    self.assertEqual([code_of(f.payload, 4) for f in frames if f.type == GOAWAY], [PROTOCOL_ERROR])
                    h.wait_for(lambda: log_count(line) > before)
                finally:
                    w.close()

    def test_streams_and_the_connection_go_on(self):
        """Each on its own stream of one connection, which serves a request
        after each."""
        bad = PROTOCOL_ERROR
        cases = [
            ("over the limit, then an empty CONTINUATION",
             frame(HEADERS, END_STREAM, 0, self.over()) + frame(CONTINUATION, END_HEADERS, 0, b""), 431),
            (":path with a line feed", header_frames(0, request_block(path=b"/a.txt\n")), bad),
            (":path with a carriage return", header_frames(0, request_block(path=b"/a\r.txt")), bad),
            (":method with NUL", header_frames(0, request_block(method=b"GET\x00")), bad),
            (":authority with a line feed", header_frames(0, literal(b":method", b"GET") + literal(b":scheme", b"https") +
                                                          literal(b":authority", b"example.com\n") +
                                                          literal(b":path", b"/a.txt")), bad),
            ("a value with NUL", header_frames(0, request_block(extra=literal(b"x-a", b"a\x00b"))), bad),
        ]
        w = Wire()
        try:
            w.start()
            sid = 1
            for name, data, want in cases:
                with self.subTest(name):
                    # The stream id goes into the frame headers made above.
                    data = bytearray(data)
                    at = 0
                    while at < len(data):
                        length = int.from_bytes(data[at:at + 3], "big")
                        data[at + 5:at + 9] = struct.pack("!I", sid)
                        at += 9 + length
                    w.send(bytes(data))
                    r = Responses()
                    collect(w, r, lambda: sid in r.reset or sid in r.ended)
                    if want == 431:
                        self.assertEqual(r.status.get(sid), 431)
                    else:
                        self.assertEqual(r.reset.get(sid), want)
                    self.assertEqual(fetch(w, sid + 2, request_block())[::2], (200, b"hello\n"))
                    sid += 4
            self.assertFalse([f for f in w.drain() if f.type == GOAWAY])
        finally:
            w.close()

    def test_trailers_in_flight_after_the_server_reset(self):
        """The server answers while the request body is still coming and
        resets the stream; trailers the client sent before it saw the reset
        are dropped, and the connection goes on."""
        w = Wire()
        try:
            w.start()
            w.send(header_frames(1, request_block(method=b"POST"), end_stream=False), frame(DATA, 0, 1, b"part"))
            r = Responses()
            collect(w, r, lambda: 1 in r.reset)
            self.assertEqual((r.status[1], r.body[1], r.reset[1]), (200, b"hello\n", NO_ERROR))
            w.send(frame(DATA, 0, 1, b"more"), header_frames(1, literal(b"x-checksum", b"1")))
            self.assertEqual(fetch(w, 3, request_block())[::2], (200, b"hello\n"))
            self.assertFalse([f for f in w.drain() if f.type == GOAWAY])
        finally:
            w.close()

    def test_headers_while_the_response_is_under_way(self):
        """A second HEADERS on a stream whose request has ended: STREAM_CLOSED
        for the stream, the connection goes on. The client's window of 0
        keeps the response from finishing."""
        w = Wire()
        try:
            w.start((INITIAL_WINDOW_SIZE, 0))
            w.send(header_frames(1, request_block()))
            w.frames_until(lambda f: f.type == HEADERS and f.stream == 1)
            w.send(header_frames(1, request_block()))
            r = Responses()
            collect(w, r, lambda: 1 in r.reset)
            self.assertEqual(r.reset[1], STREAM_CLOSED)
            w.send(settings((INITIAL_WINDOW_SIZE, 65535)))
            self.assertEqual(fetch(w, 3, request_block())[::2], (200, b"hello\n"))
        finally:
            w.close()


class ConnectionErrors(unittest.TestCase):
    """Sent right after the TLS handshake; the server ends the connection."""

    ANY = object()
    # name, bytes, GOAWAY code (None: no GOAWAY; ANY: not checked), log text ({addr}: the client)
    CASES = [
        ("preface, then silence", PREFACE, None, "timeout waiting for SETTINGS frames from {addr}"),
        ("HTTP/1.1 request", b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", ANY,
         'http2: server: error reading preface from client {addr}: bogus greeting "GET / HTTP/1.1\\r\\nHost: ex"'),
        ("PING before SETTINGS", PREFACE + frame(PING, 0, 0, bytes(8)), PROTOCOL_ERROR,
         "http2: server connection error from {addr}: connection error: PROTOCOL_ERROR"),
        ("client GOAWAY", PREFACE + settings() + settings(ack=True) + goaway(PROTOCOL_ERROR), NO_ERROR,
         "http2: received GOAWAY [FrameHeader GOAWAY len=8], starting graceful shutdown"),
    ]

    def test_cases(self):
        for name, data, code, text in self.CASES:
            with self.subTest(name):
                w = Wire()
                try:
                    line = text.format(addr=w.addr)
                    before = log_count(line)
                    w.send(data)
                    frames = w.until_closed()
                    goaways = [code_of(f.payload, 4) for f in frames if f.type == GOAWAY]
                    if code is None:
                        self.assertEqual([f.type for f in frames], [SETTINGS, WINDOW_UPDATE])
                    elif code is not self.ANY:
                        self.assertEqual(goaways, [code])
                    h.wait_for(lambda: log_count(line) > before)
                    time.sleep(0.1)
                    self.assertEqual(log_count(line), before + 1)
                finally:
                    w.close()


def window_update(stream, n):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack("!I", n))


def read_flow_controlled(w, streams, give_back=None):
    """Responses on `streams`, the windows given back frame by frame as a
    client that reads them would (`give_back(n)`: the increment for n bytes)."""
    r = Responses()
    give_back = give_back or (lambda n: n)
    while not all(sid in r.ended or sid in r.reset for sid in streams):
        f = w.frame()
        if f is None:
            raise AssertionError("closed; ended %d of %d" % (len(r.ended), len(streams)))
        r.add([f])
        if f.type == DATA and f.payload:
            n = give_back(len(f.payload))
            updates = [window_update(0, n)]
            if not f.flags & END_STREAM:
                updates.append(window_update(f.stream, n))
            w.send(*updates)
    return r


class Fairness(unittest.TestCase):
    """A connection that never runs out of work shares the server's one
    thread with the others; its own responses stay whole and in order."""

    def test_a_priority_flood_leaves_the_thread_to_others(self):
        w = Wire(decode=False)
        w.start()
        stop = threading.Event()
        unit = frame(PRIORITY, 0, 3, struct.pack("!IB", 0, 15)) * 4096

        def flood():
            while not stop.is_set():
                try:
                    w.sock.sendall(unit)
                except OSError:
                    return

        flooder = threading.Thread(target=flood)
        flooder.start()
        try:
            # Served while the flood goes on: the flood only ends once both
            # fetches have returned.
            r = curl_h2("https://example.com/a.txt")
            plain = h.get("/a.txt", host="example.com")
        finally:
            stop.set()
            flooder.join()
            w.close()
        self.assertEqual((r.returncode, r.stdout), (0, b"hello\n"), r.stderr)
        self.assertEqual((plain.status, plain.body), (200, b"hello\n"))

    def test_every_ping_of_a_flood_is_answered(self):
        """A client that sends PINGs without a pause and reads the replies
        as they come gets every one of them, in order."""
        w = Wire(decode=False)
        w.start()
        count = 100_000
        out = b"".join(frame(PING, 0, 0, struct.pack("!Q", i)) for i in range(count))
        sent, acks = 0, []
        w.sock.setblocking(False)
        try:
            while len(acks) < count:
                readable, writable, _ = select.select([w.sock], [w.sock] if sent < len(out) else [], [], 30)
                if not readable and not writable and not w.sock.pending():
                    raise AssertionError("nothing moves after %d answers" % len(acks))
                if writable:
                    try:
                        sent += w.sock.send(out[sent:sent + 65536])
                    except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                        pass
                if readable or w.sock.pending():
                    try:
                        data = w.sock.recv(65536)
                    except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                        continue
                    if not data:
                        raise AssertionError("closed after %d answers" % len(acks))
                    w.buf += data
                    while len(w.buf) >= 9 and len(w.buf) >= 9 + int.from_bytes(w.buf[:3], "big"):
                        length = int.from_bytes(w.buf[:3], "big")
                        kind, flags = w.buf[3], w.buf[4]
                        if kind == PING and flags & ACK:
                            acks.append(w.buf[9:9 + length])
                        w.buf = w.buf[9 + length:]
        finally:
            w.close()
        self.assertEqual(len(acks), count)
        self.assertTrue(acks == [struct.pack("!Q", i) for i in range(count)], "answers out of order")

    def test_listings_arrive_whole_through_small_windows(self):
        w = Wire()
        try:
            w.start((INITIAL_WINDOW_SIZE, 4096))
            streams = list(range(1, 2 * 12, 2))
            w.send(*[header_frames(sid, request_block(b"/listing/")) for sid in streams])
            r = read_flow_controlled(w, streams)
        finally:
            w.close()
        for sid in streams:
            self.assertEqual(r.status[sid], 200)
            self.assertEqual(r.fields[sid].get(b"content-type"), b"text/html; charset=utf-8")
            self.assertTrue(r.body[sid] == LISTING, "listing on stream %d differs (%d bytes)" % (sid, len(r.body[sid])))

    def test_responses_intact_with_one_byte_windows(self):
        """Each stream may take one byte at a time; the responses arrive
        whole, each byte in its own DATA frame. Forty more streams for the
        same two files run at once, so their repeated response fields are
        read back from the header table many times."""
        paths = {1: (b"/a.txt", b"hello\n"), 3: (b"/mid.bin", SITE["mid.bin"]), 5: (b"/", INDEX),
                 7: (b"/small/", LISTING_HEAD + b'<a href="x">x</a>\n<a href="y%20z">y z</a>\n</pre>\n'),
                 9: (b"/missing", b"404 page not found\n")}
        paths.update((sid, paths[1] if sid % 4 == 1 else paths[5]) for sid in range(11, 91, 2))
        w = Wire()
        try:
            w.start((INITIAL_WINDOW_SIZE, 1))
            w.send(*[header_frames(sid, request_block(path)) for sid, (path, _) in paths.items()])
            r = read_flow_controlled(w, list(paths))
        finally:
            w.close()
        for sid, (path, body) in paths.items():
            with self.subTest(path=path):
                self.assertEqual(r.body.get(sid, b""), body)
                self.assertIn(sid, r.ended)


    def test_responses_intact_after_the_client_stops_reading(self):
        """The client reads nothing for a while, so the socket fills under
        large responses, and asks for small files meanwhile: every response
        arrives whole, on its own stream, once it reads again."""
        paths = {1: (b"/big.bin", BIG), 3: (b"/", INDEX), 5: (b"/big.bin", BIG), 7: (b"/a.txt", b"hello\n")}
        later = {sid: paths[3] if sid % 4 == 1 else paths[7] for sid in range(9, 49, 2)}
        w = Wire(rcvbuf=4096)
        try:
            w.start((INITIAL_WINDOW_SIZE, (1 << 31) - 1))
            w.send(window_update(0, (1 << 31) - 1 - 65535))
            w.send(*[header_frames(sid, request_block(path)) for sid, (path, _) in paths.items()])
            time.sleep(0.5)
            w.send(*[header_frames(sid, request_block(path)) for sid, (path, _) in later.items()])
            time.sleep(0.3)
            paths.update(later)
            r = Responses()
            collect(w, r, lambda: set(paths) <= r.ended)
        finally:
            w.close()
        for sid, (path, body) in paths.items():
            with self.subTest(stream=sid, path=path):
                self.assertEqual(r.status.get(sid), 200)
                self.assertTrue(r.body.get(sid, b"") == body, "%d bytes" % len(r.body.get(sid, b"")))

class Abuse(unittest.TestCase):
    """Each attack is bounded; afterwards another connection is served and
    the server's memory stays modest."""

    def assert_still_serving(self):
        r = curl_h2("https://example.com/a.txt")
        self.assertEqual((r.returncode, r.stdout), (0, b"hello\n"), r.stderr)
        server.check_healthy()
        self.assertLess(rss_kb(), RSS_LIMIT_KB, "server RSS in kB")

    def test_rapid_resets(self):
        """60,000 streams opened and cancelled at once, as fast as the kernel
        takes them: memory must not follow the number of cancelled streams
        the server has yet to work through."""
        w = Wire(decode=False)
        try:
            w.start()
            block = request_block()
            sid = 1
            ended = False
            for _ in range(300):
                batch = []
                for _ in range(200):
                    batch += [frame(HEADERS, END_STREAM | END_HEADERS, sid, block), rst(sid, CANCEL)]
                    sid += 2
                try:
                    w.send(*batch)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    ended = True  # the server may end the connection: its queue is bounded
                    break
                w.drain()
                if w.closed:
                    break
            # The answer to a PING comes once the server has read it all,
            # unless it ended the connection, which it may.
            if not w.closed and not ended:
                w.send(frame(PING, 0, 0, b"resets!!"))
                while not w.closed:
                    f = w.frame(timeout=60)
                    if f is not None and f.type == PING and f.flags & ACK:
                        break
        finally:
            w.close()
        self.assert_still_serving()

    def test_continuation_flood_ends_at_the_header_list_limit(self):
        """A field block that never ends is cut off at the first fragment
        after its list has gone over the limit; no more than 2.2 MB is sent
        before the GOAWAY is awaited."""
        w = Wire()
        try:
            w.start()
            w.send(frame(HEADERS, END_STREAM, 1, request_block()))
            sent, frames = 0, []
            while sent + 16384 <= 2_200_000 and not w.closed and GOAWAY not in [f.type for f in frames]:
                try:
                    # Whole fields of 34 bytes each in the list's measure.
                    w.send(frame(CONTINUATION, 0, 1, b"\x00\x01x\x01y" * 3276 + b"\x00\x01x\x00"))
                except (BrokenPipeError, ConnectionResetError):
                    break
                sent += 16384
                frames += w.drain()
            frames += w.until_closed()
            self.assertEqual([code_of(f.payload, 4) for f in frames if f.type == GOAWAY], [PROTOCOL_ERROR])
        finally:
            w.close()
        self.assert_still_serving()

    def test_listings_to_a_client_that_does_not_read(self):
        """250 streams for a 650 kB listing with the window at 0: each
        response waits with a bounded part of the page, and the listing is
        held once."""
        w = Wire(decode=False)
        try:
            w.start((INITIAL_WINDOW_SIZE, 0))
            w.send(*[header_frames(sid, request_block(b"/listing/")) for sid in range(1, 500, 2)])
            w.send(frame(PING, 0, 0, b"listings"))
            w.frames_until(lambda f: f.type == PING and f.flags & ACK)
            # The handlers run after the requests were read; their memory is
            # sampled while they wait for the window.
            peak = 0
            for _ in range(20):
                time.sleep(0.1)
                peak = max(peak, rss_kb())
            self.assertLess(peak, RSS_LIMIT_KB, "server RSS in kB")
            # Then the window opens and one of them completes.
            w.send(window_update(0, 1 << 30), window_update(1, 1 << 30))
            r = Responses()
            collect(w, r, lambda: 1 in r.ended)
            self.assertTrue(r.body[1] == LISTING, "listing differs (%d bytes)" % len(r.body[1]))
        finally:
            w.close()
        self.assert_still_serving()

    def test_control_frame_floods_without_reading(self):
        for name, unit in (("PING", frame(PING, 0, 0, bytes(8))), ("SETTINGS", settings())):
            with self.subTest(name):
                w = Wire(rcvbuf=4096, decode=False)
                try:
                    w.start()
                    # The kernel's socket buffers take a few MB of answers
                    # before the server's own queue grows, so the flood goes
                    # on, without a read, until the server ends the
                    # connection (at most 3,000,000 frames: a slow build reads
                    # them slower than they are sent).
                    closed_while_writing = False
                    sent = 0
                    while sent < 3_000_000:
                        try:
                            w.send(unit * 1000)
                        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, TimeoutError):
                            closed_while_writing = True
                            break
                        sent += 1000
                    # Meanwhile another connection is served.
                    r = curl_h2("https://example.com/a.txt")
                    self.assertEqual(r.stdout, b"hello\n", r.stderr)
                    answers = [f for f in w.until_closed() if f.type == unit[3] and f.flags & ACK]
                    self.assertLess(len(answers), sent, "closed while writing: %s" % closed_while_writing)
                finally:
                    w.close()
                self.assert_still_serving()


if __name__ == "__main__":
    unittest.main(argv=[__file__])
