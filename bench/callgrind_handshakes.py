#!/usr/bin/env python3
"""Instructions per full TLS 1.3 handshake, by callgrind, for onesite or
nginx, split by the object the instructions ran in.

Runs in a fresh network and mount namespace like bench.py (and with its
fixtures, certificates and server set-ups):

    sudo unshare -mn -- python3 bench/callgrind_handshakes.py --binary build/release/onesite \\
        --client build/release/bench/handshake_client --server nginx --groups x25519:P-256

The server runs under callgrind (nginx without its master process, so that
the one process does the work); handshake_client, on the client core, loops
connect, full handshake offering GROUPS (one key share, for the first
group), `GET /` with `Connection: close`, response, close. After a warm-up
the counters are zeroed, the load runs for --seconds, and they are dumped:
the dump's instructions divided by the full handshakes the client counted.
Callgrind counts user-space instructions only: the kernel's share (accept,
TCP, close) is not in these figures, and instructions are not seconds, but
the same binary and inputs give the same counts whatever else the machine
is doing, which is what makes two servers comparable here to a per cent.
"""
import argparse
import collections
import glob
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import callgrind_requests  # noqa: E402


def self_cost_by_object(path):
    """Total instructions of a dump, and each object's self cost."""
    total, objects, names = 0, collections.Counter(), {}
    current, skip_next = "?", False
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
                continue
            if line.startswith(("ob=", "cob=")):
                # An object is named where it first appears, as caller or callee.
                m = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.strip())
                if m and m.group(2):
                    names[m.group(1)] = m.group(2)
                if line.startswith("ob="):
                    current = names.get(m.group(1), m.group(1)) if m else line.strip()[3:]
                continue
            if line.startswith("calls="):
                skip_next = True  # the next cost line is the call's inclusive cost
                continue
            if line[:1].isdigit() or line[:1] in "+-*":
                parts = line.split()
                if skip_next:
                    skip_next = False
                elif len(parts) >= 2:
                    objects[current] += int(parts[1])
    return total, objects


def server_command(name, binary, cafile):
    server = bench.Server(name, binary, 1024, cafile)
    if name != "nginx":
        return server.cmd
    # One process: the worker's work is done by the process callgrind watches.
    conf = server.cmd[-1]
    with open(conf) as f:
        text = f.read()
    with open(conf, "w") as f:
        f.write(text.replace("daemon off;", "daemon off;\nmaster_process off;"))
    return server.cmd


def handshakes(client, port, seconds, groups):
    cmd = ["taskset", "-c", bench.CLIENT_CPU, client, str(port), str(seconds), "4", bench.TLS_NAME, groups]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 120)
    c = json.loads(p.stdout.strip().splitlines()[-1])
    bad = c["errors"] + c["reused"] + c["other_version"] + c["bad_status"]
    if bad or not c["full_tls13"]:
        sys.exit("handshake_client: %s\n%s" % (c, p.stderr[-2000:]))
    return c["full_tls13"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True, help="the onesite binary (also for the fixtures' set-up)")
    ap.add_argument("--client", required=True, help="the handshake_client binary")
    ap.add_argument("--server", choices=["onesite", "nginx"], default="onesite")
    ap.add_argument("--groups", default="x25519:P-256", help="the client's group list (default x25519:P-256; list P-256 so that onesite picks its ECDSA certificate)")
    ap.add_argument("--seconds", type=int, default=30, help="length of the counted load (default 30)")
    ap.add_argument("--top", type=int, default=12, help="list this many objects")
    ap.add_argument("--out", default="/tmp/onesite-callgrind-hs", help="where the dumps go")
    args = ap.parse_args()
    binary, client = os.path.abspath(args.binary), os.path.abspath(args.client)
    cafile = callgrind_requests.prepare(args.out)
    cmd = server_command(args.server, binary, cafile)
    port = bench.TLS_PORTS[args.server]
    log = open(os.path.join(args.out, "log"), "wb")
    proc = subprocess.Popen(["taskset", "-c", bench.SERVER_CPU, "valgrind", "--tool=callgrind", "--dump-instr=no",
                             "--callgrind-out-file=" + os.path.join(args.out, "cg.%p")] + cmd,
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while True:
            try:
                if bench.https_get(port, "/", cafile)[0] == 200:
                    break
            except OSError:
                pass
            if proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("%s did not answer under callgrind; see %s/log" % (args.server, args.out))
            time.sleep(0.5)

        def control(*a):
            subprocess.run(["callgrind_control"] + list(a) + [str(proc.pid)], capture_output=True, check=True)
        handshakes(client, port, 5, args.groups)
        control("-z")
        count = handshakes(client, port, args.seconds, args.groups)
        control("-d")
        time.sleep(1)
    finally:
        os.killpg(proc.pid, 15)
        proc.wait(timeout=60)
    dumps = sorted(glob.glob(os.path.join(args.out, "cg.%d.*" % proc.pid)), key=lambda p: int(p.rsplit(".", 1)[1]))
    total, objects = self_cost_by_object(dumps[0])
    print("%s, %s, %d full handshakes: %.0f instructions per handshake" % (args.server, args.groups, count,
                                                                           total / count))
    for ob, cost in objects.most_common(args.top):
        print("%10.0f  %5.1f%%  %s" % (cost / count, cost / max(total, 1) * 100, ob))


if __name__ == "__main__":
    main()
