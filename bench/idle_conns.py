"""Opens N keep-alive connections, makes one request on each and holds them.

Usage: idle_conns.py PORT COUNT PATH [--tls SERVER_NAME CAFILE]

With --tls every connection does a TLS handshake first (SNI SERVER_NAME, the
chain verified against CAFILE) and the request carries `Host: SERVER_NAME`;
without it, plain HTTP with `Host: localhost`.

Prints "opened N" once every connection has had its response, then waits
for a line on standard input (or 120 s at most), prints "open M" with the
number of connections the server has not closed meanwhile, resets them all
and exits. Used by bench.py to measure a server's memory per idle
connection.
"""
import resource
import select
import socket
import ssl
import struct
import sys
import time

LIMIT_S = 120


def read_response(s):
    """Reads one response with a Content-Length body; returns its status."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        b = s.recv(65536)
        if not b:
            raise EOFError("closed before a response")
        buf += b
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        b = s.recv(65536)
        if not b:
            raise EOFError("closed inside a body")
        rest += b
    return int(lines[0].split(b" ")[1])


def main():
    port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    ctx, host = None, "localhost"
    if len(sys.argv) == 7 and sys.argv[4] == "--tls":
        host = sys.argv[5]
        ctx = ssl.create_default_context(cafile=sys.argv[6])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard) if hard != resource.RLIM_INFINITY else want, hard))
    request = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host)).encode()
    socks = []
    deadline = time.monotonic() + LIMIT_S
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if ctx is not None:
            s = ctx.wrap_socket(s, server_hostname=host)
        s.sendall(request)
        status = read_response(s)
        if status != 200:
            raise SystemExit("status %d" % status)
        socks.append(s)
    print("opened %d" % len(socks), flush=True)

    ready, _, _ = select.select([sys.stdin], [], [], LIMIT_S)
    if ready:
        sys.stdin.readline()

    # A connection the server closed reads as ready (EOF or reset).
    poller = select.poll()
    events = select.POLLIN | getattr(select, "POLLRDHUP", 0)
    for s in socks:
        poller.register(s.fileno(), events)
    by_fd = {s.fileno(): s for s in socks}
    closed = 0
    for fd, revents in poller.poll(0):
        if ctx is None or revents & (select.POLLHUP | select.POLLERR | getattr(select, "POLLRDHUP", 0)):
            closed += 1
            continue
        # TLS: readable may be only a record the library has not consumed yet
        # (a session ticket); it is closed if reading gives EOF or an error.
        s = by_fd[fd]
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                closed += 1
        except ssl.SSLWantReadError:
            pass
        except OSError:
            closed += 1
    print("open %d" % (len(socks) - closed), flush=True)
    # Reset rather than close, so no TIME_WAIT entries pile up across runs.
    linger = struct.pack("ii", 1, 0)
    for s in socks:
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        except OSError:
            pass
        s.close()


if __name__ == "__main__":
    main()
