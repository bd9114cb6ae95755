"""The site as curl sees it on port 80: host gate, redirects, listings,
errors and content types."""
import os
import threading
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
    global server, root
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


class ChangedFiles(unittest.TestCase):
    """Requests that reach the server together may share what it opened; a
    change made between two requests is seen by the second, on the same
    connection or another one."""

    def setUp(self):
        self.dir = os.path.join(root, "changing")
        os.makedirs(self.dir, exist_ok=True)
        self.addCleanup(lambda: __import__("shutil").rmtree(self.dir, ignore_errors=True))

    def write(self, name, data):
        tmp = os.path.join(self.dir, name + ".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, os.path.join(self.dir, name))

    def rewrite(self, name, data):
        with open(os.path.join(self.dir, name), "r+b") as f:
            f.truncate(0)
            f.write(data)

    def request(self, conn, path):
        conn.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: localhost\r\n\r\n")
        r = h.read_response(conn)
        return r.status, r.body

    def test_changes_between_requests(self):
        # (what changes, path, change, status and body afterwards; None: not compared)
        cases = [
            ("replaced", "/changing/f.txt", lambda: self.write("f.txt", b"second version\n"), 200,
             b"second version\n"),
            ("rewritten in place", "/changing/f.txt", lambda: self.rewrite("f.txt", b"2nd\n"), 200, b"2nd\n"),
            ("removed", "/changing/f.txt", lambda: os.remove(os.path.join(self.dir, "f.txt")), 404,
             b"404 page not found\n"),
            ("index replaced", "/changing/", lambda: self.write("index.html", b"<p>new</p>\n"), 200,
             b"<p>new</p>\n"),
            ("index removed", "/changing/", lambda: os.remove(os.path.join(self.dir, "index.html")), 200, None),
        ]
        for same_connection in (True, False):
            for what, path, change, status, body in cases:
                with self.subTest(what=what, same_connection=same_connection):
                    self.write("f.txt", b"first\n")
                    self.write("index.html", b"<p>old</p>\n")
                    first = h.connect()
                    second = first if same_connection else h.connect()
                    try:
                        # Warm: both connections have been served from the file once.
                        self.assertEqual(self.request(first, path)[0], 200)
                        if not same_connection:
                            self.assertEqual(self.request(second, path)[0], 200)
                        change()
                        got_status, got_body = self.request(second, path)
                        self.assertEqual(got_status, status)
                        if body is not None:
                            self.assertEqual(got_body, body)
                        else:
                            self.assertIn(b"<a href=\"f.txt\">f.txt</a>", got_body)
                    finally:
                        first.close()
                        second.close()

    def test_a_change_right_after_an_answer_is_seen_by_the_next_request(self):
        path = "/changing/f.txt"
        request = b"GET " + path.encode() + b" HTTP/1.1\r\nHost: localhost\r\n\r\n"

        def ask(conn):
            conn.sendall(request * 16)
            for _ in range(16):
                h.read_response(conn)

        self.write("f.txt", b"first\n")
        conn = h.connect()
        self.addCleanup(conn.close)

        def receive(_):
            r = h.read_response(conn)
            return r.status, r.body

        with h.Hammer(h.connect, ask):
            for same_size in (False, True):
                with self.subTest(same_size=same_size):
                    h.check_changes_seen(self, os.path.join(self.dir, "f.txt"), lambda: conn.sendall(request),
                                         receive, same_size=same_size)

    def test_pipelined_and_concurrent_requests_for_the_same_and_other_files(self):
        files = {"a.txt": b"A" * 3000, "b.txt": b"bee\n", "sub/index.html": b"<p>sub</p>\n"}
        for name, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(self.dir, name)), exist_ok=True)
            self.write(name, data)
        order = ["a.txt", "a.txt", "b.txt", "sub/index.html", "a.txt", "b.txt", "b.txt", "sub/index.html"] * 4

        def expected(name):
            return files[name]

        def pipeline(results, index):
            c = h.connect()
            try:
                paths = ["/changing/" + (n[:-len("index.html")] if n.endswith("index.html") else n) for n in order]
                c.sendall(b"".join(b"GET " + p.encode() + b" HTTP/1.1\r\nHost: localhost\r\n\r\n" for p in paths))
                results[index] = [h.read_response(c) for _ in paths]
            finally:
                c.close()

        results = [None] * 8
        threads = [threading.Thread(target=pipeline, args=(results, i)) for i in range(len(results))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        for got in results:
            self.assertIsNotNone(got)
            for name, r in zip(order, got):
                self.assertEqual((r.status, r.body), (200, expected(name)), name)
                self.assertEqual(r.header("Content-Length"), str(len(expected(name))))
