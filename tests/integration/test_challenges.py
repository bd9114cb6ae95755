"""Challenge answering of the real binary: http-01 answers on port 80 and
tls-alpn-01 validation probes on port 443, served from a certificate cache
seeded the way an issuance left it behind (answers in the cache, nothing in
memory)."""
import hashlib
import os
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import harness as h

h.enter_namespace()

TOKEN = "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0"
KEY_AUTH = TOKEN + ".9jg46WB3rR_AHD-EBXdN7cBkH1WOu0tA3M9fm21mqTI"
PROBE_KEY_AUTH = "probe-token.9jg46WB3rR_AHD-EBXdN7cBkH1WOu0tA3M9fm21mqTI"
PREFIX = "/.well-known/acme-challenge/"
ACME_OID = "1.3.6.1.5.5.7.1.31"
SITE = {
    "a.txt": b"hello\n",
    # Reached only through the site handler: the prefix test is byte for byte.
    ".well-known/ACME-challenge/" + TOKEN: b"site file\n",
}

server = None
CA = None
CHALLENGE_DER = None


def make_challenge_cert(host, key_auth):
    """A tls-alpn-01 challenge certificate made with the openssl tool:
    returns (cache entry text, DER)."""
    work = tempfile.mkdtemp(prefix="onesite-challenge-")
    digest = hashlib.sha256(key_auth.encode()).hexdigest()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", "key.pem", "-out", "cert.pem", "-days", "1", "-subj", "/CN=" + host,
                    "-addext", "subjectAltName=DNS:" + host,
                    "-addext", "%s=critical,DER:0420%s" % (ACME_OID, digest)],
                   cwd=work, check=True, capture_output=True)
    with open(os.path.join(work, "key.pem"), "rb") as f:
        key = f.read()
    with open(os.path.join(work, "cert.pem"), "rb") as f:
        cert = f.read()
    der = subprocess.run(["openssl", "x509", "-outform", "DER"], input=cert, check=True,
                         capture_output=True).stdout
    return key + cert, der


def setUpModule():
    global server, CA, CHALLENGE_DER
    h.mount_site(h.make_site(SITE))
    cache, CA = h.make_certs()
    with open(os.path.join(cache, TOKEN + "+http-01"), "w") as f:
        f.write(KEY_AUTH)
    entry, CHALLENGE_DER = make_challenge_cert("example.com", PROBE_KEY_AUTH)
    with open(os.path.join(cache, "example.com+token"), "wb") as f:
        f.write(entry)
    h.mount_certs(cache)
    server = h.start_secure_server()


def tearDownModule():
    try:
        server.check_healthy()
    finally:
        server.stop()


def s_client(alpn, servername="example.com", extra=()):
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", servername,
                        "-alpn", alpn, "-showcerts", *extra],
                       input=b"", capture_output=True, timeout=20)
    return (r.stdout + r.stderr).decode("utf-8", "replace")


def first_pem(text):
    start = text.index("-----BEGIN CERTIFICATE-----")
    end = text.index("-----END CERTIFICATE-----", start) + len("-----END CERTIFICATE-----")
    return text[start:end] + "\n"


class Http01(unittest.TestCase):
    def test_cached_answer_is_served_as_plain_text(self):
        # A host with port 80, the port asked, is the same name.
        for host in ("example.com", "www.example.com", "example.com:80"):
            with self.subTest(host):
                r = h.get(PREFIX + TOKEN, host=host)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(r.body, KEY_AUTH.encode())
                self.assertIsNone(r.header("Location"))

    def test_head_gets_the_headers_without_a_body(self):
        raw = h.exchange(("HEAD %s%s HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n"
                          % (PREFIX, TOKEN)).encode())
        head, _, rest = raw.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), raw)
        self.assertIn(b"\r\nContent-Type: text/plain; charset=utf-8", head)
        self.assertEqual(rest, b"")

    def test_refusals_and_misses(self):
        not_allowed = lambda host: ('certificate: host "%s" is not configured in the allow-list\n' % host).encode()
        cases = [
            ("host with another port", PREFIX + TOKEN, "example.com:8080", 403, not_allowed("example.com:8080")),
            ("host in capitals", PREFIX + TOKEN, "EXAMPLE.COM", 403, not_allowed("EXAMPLE.COM")),
            ("localhost", PREFIX + TOKEN, "localhost", 403, not_allowed("localhost")),
            ("unknown token", PREFIX + "unknown", "example.com", 404, b"certificate cache: no such entry\n"),
            ("bare prefix", PREFIX, "example.com", 404, b"certificate cache: no such entry\n"),
        ]
        for name, path, host, status, body in cases:
            with self.subTest(name):
                r = h.get(path, host=host)
                self.assertEqual(r.status, status)
                self.assertEqual(r.body, body)
                self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")

    def test_other_paths_reach_the_site(self):
        r = h.get("/a.txt", host="example.com")
        self.assertEqual((r.status, r.body), (200, b"hello\n"))
        r = h.get("/.well-known/ACME-challenge/" + TOKEN, host="localhost")
        self.assertEqual((r.status, r.body), (200, b"site file\n"))
        r = h.get("/.well-known/acme-challenge", host="example.com")
        self.assertEqual(r.status, 404)
        self.assertNotIn(b"certificate", r.body)


class TlsAlpn01(unittest.TestCase):
    def new_log_lines(self, before):
        return h.handshake_errors(server)[before:]

    def test_probe_gets_the_challenge_certificate_and_no_http(self):
        before = len(h.handshake_errors(server))
        out = s_client("acme-tls/1")
        self.assertIn("ALPN protocol: acme-tls/1", out)
        text = subprocess.run(["openssl", "x509", "-noout", "-text"], input=first_pem(out).encode(),
                              capture_output=True, check=True).stdout.decode()
        self.assertIn(ACME_OID + ": critical", text)
        self.assertIn("DNS:example.com", text)

        # The same with Python's client: the certificate is the seeded one,
        # and after the handshake the server closes without sending a byte of
        # application data.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["acme-tls/1"])
        with socket.create_connection(("127.0.0.1", 443), timeout=5) as raw:
            with context.wrap_socket(raw, server_hostname="example.com") as tls:
                self.assertEqual(tls.selected_alpn_protocol(), "acme-tls/1")
                self.assertEqual(tls.getpeercert(binary_form=True), CHALLENGE_DER)
                data = b""
                try:
                    while True:
                        chunk = tls.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except ssl.SSLZeroReturnError:
                    pass
                self.assertEqual(data, b"")
        time.sleep(0.1)
        self.assertEqual(self.new_log_lines(before), [], "a probe that succeeds is not logged")

    def test_probe_without_a_challenge_is_refused(self):
        before = len(h.handshake_errors(server))
        out = s_client("acme-tls/1", servername="www.example.com")
        self.assertIn("alert internal error", out)
        lines = h.wait_for(lambda: self.new_log_lines(before))
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(lines[0][1], 'certificate: no challenge certificate for "www.example.com"')

    def test_acme_tls_beside_http_is_an_ordinary_handshake(self):
        out = s_client("acme-tls/1,http/1.1", extra=("-CAfile", CA))
        self.assertIn("ALPN protocol: http/1.1", out)
        self.assertIn("Verification: OK", out)
        text = subprocess.run(["openssl", "x509", "-noout", "-text"], input=first_pem(out).encode(),
                              capture_output=True, check=True).stdout.decode()
        self.assertNotIn(ACME_OID, text)


if __name__ == "__main__":
    unittest.main(argv=[__file__])
