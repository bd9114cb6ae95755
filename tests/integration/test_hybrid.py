"""The X25519MLKEM768 group on port 443: openssl s_client with the provider
built as a module, hand-made ClientHellos with broken hybrid shares, and
headless Chromium."""
import json
import os
import re
import socket
import struct
import subprocess
import time
import unittest

import harness as h

h.enter_namespace()

SITE = {"index.html": b"<!doctype html><title>home</title>\n"}
HYBRID, X25519 = 0x11EC, 29
# A HelloRetryRequest is a ServerHello with this random.
HRR_RANDOM = "CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C"
NODE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "node")

server = None
CA = None
MODULE_DIR = None


def setUpModule():
    global server, CA, MODULE_DIR
    MODULE_DIR = os.path.join(os.path.dirname(h.BINARY), "src", "tls", "pq")
    h.mount_site(h.make_site(SITE))
    cache, CA = h.make_certs()
    h.mount_certs(cache)
    server = h.start_secure_server()


def tearDownModule():
    try:
        server.check_healthy()
    finally:
        server.stop()


def handshake_errors():
    return h.handshake_errors(server)


def module_env():
    """A module built with the sanitizers needs their runtime loaded first."""
    env = dict(os.environ)
    module = os.path.join(MODULE_DIR, "x25519mlkem768.so")
    libs = subprocess.run(["ldd", module], capture_output=True, text=True).stdout
    m = re.search(r"libasan\.so\S* => (\S+)", libs)
    if m:
        env.update(LD_PRELOAD=m.group(1), ASAN_OPTIONS="detect_leaks=0")
    return env


def s_client(groups):
    cmd = ["openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", "example.com", "-CAfile", CA,
           "-provider-path", MODULE_DIR, "-provider", "x25519mlkem768", "-provider", "default",
           "-tls1_3", "-groups", groups, "-trace", "-ign_eof"]
    request = b"GET / HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n"
    r = subprocess.run(cmd, input=request, capture_output=True, timeout=30, env=module_env())
    return (r.stdout + r.stderr).decode("utf-8", "replace")


def server_hellos(trace):
    """(HelloRetryRequest?, group, key_exchange length or None) for each
    ServerHello in an s_client -trace."""
    out = []
    for part in trace.split("ServerHello, Length=")[1:]:
        part = part.split("Record\n", 1)[0]
        gmt = re.search(r"gmt_unix_time=0x([0-9A-F]+)", part).group(1)
        rest = re.search(r"random_bytes \(len=28\): ([0-9A-F]+)", part).group(1)
        group = int(re.search(r"NamedGroup: [^\n]*\((\d+)\)", part).group(1))
        key = re.search(r"key_exchange:\s+\(len=(\d+)\)", part)
        out.append((gmt + rest == HRR_RANDOM, group, int(key.group(1)) if key else None))
    return out


# ---- hand-made ClientHellos -------------------------------------------------

def u16(n):
    return struct.pack("!H", n)


def ext(kind, data):
    return u16(kind) + u16(len(data)) + data


def client_hello(share_group, share):
    """A TLS 1.3 ClientHello for example.com offering only the hybrid group,
    with one key share."""
    name = b"\x00" + u16(11) + b"example.com"
    entry = u16(share_group) + u16(len(share)) + share
    exts = (ext(0, u16(len(name)) + name) + ext(10, u16(2) + u16(HYBRID)) + ext(43, b"\x02\x03\x04") +
            ext(45, b"\x01\x01") + ext(13, u16(4) + u16(0x0403) + u16(0x0804)) + ext(51, u16(len(entry)) + entry))
    body = (u16(0x0303) + os.urandom(32) + b"\x20" + os.urandom(32) + u16(2) + u16(0x1301) + b"\x01\x00" +
            u16(len(exts)) + exts)
    hello = b"\x01" + struct.pack("!I", len(body))[1:] + body
    return b"\x16\x03\x01" + u16(len(hello)) + hello


def in_range_encapsulation_key():
    """768 random coefficients below q = 3329, packed 12 bits each, then a seed."""
    coeffs = [int.from_bytes(os.urandom(2), "little") % 3329 for _ in range(768)]
    packed = b"".join(bytes([a & 0xFF, (a >> 8) | (b & 0x0F) << 4, b >> 4]) for a, b in zip(coeffs[::2], coeffs[1::2]))
    return packed + os.urandom(32)


def exchange_raw(data):
    s = socket.create_connection(("127.0.0.1", 443), timeout=5)
    addr = "127.0.0.1:%d" % s.getsockname()[1]
    try:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        return addr, h.read_until_close(s)
    finally:
        s.close()


# ---- tests ------------------------------------------------------------------

class SClient(unittest.TestCase):
    # -groups, then the expected ServerHellos: (HelloRetryRequest?, group, share length).
    CASES = [
        ("hybrid listed, x25519 share sent", "x25519:X25519MLKEM768", [(True, HYBRID, None), (False, HYBRID, 1120)]),
        ("hybrid share sent", "X25519MLKEM768", [(False, HYBRID, 1120)]),
        ("x25519 only", "x25519", [(False, X25519, 32)]),
    ]

    def test_groups(self):
        for name, groups, hellos in self.CASES:
            with self.subTest(name):
                before = len(handshake_errors())
                out = s_client(groups)
                self.assertEqual(server_hellos(out), hellos, out[-3000:])
                self.assertIn("Verification: OK", out)
                self.assertIn("HTTP/1.1 200 OK", out)
                self.assertEqual(handshake_errors()[before:], [])


class BrokenShares(unittest.TestCase):
    # The share, and the reason logged. Every one is refused with
    # illegal_parameter before the server sends anything else.
    CASES = [
        ("one byte short", lambda: in_range_encapsulation_key() + os.urandom(31), "tls: invalid client key share"),
        ("one byte long", lambda: in_range_encapsulation_key() + os.urandom(33), "tls: invalid client key share"),
        ("all-0xFF encapsulation key", lambda: b"\xff" * 1184 + os.urandom(32), "tls: invalid client key share"),
        ("X25519 value of small order", lambda: in_range_encapsulation_key() + bytes(32),
         "tls: invalid client key share"),
    ]

    def test_refused_with_illegal_parameter_and_one_log_line(self):
        for name, share, reason in self.CASES:
            with self.subTest(name):
                before = len(handshake_errors())
                addr, got = exchange_raw(client_hello(HYBRID, share()))
                self.assertRegex(got, rb"^\x15\x03[\x01\x03]\x00\x02\x02\x2f$")
                h.wait_for(lambda: len(handshake_errors()) > before)
                time.sleep(0.1)
                self.assertEqual(handshake_errors()[before:], [(addr, reason)])


class Chromium(unittest.TestCase):
    def test_headless_chromium_negotiates_the_hybrid_group(self):
        if not os.path.exists("/usr/bin/chromium"):
            self.skipTest("chromium is not installed (Debian package chromium)")
        if not os.path.isdir(os.path.join(NODE_DIR, "node_modules", "playwright-core")):
            self.skipTest("tests/node/node_modules/playwright-core is missing (npm install in tests/node)")
        before = len(handshake_errors())
        r = subprocess.run(["node", "chromium_hybrid.mjs", "https://example.com/"], cwd=NODE_DIR,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        page = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual(page["keyExchangeGroup"], "X25519MLKEM768")
        self.assertEqual(page["protocol"], "TLS 1.3")
        self.assertEqual(page["status"], 200)
        self.assertEqual(page["body"], SITE["index.html"].decode())
        time.sleep(0.1)
        self.assertEqual(handshake_errors()[before:], [])


if __name__ == "__main__":
    unittest.main(argv=[__file__], verbosity=2)
