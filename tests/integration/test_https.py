"""The HTTPS endpoint on port 443, spoken to with openssl s_client, curl and
raw sockets (hand-made ClientHellos for what the command-line tools cannot
send)."""
import hashlib
import os
import re
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

import harness as h

h.enter_namespace()

BIG = os.urandom(300_000)
SITE = {"index.html": b"<!doctype html><title>home</title>\n", "a.txt": b"hello\n", "big.bin": BIG}
PLAIN_ANSWER = b"HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"

server = None
CA = None


def start_server():
    global server
    server = h.start_secure_server()


def setUpModule():
    global CA
    global ROOT
    ROOT = h.make_site(SITE)
    h.mount_site(ROOT)
    cache, CA = h.make_certs()
    h.mount_certs(cache)
    start_server()


def tearDownModule():
    try:
        server.check_healthy()
    finally:
        server.stop()


def handshake_errors():
    return h.handshake_errors(server)


class LogCase(unittest.TestCase):
    def one_new_failure(self, action):
        """Runs action and returns (client address, reason) of the one
        handshake log line it causes."""
        before = len(handshake_errors())
        action()
        after = h.wait_for(lambda: len(handshake_errors()) > before and handshake_errors())
        time.sleep(0.1)
        self.assertEqual(len(handshake_errors()), before + 1, handshake_errors()[before:])
        return after[before]

    def no_new_failure(self, action):
        before = len(handshake_errors())
        result = action()
        time.sleep(0.1)
        self.assertEqual(handshake_errors()[before:], [])
        return result


def s_client(*args, send=b"", servername="example.com", trust=True, env=None, timeout=20):
    cmd = ["openssl", "s_client", "-connect", "127.0.0.1:443"] + (["-CAfile", CA] if trust else [])
    if servername is None:
        cmd.append("-noservername")
    else:
        cmd += ["-servername", servername]
    r = subprocess.run(cmd + list(args), input=send, capture_output=True, timeout=timeout,
                       env=dict(os.environ, **(env or {})))
    return (r.stdout + r.stderr).decode("utf-8", "replace")


def get_request(path="/a.txt", host="example.com"):
    return ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)).encode()


def curl_https(*args, host="example.com"):
    return h.curl("--cacert", CA, "--resolve", host + ":443:127.0.0.1", *args)


# ---- hand-made ClientHellos -------------------------------------------------

def u8(n):
    return struct.pack("!B", n)


def u16(n):
    return struct.pack("!H", n)


def u24(n):
    return struct.pack("!I", n)[1:]


def ext(kind, data):
    return u16(kind) + u16(len(data)) + data


def client_hello(sigalgs=(0x0403, 0x0804), extra=()):
    """A TLS 1.3 ClientHello for example.com: TLS_AES_128_GCM_SHA256 and an
    x25519 share, with the given signature schemes and further extensions."""
    name = b"\x00" + u16(11) + b"example.com"
    share = u16(29) + u16(32) + os.urandom(32)
    exts = ext(0, u16(len(name)) + name) + ext(10, u16(2) + u16(29)) + ext(43, b"\x02\x03\x04")
    exts += ext(45, b"\x01\x01") + ext(51, u16(len(share)) + share)
    if sigalgs is not None:
        exts += ext(13, u16(2 * len(sigalgs)) + b"".join(u16(s) for s in sigalgs))
    for kind, data in extra:
        exts += ext(kind, data)
    body = (u16(0x0303) + os.urandom(32) + u8(32) + os.urandom(32) + u16(2) + u16(0x1301) + b"\x01\x00" +
            u16(len(exts)) + exts)
    return b"\x01" + u24(len(body)) + body


def record(kind, payload, version=0x0301):
    return u8(kind) + u16(version) + u16(len(payload)) + payload


def alert(level, code):
    return record(21, bytes([level, code]))


def exchange_raw(data):
    """Sends raw bytes and ends the sending side; returns (client address,
    everything the server sent until it closed)."""
    s = socket.create_connection(("127.0.0.1", 443), timeout=5)
    addr = "127.0.0.1:%d" % s.getsockname()[1]
    try:
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        return addr, h.read_until_close(s)
    finally:
        s.close()


def fatal_alert(code, version=0x0301):
    return record(21, bytes([2, code]), version)


# ---- tests ------------------------------------------------------------------

class Site(LogCase):
    def test_curl_gets_the_site_over_both_versions(self):
        for name, args in (("TLS 1.3", ["--tlsv1.3"]), ("TLS 1.2", ["--tlsv1.2", "--tls-max", "1.2"])):
            with self.subTest(name):
                r = self.no_new_failure(lambda: curl_https("--http1.1", *args, "-i", "https://example.com/a.txt"))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith(b"HTTP/1.1 200 OK\r\n"), r.stdout)
                self.assertTrue(r.stdout.endswith(b"\r\n\r\nhello\n"), r.stdout)

    def test_large_file_arrives_whole_for_the_www_name(self):
        r = curl_https("--http1.1", "https://www.example.com/big.bin", host="www.example.com")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(hashlib.sha256(r.stdout).digest(), hashlib.sha256(BIG).digest())

    def test_several_requests_on_one_connection(self):
        r = curl_https("--http1.1", "https://example.com/a.txt", "https://example.com/")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"hello\n" + SITE["index.html"])


    def test_connections_taking_turns_each_get_their_own_answers(self):
        # A connection silent at first gets its TLS state with its first
        # byte; between requests an idle one holds no buffers, and the next
        # connection with bytes to move takes them over: answers of small and
        # large files must never cross or lose a byte.
        ctx = ssl.create_default_context(cafile=CA)
        raw = [socket.create_connection(("127.0.0.1", 443), timeout=10) for _ in range(6)]
        time.sleep(0.2)
        conns = [h.Conn(ctx.wrap_socket(r, server_hostname="example.com")) for r in raw]
        answers = [(b"/a.txt", SITE["a.txt"]), (b"/", SITE["index.html"]), (b"/big.bin", BIG)]
        for turn in range(5):
            for i, s in enumerate(conns):
                path, body = answers[(i + turn) % len(answers)]
                s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: example.com\r\n\r\n")
                r = h.read_response(s)
                self.assertEqual(r.status, 200, (turn, i, path))
                self.assertTrue(r.body == body, (turn, i, path, len(r.body)))
        for s in conns:
            self.assertEqual(s.pending, b"")
            s.close()

    def test_next_requests_in_every_order(self):
        # Between requests a connection waits without asking the event loop
        # to look at its socket again; records may hold a request's end.
        ctx = ssl.create_default_context(cafile=CA)

        def connect():
            raw = socket.create_connection(("127.0.0.1", 443), timeout=10)
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return h.Conn(ctx.wrap_socket(raw, server_hostname="example.com"))

        h.check_keep_alive_orders(self, connect, b"example.com", (b"/a.txt", b"hello\n"), (b"/big.bin", BIG))

    def test_a_change_right_after_an_answer_is_seen_by_the_next_request(self):
        ctx = ssl.create_default_context(cafile=CA)
        request = b"GET /changing.txt HTTP/1.1\r\nHost: example.com\r\n\r\n"
        disk = os.path.join(ROOT, "changing.txt")
        with open(disk, "wb") as f:
            f.write(b"first\n")
        self.addCleanup(os.remove, disk)

        def connect():
            return h.Conn(ctx.wrap_socket(socket.create_connection(("127.0.0.1", 443), timeout=10),
                                          server_hostname="example.com"))

        def ask(conn):
            conn.sendall(request * 16)
            for _ in range(16):
                h.read_response(conn)

        conn = connect()
        self.addCleanup(conn.close)

        def receive(_):
            r = h.read_response(conn)
            return r.status, r.body

        with h.Hammer(connect, ask):
            for same_size in (False, True):
                with self.subTest(same_size=same_size):
                    h.check_changes_seen(self, disk, lambda: conn.sendall(request), receive, same_size=same_size)

    def test_deep_pipelining_is_answered_in_order_while_others_are_served(self):
        # Many requests in each TLS record: the engine holds some of them
        # while the connection takes turns with the others.
        ctx = ssl.create_default_context(cafile=CA)
        s = h.Conn(ctx.wrap_socket(socket.create_connection(("127.0.0.1", 443), timeout=10),
                                   server_hostname="example.com"))
        paths = [b"/a.txt", b"/", b"/nope"]
        for batch in range(3):
            s.sendall(b"".join(b"GET " + paths[i % 3] + b" HTTP/1.1\r\nHost: example.com\r\n\r\n"
                               for i in range(1000)))
            if batch == 0:
                for _ in range(2):
                    r = curl_https("--http1.1", "https://example.com/a.txt")
                    self.assertEqual((r.returncode, r.stdout), (0, b"hello\n"), r.stderr)
            for i in range(1000):
                r = h.read_response(s)
                self.assertEqual(r.status, 404 if i % 3 == 2 else 200, (batch, i))
                if i % 3 == 0:
                    self.assertEqual(r.body, b"hello\n", (batch, i))
                elif i % 3 == 1:
                    self.assertEqual(r.body, SITE["index.html"], (batch, i))
        self.assertEqual(s.pending, b"")
        s.close()


class Negotiation(LogCase):
    # s_client arguments, then texts its output must contain.
    CASES = [
        ("TLS 1.3", ["-tls1_3"], ["Protocol  : TLSv1.3", "Verification: OK", "No ALPN negotiated"]),
        ("TLS 1.2", ["-tls1_2"], ["Protocol  : TLSv1.2", "Verification: OK"]),
        ("server's suite order over the client's", ["-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-CHACHA20-POLY1305"],
         ["Cipher    : ECDHE-ECDSA-CHACHA20-POLY1305"]),
        ("TLS 1.2 group in the client's order", ["-tls1_2", "-groups", "P-384:X25519"], ["Server Temp Key: ECDH, secp384r1"]),
        ("TLS 1.3 group with a share", ["-tls1_3", "-groups", "P-384:X25519"], ["Server Temp Key: ECDH, secp384r1"]),
        ("RSA certificate for an RSA-only client", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"],
         ["Server public key is 2048 bit", "Cipher    : ECDHE-RSA-AES128-GCM-SHA256", "Verification: OK"]),
        ("a CBC suite, for a client without AEAD", ["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"],
         ["Cipher    : ECDHE-RSA-AES128-SHA", "Server public key is 2048 bit"]),
        ("ALPN h2 before acme-tls/1", ["-alpn", "acme-tls/1,h2"], ["ALPN protocol: h2"]),
        ("ALPN http/1.1", ["-alpn", "http/1.1"], ["ALPN protocol: http/1.1"]),
    ]

    def test_handshakes(self):
        for name, args, expected in self.CASES:
            with self.subTest(name):
                out = self.no_new_failure(lambda: s_client(*args, "-ign_eof", send=get_request()))
                for text in expected:
                    self.assertIn(text, out)
                if "h2" not in args[-1]:
                    self.assertIn("HTTP/1.1 200 OK", out)

    def test_tls12_server_random_ends_with_the_downgrade_sentinel(self):
        out = s_client("-tls1_2", "-msg")
        m = re.search(r"<<< TLS 1\.2, Handshake \[length [0-9a-f]+\], ServerHello\n((?:\s+[0-9a-f ]+\n)+)", out)
        hello = bytes.fromhex("".join(m.group(1).split()))
        self.assertEqual(hello[6:38][-8:], b"DOWNGRD\x01")

    def test_hello_retry_request_only_without_a_usable_share(self):
        for groups, retry in (("X448:X25519", True), ("X25519", False)):
            with self.subTest(groups):
                out = s_client("-tls1_3", "-groups", groups, "-msg", "-ign_eof", send=get_request())
                self.assertEqual(out.count("ServerHello"), 2 if retry else 1, out)
                self.assertIn("Server Temp Key: X25519", out)
                self.assertIn("subject=CN = example.com", out)
                self.assertIn("HTTP/1.1 200 OK", out)


class HandshakeFailures(LogCase):
    # s_client arguments, server name, the alert the client gets, the logged reason.
    CASES = [
        ("no server name", [], None, 80, r".*server name is missing.*"),
        ("localhost", [], "localhost", 80, r".+"),
        ("trailing dot", [], "example.com.", 50, re.escape("local error: tls: error decoding message")),
        ("unknown ALPN", ["-alpn", "foo,bar"], "example.com", 120,
         re.escape('tls: client requested unsupported application protocols (["foo" "bar"])')),
        ("TLS 1.1 only", ["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], "example.com", 70,
         re.escape("tls: client offered only unsupported versions: [302 301]")),
        ("no common suite", ["-tls1_2", "-cipher", "AES128-GCM-SHA256"], "example.com", 40,
         re.escape("tls: no cipher suite supported by both client and server; client offered: [9c ff]")),
    ]

    def test_alerts_and_log_lines(self):
        for name, args, servername, code, reason in self.CASES:
            with self.subTest(name):
                out = []
                _, got = self.one_new_failure(lambda: out.append(s_client(*args, "-msg", servername=servername)))
                self.assertRegex(out[0], r"<<< TLS [0-9.]+, Alert \[length 0002\], fatal [^\n]*\n\s+02 %02x\n" % code)
                self.assertRegex(got, "^" + reason + "$")

    def test_a_client_alert_is_logged_as_a_remote_error(self):
        for version in ("-tls1_3", "-tls1_2"):
            with self.subTest(version):
                _, got = self.one_new_failure(lambda: s_client(version, "-verify_return_error", trust=False))
                self.assertEqual(got, "remote error: tls: unknown certificate authority")


class NotTls(LogCase):
    # First bytes, the server's whole answer, the logged reason.
    CASES = [
        (b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", PLAIN_ANSWER, "client sent an HTTP request to an HTTPS server"),
        (b"HEAD / HTTP/1.1\r\n\r\n", PLAIN_ANSWER, "client sent an HTTP request to an HTTPS server"),
        (b"POST / HTTP/1.0\r\n\r\n", PLAIN_ANSWER, "client sent an HTTP request to an HTTPS server"),
        (b"PUT /x HTTP/1.1\r\n\r\n", PLAIN_ANSWER, "client sent an HTTP request to an HTTPS server"),
        (b"OPTIONS * HTTP/1.1\r\n\r\n", PLAIN_ANSWER, "client sent an HTTP request to an HTTPS server"),
        (b"DELETE / HTTP/1.1\r\n\r\n", b"", "tls: first record does not look like a TLS handshake"),
        (b"GET http://example.com/ HTTP/1.1\r\n\r\n", b"", "tls: first record does not look like a TLS handshake"),
        (b"\x16\x10\x00\x00\x05hello", b"", "tls: first record does not look like a TLS handshake"),
        (b"\x80\x2e\x01\x03\x01\x00\x15", fatal_alert(70), "tls: unsupported SSLv2 handshake received"),
        (b"", b"", "EOF"),
        (b"\x16\x03\x01", b"", "unexpected EOF"),
        (record(22, client_hello())[:60], b"", "unexpected EOF"),
    ]

    def test_answers_and_reasons(self):
        for data, answer, reason in self.CASES:
            with self.subTest(data[:12]):
                got = []
                addr, logged = self.one_new_failure(lambda: got.append(exchange_raw(data)))
                self.assertEqual(got[0][1], answer)
                self.assertEqual((addr, logged), (got[0][0], reason))

    def test_a_silent_client_is_neither_logged_nor_closed(self):
        s = socket.create_connection(("127.0.0.1", 443), timeout=5)
        addr = "127.0.0.1:%d" % s.getsockname()[1]
        self.assertFalse(self.no_new_failure(lambda: h.is_closed(s, timeout=1)))
        s.close()
        h.wait_for(lambda: (addr, "EOF") in handshake_errors())


class RecordLayer(LogCase):
    """What the engine reads itself before the TLS library sees a byte."""

    def test_a_client_hello_split_across_records_is_read_whole(self):
        hello = client_hello()
        data = record(22, hello[:50]) + record(22, hello[50:200]) + record(22, hello[200:])
        _, got = exchange_raw(data)
        self.assertEqual(got[:1], b"\x16")
        self.assertEqual(got[5:6], b"\x02")  # a ServerHello

    def test_warning_alerts_before_the_hello_are_ignored(self):
        _, got = exchange_raw(alert(1, 90) + alert(1, 40) + record(22, client_hello()))
        self.assertEqual(got[5:6], b"\x02")

    # Bytes sent, the alert the server answers with, the logged reason.
    CASES = [
        ("fatal alert from the client", alert(2, 40), None, "remote error: tls: handshake failure"),
        ("alert without a description", alert(2, 200), None, "remote error: tls: alert(200)"),
        ("close_notify before the hello", alert(1, 0), None, "EOF"),
        ("not a ClientHello", record(22, b"\x02" + u24(4) + b"\x03\x03\x00\x00"), 10,
         "tls: unexpected handshake message: received server_hello, expected client_hello"),
        ("oversized record", b"\x16\x03\x01" + u16(18433) + b"\x01" + u24(18429) + bytes(18429), 22,
         "tls: oversized record received with length 18433"),
        ("handshake message too long", record(22, b"\x01" + u24(70000) + bytes(100)), 80,
         "tls: handshake message of length 70000 bytes exceeds maximum of 65536 bytes"),
        ("undecodable hello", record(22, b"\x01" + u24(5) + b"\x03\x03\x00\x00\x00"), 50,
         "local error: tls: error decoding message"),
        ("early data", record(22, client_hello(extra=[(42, b"")])), 110, "tls: client sent unexpected early data"),
        ("TLS 1.3 without signature_algorithms", record(22, client_hello(sigalgs=None)), 109,
         "local error: tls: missing extension"),
    ]

    def test_failures(self):
        for name, data, code, reason in self.CASES:
            with self.subTest(name):
                got = []
                addr, logged = self.one_new_failure(lambda: got.append(exchange_raw(data)))
                self.assertEqual(addr, got[0][0])
                self.assertEqual(logged, reason)
                answer = got[0][1]
                if code is None:
                    self.assertEqual(answer, b"")
                else:
                    self.assertEqual(len(answer), 7, answer)
                    self.assertEqual((answer[0], answer[3:6], answer[6]), (21, b"\x00\x02\x02", code))


class Sessions(LogCase):
    def resume(self, version, ticket_file):
        first = s_client(version, "-sess_out", ticket_file, "-ign_eof", "-msg", send=get_request())
        self.assertIn("New, ", first)
        self.assertEqual(first.count(", NewSessionTicket"), 1, first)
        return s_client(version, "-sess_in", ticket_file, "-ign_eof", "-msg", send=get_request())

    def test_resumption_on_both_versions_with_a_new_ticket(self):
        for version, name in (("-tls1_3", "TLSv1.3"), ("-tls1_2", "TLSv1.2")):
            with self.subTest(version), tempfile.NamedTemporaryFile() as f:
                out = self.no_new_failure(lambda: self.resume(version, f.name))
                self.assertIn("Reused, " + name, out)
                self.assertIn("HTTP/1.1 200 OK", out)
                self.assertEqual(out.count(", NewSessionTicket"), 1, out)


    def memory_client(self, ctx, sock, session=None):
        """A client over memory buffers, handshaken up to its own Finished,
        which it has not sent yet: the test decides what goes with it."""
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing, server_hostname="example.com", session=session)
        while True:
            try:
                tls.do_handshake()
                return tls, incoming, outgoing
            except ssl.SSLWantReadError:
                sock.sendall(outgoing.read())
                data = sock.recv(65536)
                self.assertTrue(data, "closed during the handshake")
                incoming.write(data)

    def read_until(self, sock, tls, incoming, done):
        """Feeds the client what arrives until done(plaintext) holds; the
        plaintext so far, and whether the ticket had come before any of it."""
        text, ticket_first = b"", None
        while not done(text):
            data = sock.recv(65536)
            if not data:
                break
            incoming.write(data)
            try:
                while True:
                    chunk = tls.read(65536)
                    if not chunk:
                        break
                    if ticket_first is None:
                        ticket_first = tls.session.has_ticket
                    text += chunk
            except (ssl.SSLWantReadError, ssl.SSLZeroReturnError):
                pass
        return text, ticket_first

    def test_the_ticket_comes_first_whether_or_not_the_request_came_with_the_finished(self):
        """The server's ticket may wait to leave with the first response when
        the request came in the same segment as the client's Finished; it
        still comes first, and resumes. A client that sends only its Finished
        gets the ticket before it sends anything else."""
        for with_finished in (True, False):
            with self.subTest(request_with_finished=with_finished):
                def run():
                    ctx = ssl.create_default_context(cafile=CA)
                    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
                    with socket.create_connection(("127.0.0.1", 443), timeout=10) as sock:
                        tls, incoming, outgoing = self.memory_client(ctx, sock)
                        if with_finished:
                            tls.write(get_request())
                            sock.sendall(outgoing.read())
                        else:
                            sock.sendall(outgoing.read())
                            self.read_until(sock, tls, incoming, lambda _: tls.session.has_ticket)
                            self.assertTrue(tls.session.has_ticket)
                            tls.write(get_request())
                            sock.sendall(outgoing.read())
                        text, ticket_first = self.read_until(sock, tls, incoming, lambda t: t.endswith(b"hello\n"))
                        self.assertTrue(text.startswith(b"HTTP/1.1 200 OK"), text)
                        self.assertTrue(ticket_first)
                        session = tls.session
                    with socket.create_connection(("127.0.0.1", 443), timeout=10) as sock:
                        tls, incoming, outgoing = self.memory_client(ctx, sock, session)
                        self.assertTrue(tls.session_reused)
                        tls.write(get_request())
                        sock.sendall(outgoing.read())
                        text, _ = self.read_until(sock, tls, incoming, lambda t: t.endswith(b"hello\n"))
                        self.assertTrue(text.startswith(b"HTTP/1.1 200 OK"), text)
                self.no_new_failure(run)

    def test_extended_master_secret_must_match_the_ticket(self):
        """A client that drops the extension for a session made with it fails
        without an alert; the other way round it gets a full handshake."""
        with tempfile.NamedTemporaryFile("w", suffix=".cnf") as conf, tempfile.NamedTemporaryFile() as with_ems, \
                tempfile.NamedTemporaryFile() as without_ems:
            conf.write("openssl_conf = c\n[c]\nssl_conf = s\n[s]\nsystem_default = d\n"
                       "[d]\nOptions = -ExtendedMasterSecret\n")
            conf.flush()
            no_ems = {"OPENSSL_CONF": conf.name}
            s_client("-tls1_2", "-sess_out", with_ems.name)
            out = []
            _, reason = self.one_new_failure(
                lambda: out.append(s_client("-tls1_2", "-sess_in", with_ems.name, "-msg", env=no_ems)))
            self.assertEqual(reason, "tls: session supported extended_master_secret but client does not")
            self.assertNotIn("<<< TLS 1.2, Alert", out[0])
            s_client("-tls1_2", "-sess_out", without_ems.name, env=no_ems)
            out = self.no_new_failure(lambda: s_client("-tls1_2", "-sess_in", without_ems.name))
            self.assertIn("New, TLSv1.2", out)
            self.assertIn("Extended master secret: yes", out)


class Closing(LogCase):
    def test_close_notify_after_the_last_response(self):
        out = s_client("-msg", "-ign_eof", send=get_request())
        self.assertIn("HTTP/1.1 200 OK", out)
        self.assertRegex(out, r"<<< TLS 1.3, Alert \[length 0002\], warning close_notify")

    def test_h2_is_closed_after_the_handshake_for_now(self):
        out = self.no_new_failure(lambda: s_client("-alpn", "h2", "-msg", "-ign_eof", send=get_request()))
        self.assertIn("ALPN protocol: h2", out)
        self.assertIn("warning close_notify", out)
        self.assertNotIn("HTTP/1.1", out)

    def converse(self, version, command, then=b"", flags=()):
        """s_client's trace: one request, then one of its commands ("R"
        renegotiates, "K" asks for a KeyUpdate), then `then`."""
        p = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", "example.com",
                              version, "-msg", *flags], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        out = b""

        def send_and_wait(data, answers):
            nonlocal out
            p.stdin.write(data)
            p.stdin.flush()
            while out.count(b"hello\n") < answers:
                chunk = os.read(p.stdout.fileno(), 65536)
                self.assertTrue(chunk, out)
                out += chunk

        send_and_wait(b"GET /a.txt HTTP/1.1\r\nHost: example.com\r\n\r\n", 1)
        p.stdin.write(command + b"\n")
        p.stdin.flush()
        if then:
            time.sleep(0.3)
            send_and_wait(then, 2)
        rest, _ = p.communicate(timeout=20)
        return (out + rest).decode("utf-8", "replace")

    def test_renegotiation_is_refused_with_unexpected_message(self):
        # Whatever the client allows itself, the answer is the fatal alert
        # and the end of the connection; the handshake had succeeded, so
        # nothing is logged.
        for flags in [(), ("-legacy_renegotiation",), ("-no_legacy_server_connect",)]:
            with self.subTest(flags=flags):
                out = self.no_new_failure(lambda: self.converse("-tls1_2", b"R", flags=flags))
                self.assertIn("RENEGOTIATING", out)
                self.assertIn("<<< TLS 1.2, Alert [length 0002], fatal unexpected_message", out)
                self.assertNotIn("no_renegotiation", out)
                # The alert is the last thing the client receives.
                after = out[out.index("fatal unexpected_message"):]
                self.assertNotIn("<<<", after)

    def test_a_requested_key_update_is_answered(self):
        out = self.converse("-tls1_3", b"K", get_request("/a.txt"))
        self.assertIn(">>> TLS 1.3, Handshake [length 0005], KeyUpdate", out)
        self.assertIn("<<< TLS 1.3, Handshake [length 0005], KeyUpdate", out)
        self.assertEqual(out.count("HTTP/1.1 200 OK"), 2)


class RecordSizes(unittest.TestCase):
    """Application data starts in small records and grows by a fixed step
    until 128 KiB have been sent; from then on records are full."""

    RECORD = re.compile(r"<<< TLS [0-9.]+, RecordHeader \[length 0005\]\n\s+([0-9a-f ]{14})\n"
                        r"(?:<<< TLS 1\.3, InnerContent \[length 0001\]\n\s+([0-9a-f]{2})\n)?")

    def server_records(self, out):
        """(outer type, length, inner type) of each record the server sent,
        from s_client's trace (the body it prints runs into the trace lines)."""
        records = []
        for m in self.RECORD.finditer(out):
            b = bytes.fromhex(m.group(1))
            inner = int(m.group(2), 16) if m.group(2) else b[0]
            records.append((b[0], struct.unpack("!H", b[3:5])[0], inner))
        return records

    def test_ramp(self):
        # s_client version, record overhead, base payload
        for version, overhead, base in (("-tls1_3", 17, 1186), ("-tls1_2", 24, 1179)):
            with self.subTest(version):
                args = [version, "-msg", "-ign_eof"]
                if version == "-tls1_2":
                    args += ["-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"]
                out = s_client(*args, send=get_request("/big.bin"))
                sent = 0
                k = 0
                payloads = []
                for outer, length, inner in self.server_records(out):
                    if inner == 0x17:
                        k += 1
                        limit = 16384 if sent >= 131072 else min(k * base, 16384)
                        payloads.append((length - overhead, limit))
                    sent += 5 + length
                self.assertGreater(len(payloads), 20)
                head, body, last = payloads[0], payloads[1:-1], payloads[-1]
                self.assertLess(head[0], head[1])
                self.assertLessEqual(last[0], last[1])
                self.assertEqual([p for p, _ in body], [limit for _, limit in body])
                self.assertEqual(sum(p for p, _ in payloads) - head[0], len(BIG))


class Restart(LogCase):
    def test_a_busy_port_443_is_fatal(self):
        server.check_healthy()
        server.stop()
        blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("::", 443))
        blocker.listen()
        try:
            proc = subprocess.run([h.BINARY], capture_output=True, timeout=20)
        finally:
            blocker.close()
            start_server()
        self.assertEqual(proc.returncode, 1)
        lines = proc.stderr.decode().splitlines()
        self.assertIn("Starting secure HTTPS server on port :443 for example.com...", "\n".join(lines))
        self.assertRegex(lines[-1], r" HTTPS server failed: listen tcp :443: bind: address already in use$")

    def test_a_ticket_from_before_a_restart_gets_a_full_handshake(self):
        with tempfile.NamedTemporaryFile() as f:
            self.assertIn("New, ", s_client("-tls1_3", "-sess_out", f.name, "-ign_eof", send=get_request()))
            server.check_healthy()
            server.stop()
            start_server()
            out = self.no_new_failure(lambda: s_client("-tls1_3", "-sess_in", f.name, "-ign_eof", send=get_request()))
            self.assertIn("New, TLSv1.3", out)
            self.assertIn("HTTP/1.1 200 OK", out)


if __name__ == "__main__":
    unittest.main(argv=[__file__])
