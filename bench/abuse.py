#!/usr/bin/env python3
"""Abuse benchmark of onesite, nginx and h2o side by side; run through `bench/run.sh --only abuse`.

Every case runs against each server in turn, a fresh server each time, in
the namespace bench.py sets up (same fixture files, certificates, ports,
CPU pinning), with directory listings on for nginx and h2o. A probe client
(abuse_probe.py) fetches `/` over a fresh connection every 50 ms throughout,
plain HTTP for attacks on the plain port and HTTPS for the others; the
attack comes from abuse_attacks.py, the waiting connections from
idle_conns.py, both on the client core. For every run: the probe's median
and worst latency during the attack, the server's RSS before, at its peak
and some seconds after the attack, its descriptors before and after, its CPU
time, and whether it stayed up. Writes results-abuse.md and
results-abuse.json; `--report-from results-abuse.json` rewrites the report.
"""
import argparse
import datetime
import json
import os
import re
import select
import statistics
import subprocess
import sys
import threading
import time

import abuse_wire as w
import bench as b

BIG_DIR = "big"
BIG_ENTRIES = 4000
PROBE_INTERVAL = 0.05
PROBE_TIMEOUT = 5.0
LATENCY_TARGET_MS = 50.0

# family: the probe's, plain or tls. port: PORTS, TLS_PORTS or H2_PORTS.
# single: one attacking connection at a time (the latency target applies).
CASES = [
    {"key": "priority", "title": "HTTP/2 PRIORITY flood", "family": "tls", "port": "h2", "single": True},
    {"key": "pipeline", "title": "Deep HTTP/1.1 pipelining, every response read", "family": "plain",
     "port": "plain", "single": True},
    {"key": "listings", "title": "Directory listings (4,000 entries) on one HTTP/2 connection", "family": "tls",
     "port": "h2", "single": True},
    {"key": "ping", "title": "HTTP/2 PING flood, every ack read", "family": "tls", "port": "h2", "single": True},
    {"key": "hello", "title": "ClientHello of 65,536 one-byte records", "family": "tls", "port": "tls",
     "single": True},
    {"key": "window0", "title": "HTTP/2 window 0, listings requested on every stream", "family": "tls",
     "port": "h2", "single": True},
    {"key": "bigheads", "title": "Concurrent 1 MiB HTTP/1.1 heads of short fields", "family": "plain",
     "port": "plain", "single": False},
    {"key": "bigfield", "title": "One request with a 1 MB field on HTTP/2, then idle", "family": "tls",
     "port": "h2", "single": False, "state": "h2-bigfield"},
    {"key": "wait-silent", "title": "Waiting: silent TCP on the TLS port", "family": "tls", "port": "tls",
     "single": False, "state": "silent"},
    {"key": "wait-mid-hello", "title": "Waiting: mid-ClientHello", "family": "tls", "port": "tls",
     "single": False, "state": "mid-hello"},
    {"key": "wait-mid-head", "title": "Waiting: mid-head on the plain port", "family": "plain", "port": "plain",
     "single": False, "state": "mid-head"},
    {"key": "wait-h2", "title": "Waiting: idle HTTP/2 after one request", "family": "tls", "port": "h2",
     "single": False, "state": "h2"},
    {"key": "wait-plain", "title": "Waiting: idle plain keep-alive", "family": "plain", "port": "plain",
     "single": False, "state": "keepalive"},
    {"key": "wait-tls", "title": "Waiting: idle TLS keep-alive", "family": "tls", "port": "tls",
     "single": False, "state": "keepalive"},
]
CASE_KEYS = [c["key"] for c in CASES]
WAIT_KEYS = [k for k in CASE_KEYS if k.startswith("wait-")]


def case_port(case, server):
    return {"plain": b.PORTS, "tls": b.TLS_PORTS, "h2": b.H2_PORTS}[case["port"]][server]


def make_big_dir():
    """/big/: 4,000 files with 211-byte names (about 1.76 MB of listing for a
    server that writes each name twice and little else)."""
    d = os.path.join(b.SITE, BIG_DIR)
    os.makedirs(d, exist_ok=True)
    filler = ("abcdefghijklmnopqrstuvwxyz" * 8)[:200]
    for i in range(BIG_ENTRIES):
        with open(os.path.join(d, "entry-%04d-%s" % (i, filler)), "wb") as f:
            f.write(b"x" * (i % 100))
    os.chmod(d, 0o755)


# ---------------------------------------------------------------- the server's side


def fd_count(pids):
    n = 0
    for pid in pids:
        try:
            n += len(os.listdir("/proc/%d/fd" % pid))
        except OSError:
            pass
    return n


def reset_peak(pids):
    """Resets each process's VmHWM to its current RSS; False where the kernel refuses."""
    ok = True
    for pid in pids:
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
        except OSError:
            ok = False
    return ok


class Sampler(threading.Thread):
    """The server's RSS every 20 ms: the highest seen."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.peak = server.rss()
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.wait(0.02):
            self.peak = max(self.peak, self.server.rss())

    def stop(self):
        self.stopped.set()
        self.join()
        return self.peak


def snapshot(server):
    return {"rss": server.rss(), "cpu_s": server.cpu(), "t": time.monotonic()}


def wait_fds_settle(server, limit_s=15.0):
    """Waits until the server's descriptor count stops changing (it has
    accepted what is queued), for one second or `limit_s` at most."""
    deadline = time.monotonic() + limit_s
    last, since = fd_count(server.pids), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < 1.0:
        time.sleep(0.2)
        n = fd_count(server.pids)
        if n != last:
            last, since = n, time.monotonic()
    return last


# ---------------------------------------------------------------- the clients


def client_cmd(script, *args):
    return ["taskset", "-c", b.CLIENT_CPU, sys.executable, os.path.join(b.HERE, script)] + [str(a) for a in args]


def read_line(proc, deadline):
    """A line of the child's output by the deadline, else None."""
    while time.monotonic() < deadline:
        if select.select([proc.stdout], [], [], min(1.0, max(0.0, deadline - time.monotonic())))[0]:
            return proc.stdout.readline()
    return None


def end(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


class Probe:
    def __init__(self, case, server, cafile):
        port = b.PORTS[server] if case["family"] == "plain" else b.TLS_PORTS[server]
        extra = ["--tls", cafile] if case["family"] == "tls" else []
        self.proc = subprocess.Popen(client_cmd("abuse_probe.py", port, "--interval", PROBE_INTERVAL,
                                                "--timeout", PROBE_TIMEOUT, *extra),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def stop(self):
        try:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.flush()
            line = read_line(self.proc, time.monotonic() + PROBE_TIMEOUT + 10)
            return json.loads(line)["probes"] if line else []
        finally:
            end(self.proc)


def run_attack(args, case, server, cafile):
    """Runs abuse_attacks.py; returns (start time, end time, its figures)."""
    port = case_port(case, server)
    opts = ["--duration", args.duration, "--cafile", cafile]
    if case["key"] == "listings":
        opts += ["--count", args.listings, "--timeout", args.listing_timeout]
    elif case["key"] == "window0":
        opts += ["--count", args.window0_streams]
    elif case["key"] == "bigheads":
        opts += ["--conns", args.bigheads, "--size", 1 << 20]
    elif case["key"] == "hello":
        opts += ["--timeout", 30]
    proc = subprocess.Popen(client_cmd("abuse_attacks.py", case["key"], port, *opts), stdout=subprocess.PIPE,
                            text=True)
    t_start, result = None, None
    deadline = time.monotonic() + args.duration + args.listing_timeout + 120
    try:
        while result is None:
            line = read_line(proc, deadline)
            if not line:
                result = {"error": "the attacking client ended without figures or did not finish in time"}
                break
            ev = json.loads(line)
            if ev["event"] == "start":
                t_start = ev["t"]
            elif ev["event"] == "done":
                result = ev
    finally:
        end(proc)
    t_end = result.get("t", time.monotonic())
    return t_start or t_end, t_end, result


def run_hold(args, case, server, cafile, srv, base):
    """Holds connections in the case's state with idle_conns.py; returns
    (start, end, figures), with the server's RSS and descriptors while they are held."""
    count = args.bigfield_conns if case["key"] == "bigfield" else args.conns
    port = case_port(case, server)
    extra = ["--state", case["state"]]
    if case["family"] == "tls" and case["state"] not in ("silent", "mid-hello"):
        extra += ["--tls", b.TLS_NAME, cafile]
    if case["key"] == "bigfield":
        extra += ["--field-size", args.field_size]
    t_start = time.monotonic()
    proc = subprocess.Popen(client_cmd("idle_conns.py", port, count, "/", *extra), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    out = {"connections": count}
    try:
        line = read_line(proc, time.monotonic() + 300)
        if not line or not line.startswith("opened "):
            out["error"] = "the holding client failed"
            return t_start, time.monotonic(), out
        out["opened"] = int(line.split()[1])
        out["open_s"] = time.monotonic() - t_start
        wait_fds_settle(srv)
        time.sleep(1.0)
        out["rss_held"] = srv.rss()
        out["fds_held"] = fd_count(srv.pids)
        out["bytes_per_conn"] = (out["rss_held"] - base["rss"]) / max(out["opened"], 1)
        proc.stdin.write("done\n")
        proc.stdin.flush()
        line = read_line(proc, time.monotonic() + 60) or ""
        out["still_open"] = int(line.split()[1]) if line.startswith("open ") else None
        line = read_line(proc, time.monotonic() + 60) or ""
        if line.startswith("statuses "):
            out["statuses"] = json.loads(line[len("statuses "):])
        proc.wait(timeout=60)
    finally:
        end(proc)
    return t_start, time.monotonic(), out


def ordinary_requests(args, server):
    proc = subprocess.run(client_cmd("abuse_attacks.py", "ordinary", b.PORTS[server], "--count", args.ordinary,
                                     "--conns", 64), capture_output=True, text=True, timeout=300)
    lines = [json.loads(x) for x in proc.stdout.splitlines() if x.startswith("{")]
    return lines[-1] if lines else {"error": proc.stderr[-500:]}


# ---------------------------------------------------------------- one run


def probe_stats(probes, t0, t1):
    """Latency figures (ms) of the probes started in [t0, t1]."""
    sel = [p for p in probes if t0 <= p[0] <= t1]
    lat = [p[1] * 1e3 for p in sel]
    return {
        "count": len(sel),
        "median_ms": statistics.median(lat) if lat else None,
        "worst_ms": max(lat) if lat else None,
        "over_50ms": sum(1 for v in lat if v > LATENCY_TARGET_MS),
        "failed": sum(1 for p in sel if p[2] != 200),
    }


def probe_course(probes, t_start):
    """The probes second by second from the attack's start (negative: before
    it): [second, probes started, median ms, worst ms, failed]."""
    bins = {}
    for start, took, status in probes:
        bins.setdefault(int((start - t_start) // 1), []).append((took * 1e3, status))
    return [[k, len(v), round(statistics.median(x for x, _ in v), 1), round(max(x for x, _ in v), 1),
             sum(1 for _, st in v if st != 200)] for k, v in sorted(bins.items())]


def up_check(srv, cafile):
    """Whether the server still runs and answers `/` on its plain and TLS ports."""
    code = srv.proc.poll()
    if code is not None:
        return "exited with status %d" % code
    try:
        statuses = (b.http_get(srv.port, "/")[0], b.https_get(srv.tls_port, "/", cafile)[0])
    except OSError as e:
        return "running, no answer: %s" % e
    return "answers on both ports" if statuses == (200, 200) else "running, answers %d and %d" % statuses


def warm_up(srv, case, cafile):
    b.http_get(srv.port, "/")
    b.https_get(srv.tls_port, "/", cafile)
    if case["port"] == "h2":
        b.h2_fetch(b.H2_PORTS[srv.name], "/", cafile)


def run_case(args, case, server, binary, cafile, max_conns):
    b.wait_quiet()
    rec = {"loadavg": os.getloadavg()[0]}
    srv = b.Server(server, binary, max_conns, cafile, abuse=True).start()
    try:
        warm_up(srv, case, cafile)
        # Descriptors are counted while no probe connection is open.
        fds_before = fd_count(srv.pids)
        probe = Probe(case, server, cafile)
        try:
            time.sleep(1.0)  # probes before the attack: the baseline
            base = snapshot(srv)
            hwm_ok = reset_peak(srv.pids)
            sampler = Sampler(srv)
            sampler.start()
            busy0 = b.machine_busy_seconds()
            if "state" in case:
                t_start, t_end, result = run_hold(args, case, server, cafile, srv, base)
            else:
                t_start, t_end, result = run_attack(args, case, server, cafile)
            cpu_end = srv.cpu()
            busy1 = b.machine_busy_seconds()
            time.sleep(max(0.0, t_end + args.after - time.monotonic()))
            after = snapshot(srv)
            peak = max(sampler.stop(), b.rss_bytes(srv.pids, "VmHWM") if hwm_ok else 0)
            if case["key"] == "bigheads":
                rec["ordinary"] = ordinary_requests(args, server)
                time.sleep(1.0)
                rec["rss_after_ordinary"] = srv.rss()
        finally:
            probes = probe.stop()
        time.sleep(0.5)  # the server closes the probe's last connection
        fds_after = fd_count(srv.pids)
        rec["up_check"] = up_check(srv, cafile)
    finally:
        srv.stop()
    alive = rec["up_check"] == "answers on both ports"
    if not alive:
        rec["server_log"] = srv.log_tail()[-1000:]
    rec.update({
        "result": result,
        "attack_s": t_end - t_start,
        "probe": probe_stats(probes, t_start, t_end),
        "probe_baseline": probe_stats(probes, t_start - 1.5, t_start),
        "rss_before": base["rss"], "rss_peak": peak, "rss_after": after["rss"],
        "fds_before": fds_before, "fds_after": fds_after,
        "server_cpu_s": cpu_end - base["cpu_s"],
        "cores_busy_s": busy1 - busy0,
        "stayed_up": alive,
        "probe_course": probe_course(probes, t_start),
    })
    return rec


def summary_line(case, server, r):
    p = r["probe"]
    return "  %-7s probe median %s worst %s ms (%d probes, %d failed); RSS %s -> peak %s -> %s kB; fds %d -> %d; " \
           "cpu %.2f s; up %s" % (
               server, fmt_ms(p["median_ms"]), fmt_ms(p["worst_ms"]), p["count"], p["failed"],
               r["rss_before"] // 1024, r["rss_peak"] // 1024, r["rss_after"] // 1024, r["fds_before"],
               r["fds_after"], r["server_cpu_s"], r["stayed_up"])


def fmt_ms(v):
    return "n/a" if v is None else ("%.1f" % v if v < 100 else "{:,.0f}".format(v))


# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", help="the onesite binary")
    ap.add_argument("--onesite-rev", help="revision to report for --binary (default: this tree's)")
    ap.add_argument("--quick", action="store_true",
                    help="3 s attacks, 300 waiting connections per state, 10 big-field connections, "
                         "50 listings, 2 s after each attack: a smoke test")
    ap.add_argument("--cases", help="comma-separated cases to run (default all): " + ", ".join(CASE_KEYS))
    ap.add_argument("--servers", default=",".join(b.SERVERS), help="comma-separated servers (default all)")
    ap.add_argument("--duration", type=int, help="seconds of each timed attack (default 10)")
    ap.add_argument("--after", type=float, help="seconds after an attack before RSS and descriptors are read "
                                                "again (default 5)")
    ap.add_argument("--conns", type=int, help="connections per waiting state (default 5000)")
    ap.add_argument("--bigfield-conns", type=int, help="connections with a 1 MB field (default 50)")
    ap.add_argument("--field-size", type=int, default=1000000, help="bytes of the big field (default 1000000)")
    ap.add_argument("--bigheads", type=int, default=64, help="concurrent 1 MiB heads (default 64)")
    ap.add_argument("--ordinary", type=int, default=3000, help="ordinary requests after the big heads")
    ap.add_argument("--listings", type=int, help="listing requests on one HTTP/2 connection (default 250)")
    ap.add_argument("--listing-timeout", type=int, default=120, help="seconds at most for them")
    ap.add_argument("--window0-streams", type=int, default=250, help="streams of the window-0 connection")
    ap.add_argument("--out", default=b.HERE, help="where results-abuse.md and .json go")
    ap.add_argument("--report-from", metavar="JSON", help="only rewrite the report from a results-abuse.json")
    args = ap.parse_args()
    args.duration = args.duration or (3 if args.quick else 10)
    args.after = args.after if args.after is not None else (2.0 if args.quick else 5.0)
    args.conns = args.conns or (300 if args.quick else 5000)
    args.bigfield_conns = args.bigfield_conns or (10 if args.quick else 50)
    args.listings = args.listings or (50 if args.quick else 250)
    out_dir = os.path.abspath(args.out)
    if args.report_from:
        with open(args.report_from) as f:
            res = json.load(f)
        write_results(res, out_dir)
        return
    if not args.binary:
        sys.exit("--binary is required")
    cases = [c for c in CASES if not args.cases or c["key"] in args.cases.split(",")]
    servers = [s for s in b.SERVERS if s in args.servers.split(",")]
    if not cases or not servers:
        sys.exit("no case or no server selected")
    binary = os.path.abspath(args.binary)
    b.take_client_core("the clients")
    # The servers and clients inherit this: other work on the machine
    # disturbs the short runs less.
    os.nice(-5)
    b.enter_sandbox()
    limit = b.raise_fd_limit(20000)
    if limit < args.conns + 200:
        b.progress("descriptor limit is %d: --conns lowered to %d" % (limit, limit - 200))
        args.conns = limit - 200
    max_conns = args.conns + 1024
    b.make_fixtures()
    make_big_dir()
    cafile = b.make_certs()
    b.mount_hosts()
    b.QUIET.update(limit_s=10, budget_s=30 if args.quick else 90)
    res = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M"),
           "versions": b.versions(binary, args.onesite_rev), "settings": vars(args),
           "loadavg_start": os.getloadavg(), "cases": {}}
    try:
        for case in cases:
            b.progress("case: %s" % case["title"])
            res["cases"][case["key"]] = {}
            for s in servers:
                r = run_case(args, case, s, binary, cafile, max_conns)
                res["cases"][case["key"]][s] = r
                b.progress(summary_line(case, s, r))
                b.progress("          %s" % describe(case["key"], r))
    except KeyboardInterrupt:
        b.progress("interrupted: writing what was measured")
    res["loadavg_end"] = os.getloadavg()
    res["waited_s"] = b.QUIET["waited_s"]
    write_results(res, out_dir)
    b.progress("done: results in %s" % out_dir)


# ---------------------------------------------------------------- report


def mb(v):
    return "n/a" if v is None else "%.1f" % (v / 1e6)


def num(v):
    return "n/a" if v is None else "{:,}".format(int(round(v)))


def times(r):
    return "n/a" if r is None else ("%.2fx" % r if abs(r) < 100 else "{:,.0f}x".format(r))


def statuses_text(st):
    return ", ".join("%s x%d" % (k, v) for k, v in sorted(st.items())) if st else "none"


def describe(key, r):
    """What the attack did against this server, in a few words."""
    x = r["result"]
    if x.get("error"):
        return "client error: " + x["error"]
    closed = sum(n for e, n in x.get("ends", {}).items() if e.startswith("closed"))
    conns = "%d connection%s%s" % (x.get("connections", 1), "" if x.get("connections", 1) == 1 else "s",
                                   " (%d closed by the server)" % closed if closed else "")
    goaways = ""
    if x.get("goaway_codes"):
        goaways = "; GOAWAY with error code " + ", ".join("%s x%d" % kv for kv in sorted(x["goaway_codes"].items()))
    if key == "priority":
        return "%s GB, %s frames sent on %s%s" % (
            "%.2f" % (x["bytes_sent"] / 1e9), num(x["frames_sent"]), conns, goaways)
    if key == "ping":
        return "%s PINGs sent, %s acks received, on %s%s" % (
            num(x["frames_sent"]), num(x["acks_received"]), conns, goaways)
    if key == "pipeline":
        return "%s requests sent, %s responses read (%s of them 200), on %s" % (
            num(x["requests_sent"]), num(x["responses"]), num(x["responses_200"]), conns)
    if key == "listings":
        return "%d of %d completed in %.1f s (stream limit %s); %s bytes per listing; statuses %s%s" % (
            x["completed"], x["requests"], x["elapsed_s"], x.get("stream_limit"), num(x.get("response_bytes")),
            statuses_text(x["statuses"]), "; GOAWAY %s" % x["goaway"] if x.get("goaway") is not None else "")
    if key == "window0":
        return "%d requests, %d responses started, stream limit %s; statuses %s%s" % (
            x["requests"], x["responses_started"], x.get("stream_limit"), statuses_text(x["statuses"]),
            "; GOAWAY %s" % x["goaway"] if x.get("goaway") is not None else "")
    if key == "hello":
        after = x.get("answer_after_last_record_s")
        return "%s of %s records sent in %.1f s; answer: %s%s" % (
            num(x["records_sent"]), num(x["records"]), x["send_s"], x["answer"],
            "" if after is None else " %.2f s after the last record" % after)
    if key == "bigheads":
        o = r.get("ordinary", {})
        return "%d heads of %s bytes (%s fields), answers %s; then %s ordinary requests (%s answered 200)" % (
            x["connections"], num(x["head_bytes"]), num(x["fields"]), statuses_text(x["statuses"]),
            num(o.get("requests")), num(o.get("responses_200")))
    if "opened" in x:
        return "%d of %d opened in %.1f s, %s still open; answers %s; %s bytes per connection" % (
            x["opened"], x["connections"], x["open_s"], x.get("still_open"), statuses_text(x.get("statuses")),
            num(x.get("bytes_per_conn")))
    return json.dumps(x)


def attack_bytes_per_conn(key, r, settings):
    """Bytes one attacking connection sent (its plaintext, TLS handshake not counted)."""
    x = r["result"]
    if key == "bigheads":
        return x.get("bytes_sent_max")
    if key == "bigfield":
        block = w.request_block("/", w.TLS_NAME, [("x-big", "a" * settings["field_size"])])
        return len(w.client_preface()) + len(w.request_frames(1, block))
    if key in ("listings", "window0", "hello"):
        return x.get("bytes_sent")
    if key in ("priority", "ping", "pipeline"):
        return x.get("bytes_sent", 0) / max(x.get("connections", 1), 1)
    return None


def attacking_conns(key, r):
    x = r["result"]
    if key == "bigheads":
        return x.get("connections")
    if key == "bigfield":
        return x.get("opened")
    return 1


def write_results(res, out_dir):
    # One line for each innermost list (the probe course's rows).
    text = re.sub(r"\[\s+([^\[\]{}]*?)\s+\]", lambda m: "[" + re.sub(r"\s+", " ", m.group(1)) + "]",
                  json.dumps(res, indent=1))
    with open(os.path.join(out_dir, "results-abuse.json"), "w") as f:
        f.write(text + "\n")
    report = build_report(res)
    with open(os.path.join(out_dir, "results-abuse.md"), "w") as f:
        f.write(report + "\n")
    print(report)


def build_report(res):
    st, info = res["settings"], res["versions"]
    lines = []
    add = lines.append
    loads = [r["loadavg"] for c in res["cases"].values() for r in c.values()]
    add("Run of %s (UTC), %s mode: %d s timed attacks, %d connections per waiting state, %d connections with "
        "a %s-byte field, %d listings, RSS read again %.0f s after each attack; a fresh server for every "
        "run." % (res["date"], "quick" if st["quick"] else "full", st["duration"], st["conns"],
                  st["bigfield_conns"], num(st["field_size"]), st["listings"], st["after"]))
    add("")
    add("Machine: %s, Linux %s. Servers pinned to CPU %s; attacker and probe to CPU %s. 1-minute load average "
        "at the start %.2f, at each run's start %s–%s (other work on the machine during the runs)." % (
            info["cpu"], info["kernel"], b.SERVER_CPU, b.CLIENT_CPU, res["loadavg_start"][0],
            "%.2f" % min(loads) if loads else "n/a", "%.2f" % max(loads) if loads else "n/a"))
    add("Versions: %s; nginx %s; %s; %s." % (info["onesite"], info["nginx"], info["h2o"], info["openssl"]))
    add("")
    add("Probe: `GET /` on a fresh connection every %d ms (plain HTTP for attacks on the plain port, HTTPS "
        "otherwise); latency in ms over the attack, a failure or timeout counted as %.0f s; \"base\" is the "
        "median of the second before the attack. RSS in MB (10^6 bytes); \"growth / sent\" is the peak RSS "
        "growth per attacking connection over the bytes that connection sent." % (
            PROBE_INTERVAL * 1000, PROBE_TIMEOUT))
    add("")
    cases = res["cases"]
    for case in CASES:
        key = case["key"]
        if key not in cases or key in WAIT_KEYS:
            continue
        add("### %s" % case["title"])
        add("")
        after_ord = key == "bigheads"
        add("| server | probe median | probe worst | base | probes >50 ms / failed / all | RSS before | peak | "
            "%ds after |%s growth / sent | fds before / after | server CPU s | up |" % (
                st["after"], " after %s requests |" % num(st["ordinary"]) if after_ord else ""))
        add("|---|---:|---:|---:|---:|---:|---:|---:|%s---:|---:|---:|---|" % ("---:|" if after_ord else ""))
        for s, r in cases[key].items():
            p, pb = r["probe"], r["probe_baseline"]
            sent = attack_bytes_per_conn(key, r, st)
            conns = attacking_conns(key, r) or 1
            growth = (r["rss_peak"] - r["rss_before"]) / conns
            ratio = "%s / %s (%s)" % (num(growth), num(sent), times(growth / sent)) if sent else "n/a"
            add("| %s | %s | %s | %s | %d / %d / %d | %s | %s | %s |%s %s | %d / %d | %.2f | %s |" % (
                s, fmt_ms(p["median_ms"]), fmt_ms(p["worst_ms"]), fmt_ms(pb["median_ms"]), p["over_50ms"],
                p["failed"], p["count"], mb(r["rss_before"]), mb(r["rss_peak"]), mb(r["rss_after"]),
                " %s |" % mb(r.get("rss_after_ordinary")) if after_ord else "", ratio, r["fds_before"],
                r["fds_after"], r["server_cpu_s"], "yes" if r["stayed_up"] else "**no**"))
        add("")
        for s, r in cases[key].items():
            add("- %s: %s." % (s, describe(key, r)))
        add("")
    waits = [k for k in WAIT_KEYS + ["bigfield"] if k in cases]
    if waits:
        add("### Memory per waiting connection")
        add("")
        servers = list(cases[waits[0]].keys())
        add("| state | " + " | ".join("%s bytes/conn (open/held)" % s for s in servers) +
            " | onesite/nginx | target |")
        add("|---|" + "---:|" * len(servers) + "---:|---|")
        for k in waits:
            row = cases[k]
            vals = {s: row[s]["result"].get("bytes_per_conn") for s in servers if s in row}
            cells = []
            for s in servers:
                x = row.get(s, {}).get("result", {})
                cells.append("%s (%s/%s)" % (num(x.get("bytes_per_conn")), num(x.get("opened")),
                                             num(x.get("still_open"))))
            rt = b.ratio(vals.get("onesite"), vals.get("nginx"))
            tgt = "" if k == "bigfield" else ("<= nginx: %s" % ("met" if rt is not None and rt <= 1.0 else "not met")
                                              if rt is not None else "n/a")
            title = next(c["title"] for c in CASES if c["key"] == k).replace("Waiting: ", "")
            add("| %s | %s | %s | %s |" % (title, " | ".join(cells), b.fmt_ratio(rt), tgt))
        add("")
        answers = ["%s %s: %s" % (k, s, statuses_text(cases[k][s]["result"].get("statuses")))
                   for k in waits for s in cases[k]
                   if cases[k][s]["result"].get("statuses") and k in ("wait-h2", "bigfield")]
        add("\"open/held\": connections opened, and those still open when they were released (a server "
            "that closed some holds less)." + (" Answers to the HTTP/2 requests: %s." % "; ".join(answers)
                                               if answers else ""))
        add("")
        for k in waits:
            for s, r in cases[k].items():
                if r["result"].get("error"):
                    add("- %s, %s: %s" % (k, s, r["result"]["error"]))
        add("")
    add("### Against the targets (onesite)")
    add("")
    lines.extend(target_summary(res))
    return "\n".join(lines).rstrip() + "\n"


def target_checks(res, server):
    """The figures each target is about, for one server: lists of (case, value)."""
    cases, st = res["cases"], res["settings"]
    lat, mem, back, waits = [], [], [], []
    for case in CASES:
        key = case["key"]
        r = cases.get(key, {}).get(server)
        if r is None:
            continue
        if case["single"] and r["probe"]["worst_ms"] is not None:
            lat.append((key, r["probe"]["worst_ms"]))
        if key not in WAIT_KEYS:
            sent = attack_bytes_per_conn(key, r, st)
            conns = attacking_conns(key, r) or 1
            if sent:
                mem.append((key, (r["rss_peak"] - r["rss_before"]) / conns / sent))
        else:
            nginx = cases[key].get("nginx")
            if nginx is not None:
                waits.append((key, b.ratio(r["result"].get("bytes_per_conn"), nginx["result"].get("bytes_per_conn"))))
        base = r["rss_before"]
        last = r.get("rss_after_ordinary") or r["rss_after"]
        back.append((key, (last - base) / base * 100 if base else None))
    return {"latency": lat, "memory": mem, "back": back, "waiting": waits}


TARGETS = [
    ("latency", "Probe's worst latency under each single-connection attack <= %.0f ms" % LATENCY_TARGET_MS,
     lambda x: x <= LATENCY_TARGET_MS, lambda x: fmt_ms(x) + " ms"),
    ("memory", "Peak RSS growth per attacking connection <= 2x the bytes it sent", lambda x: x <= 2.0, times),
    ("back", "RSS back within 10% of its baseline after the attack (after the ordinary requests for the big "
     "heads)", lambda x: x <= 10.0, lambda x: "n/a" if x is None else "%+.0f%%" % x),
    ("waiting", "Memory per waiting connection <= nginx's in the same state", lambda x: x <= 1.0, b.fmt_ratio),
]


def target_summary(res):
    mine = target_checks(res, "onesite")
    peers = {s: target_checks(res, s) for s in ("nginx", "h2o")
             if any(s in row for row in res["cases"].values())}
    out = []
    for key, text, ok, fmt in TARGETS:
        items = mine[key]
        bad = [k for k, v in items if v is not None and not ok(v)]
        verdict = "met" if not bad else "**not met** (%d of %d)" % (len(bad), len(items))
        line = "- %s: %s. %s." % (text, verdict, ", ".join("%s %s" % (k, fmt(v)) for k, v in items))
        met = []
        for s, c in peers.items():
            if c[key] and not (key == "waiting" and s == "nginx"):
                met.append("%s %d of %d" % (s, sum(1 for _, v in c[key] if v is not None and ok(v)), len(c[key])))
        if met:
            line += " Met by the peers in the same cases: %s." % ", ".join(met)
        out.append(line)
    down = ["%s %s" % (k, s) for k, row in res["cases"].items() for s, r in row.items() if not r["stayed_up"]]
    out.append("- Stayed up: %s." % ("every server in every run" if not down else "not in " + ", ".join(down)))
    return out


if __name__ == "__main__":
    main()
