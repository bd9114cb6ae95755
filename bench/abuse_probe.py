#!/usr/bin/env python3
"""The probe client of the abuse benchmark (run by abuse.py, on the client core).

Usage: abuse_probe.py PORT [--tls CAFILE] [--interval S] [--timeout S]

Fetches `/` over a fresh connection every --interval seconds (or as soon as
the previous fetch ends, when that took longer): plain HTTP/1.1 with `Host:
localhost`, or with --tls HTTP/1.1 over TLS with SNI and `Host:
example.com`, the chain verified against CAFILE. A fetch that has not
received the whole response after --timeout seconds, or fails, counts as
--timeout seconds. Runs until a line arrives on standard input, then prints
one JSON line: {"probes": [[start, seconds, status or null], ...]}, start
in CLOCK_MONOTONIC, which abuse.py shares.
"""
import argparse
import json
import os
import select
import socket
import ssl
import sys
import time

import abuse_wire as w
from idle_conns import read_response


def fetch(port, ctx, host, timeout):
    deadline = time.monotonic() + timeout
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if ctx is not None:
            s.settimeout(max(0.001, deadline - time.monotonic()))
            s = ctx.wrap_socket(s, server_hostname=host)
        s.sendall(("GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host).encode())
        return read_response(s, deadline)
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("port", type=int)
    ap.add_argument("--tls", metavar="CAFILE")
    ap.add_argument("--interval", type=float, default=0.05)
    ap.add_argument("--timeout", type=float, default=5.0)
    args = ap.parse_args()
    # Ahead of the attacking client on the shared core, so that its own
    # scheduling adds little to what it measures.
    try:
        os.nice(-10)
    except OSError:
        pass
    ctx = w.tls_context(args.tls) if args.tls else None
    host = w.TLS_NAME if args.tls else "localhost"
    probes = []
    while True:
        t0 = time.monotonic()
        try:
            status = fetch(args.port, ctx, host, args.timeout)
            took = min(time.monotonic() - t0, args.timeout)
        except (OSError, ssl.SSLError, EOFError, ValueError, IndexError):
            status, took = None, args.timeout
        probes.append([t0, took, status])
        wait = max(0.0, t0 + args.interval - time.monotonic())
        if select.select([sys.stdin], [], [], wait)[0]:
            break
    print(json.dumps({"probes": probes}), flush=True)


if __name__ == "__main__":
    main()
