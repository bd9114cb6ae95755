#!/usr/bin/env python3
"""System calls per request: onesite, nginx and h2o side by side.

Runs in a fresh network and mount namespace like bench.py (and with its
fixtures, certificates and server configurations):

    sudo unshare -mn -- python3 bench/syscalls.py --binary build/release/onesite

For each server and path (the small file over plain HTTP/1.1 and over TLS),
strace counts the server's system calls (`strace -c -f` on every process of
the server) while wrk sends keep-alive requests for a fixed time; the counts
are divided by the requests wrk completed. strace slows the server many
times over, so the request rate under it means nothing; the calls per request
do not depend on it.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

PATHS = [("plain", False), ("tls", True)]


def strace_counts(text):
    """The calls column of `strace -c`, by system call name."""
    counts = {}
    for line in text.splitlines():
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
        if m and m.group(2) != "total":
            counts[m.group(2)] = counts.get(m.group(2), 0) + int(m.group(1))
    return counts


def measure(server, tls, conns, seconds):
    port = server.tls_port if tls else server.port
    pids = bench.process_tree(server.proc.pid)
    cmd = ["strace", "-c", "-f", "-o", "/dev/stderr"]
    for p in pids:
        cmd += ["-p", str(p)]
    tracer = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)  # strace attaches
    try:
        load = bench.wrk(port, "/", conns, seconds, tls=tls)
    finally:
        tracer.send_signal(signal.SIGINT)
        _, err = tracer.communicate(timeout=60)
    counts = strace_counts(err)
    return load["requests"], counts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--conns", type=int, default=64)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--servers", default=",".join(bench.SERVERS))
    args = ap.parse_args()

    bench.enter_sandbox()
    bench.take_client_core("wrk")
    bench.raise_fd_limit(20000)
    bench.make_fixtures()
    cafile = bench.make_certs()
    bench.mount_hosts()
    names = args.servers.split(",")
    servers = {n: bench.Server(n, os.path.abspath(args.binary), 11024, cafile) for n in names}
    rows = []
    try:
        for s in servers.values():
            s.start()
        for label, tls in PATHS:
            for name, s in servers.items():
                requests, counts = measure(s, tls, args.conns, args.seconds)
                rows.append((label, name, requests, counts))
    finally:
        for s in servers.values():
            s.stop()

    for label, name, requests, counts in rows:
        total = sum(counts.values())
        per = {k: v / max(requests, 1) for k, v in counts.items()}
        top = ", ".join("%s %.2f" % (k, v) for k, v in sorted(per.items(), key=lambda kv: -kv[1]) if v >= 0.01)
        print("%-5s %-8s %8d requests  %6.2f calls/request  (%s)" % (label, name, requests,
                                                                   total / max(requests, 1), top))


if __name__ == "__main__":
    main()
