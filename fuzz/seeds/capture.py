#!/usr/bin/env python3
"""Records what real clients send first, for the fuzz corpora: plain HTTP/1.x
requests from curl and Chromium, HTTP/2 frames from nghttp (cleartext, prior
knowledge), and ClientHellos from openssl s_client and Chromium. Each client
talks to a listener on 127.0.0.1 that records the bytes of one connection
(answering just enough for the client to send its requests) and then closes.

Usage: fuzz/seeds/capture.py [OUTDIR]   (default fuzz/seeds/captures)
Writes OUTDIR/<kind>/<name>.bin; a client that is not installed is skipped.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
OUT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(HERE, "captures")
HYBRID_MODULE_DIR = os.path.join(ROOT, "build", "test", "src", "tls", "pq")

H2_SERVER_SETTINGS = bytes.fromhex("000000040000000000")
H2_SETTINGS_ACK = bytes.fromhex("000000040100000000")


class Recorder:
    """One listening socket; `run(client)` starts the client, records the
    first connection's bytes until it has been quiet for `quiet` seconds."""

    def __init__(self, answer=None, quiet=1.0, first_record_only=False):
        self.answer = answer
        self.quiet = quiet
        self.first_record_only = first_record_only
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.data = b""

    def _serve(self):
        self.sock.settimeout(30)
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        conn.settimeout(self.quiet)
        answered = False
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                self.data += chunk
                if self.first_record_only and self._whole_hello():
                    break
                if self.answer and not answered:
                    reply = self.answer(self.data)
                    if reply:
                        conn.sendall(reply)
                        answered = True
        except OSError:
            pass
        if self.answer and answered is False:
            reply = self.answer(self.data, final=True)
            if reply:
                try:
                    conn.sendall(reply)
                except OSError:
                    pass
        conn.close()
        self.sock.close()

    def _whole_hello(self):
        """The records that carry the first handshake message are complete."""
        body, at = b"", 0
        while len(self.data) - at >= 5:
            size = int.from_bytes(self.data[at + 3:at + 5], "big")
            if len(self.data) - at - 5 < size:
                return False
            body += self.data[at + 5:at + 5 + size]
            at += 5 + size
            if len(body) >= 4 and len(body) >= 4 + int.from_bytes(body[1:4], "big"):
                self.data = self.data[:at]
                return True
        return False

    def run(self, command, timeout=30, stdin=b""):
        thread = threading.Thread(target=self._serve)
        thread.start()
        args = [a.replace("PORT", str(self.port)) for a in command]
        try:
            subprocess.run(args, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        thread.join(timeout + 5)
        return self.data


def http1_answer(data, final=False):
    if b"\r\n\r\n" not in data and not final:
        return None
    if b"100-continue" in data.lower() and not final:
        return b"HTTP/1.1 100 Continue\r\n\r\n"
    return None


def h2_answer(data, final=False):
    if data.startswith(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") and not final:
        return H2_SERVER_SETTINGS + H2_SETTINGS_ACK
    return None


def save(kind, name, data):
    if not data:
        print(f"  {kind}/{name}: nothing captured", file=sys.stderr)
        return
    os.makedirs(os.path.join(OUT, kind), exist_ok=True)
    with open(os.path.join(OUT, kind, name + ".bin"), "wb") as f:
        f.write(data)
    print(f"  {kind}/{name}: {len(data)} bytes")


def have(tool):
    return shutil.which(tool) is not None


def chromium_command(url, profile, extra=()):
    return ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--host-resolver-rules=MAP example.com 127.0.0.1", *extra,
            "--dump-dom", url]


def body_file(content):
    body = tempfile.NamedTemporaryFile(delete=False)
    body.write(content)
    body.close()
    return body


def capture_curl():
    if not have("curl"):
        return
    body = body_file(b"field=value&other=%41%42\n" * 80)
    base = ["curl", "-s", "-m", "4", "-o", "/dev/null"]
    cases = {
        "get": ["http://example.com:PORT/index.html"],
        "get_query": ["http://example.com:PORT/dir/a%20b.txt?x=1&y=%2F"],
        "head": ["-I", "http://example.com:PORT/"],
        "http10": ["--http1.0", "http://example.com:PORT/"],
        "range": ["-r", "0-99,200-", "-H", "If-Range: \"abc\"", "http://example.com:PORT/big.bin"],
        "conditional": ["-H", "If-None-Match: W/\"x\", \"y\"", "-H",
                        "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", "http://example.com:PORT/a.txt"],
        "post_form": ["-d", "a=1&b=2", "http://example.com:PORT/form"],
        "post_body": ["--data-binary", "@" + body.name, "http://example.com:PORT/upload"],
        "post_expect_continue": ["-H", "Expect: 100-continue", "--data-binary", "@" + body.name,
                                 "http://example.com:PORT/upload"],
        "post_chunked": ["-H", "Transfer-Encoding: chunked", "--data-binary", "@" + body.name,
                         "http://example.com:PORT/upload"],
        "put": ["-T", body.name, "http://example.com:PORT/put.txt"],
        "options_star": ["-X", "OPTIONS", "--request-target", "*", "http://example.com:PORT/"],
        "absolute_form": ["-x", "http://127.0.0.1:PORT", "http://example.com/proxy/path"],
        "compressed": ["--compressed", "-A", "Mozilla/5.0", "-e", "http://example.com/",
                       "http://example.com:PORT/"],
    }
    for name, args in cases.items():
        cmd = base + ["--resolve", "example.com:PORT:127.0.0.1"] + args
        save("http1", "curl_" + name, Recorder(answer=http1_answer, quiet=1.5).run(cmd))
    os.unlink(body.name)


def capture_nghttp():
    if not have("nghttp"):
        return
    body = body_file(b"x" * 3000)
    cases = {
        "get": ["http://127.0.0.1:PORT/"],
        "several": ["-a", "http://127.0.0.1:PORT/", "http://127.0.0.1:PORT/a.txt", "http://127.0.0.1:PORT/b?q=1"],
        "headers": ["-H", "accept-encoding: gzip, br", "-H", "range: bytes=0-10", "-H", "if-none-match: \"t\"",
                    "http://127.0.0.1:PORT/index.html"],
        "post": ["-d", body.name, "http://127.0.0.1:PORT/upload"],
        "padded": ["-b", "32", "http://127.0.0.1:PORT/"],
        "window": ["-w", "16", "-W", "20", "http://127.0.0.1:PORT/"],
        "huffman_off": ["-H", "x-custom: " + "v" * 300, "http://127.0.0.1:PORT/long"],
    }
    for name, args in cases.items():
        cmd = ["nghttp", "-n", "-t", "3"] + args
        save("h2", "nghttp_" + name, Recorder(answer=h2_answer, quiet=1.0).run(cmd, timeout=8))
    os.unlink(body.name)


def capture_s_client():
    if not have("openssl"):
        return
    base = ["openssl", "s_client", "-connect", "127.0.0.1:PORT"]
    cases = {
        "tls13_default": ["-servername", "example.com"],
        "tls13_alpn": ["-servername", "example.com", "-alpn", "h2,http/1.1"],
        "tls13_acme": ["-servername", "example.com", "-alpn", "acme-tls/1", "-tls1_3"],
        "tls13_p256": ["-servername", "www.example.com", "-tls1_3", "-groups", "P-256:P-384"],
        "tls13_suites": ["-servername", "example.com", "-tls1_3", "-ciphersuites",
                         "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"],
        "tls12_default": ["-servername", "example.com", "-tls1_2"],
        "tls12_alpn": ["-servername", "example.com", "-tls1_2", "-alpn", "http/1.1"],
        "tls12_rsa_cbc": ["-servername", "example.com", "-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA",
                          "-alpn", "h2"],
        "tls12_no_ticket": ["-servername", "example.com", "-tls1_2", "-no_ticket"],
        "tls12_p521": ["-servername", "example.com", "-tls1_2", "-groups", "P-521:X25519"],
        "tls11": ["-servername", "example.com", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"],
        "no_sni": ["-noservername", "-alpn", "http/1.1"],
        "fallback_scsv": ["-servername", "example.com", "-tls1_2", "-fallback_scsv"],
        "idn_name": ["-servername", "xn--bcher-kva.example.com"],
    }
    for name, args in cases.items():
        save("client_hello", "s_client_" + name,
             Recorder(first_record_only=True, quiet=2.0).run(base + args, timeout=6))
    module = os.path.join(HYBRID_MODULE_DIR, "x25519mlkem768.so")
    if os.path.exists(module):
        args = ["-servername", "example.com", "-tls1_3", "-provider-path", HYBRID_MODULE_DIR, "-provider",
                "x25519mlkem768", "-provider", "default", "-groups", "X25519MLKEM768:X25519"]
        save("client_hello", "s_client_tls13_hybrid",
             Recorder(first_record_only=True, quiet=2.0).run(base + args, timeout=6))


def capture_chromium():
    if not have("chromium"):
        return
    with tempfile.TemporaryDirectory() as profile:
        save("client_hello", "chromium",
             Recorder(first_record_only=True, quiet=3.0).run(
                 chromium_command("https://example.com:PORT/", profile), timeout=25))
    with tempfile.TemporaryDirectory() as profile:
        save("client_hello", "chromium_no_h2",
             Recorder(first_record_only=True, quiet=3.0).run(
                 chromium_command("https://example.com:PORT/", profile, ["--disable-http2"]), timeout=25))
    with tempfile.TemporaryDirectory() as profile:
        save("http1", "chromium_get",
             Recorder(answer=http1_answer, quiet=2.0).run(
                 chromium_command("http://example.com:PORT/some/page.html?q=1", profile), timeout=25))


def main():
    print("writing to", OUT)
    capture_curl()
    capture_nghttp()
    capture_s_client()
    capture_chromium()


if __name__ == "__main__":
    main()
