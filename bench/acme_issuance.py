"""onesite's own certificate issuance against pebble, side by side with
certbot's, and what a handshake for a slot already in memory costs the disk
and the network.

Issuance: the wall time from a client's first handshake (TCP connect, then
the TLS handshake with the chain verified against pebble's root) until the
handshake completes with the issued certificate, the server started
beforehand with an empty cache directory, so account key, registration,
order, tls-alpn-01 validation, finalisation and download are all inside it.
certbot's figure is `certbot certonly --standalone` (http-01), with a new
account every run, from start to exit (acme_certbot.py). Both against the
same pebble, its validation sleeps and nonce rejection off and no reuse of
authorisations; the runs alternate between the two clients.

Memory path: a server whose slots are all in memory is traced with
`strace -f -e trace=file,network,read,write` over N full handshakes (no
request, the connection closed after the handshake); the trace must show no
file opened and no connection made, and pebble no request.

    sudo bench/acme_issuance.sh [--runs N] [--handshakes N] [--json FILE] [--results FILE]

--results writes the figures as the section RESULTS_HEADING of that file
(bench/results.md), replacing the section a previous run wrote there.
"""
import argparse
import collections
import json
import os
import re
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
sys.path.insert(0, HERE)
import acme_certbot  # noqa: E402
import acme_harness  # noqa: E402
import harness  # noqa: E402

RESULTS_HEADING = "## Certificate issuance against pebble"
CERTS = "/var/www/certs"
NAMES = ("example.com", "www.example.com")


def enter_namespace():
    """A network and mount namespace with a tmpfs over /var/www and a
    one-page site, as the integration tests have it."""
    acme_harness.enter_namespace()
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/www" if os.path.isdir("/var/www") else "/var"],
                   check=True)
    os.makedirs("/var/www/html", exist_ok=True)
    with open("/var/www/html/index.html", "w") as f:
        f.write("<!doctype html><title>bench</title>\n")


def handshake(ca, host="example.com", rsa=False, timeout=120):
    """One full handshake on a new connection, the chain verified; returns
    the leaf's serial number."""
    with ca.connect_tls(host, rsa, timeout) as s:
        return s.getpeercert()["serialNumber"]


def start_server(ca, binary):
    return harness.Server(binary=binary, env=ca.client_env()).wait_listening(443)


def timed_first_handshake(ca, rsa):
    start = time.monotonic()
    handshake(ca, rsa=rsa)
    return time.monotonic() - start


def onesite_run(ca, binary):
    """Two server processes on an empty cache: ECDSA first, then RSA in the
    same process (account already registered); RSA first. Seconds of each."""
    figures = {}
    shutil.rmtree(CERTS, ignore_errors=True)
    server = start_server(ca, binary)
    try:
        figures["ecdsa"] = timed_first_handshake(ca, rsa=False)
        figures["rsa_registered"] = timed_first_handshake(ca, rsa=True)
    finally:
        server.stop()
    shutil.rmtree(CERTS, ignore_errors=True)
    server = start_server(ca, binary)
    try:
        figures["rsa"] = timed_first_handshake(ca, rsa=True)
    finally:
        server.stop()
    return figures


def pebble_requests(ca):
    return len(re.findall(r"^Pebble .* (GET|HEAD|POST) /", ca.log(), re.M))


def mark(ca, trace, name):
    """A handshake for a name the server refuses; true once the trace holds
    the server's log line for it."""
    try:
        handshake(ca, host=name, timeout=10)
    except (ssl.SSLError, OSError):
        pass
    time.sleep(0.2)
    with open(trace) as f:
        return name in f.read()


def memory_path(ca, binary, count):
    """strace over `count` handshakes for slots already in memory."""
    server = start_server(ca, binary)
    trace = tempfile.NamedTemporaryFile(prefix="onesite-strace-", suffix=".txt", delete=False).name
    try:
        # Every slot ordered or loaded, then warm.
        slots = [(name, rsa) for name in NAMES for rsa in (False, True)]
        for name, rsa in slots * 5:
            handshake(ca, host=name, rsa=rsa)
        requests_before = pebble_requests(ca)
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-s", "200", "-e", "trace=file,network,read,write",
                                   "-o", trace, "-p", str(server.proc.pid)], stderr=subprocess.PIPE)
        # A refused name marks the start and the end of the measured
        # handshakes in the trace: the server logs it, a write of its own.
        harness.wait_for(lambda: mark(ca, trace, "bench-start.invalid"), timeout=20)
        start = time.monotonic()
        for i in range(count):
            name, rsa = slots[i % len(slots)]
            handshake(ca, host=name, rsa=rsa, timeout=10)
        seconds = time.monotonic() - start
        harness.wait_for(lambda: mark(ca, trace, "bench-end.invalid"), timeout=20)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=10)
        with open(trace) as f:
            lines = f.read().splitlines()
        first = max(i for i, line in enumerate(lines) if "bench-start.invalid" in line)
        last = min(i for i, line in enumerate(lines) if "bench-end.invalid" in line)
        lines = lines[first + 1:last]
        requests_after = pebble_requests(ca)
    finally:
        server.stop()
    calls = collections.Counter()
    touching = []
    for line in lines:
        m = re.match(r"^\d+\s+(?:<\.\.\. )?(\w+)", line)
        if not m:
            continue
        calls[m.group(1)] += 1
        if CERTS in line or ":14000" in line or "14000)" in line or m.group(1) in ("openat", "open", "connect"):
            touching.append(line.strip())
    os.unlink(trace)
    return {
        "handshakes": count,
        "seconds_under_strace": round(seconds, 3),
        "syscalls": dict(sorted(calls.items())),
        "syscalls_per_handshake": {k: round(v / count, 2) for k, v in sorted(calls.items())},
        "file_or_connect_calls": touching,
        "pebble_requests": requests_after - requests_before,
    }


def wait_for_quiet(limit_load, limit_seconds):
    start = time.monotonic()
    while os.getloadavg()[0] > limit_load and time.monotonic() - start < limit_seconds:
        time.sleep(5)
    return round(time.monotonic() - start, 1)


def summary(values):
    return {"median_s": round(statistics.median(values), 3), "min_s": round(min(values), 3),
            "max_s": round(max(values), 3), "runs_s": [round(v, 3) for v in values]}


def version_of(package):
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True)
    return r.stdout.strip() or "unknown"


def revision(binary):
    repo = os.path.join(HERE, "..")
    rev = subprocess.run(["git", "-C", repo, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    dirty = subprocess.run(["git", "-C", repo, "status", "--porcelain", "--untracked-files=no"],
                           capture_output=True, text=True)
    return "%s%s (%s)" % (rev.stdout.strip() or "unknown", "-dirty" if dirty.stdout.strip() else "",
                          os.path.relpath(binary, repo))


def results_section(report):
    """The figures as a Markdown section for bench/results.md."""
    onesite, certbot, memory = report["onesite"], report["certbot"], report["memory_path"]
    lines = [RESULTS_HEADING, "",
             "Run of %s (UTC), onesite %s, %s, pebble %s (%s); %d runs of each figure, onesite and certbot "
             "alternating. Load average (1, 5, 15 min) before: %s; after the issuances: %s."
             % (report["date"], report["onesite_revision"], certbot["version"], report["pebble_version"],
                report["pebble"], report["runs"], ", ".join("%.2f" % x for x in report["load_average_before"]),
                ", ".join("%.2f" % x for x in report["load_average_after_issuance"])),
             "",
             "Time from a client's first handshake to the served certificate (onesite; account key, registration, "
             "order, validation, finalisation and download inside the handshake), and certbot's `certonly "
             "--standalone` from start to exit:",
             "",
             "| client | key | account | challenge | median (s) | min (s) | max (s) | onesite/certbot |",
             "|---|---|---|---|---:|---:|---:|---:|"]
    rows = (("onesite", "ECDSA P-256", "new", "tls-alpn-01", onesite["ecdsa"], certbot["ecdsa"]),
            (certbot["version"], "ECDSA P-256", "new", "http-01", certbot["ecdsa"], None),
            ("onesite", "RSA 2048", "new", "tls-alpn-01", onesite["rsa"], certbot["rsa"]),
            (certbot["version"], "RSA 2048", "new", "http-01", certbot["rsa"], None),
            ("onesite", "RSA 2048", "registered (second slot)", "tls-alpn-01", onesite["rsa_registered"], None))
    for client, key, account, challenge, figure, peer in rows:
        ratio = "%.2fx" % (figure["median_s"] / peer["median_s"]) if peer else ""
        lines.append("| %s | %s | %s | %s | %.3f | %.3f | %.3f | %s |"
                     % (client, key, account, challenge, figure["median_s"], figure["min_s"], figure["max_s"], ratio))
    per = ", ".join("%s %.2f" % item for item in memory["syscalls_per_handshake"].items())
    lines += ["",
              "Handshakes for slots already in memory: %d full handshakes (ECDSA and RSA, both names, no request) "
              "under `strace -f -e trace=file,network,read,write` on every thread of the server. System calls per "
              "handshake: %s. Calls that open a file, connect, or name `%s` or pebble's port: %d. Requests pebble "
              "received meanwhile: %d."
              % (memory["handshakes"], per, CERTS, len(memory["file_or_connect_calls"]), memory["pebble_requests"])]
    return "\n".join(lines) + "\n"


def write_section(path, section):
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        text = ""
    at = text.find(RESULTS_HEADING)
    if at >= 0:
        end = text.find("\n## ", at + len(RESULTS_HEADING))
        text = text[:at] + (text[end + 1:] if end >= 0 else "")
    text = text.rstrip("\n") + ("\n\n" if text.strip() else "") + section
    with open(path, "w") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="the onesite_pebble build to measure")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--handshakes", type=int, default=200)
    parser.add_argument("--quiet-load", type=float, default=1.5,
                        help="wait until the 1-minute load average is at most this")
    parser.add_argument("--quiet-wait", type=float, default=600, help="but no longer than this (seconds)")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--results", help="write the figures as a section of this Markdown file")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)

    enter_namespace()
    waited = wait_for_quiet(args.quiet_load, args.quiet_wait)
    load_before = os.getloadavg()
    certbot_version = subprocess.run(["certbot", "--version"], capture_output=True, text=True).stdout.strip()
    ca = acme_harness.Pebble(nonce_reject=0, authz_reuse=0)
    onesite = collections.defaultdict(list)
    certbot = collections.defaultdict(list)
    try:
        for _ in range(args.runs):
            for key, seconds in onesite_run(ca, binary).items():
                onesite[key].append(seconds)
            for key_type in ("ecdsa", "rsa"):
                certbot[key_type].append(acme_certbot.certbot_once(ca, key_type))
        load_after_issuance = os.getloadavg()
        memory = memory_path(ca, binary, args.handshakes)
    finally:
        ca.stop()

    report = {
        "date": time.strftime("%Y-%m-%d %H:%M", time.gmtime()),
        "onesite_revision": revision(binary),
        "pebble_version": version_of("pebble"),
        "pebble": "PEBBLE_VA_NOSLEEP=1, no nonce rejection, no authorisation reuse",
        "runs": args.runs,
        "load_average_before": [round(x, 2) for x in load_before],
        "load_average_after_issuance": [round(x, 2) for x in load_after_issuance],
        "waited_for_quiet_s": waited,
        "onesite": {k: summary(v) for k, v in onesite.items()},
        "certbot": {"version": certbot_version, **{k: summary(v) for k, v in certbot.items()}},
        "memory_path": memory,
    }
    print("load average before: %s, after the issuances: %s (waited %.0f s for quiet)"
          % (report["load_average_before"], report["load_average_after_issuance"], waited))
    print("first issuance, %d runs (median, min-max):" % args.runs)
    rows = (("onesite ECDSA, new account (tls-alpn-01)", onesite["ecdsa"]),
            ("onesite RSA, new account (tls-alpn-01)", onesite["rsa"]),
            ("onesite RSA, account registered (tls-alpn-01)", onesite["rsa_registered"]),
            ("%s ECDSA, new account (http-01)" % certbot_version, certbot["ecdsa"]),
            ("%s RSA, new account (http-01)" % certbot_version, certbot["rsa"]))
    for label, values in rows:
        print("  %-48s %6.3f s  (%.3f-%.3f)" % (label, statistics.median(values), min(values), max(values)))
    print("memory path: %d handshakes under strace: %s" % (memory["handshakes"], memory["syscalls"]))
    print("  open/connect or cache/pebble calls: %d; requests to pebble: %d"
          % (len(memory["file_or_connect_calls"]), memory["pebble_requests"]))
    for line in memory["file_or_connect_calls"][:20]:
        print("   ", line)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2)
    if args.results:
        write_section(args.results, results_section(report))


if __name__ == "__main__":
    main()
