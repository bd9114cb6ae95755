#!/usr/bin/env python3
"""Side-by-side benchmark of onesite, nginx and h2o; run through bench/run.sh.

Runs inside a fresh network and mount namespace (run.sh starts it with
`unshare -mn`): loopback is brought up, a tmpfs is mounted over /var/www and
the fixture files are written to /var/www/html there, so every server serves
the same bytes and nothing is written on the host except the results.

Servers are pinned to CPU 0 and the load generator (wrk or h2load, one
thread) to CPU 1.
Plain HTTP: onesite listens on port 80, nginx on 8081, h2o on 8082; every
request carries `Host: localhost`. HTTPS: onesite on 443, nginx on 8443, h2o
on 8444, all with one ECDSA P-256 certificate for example.com made by a test
CA of this run; example.com resolves to 127.0.0.1 through a hosts file
mounted over /etc/hosts, and requests carry SNI and `Host: example.com`.
HTTP/2: h2load (one thread, on CPU 1) over TLS with the same certificate,
each server negotiating "h2" by ALPN: onesite on 443, h2o on 8444, nginx on
8445 (a server of its own, see nginx_conf). Each figure is the median over
the runs, and runs of the three servers are interleaved (the starting server
rotates from run to run). Writes results.md, results.json and scaling.png;
`--report-from results.json` rewrites the report and the plot from saved
figures.
"""
import argparse
import datetime
import json
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SITE = "/var/www/html"
WORK = "/var/www/bench"  # configs, pid files, logs: on the namespace's tmpfs

SERVERS = ["onesite", "nginx", "h2o"]
PORTS = {"onesite": 80, "nginx": 8081, "h2o": 8082}
TLS_PORTS = {"onesite": 443, "nginx": 8443, "h2o": 8444}
# Where each server speaks HTTP/2 (ALPN h2): onesite and h2o on their TLS
# port; nginx on a TLS server of its own (see nginx_conf).
H2_PORTS = {"onesite": 443, "nginx": 8445, "h2o": 8444}
TLS_NAME = "example.com"
TLS_DIR = WORK + "/tls"  # the test CA, and the key and chain files of nginx and h2o
CERT_CACHE = "/var/www/certs"  # onesite reads its certificates only from here
# The cores the servers and the load run on; another pair can be chosen so
# that two measurements on a many-core machine keep out of each other's way.
SERVER_CPU = os.environ.get("BENCH_SERVER_CPU", "0")
CLIENT_CPU = os.environ.get("BENCH_CLIENT_CPU", "1")

SMALL_SIZE = 1024
MID_SIZE = 100 * 1024
BIG_SIZE = 10 * 1024 * 1024
RANGE_START, RANGE_LEN = 1024 * 1024, 1024 * 1024
RANGE_HEADER = "Range: bytes=%d-%d" % (RANGE_START, RANGE_START + RANGE_LEN - 1)

SCENARIOS = [
    {"key": "small", "title": "Small file (1 KiB index.html), keep-alive", "path": "/",
     "conns": 64, "headers": []},
    {"key": "mid", "title": "100 KiB file", "path": "/100k.bin", "conns": 64, "headers": []},
    {"key": "big", "title": "10 MiB file", "path": "/10m.bin", "conns": 64, "headers": []},
    {"key": "range", "title": "1 MiB range of the 10 MiB file", "path": "/10m.bin", "conns": 64,
     "headers": [RANGE_HEADER]},
]
SCALE_CONNS = [1, 2, 4, 8, 16, 32, 64, 128, 256]
TLS_SCENARIOS = [
    {"key": "tls_small", "title": "HTTPS small file (1 KiB), keep-alive", "path": "/", "conns": 64},
    {"key": "tls_handshake", "title": "HTTPS full TLS 1.3 handshake per request", "path": "/",
     "conns": None},
    {"key": "tls_big", "title": "HTTPS 10 MiB file", "path": "/10m.bin", "conns": 64},
]
HANDSHAKE_THREADS = 16
# HTTP/2 over TLS with h2load: the small file for a fixed time, many streams
# per connection; the big file a bounded number of times (--h2-big-requests)
# over a few connections, one stream each.
H2_SCENARIOS = [
    {"key": "h2_small", "title": "HTTP/2 small file (1 KiB)", "path": "/", "conns": 64, "streams": 10},
    {"key": "h2_big", "title": "HTTP/2 10 MiB file", "path": "/10m.bin", "conns": 4, "streams": 1},
]

START = time.monotonic()


def progress(msg):
    print("[%5.0fs] %s" % (time.monotonic() - START, msg), file=sys.stderr, flush=True)


def run(cmd, timeout=60, check=True, cwd=None):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, check=check, cwd=cwd)


# ---------------------------------------------------------------- namespace


def enter_sandbox():
    if os.geteuid() != 0:
        sys.exit("bench.py must run as root inside `unshare -mn` (use bench/run.sh)")
    # A fresh network namespace has only a down loopback and no other link.
    links = run(["ip", "-o", "link", "show"]).stdout.strip().splitlines()
    if len(links) != 1 or ": lo:" not in links[0]:
        sys.exit("not in a fresh network namespace (use bench/run.sh, which runs `unshare -mn`)")
    run(["ip", "link", "set", "lo", "up"])
    base = "/var/www" if os.path.isdir("/var/www") else "/var"
    run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", base])
    os.makedirs(SITE, exist_ok=True)
    os.makedirs(WORK, exist_ok=True)
    os.chmod("/var/www", 0o755)
    os.chmod(SITE, 0o755)


def take_client_core(client):
    """Makes Ctrl-C and SIGTERM stop the script through its clean-up (which
    stops the servers), and moves it to the client core, off the servers'."""
    def interrupted(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)
    if os.cpu_count() < 2:
        sys.exit("needs two cores: one for the servers, one for %s" % client)
    os.sched_setaffinity(0, {int(CLIENT_CPU)})


def raise_fd_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return want
        except (ValueError, OSError):
            want = hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return want


def make_fixtures():
    body = b"<p>onesite benchmark page. " + b"The quick brown fox jumps over the lazy dog. " * 40 + b"</p>\n"
    head = b"<!doctype html>\n<meta charset=\"utf-8\">\n<title>bench</title>\n"
    page = (head + body)[:SMALL_SIZE - 8] + b"\n</p>\n"
    page = page + b" " * (SMALL_SIZE - len(page))
    files = {"index.html": page, "100k.bin": os.urandom(MID_SIZE), "10m.bin": os.urandom(BIG_SIZE)}
    for name, data in files.items():
        path = os.path.join(SITE, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
    return files


def make_certs():
    """A test CA (root and intermediate) and an ECDSA P-256 leaf for example.com.

    onesite gets them as its cache entry /var/www/certs/example.com (PKCS #8
    key, then leaf and intermediate); nginx and h2o get the same key and
    chain as two files. Returns the root CA file clients verify against."""
    d = TLS_DIR
    os.makedirs(d, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]

    def ossl(*a):
        run(["openssl"] + list(a), timeout=60, cwd=d)
    ossl("req", "-x509", *ec, "-nodes", "-keyout", "root.key", "-out", "root.pem", "-days", "30",
         "-subj", "/CN=onesite bench root", "-addext", "basicConstraints=critical,CA:true")
    ossl("req", "-new", *ec, "-nodes", "-keyout", "inter.key", "-out", "inter.csr",
         "-subj", "/CN=onesite bench intermediate")
    with open(os.path.join(d, "inter.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n")
    ossl("x509", "-req", "-in", "inter.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
         "-days", "30", "-extfile", "inter.ext", "-out", "inter.pem")
    with open(os.path.join(d, "leaf.ext"), "w") as f:
        f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:false\n" % TLS_NAME)
    ossl("req", "-new", *ec, "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=" + TLS_NAME)
    ossl("x509", "-req", "-in", "leaf.csr", "-CA", "inter.pem", "-CAkey", "inter.key", "-CAcreateserial",
         "-days", "30", "-extfile", "leaf.ext", "-out", "leaf.pem")

    def read(name):
        with open(os.path.join(d, name), "rb") as f:
            return f.read()
    key, chain = read("leaf.key"), read("leaf.pem") + read("inter.pem")
    if not key.startswith(b"-----BEGIN PRIVATE KEY-----"):
        raise RuntimeError("openssl did not write a PKCS #8 key")
    with open(os.path.join(d, "chain.pem"), "wb") as f:
        f.write(chain)
    os.chmod(os.path.join(d, "leaf.key"), 0o600)
    os.makedirs(CERT_CACHE, mode=0o700, exist_ok=True)
    entry = os.path.join(CERT_CACHE, TLS_NAME)
    fd = os.open(entry, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key + chain)
    return os.path.join(d, "root.pem")


def mount_hosts():
    """Makes example.com resolve to 127.0.0.1 in this mount namespace only."""
    path = os.path.join(WORK, "hosts")
    with open(path, "w") as f:
        f.write("127.0.0.1\tlocalhost %s\n::1\tlocalhost ip6-localhost ip6-loopback\n" % TLS_NAME)
    os.chmod(path, 0o644)
    run(["mount", "--bind", path, "/etc/hosts"])


# ---------------------------------------------------------------- processes


def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def process_tree(root):
    kids = children_map()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def cpu_seconds(pids):
    """utime+stime of the processes (all their threads), in seconds."""
    ticks = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])  # fields 14 and 15 of stat(5)
    return ticks / os.sysconf("SC_CLK_TCK")


def rss_bytes(pids, field="VmRSS"):
    """The sum of a memory field of /proc/PID/status (VmRSS, or VmHWM for the peak)."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1]) * 1024
        except OSError:
            continue
    return total


def nginx_conf(max_conns, abuse=False):
    # Debian's /etc/nginx/nginx.conf and sites-available/default, reduced to
    # what serves static files, with one worker, no access log, the port
    # moved to 8081 and files of this run instead of /run and /var/log; its
    # SSL settings as shipped, and a second server on 8443 with the test
    # certificate (nothing else set: session tickets and cache as defaults).
    # A third server, on 8445, is the second with HTTP/2 and without the
    # default cap of 1,000 requests per connection: h2load does not reconnect
    # when a connection ends, so under that cap its runs would stop after
    # 1,000 requests per connection. On a port of its own, the cap is lifted
    # for HTTP/2 only; the HTTP/1.1 runs keep nginx's defaults.
    # With `abuse` (abuse.py), directories without an index are listed.
    w = WORK + "/nginx"
    location = "try_files $uri $uri/ =404;" + ("\n\t\t\tautoindex on;" if abuse else "")
    return """user www-data;
worker_processes 1;
pid {w}/nginx.pid;
error_log {w}/error.log;
daemon off;

events {{
	worker_connections {max_conns};
}}

http {{
	sendfile on;
	tcp_nopush on;
	types_hash_max_size 2048;
	include /etc/nginx/mime.types;
	default_type application/octet-stream;
	access_log off;
	gzip on;

	ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3; # Dropping SSLv3, ref: POODLE
	ssl_prefer_server_ciphers on;

	client_body_temp_path {w}/body;
	proxy_temp_path {w}/proxy;
	fastcgi_temp_path {w}/fastcgi;
	uwsgi_temp_path {w}/uwsgi;
	scgi_temp_path {w}/scgi;

	server {{
		listen 127.0.0.1:{port} default_server;
		root {site};
		index index.html index.htm;
		server_name _;
		location / {{
			{location}
		}}
	}}

	server {{
		listen 127.0.0.1:{tls_port} ssl default_server;
		ssl_certificate {tls}/chain.pem;
		ssl_certificate_key {tls}/leaf.key;
		root {site};
		index index.html index.htm;
		server_name _;
		location / {{
			{location}
		}}
	}}

	server {{
		listen 127.0.0.1:{h2_port} ssl http2 default_server;
		keepalive_requests 100000000;
		ssl_certificate {tls}/chain.pem;
		ssl_certificate_key {tls}/leaf.key;
		root {site};
		index index.html index.htm;
		server_name _;
		location / {{
			{location}
		}}
	}}
}}
""".format(w=w, max_conns=max_conns, port=PORTS["nginx"], site=SITE, tls_port=TLS_PORTS["nginx"],
           h2_port=H2_PORTS["nginx"], tls=TLS_DIR, location=location)


def h2o_conf(max_conns, abuse=False):
    # Debian's /etc/h2o/h2o.conf with one thread, no access log, the port
    # moved to 8082, the same docroot as the others and files of this run;
    # a second listener on 8444 with the test certificate; the idle timeout
    # raised from 10 s so that no connection of the idle-memory runs (which
    # take longer than that to open over TLS) is closed before it is counted. OCSP stapling
    # updates are off: they would run a fetcher against a test CA that has
    # no responder. Its TLS listener offers HTTP/2 by ALPN as it ships.
    # With `abuse` (abuse.py), directories without an index are listed, and
    # the HTTP/2 idle timeout is raised from 10 s, as opening thousands of
    # idle HTTP/2 connections takes longer than that.
    w = WORK + "/h2o"
    extra_global = "http2-idle-timeout: 120\n" if abuse else ""
    extra_path = "\n        file.dirlisting: ON" if abuse else ""
    return """server-name: "h2o (Debian)"
user: debian-h2o
error-log: {w}/error.log
pid-file: {w}/h2o.pid
num-threads: 1
max-connections: {max_conns}
http1-request-timeout: 120
{extra_global}
listen:
  port: {port}
  host: 127.0.0.1
listen:
  port: {tls_port}
  host: 127.0.0.1
  ssl:
    certificate-file: {tls}/chain.pem
    key-file: {tls}/leaf.key
    ocsp-update-interval: 0

hosts:
  default:
    paths:
      /:
        file.dir: {site}{extra_path}
""".format(w=w, max_conns=max_conns, port=PORTS["h2o"], site=SITE, tls_port=TLS_PORTS["h2o"], tls=TLS_DIR,
           extra_global=extra_global, extra_path=extra_path)


class Server:
    def __init__(self, name, binary, max_conns, cafile, abuse=False):
        self.name = name
        self.port = PORTS[name]
        self.tls_port = TLS_PORTS[name]
        self.cafile = cafile
        self.proc = None
        self.pids = []
        d = os.path.join(WORK, name)
        os.makedirs(d, exist_ok=True)
        if name == "onesite":
            self.cmd = [binary]
        elif name == "nginx":
            conf = os.path.join(d, "nginx.conf")
            with open(conf, "w") as f:
                f.write(nginx_conf(max_conns, abuse))
            self.cmd = ["nginx", "-p", d + "/", "-e", d + "/error.log", "-c", conf]
        else:
            conf = os.path.join(d, "h2o.conf")
            with open(conf, "w") as f:
                f.write(h2o_conf(max_conns, abuse))
            # h2o writes its pid file after switching to its user.
            shutil.chown(d, user="debian-h2o")
            self.cmd = ["h2o", "-c", conf]
        self.log_path = os.path.join(d, "stderr.log")

    def start(self):
        self.pids = []
        log = open(self.log_path, "ab")
        # taskset execs the server, so the child's pid is the server's.
        self.proc = subprocess.Popen(["taskset", "-c", SERVER_CPU] + self.cmd, stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=log, start_new_session=True)
        log.close()
        deadline = time.monotonic() + 15
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("%s exited at start: %s" % (self.name, self.log_tail()))
            try:
                status, _, _ = http_get(self.port, "/")
                if status == 200 and https_get(self.tls_port, "/", self.cafile)[0] == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("%s did not answer 200 on ports %d and %d" % (self.name, self.port,
                                                                                   self.tls_port))
            time.sleep(0.05)
        self.pids = process_tree(self.proc.pid)
        return self

    def log_tail(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-2000:].decode("utf-8", "replace")
        except OSError:
            return ""

    def cpu(self):
        return cpu_seconds(self.pids)

    def rss(self):
        return rss_bytes(self.pids)

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        # nginx's worker leaves with its master; wait until none is left.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(os.path.exists("/proc/%d" % p) and not zombie(p)
                                                  for p in self.pids):
            time.sleep(0.05)


def zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def http_get(port, path, headers=(), tls_cafile=None):
    """One request on a fresh connection; returns (status, headers, body).

    With tls_cafile, over TLS with SNI example.com (chain verified against
    that file) and `Host: example.com`; else plain, `Host: localhost`."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    host = "localhost"
    try:
        if tls_cafile:
            host = TLS_NAME
            s = ssl.create_default_context(cafile=tls_cafile).wrap_socket(s, server_hostname=TLS_NAME)
        req = "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (path, host)
        req += "".join(h + "\r\n" for h in headers) + "\r\n"
        s.sendall(req.encode())
        chunks = []
        while True:
            try:
                b = s.recv(1 << 20)
            except ssl.SSLEOFError:  # closed without close_notify after the response
                b = b""
            if not b:
                break
            chunks.append(b)
    finally:
        s.close()
    data = b"".join(chunks)
    if not data.startswith(b"HTTP/1."):
        raise OSError("no HTTP response from port %d" % port)
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    fields = {}
    for line in lines[1:]:
        n, _, v = line.partition(b":")
        fields[n.strip().lower().decode()] = v.strip().decode("latin-1")
    return int(lines[0].split(b" ")[1]), fields, body


def https_get(port, path, cafile, headers=()):
    return http_get(port, path, headers, tls_cafile=cafile)


def tls_parameters(port, cafile):
    """What `openssl s_client` (OpenSSL's default client hello, as wrk's and
    Python's) negotiates: protocol, suite, key exchange group, signature."""
    p = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", TLS_NAME,
                        "-CAfile", cafile, "-brief"], input="", capture_output=True, text=True, timeout=30)
    out = p.stdout + p.stderr
    info = {}
    for key, label in (("protocol", "Protocol version"), ("suite", "Ciphersuite"),
                       ("group", "Server Temp Key"), ("signature", "Signature type"),
                       ("verification", "Verification")):
        m = re.search(r"^%s: (.*)$" % re.escape(label), out, re.M)
        info[key] = m.group(1).strip() if m else "n/a"
    return info


# ---------------------------------------------------------------- load


UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}


def wrk(port, path, conns, seconds, headers=(), tls=False):
    cmd = ["taskset", "-c", CLIENT_CPU, "wrk", "-t1", "-c", str(conns), "-d", "%ds" % seconds,
           "--timeout", "10s", "--latency", "-H", "Host: " + (TLS_NAME if tls else "localhost")]
    for h in headers:
        cmd += ["-H", h]
    # Over TLS wrk sends the URL's host as SNI; example.com is 127.0.0.1 here.
    cmd.append("https://%s:%d%s" % (TLS_NAME, port, path) if tls else "http://127.0.0.1:%d%s" % (port, path))
    # taskset execs wrk, so the children's usage gained over this call is wrk's.
    ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = run(cmd, timeout=seconds + 60).stdout
    ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    m = re.search(r"(\d+) requests in ([\d.]+)(\w+),", out)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not m or not rps:
        raise RuntimeError("unreadable wrk output:\n" + out)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s|m)\s*$", out, re.M)
    errors = 0
    se = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if se:
        errors += sum(int(x) for x in se.groups())
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non2xx:
        errors += int(non2xx.group(1))
    return {
        "requests": int(m.group(1)),
        "rps": float(rps.group(1)),
        "p99_ms": float(p99.group(1)) * UNITS[p99.group(2)] * 1e3 if p99 else None,
        "errors": errors,
        "wrk_cpu_s": (ru1.ru_utime + ru1.ru_stime) - (ru0.ru_utime + ru0.ru_stime),
    }


def handshakes(port, seconds, cafile):
    """Full TLS 1.3 handshakes, one request each (tls_handshakes.py on the client core)."""
    cmd = ["taskset", "-c", CLIENT_CPU, sys.executable, os.path.join(HERE, "tls_handshakes.py"),
           str(port), str(seconds), str(HANDSHAKE_THREADS), TLS_NAME, cafile]
    ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = run(cmd, timeout=seconds + 60).stdout
    ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    c = json.loads(out.strip().splitlines()[-1])
    return {
        # Only full TLS 1.3 handshakes count; a resumed or older one is an error.
        "requests": c["full_tls13"],
        "rps": c["full_tls13"] / c["elapsed_s"],
        "p99_ms": None,
        "errors": c["errors"] + c["reused"] + c["other_version"] + c["bad_status"],
        "reused": c["reused"],
        "connections": c["connections"],
        "ciphers": c["ciphers"],
        "wrk_cpu_s": (ru1.ru_utime + ru1.ru_stime) - (ru0.ru_utime + ru0.ru_stime),
    }


class NotH2(RuntimeError):
    """h2load did not get HTTP/2 from a server: its figures would measure something else."""
    def __init__(self, message, negotiated):
        super().__init__(message)
        self.negotiated = negotiated  # what TLS and ALPN gave, as h2load_negotiated returns


def h2load(port, path, conns, streams, seconds=None, requests=None):
    """One h2load run over TLS (SNI and :authority example.com), on the client
    core with one thread, for `seconds` (-D) or `requests` (-n)."""
    cmd = ["taskset", "-c", CLIENT_CPU, "h2load", "-t1", "-c", str(conns), "-m", str(streams)]
    cmd += ["-D", str(seconds)] if seconds else ["-n", str(requests)]
    cmd.append("https://%s:%d%s" % (TLS_NAME, port, path))
    ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = run(cmd, timeout=(seconds or 0) + 300, check=False)
    ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = p.stdout + p.stderr
    negotiated = h2load_negotiated(out)
    if negotiated["protocol"] != "h2":
        raise NotH2("h2load negotiated %r, not h2, with port %d:\n%s" % (negotiated["protocol"], port, out[-3000:]),
                    negotiated)
    r = parse_h2load(out)
    r.update(negotiated)
    r["wrk_cpu_s"] = (ru1.ru_utime + ru1.ru_stime) - (ru0.ru_utime + ru0.ru_stime)
    return r


def h2load_negotiated(out):
    """What TLS and ALPN negotiated, as h2load reports it (for its first connection)."""
    def opt(pattern):
        m = re.search(pattern, out, re.M)
        return m.group(1).strip() if m else None
    return {
        "protocol": opt(r"^Application protocol: (\S+)") or "none",
        "tls": opt(r"^TLS Protocol: (.*)$"),
        "suite": opt(r"^Cipher: (.*)$"),
        "group": opt(r"^Server Temp Key: (.*)$"),
    }


def parse_h2load(out):
    """requests (succeeded with 2xx), rps, errors, data bytes, and mean and
    max time per request, from h2load's report."""
    def need(pattern):
        m = re.search(pattern, out, re.M)
        if not m:
            raise RuntimeError("unreadable h2load output (no %r):\n%s" % (pattern, out[-3000:]))
        return m
    fin = need(r"^finished in ([\d.]+)(us|ms|s|m),")
    req = need(r"^requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
               r"(\d+) errored, (\d+) timeout")
    codes = need(r"^status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx")
    traffic = need(r"^traffic: .*?\((\d+)\) total, .*?\((\d+)\) headers .*\((\d+)\) data")
    lat = re.search(r"^time for request:\s+([\d.]+)(us|ms|s)\s+([\d.]+)(us|ms|s)\s+([\d.]+)(us|ms|s)", out, re.M)
    elapsed = float(fin.group(1)) * UNITS[fin.group(2)]
    succeeded, failed, errored, timeouts = (int(req.group(i)) for i in (4, 5, 6, 7))
    ok = int(codes.group(1))
    good = min(succeeded, ok)
    return {
        "requests": good,
        "rps": good / elapsed if elapsed > 0 else 0.0,
        "elapsed_s": elapsed,
        # Requests that failed, errored or timed out, and answers other than 2xx.
        "errors": failed + errored + timeouts + (succeeded - good),
        "data_bytes": int(traffic.group(3)),
        "header_bytes": int(traffic.group(2)),  # HEADERS frames as received, HPACK-compressed
        "mean_ms": float(lat.group(5)) * UNITS[lat.group(6)] * 1e3 if lat else None,
        "max_ms": float(lat.group(3)) * UNITS[lat.group(4)] * 1e3 if lat else None,
        "p99_ms": None,  # h2load prints no percentiles
    }


def h2_fetch(port, path, cafile):
    """One GET over HTTP/2 with curl (chain verified against the test root):
    returns (HTTP version curl used, status, body)."""
    p = subprocess.run(["curl", "-sS", "--http2", "--cacert", cafile, "-o", "-", "-w", "\n%{http_version} %{http_code}",
                        "https://%s:%d%s" % (TLS_NAME, port, path)], capture_output=True, timeout=60)
    body, _, tail = p.stdout.rpartition(b"\n")
    version, _, status = tail.decode("ascii", "replace").partition(" ")
    if p.returncode != 0:
        return "curl exit %d: %s" % (p.returncode, p.stderr.decode("utf-8", "replace").strip()), 0, b""
    return version, int(status or 0), body


def machine_busy_seconds():
    """Busy time of the two benchmark cores (all but idle and iowait), in seconds."""
    busy = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *vals = line.split()
            if name in ("cpu" + SERVER_CPU, "cpu" + CLIENT_CPU):
                v = [int(x) for x in vals]
                busy += sum(v[:8]) - v[3] - v[4]  # user..steal less idle and iowait
    return busy / os.sysconf("SC_CLK_TCK")


QUIET = {"waited_s": 0.0, "limit_s": 0, "budget_s": 0}


def wait_quiet():
    """Waits (bounded) until other work on the machine uses under 10% of a core.

    Another program busy on either core skews every figure; its share during
    each run is recorded as well (others_pct). Each wait is bounded, and so is
    the sum of all waits of a run of this script."""
    limit_s = max(0.0, min(QUIET["limit_s"], QUIET["budget_s"] - QUIET["waited_s"]))
    deadline = time.monotonic() + limit_s
    t0 = time.monotonic()
    while True:
        b0, s0 = machine_busy_seconds(), time.monotonic()
        time.sleep(0.3)
        share = (machine_busy_seconds() - b0) / (time.monotonic() - s0)
        if share < 0.10 or time.monotonic() > deadline:
            break
    QUIET["waited_s"] += time.monotonic() - t0 - 0.3


def measure(server, scenario_path, conns, seconds, headers=(), load=None):
    """One run of wrk (or of `load`, a function returning the same fields)
    against the server, with the server's CPU time over it."""
    wait_quiet()
    if load is None:
        def load():
            return wrk(server.port, scenario_path, conns, seconds, headers)
    cpu0, busy0, t0 = server.cpu(), machine_busy_seconds(), time.monotonic()
    r = load()
    cpu1, busy1, t1 = server.cpu(), machine_busy_seconds(), time.monotonic()
    r["cpu_s"] = cpu1 - cpu0
    r["cpu_per_req_us"] = r["cpu_s"] / max(r["requests"], 1) * 1e6
    r["core_busy_pct"] = r["cpu_s"] / (t1 - t0) * 100
    r["wrk_busy_pct"] = r["wrk_cpu_s"] / (t1 - t0) * 100
    # What the two cores did beyond the server and wrk: other programs, and
    # kernel threads (ksoftirqd) doing network work for either.
    r["others_pct"] = max(0.0, (busy1 - busy0) - r["cpu_s"] - r["wrk_cpu_s"]) / (t1 - t0) * 100
    if server.proc.poll() is not None:
        raise RuntimeError("%s died during a run: %s" % (server.name, server.log_tail()))
    return r


def rotated(run_index):
    k = run_index % len(SERVERS)
    return SERVERS[k:] + SERVERS[:k]


# ---------------------------------------------------------------- memory


def idle_memory(server, count, tls=False):
    port = server.tls_port if tls else server.port
    extra = ["--tls", TLS_NAME, server.cafile] if tls else []
    http_get(port, "/", tls_cafile=server.cafile if tls else None)
    time.sleep(0.5)
    before = server.rss()
    client = subprocess.Popen(["taskset", "-c", CLIENT_CPU, sys.executable, os.path.join(HERE, "idle_conns.py"),
                               str(port), str(count), "/"] + extra,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = client.stdout.readline().split()
        if len(line) != 2 or line[0] != "opened":
            raise RuntimeError("idle client failed against %s" % server.name)
        opened = int(line[1])
        time.sleep(1.0)
        after = server.rss()
        client.stdin.write("done\n")
        client.stdin.flush()
        line = client.stdout.readline().split()
        still_open = int(line[1]) if len(line) == 2 else 0
        client.wait(timeout=60)
    finally:
        if client.poll() is None:
            client.kill()
            client.wait()
    return {"opened": opened, "still_open": still_open, "rss_before": before, "rss_after": after,
            "bytes_per_conn": (after - before) / max(opened, 1)}


# ---------------------------------------------------------------- report


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def versions(binary, rev=None):
    def first(cmd):
        try:
            p = run(cmd, check=False)
            return (p.stdout + p.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "unknown"
    repo = os.path.dirname(HERE)
    rev = rev or first(["git", "-C", repo, "describe", "--always", "--dirty"])
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    return {
        "onesite": "onesite " + rev,
        "nginx": first(["nginx", "-v"]).replace("nginx version: ", ""),
        "h2o": first(["h2o", "--version"]),
        "wrk": re.sub(r"\s+\[.*$|\s+Copyright.*$", "", first(["wrk", "-v"])),
        "h2load": first(["h2load", "--version"]),
        "openssl": first(["openssl", "version"]),
        "kernel": os.uname().release,
        "cpu": "%s, %d cores" % (cpu, os.cpu_count()),
    }


def fmt(v, kind):
    if v is None:
        return "n/a"
    if kind == "int":
        return "{:,}".format(int(round(v)))
    if kind == "ms":
        return "%.2f" % v
    if kind == "us":
        return "%.2f" % v if v < 10 else "%.1f" % v
    return "%.1f" % v


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def fmt_ratio(r):
    return "n/a" if r is None else "%.2fx" % r


def target_text(mine, nginx, h2o, higher_better, limit, against="best"):
    if mine is None:
        return "n/a"
    if against == "nginx":
        ref = nginx
        who = "nginx"
    else:
        vals = [v for v in (nginx, h2o) if v is not None]
        if not vals:
            return "n/a"
        ref = max(vals) if higher_better else min(vals)
        who = "best peer"
    r = ratio(mine, ref)
    if r is None:
        return "n/a"
    ok = r >= limit if higher_better else r <= limit
    sign = ">=" if higher_better else "<="
    return "%s %.1fx %s: %s (%.2fx)" % (sign, limit, who, "met" if ok else "not met", r)


def build_report(res):
    st, info = res["settings"], res["versions"]
    has_http = bool(res.get("runs"))
    has_tls = bool(res.get("tls"))
    has_h2 = bool(res.get("h2"))
    lines = []
    add = lines.append
    def runs(n):
        return "%d run%s" % (n, "" if n == 1 else "s")
    parts = []
    if has_http:
        parts.append("plain HTTP: %s of %d s per figure, scaling sweep %s of %d s per point, idle memory %s "
                     "(a fresh server each)" % (
                         runs(st["runs"]), st["duration"], runs(st.get("scale_runs", st["runs"])),
                         st["scale_duration"], runs(st.get("memory_runs", st["runs"]))))
    if has_tls:
        parts.append("HTTPS: %s of %d s per figure, idle memory %s (a fresh server each)" % (
            runs(st.get("tls_runs", st["runs"])), st.get("tls_duration", st["duration"]),
            runs(st.get("memory_runs", st["runs"]))))
    if has_h2:
        parts.append("HTTP/2: %s of %d s for the small file and of %d requests for the 10 MiB file" % (
            runs(st.get("h2_runs", st["runs"])), st.get("h2_duration", st["duration"]),
            st.get("h2_big_requests", 0)))
    add("Run of %s (UTC), %s mode; every figure is the median of its runs (%s)." % (
        res["date"], "quick" if st["quick"] else "full", "; ".join(parts)))
    if res.get("part_dates"):
        add("")
        add("Merged from separate runs: %s." % "; ".join("%s at %s" % kv for kv in res["part_dates"].items()))
    add("")
    add("Machine: %s, Linux %s. Servers pinned to CPU %s, the load generator (wrk or h2load, one thread) to "
        "CPU %s." % (info["cpu"], info["kernel"], SERVER_CPU, CLIENT_CPU))
    add("Versions: %s; %s; %s; %s%s%s." % (
        info["onesite"], "nginx " + info["nginx"], info["h2o"], info["wrk"],
        "; " + info["h2load"] if has_h2 and info.get("h2load") else "",
        "; " + info["openssl"] if (has_tls or has_h2) and info.get("openssl") else ""))
    add("")

    def header():
        add("| scenario | metric | onesite | nginx | h2o | onesite/nginx | onesite/h2o | run spread | target |")
        add("|---|---|---:|---:|---:|---:|---:|---:|---|")

    def row(title, metric, v, kind, higher_better=None, limit=None, against="best", spread=None):
        tgt = ""
        if limit is not None:
            tgt = target_text(v["onesite"], v["nginx"], v["h2o"], higher_better, limit, against)
        add("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            title, metric, fmt(v["onesite"], kind), fmt(v["nginx"], kind), fmt(v["h2o"], kind),
            fmt_ratio(ratio(v["onesite"], v["nginx"])), fmt_ratio(ratio(v["onesite"], v["h2o"])),
            "" if spread is None else "%.0f%%" % spread, tgt))

    def busy_row(title, runs_of, scenario, client="wrk"):
        srv, cli = med_of(runs_of, scenario, "core_busy_pct"), med_of(runs_of, scenario, "wrk_busy_pct")
        add("| %s | core busy %%, server / %s | %s | | | | |" % (title, client, " | ".join(
            "%.0f / %.0f" % (srv[s], cli[s]) if srv[s] is not None and cli[s] is not None else "n/a"
            for s in SERVERS)))

    def med_of(runs_of, scenario, field, scale=1.0):
        out = {}
        for s in SERVERS:
            m = med([r[field] for r in runs_of[scenario][s]])
            out[s] = None if m is None else m * scale
        return out

    def spread_of(runs_by_server, field):
        # The widest (max - min) / median over the servers' runs, in percent.
        worst = None
        for rs in runs_by_server.values():
            vals = [r[field] for r in rs if r.get(field) is not None]
            if len(vals) > 1 and statistics.median(vals):
                w = (max(vals) - min(vals)) / statistics.median(vals) * 100
                worst = w if worst is None else max(worst, w)
        return worst

    def file_rows(runs_of, key, title, size):
        mbps = {s: None if v is None else v * size / 1e6 for s, v in med_of(runs_of, key, "rps").items()}
        # CPU per MB is CPU per request divided by the MB in one response.
        cpu_mb = {s: None if v is None else v / (size / 1e6)
                  for s, v in med_of(runs_of, key, "cpu_per_req_us").items()}
        row(title, "MB/s (10^6 bytes of body)", mbps, "int", True, 1.0, spread=spread_of(runs_of[key], "rps"))
        row(title, "server CPU per MB (us)", cpu_mb, "us", spread=spread_of(runs_of[key], "cpu_per_req_us"))
        busy_row(title, runs_of, key)

    notes = []
    all_runs = []
    if has_http:
        checks = res["checks"]
        add("Plain HTTP:")
        add("")
        header()
        t = "small file, 64 conns"
        sr = res["runs"]
        row(t, "requests/s", med_of(sr, "small", "rps"), "int", True, 1.0, spread=spread_of(sr["small"], "rps"))
        row(t, "p99 latency (ms)", med_of(sr, "small", "p99_ms"), "ms", False, 1.2,
            spread=spread_of(sr["small"], "p99_ms"))
        row(t, "server CPU per request (us)", med_of(sr, "small", "cpu_per_req_us"), "us", False, 0.8,
            spread=spread_of(sr["small"], "cpu_per_req_us"))
        busy_row(t, sr, "small")
        file_rows(sr, "mid", "100 KiB file, 64 conns", MID_SIZE)
        file_rows(sr, "big", "10 MiB file, 64 conns", BIG_SIZE)
        t = "1 MiB range of 10 MiB, 64 conns"
        row(t, "requests/s", med_of(sr, "range", "rps"), "int", spread=spread_of(sr["range"], "rps"))
        row(t, "server CPU per request (us)", med_of(sr, "range", "cpu_per_req_us"), "us",
            spread=spread_of(sr["range"], "cpu_per_req_us"))
        busy_row(t, sr, "range")
        mem = {s: med([r["bytes_per_conn"] for r in res["memory"][s]]) for s in SERVERS}
        row("%d idle keep-alive conns" % st["idle"], "RSS per connection (bytes)", mem, "int", False, 1.0,
            against="nginx", spread=spread_of(res["memory"], "bytes_per_conn"))
        add("")
        add("Requests/s by number of connections (small file; plot: scaling.png):")
        add("")
        add("| connections | " + " | ".join(SERVERS) +
            " | onesite/nginx | onesite/h2o | CPU/request us (onesite, nginx, h2o) |")
        add("|---:|" + "---:|" * len(SERVERS) + "---:|---:|---|")
        for c in SCALE_CONNS:
            rps = {s: med([r["rps"] for r in res["scaling"][str(c)][s]]) for s in SERVERS}
            cpu = {s: med([r["cpu_per_req_us"] for r in res["scaling"][str(c)][s]]) for s in SERVERS}
            add("| %d | %s | %s | %s | %s |" % (
                c, " | ".join(fmt(rps[s], "int") for s in SERVERS),
                fmt_ratio(ratio(rps["onesite"], rps["nginx"])), fmt_ratio(ratio(rps["onesite"], rps["h2o"])),
                ", ".join(fmt(cpu[s], "us") for s in SERVERS)))
        add("")
        for s in SERVERS:
            errs = sum(r["errors"] for sc in res["runs"].values() for r in sc[s])
            errs += sum(r["errors"] for sc in res["scaling"].values() for r in sc[s])
            if errs:
                notes.append("%s: %d socket errors or non-2xx/3xx responses in the plain wrk runs." % (s, errs))
            for r in res["memory"][s]:
                if r["still_open"] != r["opened"] or r["opened"] != st["idle"]:
                    notes.append("%s: memory run opened %d of %d connections, %d still open at the end." %
                                 (s, r["opened"], st["idle"], r["still_open"]))
        for s, c in checks.items():
            if c["range_status"] != 206:
                notes.append("%s answered the Range request with status %d and %d body bytes (not a 1 MiB 206): "
                             "its range figures measure that answer." % (s, c["range_status"], c["range_len"]))
            for path, ok in c["files"].items():
                if not ok:
                    notes.append("%s did not serve %s intact." % (s, path))
        all_runs += list(res["runs"].values()) + list(res["scaling"].values())

    if has_tls:
        tls = res["tls"]
        tr = tls["runs"]
        add("HTTPS (HTTP/1.1 over TLS, ECDSA P-256 certificate, SNI and Host example.com):")
        add("")
        header()
        t = "HTTPS small file, 64 conns"
        row(t, "requests/s", med_of(tr, "tls_small", "rps"), "int", True, 1.0,
            spread=spread_of(tr["tls_small"], "rps"))
        row(t, "p99 latency (ms)", med_of(tr, "tls_small", "p99_ms"), "ms",
            spread=spread_of(tr["tls_small"], "p99_ms"))
        row(t, "server CPU per request (us)", med_of(tr, "tls_small", "cpu_per_req_us"), "us", False, 0.8,
            spread=spread_of(tr["tls_small"], "cpu_per_req_us"))
        busy_row(t, tr, "tls_small")
        t = "full TLS 1.3 handshake + 1 request, new conn each"
        row(t, "handshakes/s", med_of(tr, "tls_handshake", "rps"), "int",
            spread=spread_of(tr["tls_handshake"], "rps"))
        row(t, "server CPU per handshake (us)", med_of(tr, "tls_handshake", "cpu_per_req_us"), "us", False, 1.0,
            against="nginx", spread=spread_of(tr["tls_handshake"], "cpu_per_req_us"))
        busy_row(t, tr, "tls_handshake", client="client")
        file_rows(tr, "tls_big", "HTTPS 10 MiB file, 64 conns", BIG_SIZE)
        mem = {s: med([r["bytes_per_conn"] for r in tls["memory"][s]]) for s in SERVERS}
        row("%d idle TLS keep-alive conns" % st["tls_idle"], "RSS per connection (bytes)", mem, "int", False, 1.0,
            against="nginx", spread=spread_of(tls["memory"], "bytes_per_conn"))
        add("")
        add("What each server negotiated with OpenSSL's default client hello (the one wrk and Python's ssl "
            "send):")
        add("")
        add("| server | protocol | suite | key exchange | signature | chain verified |")
        add("|---|---|---|---|---|---|")
        for s in SERVERS:
            p = tls["checks"][s]["params"]
            add("| %s | %s | %s | %s | %s | %s |" % (s, p["protocol"], p["suite"], p["group"], p["signature"],
                                                    p["verification"]))
        add("")
        for s in SERVERS:
            errs = sum(r["errors"] for sc in tr.values() for r in sc[s])
            if errs:
                notes.append("%s: %d errors in the HTTPS runs (socket errors, non-2xx/3xx responses, or "
                             "handshakes that were resumed or not TLS 1.3)." % (s, errs))
            reused = sum(r.get("reused", 0) for r in tr["tls_handshake"][s])
            if reused:
                notes.append("%s: %d handshakes of the handshake runs were resumed (not counted)." % (s, reused))
            for r in tls["memory"][s]:
                if r["still_open"] != r["opened"] or r["opened"] != st["tls_idle"]:
                    notes.append("%s: TLS memory run opened %d of %d connections, %d still open at the end." %
                                 (s, r["opened"], st["tls_idle"], r["still_open"]))
            for path, ok in tls["checks"][s]["files"].items():
                if not ok:
                    notes.append("%s did not serve %s intact over TLS." % (s, path))
        all_runs += list(tr.values())

    if has_h2:
        h2 = res["h2"]
        hr = h2["runs"]
        add("HTTP/2 over TLS (h2load `-t1`, ALPN h2, same certificate, SNI and :authority example.com):")
        add("")
        header()
        t = "h2 small file, %d conns x %d streams" % (H2_SCENARIOS[0]["conns"], H2_SCENARIOS[0]["streams"])
        row(t, "requests/s", med_of(hr, "h2_small", "rps"), "int", True, 1.0,
            spread=spread_of(hr["h2_small"], "rps"))
        row(t, "mean latency (ms)", med_of(hr, "h2_small", "mean_ms"), "ms",
            spread=spread_of(hr["h2_small"], "mean_ms"))
        row(t, "server CPU per request (us)", med_of(hr, "h2_small", "cpu_per_req_us"), "us",
            spread=spread_of(hr["h2_small"], "cpu_per_req_us"))
        hdr = {s: med([r["header_bytes"] / r["requests"] for r in hr["h2_small"][s] if r["requests"]])
               for s in SERVERS}
        row(t, "header bytes per response (HPACK)", hdr, "us")
        busy_row(t, hr, "h2_small", client="h2load")
        big = H2_SCENARIOS[1]
        t = "h2 10 MiB file, %d conns x %d stream%s" % (big["conns"], big["streams"], "" if big["streams"] == 1 else "s")
        mbps = {s: None if v is None else v * BIG_SIZE / 1e6 for s, v in med_of(hr, "h2_big", "rps").items()}
        cpu_mb = {s: None if v is None else v / (BIG_SIZE / 1e6)
                  for s, v in med_of(hr, "h2_big", "cpu_per_req_us").items()}
        row(t, "MB/s (10^6 bytes of body)", mbps, "int", True, 1.0, against="nginx",
            spread=spread_of(hr["h2_big"], "rps"))
        row(t, "server CPU per MB (us)", cpu_mb, "us", spread=spread_of(hr["h2_big"], "cpu_per_req_us"))
        busy_row(t, hr, "h2_big", client="h2load")
        add("")
        add("h2load prints no latency percentiles; the mean is its \"time for request\" mean (median over the "
            "runs). What h2load negotiated with each server, and a check with curl `--http2` (chain verified) "
            "that every file comes back whole over HTTP/2:")
        add("")
        add("| server | ALPN | protocol | suite | key exchange | files intact over h2 (curl) |")
        add("|---|---|---|---|---|---|")
        for s in SERVERS:
            c = h2["checks"][s]
            add("| %s | %s | %s | %s | %s | %s |" % (
                s, c["protocol"], c["tls"] or "n/a", c["suite"] or "n/a", c["group"] or "n/a",
                "yes" if all(f["ok"] for f in c["files"].values()) else "no"))
        add("")
        for s in SERVERS:
            if "error" in h2["checks"][s]:
                notes.append("%s did not negotiate HTTP/2 (%s): it has no HTTP/2 figures." %
                             (s, h2["checks"][s]["error"]))
            errs = sum(r["errors"] for sc in hr.values() for r in sc[s])
            if errs:
                notes.append("%s: %d failed, errored or timed-out requests or non-2xx answers in the HTTP/2 runs."
                             % (s, errs))
            for path, f in h2["checks"][s]["files"].items():
                if not f["ok"]:
                    notes.append("%s did not serve %s intact over HTTP/2 to curl (%s, status %d, %d bytes)." %
                                 (s, path, f["version"], f["status"], f["length"]))
            for key, size in (("h2_small", SMALL_SIZE), ("h2_big", BIG_SIZE)):
                # In a timed run the streams open at the end carry part of a body.
                per = [r["data_bytes"] / r["requests"] for r in hr[key][s] if r["requests"]]
                if per and not 0.95 * size <= statistics.median(per) <= 1.05 * size:
                    notes.append("%s: the HTTP/2 runs of %s got %.0f bytes of body per response, not %d." %
                                 (s, key, statistics.median(per), size))
        all_runs += list(hr.values())

    others = [r["others_pct"] for sc in all_runs for rs in sc.values() for r in rs]
    if others:
        add("Other load on the two cores during the load runs (CPU used by neither the server nor the client: "
            "other programs, kernel threads; %% of one core): "
            "median %.1f%%, highest %.1f%%; %.0f s spent waiting for a quiet machine." %
            (statistics.median(others), max(others), res.get("waited_s", 0)))
        add("")
        busy = sum(1 for o in others if o > 15)
        if busy:
            notes.append("%d of %d load runs had other programs or kernel threads using over 15%% of a core: "
                         "their figures are less reliable." % (busy, len(others)))
    if notes:
        add("Notes from this run:")
        add("")
        for n in notes:
            add("- " + n)
        add("")
    return "\n".join(lines)


def plot(res, out_png, workdir):
    data = os.path.join(workdir, "scaling.dat")
    with open(data, "w") as f:
        f.write("# conns " + " ".join("%s_rps %s_cpu" % (s, s) for s in SERVERS) + "\n")
        for c in SCALE_CONNS:
            vals = []
            for s in SERVERS:
                rs = res["scaling"][str(c)][s]
                vals.append(med([r["rps"] for r in rs]))
                vals.append(med([r["cpu_per_req_us"] for r in rs]))
            f.write("%d %s\n" % (c, " ".join("%.3f" % v if v is not None else "NaN" for v in vals)))
    gp = os.path.join(workdir, "scaling.gp")
    with open(gp, "w") as f:
        f.write("""set terminal pngcairo size 1000,440 font ",10"
set output "{out}"
set multiplot layout 1,2 title "Small file (1 KiB), HTTP/1.1 keep-alive; servers on CPU 0, wrk -t1 on CPU 1; {date}"
set logscale x 2
set xrange [0.8:320]
set xtics (1,2,4,8,16,32,64,128,256)
set xlabel "connections"
set grid
set key top left
set format y "%.0f"
set ylabel "requests/s"
set yrange [0:*]
plot "{data}" using 1:2 with linespoints lw 2 pt 7 title "onesite", \\
     "{data}" using 1:4 with linespoints lw 2 pt 5 title "nginx", \\
     "{data}" using 1:6 with linespoints lw 2 pt 9 title "h2o"
set ylabel "server CPU per request (us)"
set format y "%.1f"
set key top right
plot "{data}" using 1:3 with linespoints lw 2 pt 7 title "onesite", \\
     "{data}" using 1:5 with linespoints lw 2 pt 5 title "nginx", \\
     "{data}" using 1:7 with linespoints lw 2 pt 9 title "h2o"
unset multiplot
""".format(out=out_png, data=data, date=res.get("part_dates", {}).get("plain HTTP", res["date"]).split(",")[0]))
    run(["gnuplot", gp])


# Sections of results.md that other benchmarks write (acme_issuance.py); a
# new report keeps them.
KEPT_SECTIONS = ("## Certificate issuance against pebble",)


def kept_sections(path):
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return ""
    kept = []
    for heading in KEPT_SECTIONS:
        at = text.find(heading)
        if at >= 0:
            end = text.find("\n## ", at + len(heading))
            kept.append(text[at:end + 1 if end >= 0 else len(text)].rstrip("\n") + "\n")
    return "".join("\n" + section for section in kept)


def write_results(res, out_dir, workdir, suffix=""):
    """results.md, results.json and scaling.png; a run of one part only
    (--only) writes results-http.* or results-tls.* instead, which
    --report-from can merge into results.md."""
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "results%s.json" % suffix), "w") as f:
        json.dump(res, f, indent=1)
    report = build_report(res)
    path = os.path.join(out_dir, "results%s.md" % suffix)
    kept = kept_sections(path)
    with open(path, "w") as f:
        f.write(report + "\n" + kept)
    if res.get("scaling"):
        plot(res, os.path.join(out_dir, "scaling.png"), workdir)
    print(report)


# ---------------------------------------------------------------- main


def merge_results(paths):
    """One result from several results.json files: the plain-HTTP part, the
    HTTPS part and the HTTP/2 part each come from the last file that has it."""
    res = None
    dates = {}
    for path in paths:
        with open(path) as f:
            r = json.load(f)
        for part, key in (("plain HTTP", "runs"), ("HTTPS", "tls"), ("HTTP/2", "h2")):
            if r.get(key):
                # A file merged before keeps the dates of its own parts.
                dates[part] = r.get("part_dates", {}).get(part) or "%s, %s" % (r["date"], r["versions"]["onesite"])
        if res is None:
            res = r
            continue
        settings = dict(res["settings"])
        if r.get("runs"):
            for k in ("runs", "scaling", "memory", "checks"):
                res[k] = r[k]
            settings.update({n: v for n, v in r["settings"].items() if not n.startswith(("tls", "h2"))})
        if r.get("tls"):
            res["tls"] = r["tls"]
            settings.update({n: v for n, v in r["settings"].items() if n.startswith("tls")})
        if r.get("h2"):
            res["h2"] = r["h2"]
            settings.update({n: v for n, v in r["settings"].items() if n.startswith("h2")})
            res["versions"]["h2load"] = r["versions"].get("h2load")
        res["settings"] = settings
        res["date"] = max(res["date"], r["date"])
        res["waited_s"] = res.get("waited_s", 0) + r.get("waited_s", 0)
    if len(dates) > 1:
        res["part_dates"] = dates
    return res


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", help="the onesite binary")
    ap.add_argument("--report-from", metavar="JSON", nargs="+",
                    help="only rewrite the report and plot from results.json files (plain-HTTP, HTTPS and "
                         "HTTP/2 parts are merged)")
    ap.add_argument("--only", choices=["http", "tls", "h2"],
                    help="run only the plain-HTTP scenarios, the HTTPS (HTTP/1.1) ones or the HTTP/2 ones "
                         "(default: all)")
    ap.add_argument("--quick", action="store_true", help="one run of 5 s per figure, 2 s per scaling point")
    ap.add_argument("--runs", type=int, help="runs per figure of the four load scenarios (default 5)")
    ap.add_argument("--scale-runs", type=int, help="runs per point of the scaling sweep (default 3)")
    ap.add_argument("--memory-runs", type=int, help="runs of the idle-memory measurement (default 3)")
    ap.add_argument("--duration", type=int, help="seconds per run (default 6)")
    ap.add_argument("--scale-duration", type=int, help="seconds per scaling point (default 3)")
    ap.add_argument("--idle", type=int, default=10000, help="idle connections in the memory run")
    ap.add_argument("--tls-idle", type=int, default=5000, help="idle TLS connections in the TLS memory run")
    ap.add_argument("--tls-runs", type=int, help="runs per figure of the HTTPS scenarios (default 5)")
    ap.add_argument("--tls-duration", type=int, help="seconds per HTTPS run (default 5)")
    ap.add_argument("--h2-runs", type=int, help="runs per figure of the HTTP/2 scenarios (default 5)")
    ap.add_argument("--h2-duration", type=int, help="seconds per HTTP/2 small-file run (default 5)")
    ap.add_argument("--h2-big-requests", type=int,
                    help="10 MiB requests per HTTP/2 big-file run (default 400, quick 100)")
    ap.add_argument("--quiet-wait", type=int, default=20,
                    help="seconds at most to wait before a run for other programs to leave the cores")
    ap.add_argument("--quiet-budget", type=int,
                    help="seconds at most of such waiting over the whole benchmark (default 120, quick 30)")
    ap.add_argument("--onesite-rev", help="revision to report for --binary (default: this tree's)")
    ap.add_argument("--out", default=HERE, help="where results.md, results.json and scaling.png go")
    args = ap.parse_args()
    args.runs = args.runs or (1 if args.quick else 5)
    args.scale_runs = args.scale_runs or (1 if args.quick else 3)
    args.memory_runs = args.memory_runs or (1 if args.quick else 3)
    args.duration = args.duration or (5 if args.quick else 6)
    args.scale_duration = args.scale_duration or (2 if args.quick else 3)
    args.tls_runs = args.tls_runs or (1 if args.quick else 5)
    args.tls_duration = args.tls_duration or (3 if args.quick else 5)
    args.h2_runs = args.h2_runs or (1 if args.quick else 5)
    args.h2_duration = args.h2_duration or (3 if args.quick else 5)
    args.h2_big_requests = args.h2_big_requests or (100 if args.quick else 400)
    if args.quick and args.tls_idle == 5000:
        args.tls_idle = 2000
    for name in ("runs", "scale_runs", "memory_runs", "duration", "scale_duration", "idle", "tls_idle",
                 "tls_runs", "tls_duration", "h2_runs", "h2_duration", "h2_big_requests"):
        if not 1 <= getattr(args, name) <= (100000 if "idle" in name or "requests" in name else 600):
            sys.exit("--%s out of range" % name.replace("_", "-"))
    QUIET["limit_s"] = max(0, min(args.quiet_wait, 600))
    QUIET["budget_s"] = max(0, min(args.quiet_budget if args.quiet_budget is not None else
                                   (30 if args.quick else 120), 1800))
    out_dir = os.path.abspath(args.out)
    if args.report_from:
        res = merge_results(args.report_from)
        write_results(res, out_dir, "/tmp")
        return
    if not args.binary:
        sys.exit("--binary is required")
    binary = os.path.abspath(args.binary)
    take_client_core("wrk")
    enter_sandbox()
    limit = raise_fd_limit(20000)
    for name in ("idle", "tls_idle"):
        if limit < getattr(args, name) + 100:
            progress("descriptor limit is %d: --%s lowered to %d" % (limit, name.replace("_", "-"), limit - 100))
            setattr(args, name, limit - 100)
    max_conns = max(args.idle, args.tls_idle) + 1024
    do_http, do_tls, do_h2 = (args.only in (None, part) for part in ("http", "tls", "h2"))
    files = make_fixtures()
    cafile = make_certs()
    mount_hosts()
    info = versions(binary, args.onesite_rev)
    res = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M"),
           "versions": info, "settings": vars(args), "runs": {}, "scaling": {}, "memory": {}}
    if do_tls:
        res["tls"] = {"runs": {}, "memory": {}, "checks": {}}
    if do_h2:
        res["h2"] = {"runs": {}, "checks": {}}

    def show(i, s, r, unit="req/s"):
        lat = ("mean %.2f ms" % r["mean_ms"]) if r.get("mean_ms") is not None else "p99 %.2f ms" % (r["p99_ms"] or 0)
        progress("  run %d %-7s %10.0f %s  cpu %.2f us/req  busy %.0f%% (client %.0f%%, others %.0f%%)  %s"
                 % (i + 1, s, r["rps"], unit, r["cpu_per_req_us"], r["core_busy_pct"], r["wrk_busy_pct"],
                    r["others_pct"], lat))

    servers = {s: Server(s, binary, max_conns, cafile) for s in SERVERS}
    checks = {}
    try:
        for s in SERVERS:
            servers[s].start()
            progress("%s started (pids %s)" % (s, servers[s].pids))
        for s in SERVERS:
            c = {"files": {}}
            for name, data in files.items():
                status, _, body = http_get(PORTS[s], "/" if name == "index.html" else "/" + name)
                c["files"][name] = status == 200 and body == data
            status, fields, body = http_get(PORTS[s], "/10m.bin", [RANGE_HEADER])
            c["range_status"], c["range_len"] = status, len(body)
            checks[s] = c
            if do_tls:
                t = {"files": {}, "params": tls_parameters(TLS_PORTS[s], cafile)}
                for name, data in files.items():
                    status, _, body = https_get(TLS_PORTS[s], "/" if name == "index.html" else "/" + name, cafile)
                    t["files"][name] = status == 200 and body == data
                res["tls"]["checks"][s] = t
                progress("%s over TLS: %s" % (s, ", ".join("%s %s" % kv for kv in t["params"].items())))
            if do_h2:
                # One request with h2load shows what it negotiates (it fails
                # loudly unless ALPN chose h2); curl checks the bytes over h2.
                try:
                    probe = h2load(H2_PORTS[s], "/", 1, 1, requests=1)
                    h = {k: probe[k] for k in ("protocol", "tls", "suite", "group")}
                except NotH2 as e:
                    # No HTTP/2 figures for this server, and the run ends in failure.
                    progress("ERROR: %s" % e)
                    h = dict(e.negotiated)
                    h["error"] = str(e).splitlines()[0].rstrip(":")
                h["files"] = {}
                for name, data in files.items():
                    version, status, body = h2_fetch(H2_PORTS[s], "/" if name == "index.html" else "/" + name,
                                                     cafile)
                    h["files"][name] = {"ok": version == "2" and status == 200 and body == data,
                                        "version": version, "status": status, "length": len(body)}
                res["h2"]["checks"][s] = h
                progress("%s over h2: ALPN %s, %s, %s; files intact: %s" % (
                    s, h["protocol"], h["tls"], h["suite"],
                    ", ".join("%s %s" % (n, f["ok"]) for n, f in h["files"].items())))
        res["checks"] = checks

        if do_http:
            for sc in SCENARIOS:
                progress("scenario: %s" % sc["title"])
                for s in SERVERS:  # warm-up, not counted
                    wrk(PORTS[s], sc["path"], sc["conns"], 1, sc["headers"])
                res["runs"][sc["key"]] = {s: [] for s in SERVERS}
                for i in range(args.runs):
                    for s in rotated(i):
                        r = measure(servers[s], sc["path"], sc["conns"], args.duration, sc["headers"])
                        res["runs"][sc["key"]][s].append(r)
                        show(i, s, r)

            progress("scaling sweep")
            for c in SCALE_CONNS:
                res["scaling"][str(c)] = {s: [] for s in SERVERS}
            for i in range(args.scale_runs):
                for c in SCALE_CONNS:
                    for s in rotated(i):
                        r = measure(servers[s], "/", c, args.scale_duration)
                        res["scaling"][str(c)][s].append(r)
                    progress("  run %d, %3d conns: %s" % (i + 1, c, ", ".join(
                        "%s %.0f" % (s, res["scaling"][str(c)][s][-1]["rps"]) for s in SERVERS)))

        if do_tls:
            for sc in TLS_SCENARIOS:
                progress("scenario: %s" % sc["title"])

                def load_of(s, seconds, sc=sc):
                    port = TLS_PORTS[s]
                    if sc["conns"] is None:
                        return lambda: handshakes(port, seconds, cafile)
                    return lambda: wrk(port, sc["path"], sc["conns"], seconds, tls=True)
                for s in SERVERS:  # warm-up, not counted
                    load_of(s, 1)()
                res["tls"]["runs"][sc["key"]] = {s: [] for s in SERVERS}
                for i in range(args.tls_runs):
                    for s in rotated(i):
                        r = measure(servers[s], None, None, None, load=load_of(s, args.tls_duration))
                        res["tls"]["runs"][sc["key"]][s].append(r)
                        show(i, s, r, "hs/s " if sc["conns"] is None else "req/s")
        if do_h2:
            for sc in H2_SCENARIOS:
                progress("scenario: %s, %d conns x %d streams" % (sc["title"], sc["conns"], sc["streams"]))

                def h2_of(s, seconds, requests, sc=sc):
                    return lambda: h2load(H2_PORTS[s], sc["path"], sc["conns"], sc["streams"], seconds, requests)
                timed = sc["key"] == "h2_small"
                for s in SERVERS:  # warm-up, not counted
                    if "error" not in res["h2"]["checks"][s]:
                        h2_of(s, 1 if timed else None, None if timed else sc["conns"] * 4)()
                res["h2"]["runs"][sc["key"]] = {s: [] for s in SERVERS}
                for i in range(args.h2_runs):
                    for s in rotated(i):
                        if "error" in res["h2"]["checks"][s]:
                            continue
                        r = measure(servers[s], None, None, None,
                                    load=h2_of(s, args.h2_duration if timed else None,
                                               None if timed else args.h2_big_requests))
                        res["h2"]["runs"][sc["key"]][s].append(r)
                        show(i, s, r)
    finally:
        for s in SERVERS:
            servers[s].stop()

    kinds = ([("plain", args.idle, res["memory"])] if do_http else []) + \
        ([("TLS", args.tls_idle, res["tls"]["memory"])] if do_tls else [])
    for kind, count, out in kinds:
        progress("idle memory, %d %s connections, a fresh server each run" % (count, kind))
        for s in SERVERS:
            out[s] = []
        for i in range(args.memory_runs):
            for s in rotated(i):
                wait_quiet()
                srv = servers[s].start()
                try:
                    m = idle_memory(srv, count, tls=kind == "TLS")
                finally:
                    srv.stop()
                out[s].append(m)
                progress("  run %d %-7s %7.0f bytes/conn (%d opened, %d still open; RSS %d -> %d kB)" % (
                    i + 1, s, m["bytes_per_conn"], m["opened"], m["still_open"], m["rss_before"] // 1024,
                    m["rss_after"] // 1024))

    res["waited_s"] = QUIET["waited_s"]
    write_results(res, out_dir, WORK, "-" + args.only if args.only else "")
    progress("done: results in %s" % out_dir)
    failed = [s for s, c in res.get("h2", {}).get("checks", {}).items() if "error" in c]
    if failed:
        sys.exit("HTTP/2 not negotiated with %s: no HTTP/2 figures for %s" % (", ".join(failed),
                                                                               "it" if len(failed) == 1 else "them"))


if __name__ == "__main__":
    main()
