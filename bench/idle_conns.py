"""Opens N keep-alive connections, makes one request on each and holds them.

Usage: idle_conns.py PORT COUNT PATH [--tls SERVER_NAME CAFILE] [--state STATE] [--field-size N]

With --tls every connection does a TLS handshake first (SNI SERVER_NAME, the
chain verified against CAFILE) and the request carries `Host: SERVER_NAME`;
without it, plain HTTP with `Host: localhost`.

--state leaves each connection in another waiting state (abuse.py):
  keepalive    (the default) one request answered, then idle
  silent       connected, nothing sent
  mid-head     the request line and Host field sent, not the end of the head
  mid-hello    the first 200 bytes of a 512-byte TLS ClientHello sent (no --tls)
  h2           (with --tls) HTTP/2 by ALPN, one GET of PATH answered, then idle
  h2-bigfield  (with --tls) the same, the request with one more field of
               --field-size bytes (in HEADERS and CONTINUATION frames)

Prints "opened N" once every connection is in its state, then waits for a
line on standard input (or 120 s at most), prints "open M" with the number
of connections the server has not closed meanwhile, then "statuses {...}"
(a JSON count of the answers each connection got), resets them all and
exits. Used by bench.py to measure a server's memory per idle connection.
"""
import argparse
import json
import resource
import select
import socket
import ssl
import struct
import sys
import time

import abuse_wire as w

LIMIT_S = 120


def read_response(s, deadline=None):
    """Reads one response with a Content-Length body; returns its status.
    With a deadline (time.monotonic()), every wait ends by then (socket.timeout)."""
    def recv():
        if deadline is not None:
            s.settimeout(max(0.001, deadline - time.monotonic()))
        return s.recv(65536)
    buf = b""
    while b"\r\n\r\n" not in buf:
        b = recv()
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
        b = recv()
        if not b:
            raise EOFError("closed inside a body")
        rest += b
    return int(lines[0].split(b" ")[1])


def h2_exchange(s, path, host, extra):
    """One GET over HTTP/2 on the blocking TLS socket `s`: returns the
    response's status, "reset N", "goaway N" or "closed"."""
    wire = w.BlockingWire(s)
    client = w.H2Client(wire)
    client.open(1)
    wire.queue(w.client_preface() + w.request_frames(1, w.request_block(path, host, extra)))
    st = client.streams[1]
    while not st["done"] and client.goaway is None:
        b = s.recv(65536)
        if not b:
            return "closed"
        wire.inbuf += b
        client.process()
    if st["status"] is not None:
        return st["status"]
    if st["reset"] is not None:
        return "reset %d" % st["reset"]
    return "goaway %d" % client.goaway


def open_one(port, ctx, host, path, state, field_size):
    """A connection put in `state`, and what the server answered (None when nothing was asked)."""
    s = w.connect(port, ctx, server_name=host)
    try:
        if state == "keepalive":
            s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host)).encode())
            return s, read_response(s)
        if state == "mid-head":
            s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n" % (path, host)).encode())
        elif state == "mid-hello":
            s.sendall(w.records(w.client_hello(512), 512)[0][:200])
        elif state in ("h2", "h2-bigfield"):
            extra = [("x-big", "a" * field_size)] if state == "h2-bigfield" else []
            return s, h2_exchange(s, path, host, extra)
        return s, None
    except BaseException:
        s.close()
        raise


def closed_count(socks, tls):
    """How many of the connections the server has closed: they read as ready (EOF or reset)."""
    poller = select.poll()
    events = select.POLLIN | getattr(select, "POLLRDHUP", 0)
    for s in socks:
        poller.register(s.fileno(), events)
    by_fd = {s.fileno(): s for s in socks}
    closed = 0
    for fd, revents in poller.poll(0):
        if not tls or revents & (select.POLLHUP | select.POLLERR | getattr(select, "POLLRDHUP", 0)):
            closed += 1
            continue
        # TLS: readable may be only records the library has not consumed yet
        # (a session ticket, an HTTP/2 frame); it is closed if reading them
        # ends in EOF or an error.
        s = by_fd[fd]
        s.setblocking(False)
        try:
            while s.recv(65536):
                pass
            closed += 1
        except ssl.SSLWantReadError:
            pass
        except OSError:
            closed += 1
    return closed


def main():
    ap = argparse.ArgumentParser(description="Holds COUNT connections in one waiting state.")
    ap.add_argument("port", type=int)
    ap.add_argument("count", type=int)
    ap.add_argument("path")
    ap.add_argument("--tls", nargs=2, metavar=("SERVER_NAME", "CAFILE"))
    ap.add_argument("--state", default="keepalive",
                    choices=["keepalive", "silent", "mid-head", "mid-hello", "h2", "h2-bigfield"])
    ap.add_argument("--field-size", type=int, default=1000000)
    args = ap.parse_args()
    ctx, host = None, "localhost"
    if args.tls:
        host = args.tls[0]
        ctx = w.tls_context(args.tls[1], ["h2"] if args.state.startswith("h2") else None)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard) if hard != resource.RLIM_INFINITY else want, hard))
    socks = []
    statuses = {}
    deadline = time.monotonic() + LIMIT_S
    for _ in range(args.count):
        if time.monotonic() > deadline:
            break
        if args.state == "keepalive":
            s, status = open_one(args.port, ctx, host, args.path, args.state, args.field_size)
            if status != 200:
                raise SystemExit("status %d" % status)
        else:
            try:
                s, status = open_one(args.port, ctx, host, args.path, args.state, args.field_size)
            except (OSError, EOFError) as e:
                s, status = None, "failed: " + type(e).__name__
        if status is not None:
            statuses[str(status)] = statuses.get(str(status), 0) + 1
        if s is not None:
            socks.append(s)
    print("opened %d" % len(socks), flush=True)

    ready, _, _ = select.select([sys.stdin], [], [], LIMIT_S)
    if ready:
        sys.stdin.readline()

    print("open %d" % (len(socks) - closed_count(socks, ctx is not None)), flush=True)
    print("statuses " + json.dumps(statuses), flush=True)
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
