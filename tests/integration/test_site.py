"""The site as curl sees it on port 80: host gate, redirects, listings,
errors and content types."""
import os
import unittest

import harness as h

h.enter_namespace()

SITE = {
    "index.html": b"<p>home</p>\n",
    "file.txt": b"some text\n",
    "photo.JPG": b"\xff\xd8\xff\xe0 not really a jpeg",
    "archive.tar.gz": b"\x1f\x8b\x08\x00",
    "notes": b"%PDF-1.7 pretend",
    "empty": b"",
    "docs": None,
    "docs/readme.txt": b"docs\n",
    "list": None,
    "list/b": b"", "list/B": b"", "list/a b": b"", "list/x:y": b"", "list/100%": b"", "list/sub": None,
    "list/a&<b>": b"",
    "epoch.txt": b"old\n",
}

LISTING = ('<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>\n'
           '<a href="100%25">100%</a>\n<a href="B">B</a>\n<a href="a%20b">a b</a>\n'
           '<a href="a&%3Cb%3E">a&amp;&lt;b&gt;</a>\n<a href="b">b</a>\n<a href="sub/">sub/</a>\n'
           '<a href="./x:y">x:y</a>\n</pre>\n').encode()


def setUpModule():
    global server
    root = h.make_site(SITE)
    os.utime(os.path.join(root, "epoch.txt"), (0, 0))
    h.mount_site(root)
    server = h.Server().wait_listening()


def tearDownModule():
    try:
        server.check_healthy()
    finally:
        server.stop()


def curl_get(path, host="localhost", *extra):
    out = h.curl("-i", "--path-as-is", "-H", "Host: " + host, *extra, "http://127.0.0.1" + path)
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    fields = {}
    for l in lines[1:]:
        k, _, v = l.partition(b": ")
        fields[k.decode().lower()] = v.decode()
    return int(lines[0].split()[1]), fields, body


class HostGate(unittest.TestCase):
    def test_hosts(self):
        for host, status in [("example.com", 200), ("WWW.Example.COM", 200), ("example.com:8443", 200),
                             ("localhost", 200), ("localhost:80", 200), ("example.com.", 404),
                             ("[::1]:80", 404), ("127.0.0.1", 404), ("other.test", 404)]:
            with self.subTest(host):
                code, fields, body = curl_get("/file.txt", host)
                self.assertEqual(code, status)
                if status == 404:
                    self.assertEqual(body, b"404 Not Found - Host Unrecognized\n")
                    self.assertEqual(fields["x-content-type-options"], "nosniff")


class Files(unittest.TestCase):
    def test_redirects(self):
        for path, location in [("/docs", "docs/"), ("/docs?a=1", "docs/?a=1"), ("/docs/index.html", "./"),
                               ("/index.html?x=1", "./?x=1"), ("/file.txt/", "../file.txt")]:
            with self.subTest(path):
                code, fields, body = curl_get(path)
                self.assertEqual(code, 301)
                self.assertEqual(fields["location"], location)
                self.assertEqual(body, b"")

    def test_errors(self):
        cases = [("/file.txt/./", 500, b"http: attempting to traverse a non-directory\n"),
                 ("/file.txt/more", 404, b"404 page not found\n"),
                 ("/missing", 404, b"404 page not found\n"),
                 ("/a%00b", 404, b"404 page not found\n"),
                 ("/docs/INDEX.HTML", 404, b"404 page not found\n")]
        for path, status, body in cases:
            with self.subTest(path):
                code, fields, got = curl_get(path)
                self.assertEqual((code, got), (status, body))
                self.assertEqual(fields["content-type"], "text/plain; charset=utf-8")

    def test_traversal_stays_below_the_root(self):
        code, _, body = curl_get("/../../etc/passwd")
        self.assertEqual(code, 404)
        self.assertNotIn(b"root:", body)

    def test_content_types_and_headers(self):
        cases = [("/", "text/html; charset=utf-8"), ("/file.txt", "text/plain; charset=utf-8"),
                 ("/photo.JPG", "image/jpeg"), ("/archive.tar.gz", "application/gzip"),
                 ("/notes", "application/pdf"), ("/empty", "text/plain; charset=utf-8")]
        for path, ctype in cases:
            with self.subTest(path):
                code, fields, _ = curl_get(path)
                self.assertEqual(code, 200)
                self.assertEqual(fields["content-type"], ctype)
                self.assertEqual(fields["accept-ranges"], "bytes")
                self.assertIn("last-modified", fields)
        code, fields, _ = curl_get("/epoch.txt")
        self.assertNotIn("last-modified", fields)
        self.assertEqual(curl_get("/empty")[1]["content-length"], "0")

    def test_methods_and_head(self):
        get = curl_get("/file.txt")
        for method in ["POST", "PUT", "DELETE"]:
            with self.subTest(method):
                self.assertEqual(curl_get("/file.txt", "localhost", "-X", method)[2], get[2])
        r = h.get("/file.txt", method=b"HEAD")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Length"), get[1]["content-length"])
        self.assertEqual(r.body, b"")

    def test_listing_is_byte_ordered_and_escaped(self):
        code, fields, body = curl_get("/list/")
        self.assertEqual(code, 200)
        self.assertEqual(fields["content-type"], "text/html; charset=utf-8")
        self.assertEqual(body, LISTING)


if __name__ == "__main__":
    unittest.main(argv=[__file__])
