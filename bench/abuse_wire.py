"""Wire-level pieces of the abuse benchmark's clients (abuse_attacks.py,
idle_conns.py): a non-blocking connection with an output queue, HTTP/2
frames and a small HPACK encoder, a frame reader, and a TLS 1.3 ClientHello
built byte by byte (so that it can be cut into records of any size).
"""
import collections
import os
import select
import socket
import ssl
import struct

from hpack import Decoder  # Debian's python3-hpack
from hpack.hpack import encode_integer

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4

SETTINGS_ENABLE_PUSH = 0x2
SETTINGS_MAX_CONCURRENT_STREAMS = 0x3
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
MAX_WINDOW = 2 ** 31 - 1
DEFAULT_MAX_FRAME = 16384

TLS_NAME = "example.com"


def tls_context(cafile, alpn=None):
    """A client context that verifies the chain against `cafile` (no
    verification when it is None) and offers `alpn` (a list) if given."""
    if cafile:
        ctx = ssl.create_default_context(cafile=cafile)
    else:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


def connect(port, ctx=None, timeout=10.0, server_name=TLS_NAME):
    """A blocking connection to 127.0.0.1:port (TCP_NODELAY), TLS over it when ctx is given."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if ctx is not None:
        try:
            s = ctx.wrap_socket(s, server_hostname=server_name)
        except BaseException:
            s.close()
            raise
    return s


class Wire:
    """A connection driven by poll: queued output goes out as the socket takes
    it, input is appended to `inbuf`. Over TLS the socket is an SSLSocket
    (partial writes are on in Python's ssl module, so send() takes what fits)."""

    def __init__(self, port, ctx=None, timeout=10.0):
        self.sock = connect(port, ctx, timeout)
        self.alpn = self.sock.selected_alpn_protocol() if ctx is not None else None
        self.sock.setblocking(False)
        self.tls = ctx is not None
        self.out = collections.deque()  # bytes objects, sent without copying them
        self.out_off = 0  # bytes of out[0] already sent
        self.out_len = 0
        self.inbuf = bytearray()
        self.sent = 0
        self.received = 0
        self.closed = False
        self.error = None

    def fileno(self):
        return self.sock.fileno()

    def queue(self, data):
        if data:
            self.out.append(bytes(data))
            self.out_len += len(data)

    def pending(self):
        return self.out_len - self.out_off

    def events(self):
        if self.closed:
            return 0
        return select.POLLIN | (select.POLLOUT if self.out else 0)

    def flush(self):
        while self.out and not self.closed:
            head = self.out[0]
            try:
                n = self.sock.send(memoryview(head)[self.out_off:self.out_off + (1 << 20)])
            except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                return
            except OSError as e:
                self._close(e)
                return
            if n <= 0:
                return
            self.sent += n
            self.out_off += n
            if self.out_off == len(head):
                self.out.popleft()
                self.out_len -= len(head)
                self.out_off = 0

    def read(self):
        while not self.closed:
            try:
                b = self.sock.recv(1 << 20)
            except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
                return
            except OSError as e:
                self._close(e)
                return
            if not b:
                self._close(None)
                return
            self.inbuf += b
            self.received += len(b)

    def pump(self, timeout):
        """Waits up to `timeout` seconds for the socket, then moves what it can."""
        pump_many([self], timeout)

    def _close(self, error):
        self.closed = True
        self.error = None if error is None else type(error).__name__

    def close(self, reset=False):
        if reset:
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        try:
            self.sock.close()
        except OSError:
            pass
        self.closed = True


class BlockingWire:
    """What H2Client needs of a blocking socket: `inbuf`, and queue() that sends at once."""

    def __init__(self, sock):
        self.sock = sock
        self.inbuf = bytearray()

    def queue(self, data):
        self.sock.sendall(data)


def pump_many(wires, timeout):
    poller = select.poll()
    live = {}
    for w in wires:
        ev = w.events()
        if ev:
            poller.register(w.fileno(), ev)
            live[w.fileno()] = w
    if not live:
        return
    for fd, ev in poller.poll(max(0, timeout) * 1000):
        w = live[fd]
        if ev & (select.POLLIN | select.POLLHUP | select.POLLERR):
            w.read()
        if ev & select.POLLOUT:
            w.flush()
    # TLS may hold decrypted bytes that poll cannot see; read them too.
    for w in wires:
        if w.tls and not w.closed and w.sock.pending():
            w.read()


# ---------------------------------------------------------------- HTTP/2 frames


def frame(ftype, flags, stream, payload=b""):
    n = len(payload)
    return struct.pack(">BHBBI", n >> 16, n & 0xFFFF, ftype, flags, stream & 0x7FFFFFFF) + payload


def settings(pairs=()):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def window_update(stream, increment):
    return frame(WINDOW_UPDATE, 0, stream, struct.pack(">I", increment))


def ping(payload, ack=False):
    return frame(PING, ACK if ack else 0, 0, payload)


def priority(stream, depends_on=0, weight=16):
    return frame(PRIORITY, 0, stream, struct.pack(">IB", depends_on, weight - 1))


def hpack_int(value, prefix_bits):
    return bytes(encode_integer(value, prefix_bits))


def hpack_literal(name_or_index, value):
    """A literal field without indexing and without Huffman coding; the name
    by its static-table index when an int."""
    v = value.encode() if isinstance(value, str) else value
    if isinstance(name_or_index, int):
        head = hpack_int(name_or_index, 4)
    else:
        n = name_or_index.encode()
        head = b"\x00" + hpack_int(len(n), 7) + n
    return head + hpack_int(len(v), 7) + v


def request_block(path, authority=TLS_NAME, extra=()):
    """GET https://authority/path: :method GET and :scheme https from the
    static table, :path and :authority as literals, then `extra` fields."""
    block = b"\x82\x87" + hpack_literal(4, path) + hpack_literal(1, authority)
    for name, value in extra:
        block += hpack_literal(name, value)
    return block


def request_frames(stream, block, max_frame=DEFAULT_MAX_FRAME):
    """HEADERS (END_STREAM) and as many CONTINUATION frames as the block needs."""
    parts = [block[i:i + max_frame] for i in range(0, len(block), max_frame)] or [b""]
    out = []
    for i, part in enumerate(parts):
        flags = END_HEADERS if i == len(parts) - 1 else 0
        if i == 0:
            out.append(frame(HEADERS, flags | END_STREAM, stream, part))
        else:
            out.append(frame(CONTINUATION, flags, stream, part))
    return b"".join(out)


def client_preface(window=None, connection_window=None):
    """The preface and SETTINGS (push off, the initial stream window if
    given), and a connection WINDOW_UPDATE up to `connection_window`."""
    pairs = [(SETTINGS_ENABLE_PUSH, 0)]
    if window is not None:
        pairs.append((SETTINGS_INITIAL_WINDOW_SIZE, window))
    out = PREFACE + settings(pairs)
    if connection_window and connection_window > 65535:
        out += window_update(0, connection_window - 65535)
    return out


def next_frame(buf, pos):
    """(type, flags, stream, payload, next position) of the whole frame at
    `pos` of `buf`, or None when the frame has not fully arrived."""
    if len(buf) - pos < 9:
        return None
    n = buf[pos] << 16 | buf[pos + 1] << 8 | buf[pos + 2]
    end = pos + 9 + n
    if len(buf) < end:
        return None
    stream = struct.unpack_from(">I", buf, pos + 5)[0] & 0x7FFFFFFF
    return buf[pos + 3], buf[pos + 4], stream, bytes(buf[pos + 9:end]), end


class H2Client:
    """The client side of one HTTP/2 connection over a Wire: acknowledges
    SETTINGS and PING, learns the peer's stream limit, and tracks responses
    (status, body bytes, end) by stream."""

    def __init__(self, wire):
        self.wire = wire
        self.decoder = Decoder()
        self.decoder.max_header_list_size = 1 << 24
        self.max_streams = None
        self.got_settings = False
        self.streams = {}  # id -> {"status", "bytes", "done", "reset"}
        self.goaway = None  # error code of a GOAWAY received
        self.frames = {}  # frames received by type
        self.pos = 0
        self.block = None  # (stream, bytes) of a header block awaiting CONTINUATION
        self.ping_acks = 0
        self.ack_run = None  # 64 acks of one PING payload in a row, skipped in one step

    def expect_acks(self, payload):
        self.ack_run = ping(payload, ack=True) * 64

    def open(self, stream):
        self.streams[stream] = {"status": None, "bytes": 0, "done": False, "reset": None}

    def process(self):
        buf = self.wire.inbuf
        run = self.ack_run
        while True:
            if run is not None and buf.startswith(run, self.pos):
                self.pos += len(run)
                self.ping_acks += 64
                self.frames[PING] = self.frames.get(PING, 0) + 64
                continue
            f = next_frame(buf, self.pos)
            if f is None:
                break
            ftype, flags, stream, payload, self.pos = f
            self.frames[ftype] = self.frames.get(ftype, 0) + 1
            self.handle(ftype, flags, stream, payload)
        if self.pos > 1 << 20:
            del buf[:self.pos]
            self.pos = 0

    def handle(self, ftype, flags, stream, payload):
        st = self.streams.get(stream)
        if ftype == SETTINGS and not flags & ACK:
            self.got_settings = True
            for i in range(0, len(payload) - 5, 6):
                k, v = struct.unpack_from(">HI", payload, i)
                if k == SETTINGS_MAX_CONCURRENT_STREAMS:
                    self.max_streams = v
            self.wire.queue(frame(SETTINGS, ACK, 0))
        elif ftype == PING:
            if flags & ACK:
                self.ping_acks += 1
            else:
                self.wire.queue(ping(payload, ack=True))
        elif ftype == GOAWAY:
            self.goaway = struct.unpack_from(">I", payload, 4)[0] if len(payload) >= 8 else -1
        elif ftype in (HEADERS, CONTINUATION):
            if ftype == HEADERS:
                pad = payload[0] if flags & 0x8 else 0
                skip = (1 if flags & 0x8 else 0) + (5 if flags & 0x20 else 0)
                self.block = (stream, payload[skip:len(payload) - pad], flags & END_STREAM)
            elif self.block is not None:
                self.block = (self.block[0], self.block[1] + payload, self.block[2])
            if flags & END_HEADERS and self.block is not None:
                sid, block, end = self.block
                self.block = None
                fields = self.decoder.decode(block, raw=True)
                st = self.streams.get(sid)
                if st is not None:
                    for name, value in fields:
                        if name == b":status" and st["status"] is None:
                            st["status"] = int(value)
                    if end:
                        st["done"] = True
        elif ftype == DATA and st is not None:
            pad = payload[0] if flags & 0x8 else 0
            st["bytes"] += len(payload) - (1 + pad if flags & 0x8 else 0)
            if flags & END_STREAM:
                st["done"] = True
        elif ftype == RST_STREAM and st is not None:
            st["reset"] = struct.unpack(">I", payload[:4])[0] if len(payload) >= 4 else -1
            st["done"] = True

    def done_count(self):
        return sum(1 for s in self.streams.values() if s["done"])


# ---------------------------------------------------------------- TLS ClientHello


def _ext(kind, body):
    return struct.pack(">HH", kind, len(body)) + body


def client_hello(total, server_name=TLS_NAME, alpn=None):
    """A ClientHello handshake message (with its 4-byte header) of exactly
    `total` bytes offering TLS 1.3 and 1.2: x25519 and P-256, one x25519 key
    share of random bytes, SNI, and a padding extension that makes up the size."""
    name = server_name.encode()
    exts = [
        _ext(0x0000, struct.pack(">HBH", len(name) + 3, 0, len(name)) + name),
        _ext(0x000a, struct.pack(">HHH", 4, 0x001d, 0x0017)),
        _ext(0x000d, struct.pack(">H", 8) + struct.pack(">HHHH", 0x0403, 0x0804, 0x0805, 0x0503)),
        _ext(0x000b, b"\x01\x00"),
        _ext(0x002b, b"\x04\x03\x04\x03\x03"),
        _ext(0x002d, b"\x01\x01"),
        _ext(0x0033, struct.pack(">HHH", 36, 0x001d, 32) + os.urandom(32)),
    ]
    if alpn:
        names = b"".join(bytes([len(p)]) + p.encode() for p in alpn)
        exts.append(_ext(0x0010, struct.pack(">H", len(names)) + names))
    # The TLS 1.3 suites, then ECDHE-ECDSA ones of TLS 1.2, as common clients
    # offer them (a server may pick its certificate's key type by them).
    tls13, ecdsa12 = (0x1301, 0x1302, 0x1303), (0xC02B, 0xC02C, 0xCCA9)
    suites = struct.pack(">H6H", 12, *tls13, *ecdsa12)
    fixed = b"\x03\x03" + os.urandom(32) + b"\x20" + os.urandom(32) + suites + b"\x01\x00"
    body_wo_pad = fixed + 2 * b"\x00" + b"".join(exts)
    pad = total - 4 - len(body_wo_pad) - 4  # the padding extension's own 4-byte header
    if pad < 0:
        raise ValueError("a ClientHello of %d bytes is too small" % total)
    exts.append(_ext(0x0015, b"\x00" * pad))
    ext_bytes = b"".join(exts)
    body = fixed + struct.pack(">H", len(ext_bytes)) + ext_bytes
    assert len(body) + 4 == total
    return struct.pack(">I", 0x01000000 | len(body)) + body


def records(message, size):
    """The handshake message cut into handshake records of `size` bytes."""
    out = []
    for i in range(0, len(message), size):
        part = message[i:i + size]
        out.append(struct.pack(">BHH", 22, 0x0301, len(part)) + part)
    return out
