"""Conditional and range requests against the real binary on port 80."""
import os
import re
import unittest

import harness as h

h.enter_namespace()

MTIME = 784111777
AT = "Sun, 06 Nov 1994 08:49:37 GMT"
BEFORE = "Sun, 06 Nov 1994 08:49:36 GMT"
AFTER = "Sun, 06 Nov 1994 08:49:38 GMT"
TEN = b"0123456789"
TEXT = "text/plain; charset=utf-8"
# Large enough that its parts leave by sendfile rather than with the head.
BIG = bytes(range(256)) * 1200

server = None


def setUpModule():
    global server
    root = h.make_site({"ten.txt": TEN, "empty.txt": b"", "big.bin": BIG, "dir/a": b"a"})
    for rel in ("ten.txt", "empty.txt", "big.bin", "dir"):
        os.utime(os.path.join(root, rel), (MTIME, MTIME))
    h.mount_site(root)
    server = h.Server().wait_listening()


def tearDownModule():
    try:
        server.check_healthy()
    finally:
        server.stop()


def ask(s, method, path, fields):
    s.sendall(method.encode() + b" " + path.encode() + b" HTTP/1.1\r\nHost: localhost\r\n" +
              b"".join(f.encode() + b"\r\n" for f in fields) + b"\r\n")
    return h.read_response(s, head_request=(method == "HEAD"))


def boundary_of(resp):
    m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", resp.header("Content-Type") or "")
    return m.group(1) if m else None


def multipart(boundary, parts, ctype, size):
    """The body of a multi-range reply: parts are (first, last) byte offsets."""
    out = b""
    for i, (first, last, data) in enumerate(parts):
        if i:
            out += b"\r\n"
        out += b"--%s\r\nContent-Range: bytes %d-%d/%d\r\nContent-Type: %s\r\n\r\n" % (
            boundary.encode(), first, last, size, ctype.encode())
        out += data
    return out + b"\r\n--%s--\r\n" % boundary.encode()


class Conditions(unittest.TestCase):
    # (method, path, request fields, status, body, {field: value or None for absent})
    CASES = [
        ("GET", "/ten.txt", ["If-Modified-Since: " + AT], 304, b"",
         {"Last-Modified": AT, "Content-Type": None, "Content-Length": None}),
        ("HEAD", "/ten.txt", ["If-None-Match: *"], 304, b"", {"Last-Modified": AT, "Content-Type": None}),
        ("GET", "/ten.txt", ["If-Modified-Since: " + BEFORE], 200, TEN, {"Last-Modified": AT}),
        ("GET", "/ten.txt", ["If-None-Match: \"a\"", "If-Modified-Since: " + AFTER], 200, TEN, {}),
        ("GET", "/ten.txt", ["If-Match: \"a\""], 412, b"", {"Last-Modified": AT, "Content-Type": None}),
        ("POST", "/ten.txt", ["If-None-Match: *", "Content-Length: 0"], 412, b"", {"Last-Modified": AT}),
        ("PUT", "/ten.txt", ["If-Unmodified-Since: " + BEFORE, "Content-Length: 0"], 412, b"", {}),
        ("GET", "/ten.txt", ["If-Unmodified-Since: " + AT, "If-Match: *"], 200, TEN, {}),
        ("GET", "/dir/", ["If-Modified-Since: " + AT, "Range: bytes=0-0"], 304, b"", {"Last-Modified": None}),
        ("GET", "/ten.txt", ["Range: bytes=-3"], 206, b"789",
         {"Content-Range": "bytes 7-9/10", "Content-Type": TEXT, "Accept-Ranges": "bytes", "Last-Modified": AT}),
        ("GET", "/ten.txt", ["Range: bytes=0-1, 10-20"], 206, b"01", {"Content-Range": "bytes 0-1/10"}),
        ("GET", "/ten.txt", ["Range: bytes=0-1", "If-Range: " + AT], 206, b"01", {"Content-Range": "bytes 0-1/10"}),
        ("GET", "/ten.txt", ["Range: bytes=0-1", "If-Range: " + BEFORE], 200, TEN, {"Content-Range": None}),
        ("GET", "/big.bin", ["Range: bytes=100-200099"], 206, BIG[100:200100],
         {"Content-Range": "bytes 100-200099/307200"}),
        ("GET", "/ten.txt", ["Range: bytes=0-5,0-5"], 200, TEN, {"Content-Range": None}),
        ("GET", "/empty.txt", ["Range: bytes=-5"], 200, b"", {"Content-Length": "0"}),
        ("GET", "/ten.txt", ["Range: bytes=10-"], 416, b"invalid range: failed to overlap\n",
         {"Content-Range": "bytes */10", "Content-Type": TEXT, "Last-Modified": None, "Accept-Ranges": None}),
        ("GET", "/ten.txt", ["Range: bytes=5-3"], 416, b"invalid range\n",
         {"Content-Range": None, "Last-Modified": None, "Accept-Ranges": None}),
        ("HEAD", "/ten.txt", ["Range: lines=1-2"], 416, b"", {"Content-Length": "14"}),
    ]

    def test_statuses_fields_and_bodies_on_one_connection(self):
        # One keep-alive connection for all: every reply must frame its body
        # exactly or the next one reads wrong.
        s = h.connect()
        try:
            for method, path, fields, status, body, expect in self.CASES:
                with self.subTest(method=method, path=path, fields=fields):
                    r = ask(s, method, path, fields)
                    self.assertEqual(r.status, status)
                    self.assertEqual(r.body, body)
                    self.assertIsNone(r.header("ETag"))
                    if status in (200, 206) and method != "HEAD":
                        self.assertEqual(r.header("Content-Length"), str(len(body)))
                    for name, value in expect.items():
                        self.assertEqual(r.header(name), value, name)
        finally:
            s.close()


class Multipart(unittest.TestCase):
    def test_two_small_ranges_make_the_exact_345_byte_body(self):
        seen = set()
        for _ in range(2):
            s = h.connect()
            try:
                r = ask(s, "GET", "/ten.txt", ["Range: bytes=0-0,2-3"])
            finally:
                s.close()
            self.assertEqual(r.status, 206)
            b = boundary_of(r)
            self.assertIsNotNone(b, r.header("Content-Type"))
            seen.add(b)
            expected = multipart(b, [(0, 0, b"0"), (2, 3, b"23")], TEXT, 10)
            self.assertEqual(len(expected), 345)
            self.assertEqual(r.header("Content-Length"), "345")
            self.assertEqual(r.body, expected)
            self.assertIsNone(r.header("Content-Range"))
            self.assertEqual(r.header("Accept-Ranges"), "bytes")
        self.assertEqual(len(seen), 2, "a fresh boundary per response")

    def test_large_parts_stream_from_the_file(self):
        s = h.connect()
        try:
            r = ask(s, "GET", "/big.bin", ["Range: bytes=0-99999,-7200,5-5"])
            b = boundary_of(r)
            self.assertEqual(r.status, 206)
            ctype = "application/octet-stream"
            expected = multipart(b, [(0, 99999, BIG[:100000]), (300000, 307199, BIG[300000:]), (5, 5, BIG[5:6])],
                                 ctype, len(BIG))
            self.assertEqual(r.header("Content-Length"), str(len(expected)))
            self.assertEqual(r.body, expected)
            # The connection is still in step.
            self.assertEqual(ask(s, "GET", "/ten.txt", []).body, TEN)
        finally:
            s.close()

    def test_head_gets_the_multipart_fields_and_no_body(self):
        s = h.connect()
        try:
            r = ask(s, "HEAD", "/ten.txt", ["Range: bytes=0-0,2-3"])
            self.assertEqual(r.status, 206)
            self.assertIsNotNone(boundary_of(r))
            self.assertEqual(r.header("Content-Length"), "345")
            self.assertEqual(ask(s, "GET", "/ten.txt", []).body, TEN)
        finally:
            s.close()


if __name__ == "__main__":
    unittest.main(argv=[__file__])
