"""The HTTP/1.x layer on port 80, spoken to with raw sockets."""
import os
import re
import socket
import threading
import time
import unittest

import harness as h

h.enter_namespace()

LISTING_NAMES = ["file-%03d-with-a-rather-long-name.txt" % i for i in range(80)]
SITE = {"index.html": b"<!doctype html><title>home</title>\n", "a.txt": b"hello\n", "b.txt": b"hello, b\n",
        "big": None}
SITE.update({"big/" + n: b"x" for n in LISTING_NAMES})
LARGE = os.urandom(2_000_000)
MPTCP = 262  # IPPROTO_MPTCP
SITE["large.bin"] = LARGE

server = None


def setUpModule():
    global server
    h.mount_site(h.make_site(SITE))
    server = h.Server().wait_listening()


def tearDownModule():
    try:
        server.check_healthy()
    finally:
        server.stop()


def fixed(code_reason, text=None):
    body = code_reason if text is None else code_reason + ": " + text
    return ("HTTP/1.1 %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s" %
            (body, body)).encode()


class FixedReplies(unittest.TestCase):
    CASES = [
        ("no Host on 1.1", b"GET / HTTP/1.1\r\n\r\n", fixed("400 Bad Request", "missing required Host header")),
        ("Host with a space", b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", fixed("400 Bad Request", "malformed Host header")),
        ("two Host fields", b"GET / HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", fixed("400 Bad Request")),
        ("version 3.0", b"GET / HTTP/3.0\r\nHost: localhost\r\n\r\n",
         fixed("505 HTTP Version Not Supported", "unsupported protocol version")),
        ("two digits after the dot", b"GET / HTTP/1.10\r\nHost: localhost\r\n\r\n", fixed("400 Bad Request")),
        ("Transfer-Encoding gzip", b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n",
         b"HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
         b"Unsupported transfer encoding"),
        ("Content-Length 5 and 6", b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
         fixed("400 Bad Request")),
        ("space in a field name", b"GET / HTTP/1.1\r\nHost: localhost\r\nFoo Bar: x\r\n\r\n",
         fixed("400 Bad Request", "invalid header name")),
        ("request line without two spaces", b"GET /\r\nHost: localhost\r\n\r\n", fixed("400 Bad Request")),
        ("head cut short by the client", b"GET / HTTP/1.1\r\nHost: loc", fixed("400 Bad Request")),
    ]

    def test_replies_are_exact_and_close(self):
        for name, request, expected in self.CASES:
            with self.subTest(name):
                s = h.connect()
                s.sendall(request)
                if name == "head cut short by the client":
                    s.shutdown(1)
                self.assertEqual(h.read_until_close(s), expected)
                s.close()

    def test_oversized_head_gets_431_then_the_connection_ends(self):
        s = h.connect()
        head = b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * 1_100_000 + b"\r\n\r\n"
        try:
            s.sendall(head)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = h.read_until_close(s)
        self.assertEqual(got, fixed("431 Request Header Fields Too Large"))

    def test_expect_other_than_continue_gets_417(self):
        got = h.exchange(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\nExpect: something\r\n\r\n")
        self.assertRegex(got, rb"^HTTP/1.1 417 Expectation Failed\r\nDate: [^\r]+ GMT\r\n"
                              rb"Content-Length: 0\r\nConnection: close\r\n\r\n$")


class Framing(unittest.TestCase):
    def test_host_gate_404_layout_and_keep_alive(self):
        s = h.connect()
        s.sendall(b"GET / HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n")
        r = h.read_response(s)
        self.assertEqual(r.status_line, b"HTTP/1.1 404 Not Found")
        self.assertEqual(r.names(), ["Content-Type", "X-Content-Type-Options", "Date", "Content-Length"])
        self.assertEqual(r.header("Content-Length"), "34")
        self.assertEqual(r.body, b"404 Not Found - Host Unrecognized\n")
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertEqual(h.read_response(s).body, b"hello\n")
        s.close()

    def test_pipelined_requests_answer_in_order(self):
        s = h.connect()
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
                  b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
                  b"HEAD /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertEqual(h.read_response(s).body, b"hello\n")
        self.assertIn(b"<title>home</title>", h.read_response(s).body)
        r3 = h.read_response(s, head_request=True)
        self.assertEqual(r3.header("Content-Length"), "6")
        self.assertEqual(s.pending, b"")
        s.close()

    def test_version_1_5_is_served_as_1_1(self):
        got = h.exchange(b"GET /a.txt HTTP/1.5\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertTrue(got.endswith(b"\r\n\r\nhello\n"))

    def test_version_1_0_without_host_reaches_the_gate(self):
        got = h.exchange(b"GET /a.txt HTTP/1.0\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.0 404 Not Found\r\n"))
        self.assertNotIn(b"Connection:", got)
        self.assertTrue(got.endswith(b"404 Not Found - Host Unrecognized\n"))

    def test_long_listing_is_chunked_on_1_1_and_close_delimited_on_1_0(self):
        s = h.connect()
        s.sendall(b"GET /big/ HTTP/1.1\r\nHost: localhost\r\n\r\n")
        r = h.read_response(s)
        self.assertEqual(r.header("Transfer-Encoding"), "chunked")
        self.assertIsNone(r.header("Content-Length"))
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(r.body.count(b"<a href="), len(LISTING_NAMES))
        self.assertFalse(h.is_closed(s, timeout=0.3))
        s.close()
        got = h.exchange(b"GET /big/ HTTP/1.0\r\nHost: localhost\r\n\r\n")
        head, body = got.split(b"\r\n\r\n", 1)
        self.assertNotIn(b"Content-Length", head)
        self.assertNotIn(b"Connection", head)
        self.assertNotIn(b"Transfer-Encoding", head)
        self.assertTrue(body.endswith(b"</pre>\n"))

    def test_1_0_keep_alive_file_request(self):
        s = h.connect()
        s.sendall(b"GET /a.txt HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n")
        r = h.read_response(s)
        self.assertEqual(r.status_line, b"HTTP/1.0 200 OK")
        self.assertEqual(r.header("Connection"), "keep-alive")
        s.sendall(b"GET /a.txt HTTP/1.0\r\nHost: localhost\r\n\r\n")
        r = h.read_response(s)
        self.assertEqual(r.body, b"hello\n")
        self.assertTrue(h.is_closed(s))
        s.close()

    def test_options_star_is_answered_by_the_layer(self):
        got = h.exchange(b"OPTIONS * HTTP/1.1\r\nHost: not-allowed.test\r\nConnection: close\r\n\r\n")
        self.assertRegex(got, rb"^HTTP/1.1 200 OK\r\nDate: [^\r]+\r\nContent-Length: 0\r\nConnection: close\r\n\r\n$")

    def test_options_star_body_over_4096_bytes_closes_before_the_next_request(self):
        # The body arrives with the pipelined request behind it, in one send.
        next_request = b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n"
        for size, closes in ((4096, False), (4097, True), (5000, True)):
            with self.subTest(size=size):
                s = h.connect()
                s.sendall(b"OPTIONS * HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n" % size +
                          b"b" * size + next_request)
                r = h.read_response(s)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Length"), "0")
                if closes:
                    self.assertEqual(r.header("Connection"), "close")
                    self.assertEqual(s.pending + h.read_until_close(s), b"")
                else:
                    self.assertIsNone(r.header("Connection"))
                    self.assertEqual(h.read_response(s).body, b"hello\n")
                s.close()

    def test_options_star_chunked_body_over_4096_bytes_closes(self):
        s = h.connect()
        s.sendall(b"OPTIONS * HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                  b"1388\r\n" + b"c" * 5000 + b"\r\n0\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        r = h.read_response(s)
        self.assertEqual(r.header("Connection"), "close")
        self.assertEqual(s.pending + h.read_until_close(s), b"")
        s.close()

    def test_head_listing_keeps_a_1_0_keep_alive_connection(self):
        s = h.connect()
        s.sendall(b"HEAD /big/ HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n")
        r = h.read_response(s, head_request=True)
        self.assertEqual(r.status_line, b"HTTP/1.0 200 OK")
        self.assertEqual(r.header("Connection"), "keep-alive")
        self.assertIsNone(r.header("Content-Length"))
        self.assertIsNone(r.header("Transfer-Encoding"))
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertFalse(h.is_closed(s, timeout=0.3))
        s.sendall(b"GET /a.txt HTTP/1.0\r\nHost: localhost\r\n\r\n")
        self.assertEqual(h.read_response(s).body, b"hello\n")
        self.assertTrue(h.is_closed(s))
        s.close()

    def test_cleartext_h2_preface_gets_the_gate_404_and_close(self):
        got = h.exchange(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 404 Not Found\r\n"), got)
        self.assertIn(b"\r\nConnection: close\r\n", got)

    def test_refused_head_request_has_headers_and_no_body(self):
        s = h.connect()
        s.sendall(b"HEAD / HTTP/1.1\r\nHost: other.test\r\n\r\n")
        r = h.read_response(s, head_request=True)
        self.assertEqual(r.status, 404)
        self.assertEqual(r.header("Content-Length"), "34")
        self.assertEqual(s.pending, b"")
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertEqual(h.read_response(s).body, b"hello\n")
        s.close()


class Bodies(unittest.TestCase):
    def test_small_post_body_is_discarded_and_connection_reused(self):
        s = h.connect()
        s.sendall(b"POST /a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n" + b"b" * 1000)
        r = h.read_response(s)
        self.assertEqual(r.body, b"hello\n")
        self.assertIsNone(r.header("Connection"))
        # A stray CR LF after a POST body is skipped.
        s.sendall(b"\r\nGET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertEqual(h.read_response(s).body, b"hello\n")
        s.close()

    def test_large_post_body_closes_with_shut_and_wait(self):
        s = h.connect()
        s.sendall(b"POST /a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 300000\r\n\r\n")
        r = h.read_response(s)
        self.assertEqual(r.body, b"hello\n")
        self.assertEqual(r.header("Connection"), "close")
        self.assertTrue(h.is_closed(s))
        s.close()

    def test_chunked_body_wins_over_content_length(self):
        s = h.connect()
        s.sendall(b"POST /a.txt HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
                  b"3\r\nabc\r\n0\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.assertEqual(h.read_response(s).body, b"hello\n")
        self.assertEqual(h.read_response(s).body, b"hello\n")
        s.close()

    def test_transfer_encoding_is_ignored_on_1_0(self):
        got = h.exchange(b"GET /a.txt HTTP/1.0\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.0 200 OK\r\n"))

    def test_expect_continue_gets_no_interim_and_closes(self):
        s = h.connect()
        s.sendall(b"POST /a.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n")
        r = h.read_response(s)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Connection"), "close")
        s.sendall(b"0123456789")
        self.assertTrue(h.is_closed(s))
        s.close()


class Fairness(unittest.TestCase):
    """A connection with requests always at hand takes turns with the others;
    connections that wait hold their bytes and go on where they stopped."""

    PATTERN = [(b"/a.txt", 200, b"hello\n"), (b"/", 200, None), (b"/nope", 404, None)]

    def test_deep_pipelining_is_answered_in_order_while_others_are_served(self):
        count = 10_000
        s = h.connect()
        requests = b"".join(b"GET " + self.PATTERN[i % 3][0] + b" HTTP/1.1\r\nHost: localhost\r\n\r\n"
                            for i in range(count))
        sender = threading.Thread(target=s.sendall, args=(requests,))
        sender.start()
        probes = []
        for i in range(count):
            r = h.read_response(s)
            path, status, body = self.PATTERN[i % 3]
            self.assertEqual(r.status, status, (i, path))
            if body is not None:
                self.assertEqual(r.body, body, i)
            if i == 0:
                # Fresh connections land on every thread, the pipelining one's too.
                probes = [h.get("/a.txt") for _ in range(4)]
        sender.join()
        self.assertEqual(s.pending, b"")
        self.assertEqual([p.body for p in probes], [b"hello\n"] * 4)
        s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        self.assertEqual(h.read_response(s).body, b"hello\n")
        s.close()

    def test_many_connections_at_once_are_all_served(self):
        conns = [h.connect() for _ in range(200)]
        for i, c in enumerate(conns):
            c.sendall(b"GET /a.txt?%d HTTP/1.1\r\nHost: localhost\r\n\r\n" % i)
        for c in conns:
            self.assertEqual(h.read_response(c).body, b"hello\n")
            c.close()

    def test_heads_sent_in_pieces_are_read_whole(self):
        long_field = b"X-Long: " + b"y" * 6000 + b"\r\n"
        cases = [
            ("request line in pieces", [b"G", b"ET /a", b".txt HTTP/1.1\r\nHost: localhost\r\n\r\n"]),
            ("fields in pieces", [b"GET /a.txt HTTP/1.1\r\nHo", b"st: localhost\r\n", b"\r", b"\n"]),
            ("a long head in pieces", [b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n", long_field[:3000],
                                       long_field[3000:], b"\r\n"]),
        ]
        for name, pieces in cases:
            with self.subTest(name):
                s = h.connect()
                for piece in pieces:
                    s.sendall(piece)
                    time.sleep(0.05)
                self.assertEqual(h.read_response(s).body, b"hello\n")
                # And the connection goes on with its next request.
                s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertEqual(h.read_response(s).body, b"hello\n")
                s.close()


class KeepAlive(unittest.TestCase):
    """A connection waits between requests without asking the event loop to
    look at its socket again: whatever order the next bytes come in, they
    are read."""

    def test_next_requests_in_every_order(self):
        h.check_keep_alive_orders(self, h.connect, b"localhost", (b"/a.txt", b"hello\n"), (b"/large.bin", LARGE))

    def test_next_requests_in_every_order_over_multipath_tcp(self):
        # The listener takes Multipath TCP; a client that speaks it makes the
        # connection a real one, not a fallback to TCP.
        def connect():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM, MPTCP)
            s.settimeout(5)
            s.connect(("127.0.0.1", 80))
            return h.Conn(s)

        try:
            connect().close()
        except OSError as e:
            self.skipTest("no Multipath TCP here: %s" % e)
        h.check_keep_alive_orders(self, connect, b"localhost", (b"/a.txt", b"hello\n"), (b"/large.bin", LARGE))

    def test_a_request_and_the_end_in_one_segment_are_answered_and_closed(self):
        for pipelined in (1, 2):
            with self.subTest(pipelined=pipelined):
                s = h.connect()
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 0)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
                s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n" * pipelined)
                s.shutdown(socket.SHUT_WR)
                for _ in range(pipelined):
                    self.assertEqual(h.read_response(s).body, b"hello\n")
                self.assertEqual(h.read_until_close(s), b"")
                s.close()


class Curl(unittest.TestCase):
    def test_curl_fetches_the_site(self):
        out = h.curl("-i", "http://localhost/")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn(b"<title>home</title>", out.stdout)
        self.assertIn(b"Content-Type: text/html; charset=utf-8", out.stdout)

    def test_responses_on_one_connection_are_those_of_their_own(self):
        # Each answer differs from the one before it on the connection in
        # one field or in the request; each must be what the same request
        # gets on a connection of its own.
        modified = re.search(rb"Last-Modified: ([^\r]+)", h.curl("-i", "http://localhost/a.txt").stdout).group(1)
        requests = [
            ["http://localhost/a.txt"],
            ["http://localhost/a.txt"],
            ["http://localhost/b.txt"],
            ["-I", "http://localhost/a.txt"],
            ["-r", "0-1", "http://localhost/a.txt"],
            ["-r", "1-2", "http://localhost/a.txt"],
            ["-H", "If-Modified-Since: " + modified.decode(), "http://localhost/a.txt"],
            ["http://localhost/index.html"],
            ["http://localhost/missing"],
            ["-H", "Host: elsewhere.test", "http://localhost/a.txt"],
            ["-H", "Connection: close", "http://localhost/a.txt"],
        ]
        masked = lambda b: re.sub(rb"Date: [^\r]+", b"Date: D", b)
        args = []
        for r in requests:
            args += (["--next"] if args else []) + ["-sS", "-i", "-w", "connects=%{num_connects}\n"] + r
        together = h.curl(*args)
        self.assertEqual(together.returncode, 0, together.stderr)
        alone = b"".join(h.curl("-i", "-w", "connects=%{num_connects}\n", *r).stdout for r in requests)
        self.assertEqual(masked(together.stdout).replace(b"connects=0", b"connects=1"), masked(alone))
        # One connection served them all.
        self.assertEqual(together.stdout.count(b"connects=0"), len(requests) - 1)

    def test_no_log_lines_for_bad_requests(self):
        h.exchange(b"garbage\r\n\r\n")
        lines = [l for l in server.stderr().splitlines() if l]
        self.assertTrue(all(re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Starting ", l) for l in lines), lines)


if __name__ == "__main__":
    unittest.main(argv=[__file__])
