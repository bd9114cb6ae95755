#!/usr/bin/env python3
"""Instructions and allocator calls per HTTPS or HTTP/2 request, by callgrind.

Runs in a fresh network and mount namespace like bench.py (and with its
fixtures and certificates):

    sudo unshare -mn -- python3 bench/callgrind_requests.py --binary build/release/onesite --proto h2

onesite runs under callgrind; h2load (64 connections; HTTP/2 with 10 streams
each, or HTTP/1.1 over TLS with --h1) warms it up, then the counters are
dumped after N requests and again after 2N more on new connections. The
difference of the two dumps is N requests without any handshake, so the
figures repeat from run to run (for HTTP/2 within a few per cent: how many
responses share a record depends on timing). With --top, the functions
whose inclusive cost per request is largest.
"""
import argparse
import collections
import glob
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

COUNTED = ["malloc", "free", "realloc", "CRYPTO_malloc", "CRYPTO_zalloc", "CRYPTO_free", "SSL_read_ex",
           "SSL_write_ex", "send"]


def load(proto, count):
    cmd = ["taskset", "-c", bench.CLIENT_CPU, "h2load", "-t1", "-c", "64", "-n", str(count)]
    cmd += ["-m", "10"] if proto == "h2" else ["--h1", "-m", "1"]
    cmd.append("https://%s:%d/" % (bench.TLS_NAME, bench.TLS_PORTS["onesite"]))
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=3600)
    m = re.search(r"requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded", p.stdout)
    if not m or int(m.group(1)) != count:
        sys.exit("h2load did not complete %d requests:\n%s%s" % (count, p.stdout[-2000:], p.stderr[-2000:]))


def calls(path):
    """Total instructions and the calls made to each function of a dump."""
    total, counted, names, callee = 0, collections.Counter(), {}, None
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
            elif line.startswith(("fn=", "cfn=")):
                m = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line.strip())
                if m and m.group(2):
                    names[m.group(1)] = m.group(2)
                if line.startswith("cfn="):
                    callee = names.get(m.group(1)) if m else line.strip()[4:]
            elif line.startswith("calls=") and callee:
                counted[callee] += int(line.split()[0][6:])
                callee = None
    return total, counted


def inclusive(path):
    out = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path],
                         capture_output=True, text=True).stdout
    costs = {}
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+) \([^)]*\)\s+(.*)$", line)
        if m:
            costs[m.group(2)] = int(m.group(1).replace(",", ""))
    return costs


def prepare(out):
    """bench.py's namespace, fixtures, certificates and hosts file, and an
    empty dump directory `out`; returns the test CA's file."""
    bench.enter_sandbox()
    bench.make_fixtures()
    cafile = bench.make_certs()
    bench.mount_hosts()
    os.makedirs(out, exist_ok=True)
    for old in glob.glob(os.path.join(out, "cg.*")):
        os.unlink(old)
    return cafile


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--proto", choices=["h1", "h2"], default="h2")
    ap.add_argument("--requests", type=int, default=20000, help="N (default 20000)")
    ap.add_argument("--top", type=int, default=0, help="list this many functions by inclusive cost")
    ap.add_argument("--out", default="/tmp/onesite-callgrind", help="where the dumps go")
    args = ap.parse_args()
    cafile = prepare(args.out)
    log = open(os.path.join(args.out, "log"), "wb")
    proc = subprocess.Popen(["taskset", "-c", bench.SERVER_CPU, "valgrind", "--tool=callgrind", "--dump-instr=no",
                             "--callgrind-out-file=" + os.path.join(args.out, "cg.%p"), args.binary],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 120
        while True:
            try:
                if bench.https_get(bench.TLS_PORTS["onesite"], "/", cafile)[0] == 200:
                    break
            except OSError:
                pass
            if proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("onesite did not answer under callgrind; see %s/log" % args.out)
            time.sleep(0.5)

        def control(*a):
            subprocess.run(["callgrind_control"] + list(a) + [str(proc.pid)], capture_output=True, check=True)
        load(args.proto, 2000)
        control("-z")
        load(args.proto, args.requests)
        control("-d")
        load(args.proto, 2 * args.requests)
        control("-d")
        time.sleep(1)
    finally:
        proc.terminate()
        proc.wait(timeout=60)
    dumps = sorted(glob.glob(os.path.join(args.out, "cg.%d.*" % proc.pid)), key=lambda p: int(p.rsplit(".", 1)[1]))
    (t1, c1), (t2, c2) = calls(dumps[0]), calls(dumps[1])
    n = args.requests
    print("%s, %d requests: %.0f instructions per request" % (args.proto, n, (t2 - t1) / n))
    for name in COUNTED:
        print("  %-16s %7.3f calls per request" % (name, (c2[name] - c1[name]) / n))
    if args.top:
        a, b = inclusive(dumps[0]), inclusive(dumps[1])
        rows = sorted(((b.get(k, 0) - a.get(k, 0)) / n, k) for k in set(a) | set(b))
        for cost, name in reversed(rows[-args.top:]):
            print("%9.0f  %s" % (cost, name[:160]))


if __name__ == "__main__":
    main()
