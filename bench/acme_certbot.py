"""certbot's issuance against pebble, the comparison point of onesite's own
issuance: the wall time of `certbot certonly --standalone` (http-01 on port
80) from start to exit, account registration included, against a pebble
with its validation delays and nonce rejection off, in a network namespace of
its own. Every issued chain is verified against pebble's root.

    sudo python3 bench/acme_certbot.py [--runs N] [--json FILE]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import acme_harness  # noqa: E402

DOMAIN = "example.com"


def certbot_once(ca, key_type):
    base = tempfile.mkdtemp(prefix="certbot-")
    dirs = {name: os.path.join(base, name) for name in ("config", "work", "logs")}
    argv = ["certbot", "certonly", "--standalone", "--http-01-port", "80", "--preferred-challenges", "http-01",
            "--server", ca.directory_url, "--register-unsafely-without-email", "--agree-tos", "--non-interactive",
            "--key-type", key_type, "-d", DOMAIN,
            "--config-dir", dirs["config"], "--work-dir", dirs["work"], "--logs-dir", dirs["logs"]]
    try:
        start = time.monotonic()
        result = subprocess.run(argv, env=ca.client_env(), capture_output=True, text=True, timeout=300)
        seconds = time.monotonic() - start
        if result.returncode != 0:
            raise RuntimeError("certbot failed:\n" + result.stdout + result.stderr + "\npebble:\n" + ca.log())
        with open(os.path.join(dirs["config"], "live", DOMAIN, "fullchain.pem"), "rb") as f:
            ca.verify_chain(f.read())
        return seconds
    finally:
        shutil.rmtree(base, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--key-type", choices=("ecdsa", "rsa"), default="ecdsa")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()

    acme_harness.enter_namespace()
    version = subprocess.run(["certbot", "--version"], capture_output=True, text=True).stdout.strip()
    ca = acme_harness.Pebble(nonce_reject=0)
    try:
        times = [certbot_once(ca, args.key_type) for _ in range(args.runs)]
    finally:
        ca.stop()
    report = {
        "client": version,
        "challenge": "http-01",
        "key_type": args.key_type,
        "runs": args.runs,
        "seconds": [round(t, 3) for t in times],
        "median_seconds": round(statistics.median(times), 3),
        "min_seconds": round(min(times), 3),
    }
    print("%s, %s key, http-01 against pebble (validation delays off), %d runs: median %.3f s, min %.3f s"
          % (version, args.key_type, args.runs, report["median_seconds"], report["min_seconds"]))
    print("each run:", " ".join("%.3f" % t for t in times))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=2)


if __name__ == "__main__":
    main()
