#!/usr/bin/env python3
"""Full TLS 1.3 handshakes: X25519MLKEM768 against x25519 on onesite, and
x25519 on onesite against nginx and h2o.

Usage (root):
  bench/pq_handshakes.py --binary build/release/onesite \\
      --client build/release/bench/handshake_client [--runs 5] [--duration 5] [--threads 16] [--verify]
      [--peers nginx,h2o]

Re-executes itself under `unshare -mn` and sets up the namespace as bench.py
does (loopback, a tmpfs over /var/www, the fixture files, a test CA and an
ECDSA P-256 certificate for example.com in onesite's certificate cache).
onesite runs pinned to CPU 0 (one I/O thread, as it sizes its pool by its
affinity); handshake_client runs pinned to CPU 1 with THREADS threads, each
looping connect, full handshake, `GET /` with `Connection: close`, response,
close. The client skips certificate verification unless --verify is given.

With --peers (default nginx,h2o; empty for none), those servers run beside
onesite on CPU 0 as bench.py sets them up, and take the same x25519 load.
Two series, each rotating through the cases (onesite's two groups, then each
peer's x25519) run by run, every figure the median over its runs:
- saturated: the client as fast as it can; handshakes/s, and the server's CPU
  time per handshake (utime+stime from /proc over the run);
- paced: both groups at the same rate, 80% of the lower saturated rate, so
  that the server's CPU per handshake is compared under the same load (an
  event loop that is less busy wakes up more often per handshake).
Prints a Markdown table and writes the raw runs to --out.
"""
import argparse
import json
import os
import resource
import statistics
import sys

import bench as b

# The group the client sends its one key share for, then P-256: onesite
# uses its ECDSA P-256 certificate (the only one here) only for a client
# that lists P-256.
GROUPS = {"X25519MLKEM768": "X25519MLKEM768:P-256", "x25519": "x25519:P-256"}


def handshake_load(client, port, seconds, threads, groups, cafile, rate):
    def load():
        cmd = (["taskset", "-c", b.CLIENT_CPU, client] + (["--rate", "%.0f" % rate] if rate else []) +
               (["--cafile", cafile] if cafile else []) +
               [str(port), str(seconds), str(threads), b.TLS_NAME, groups])
        ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        p = b.run(cmd, timeout=seconds + 60)
        ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        c = json.loads(p.stdout.strip().splitlines()[-1])
        if p.stderr:
            b.progress("  client: " + p.stderr.strip().splitlines()[0])
        return {
            "requests": c["full_tls13"],
            "rps": c["full_tls13"] / c["elapsed_s"],
            "p99_ms": None,
            "errors": c["errors"] + c["reused"] + c["other_version"] + c["bad_status"],
            "groups": c["groups"],
            "wrk_cpu_s": (ru1.ru_utime + ru1.ru_stime) - (ru0.ru_utime + ru0.ru_stime),
        }
    return load


def cases(servers):
    """(label, server, group) for each series: onesite's two groups, then
    each peer with x25519."""
    out = [("onesite " + g, servers["onesite"], g) for g in GROUPS]
    return out + [(name + " x25519", server, "x25519") for name, server in servers.items() if name != "onesite"]


def series(servers, args, client, cafile, rate=None):
    todo = cases(servers)
    runs = {label: [] for label, _, _ in todo}
    for i in range(args.runs):
        k = i % len(todo)
        for label, server, group in todo[k:] + todo[:k]:
            r = b.measure(server, "/", None, args.duration,
                          load=handshake_load(client, server.tls_port, args.duration, args.threads, GROUPS[group],
                                              cafile, rate))
            if set(r["groups"]) - {group}:
                sys.exit("%s run negotiated %s" % (label, r["groups"]))
            runs[label].append(r)
            b.progress("  run %d %-22s %7.0f handshakes/s  server %6.1f us/handshake  busy %.0f%% "
                       "(client %.0f%%, others %.0f%%)  errors %d"
                       % (i + 1, label, r["rps"], r["cpu_per_req_us"], r["core_busy_pct"], r["wrk_busy_pct"],
                          r["others_pct"], r["errors"]))
            if r["errors"]:
                b.progress("  server log: " + server.log_tail().strip().splitlines()[-1])
    return runs


def med(runs, name, field):
    return statistics.median(r[field] for r in runs[name])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True, help="the onesite binary (a release build)")
    ap.add_argument("--client", required=True, help="the handshake_client binary (same build)")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--duration", type=int, default=5, help="seconds per run")
    ap.add_argument("--threads", type=int, default=16, help="client threads")
    ap.add_argument("--verify", action="store_true", help="the client verifies the chain")
    ap.add_argument("--peers", default="nginx,h2o", help="servers that also take the x25519 load")
    ap.add_argument("--out", default="/tmp/pq_handshakes.json", help="raw runs as JSON")
    args = ap.parse_args()
    peers = [p for p in args.peers.split(",") if p]
    if set(peers) - {"nginx", "h2o"}:
        sys.exit("--peers takes nginx and h2o")
    if not (1 <= args.runs <= 50 and 1 <= args.duration <= 120 and 1 <= args.threads <= 256):
        sys.exit("--runs, --duration or --threads out of range")
    if os.environ.get("PQ_BENCH_IN_NAMESPACE") != "1":
        if os.geteuid() != 0:
            sys.exit("pq_handshakes.py needs root (unshare -mn)")
        env = dict(os.environ, PQ_BENCH_IN_NAMESPACE="1")
        os.execvpe("unshare", ["unshare", "-mn", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)

    binary, client = os.path.abspath(args.binary), os.path.abspath(args.client)
    os.sched_setaffinity(0, {int(b.CLIENT_CPU)})
    b.enter_sandbox()
    b.raise_fd_limit(4096)
    b.make_fixtures()
    cafile = b.make_certs()
    b.mount_hosts()
    b.QUIET.update(limit_s=20, budget_s=60)
    servers = {name: b.Server(name, binary, 1024, cafile) for name in ["onesite"] + peers}
    cafile_for_client = cafile if args.verify else None
    try:
        for server in servers.values():
            server.start()
        if "hybrid key exchange unavailable" in servers["onesite"].log_tail():
            sys.exit("onesite could not load the hybrid group's provider: " + servers["onesite"].log_tail())
        b.progress("saturated")
        saturated = series(servers, args, client, cafile_for_client)
        pace = 0.8 * min(med(saturated, label, "rps") for label in saturated)
        b.progress("paced at %.0f handshakes/s" % pace)
        paced = series(servers, args, client, cafile_for_client, pace)
    finally:
        for server in servers.values():
            server.stop()

    def spread(runs, label):
        v = [r["cpu_per_req_us"] for r in runs[label]]
        return (max(v) - min(v)) / statistics.median(v) * 100

    print("| server, group | handshakes/s | server CPU per handshake | core busy, server / client "
          "| server CPU per handshake at %.0f/s (spread) |" % pace)
    print("|---|---:|---:|---:|---:|")
    for label in saturated:
        print("| %s | %.0f | %.0f µs | %.0f%% / %.0f%% | %.0f µs (%.0f%%) |"
              % (label, med(saturated, label, "rps"), med(saturated, label, "cpu_per_req_us"),
                 med(saturated, label, "core_busy_pct"), med(saturated, label, "wrk_busy_pct"),
                 med(paced, label, "cpu_per_req_us"), spread(paced, label)))
    hybrid, classic = "onesite X25519MLKEM768", "onesite x25519"
    ratio = med(saturated, hybrid, "rps") / med(saturated, classic, "rps")
    cpu_ratio = med(paced, hybrid, "cpu_per_req_us") / med(paced, classic, "cpu_per_req_us")
    print("\nhybrid / x25519: handshake rate %.2fx, server CPU per handshake at the same rate %.2fx"
          % (ratio, cpu_ratio))
    against = {p: med(paced, classic, "cpu_per_req_us") / med(paced, p + " x25519", "cpu_per_req_us")
               for p in peers}
    for p, v in against.items():
        print("onesite / %s, x25519: server CPU per handshake at the same rate %.2fx" % (p, v))
    with open(args.out, "w") as f:
        json.dump({"settings": vars(args), "saturated": saturated, "pace": pace, "paced": paced,
                   "rate_ratio": ratio, "paced_cpu_ratio": cpu_ratio, "paced_cpu_against": against}, f, indent=1)


if __name__ == "__main__":
    main()
