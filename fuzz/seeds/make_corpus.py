#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora, fuzz/corpus/<target>/, from three
sources: the inputs of the unit tests' tables (string and hex literals read
out of the test sources), the captures of real clients in
fuzz/seeds/captures/ (fuzz/seeds/capture.py makes them), and a few inputs
made here for cases neither has. Each seed is put in the form its target
reads (a mode byte, a frame-size byte, block headers and so on).

Files this script writes are named table-*, capture-* and made-*; before
writing, it removes the old ones of those names and leaves every other file
(hand-written seeds) alone. Run it again after changing a table.

Usage: fuzz/seeds/make_corpus.py
"""
import glob
import hashlib
import os
import re
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CAPTURES = os.path.join(HERE, "captures")
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
UNIT = os.path.join(ROOT, "tests", "unit")

MAX_SEED = 64 * 1024
H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


# ---- reading the tests' literals --------------------------------------------

SIMPLE_ESCAPES = {"n": 10, "r": 13, "t": 9, "v": 11, "f": 12, "a": 7, "b": 8, "0": 0, "\\": 92, '"': 34,
                  "'": 39, "?": 63}


def decode_literal(body):
    out, i = bytearray(), 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        n = body[i + 1]
        if n == "x":
            j = i + 2
            while j < len(body) and body[j] in "0123456789abcdefABCDEF":
                j += 1
            out.append(int(body[i + 2:j], 16) & 0xFF)
            i = j
        elif n in "01234567":
            j = i + 1
            while j < len(body) and j < i + 4 and body[j] in "01234567":
                j += 1
            out.append(int(body[i + 1:j], 8) & 0xFF)
            i = j
        else:
            out.append(SIMPLE_ESCAPES.get(n, ord(n)))
            i += 2
    return bytes(out)


def literals(path):
    """Every string literal of a C++ source, adjacent literals joined."""
    text = open(path, encoding="utf-8").read()
    found, i, current = [], 0, None
    while i < len(text):
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = len(text) if i < 0 else i
            continue
        if text.startswith("/*", i):
            i = text.find("*/", i) + 2
            continue
        if c == "'":
            j = i + 1
            while text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            current = finish(found, current)
            continue
        if c == "R" and text.startswith('R"', i):
            end = text.index("(", i)
            delim = text[i + 2:end]
            close = text.index(")" + delim + '"', end)
            current = (current or b"") + text[end + 1:close].encode("utf-8")
            i = close + len(delim) + 2
            continue
        if c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            current = (current or b"") + decode_literal(text[i + 1:j])
            i = j + 1
            continue
        if not c.isspace() and current is not None:
            current = finish(found, current)
        i += 1
    finish(found, current)
    return found


def finish(found, current):
    if current is not None:
        found.append(current)
    return None


def test_literals(*names):
    out = []
    for name in names:
        out += literals(os.path.join(UNIT, name))
    return out


def hex_literals(*names):
    """Literals that are hexadecimal byte strings (blanks allowed)."""
    out = []
    for raw in test_literals(*names):
        text = raw.replace(b" ", b"")
        if len(text) >= 2 and len(text) % 2 == 0 and re.fullmatch(rb"[0-9a-f]+", text):
            out.append(bytes.fromhex(text.decode()))
    return out


# ---- captures -----------------------------------------------------------------

def captures(kind):
    out = {}
    for path in sorted(glob.glob(os.path.join(CAPTURES, kind, "*.bin"))):
        out[os.path.basename(path)[:-4]] = open(path, "rb").read()
    return out


def h2_frames(stream):
    """(type, flags, stream id, payload) of each frame after the preface."""
    if stream.startswith(H2_PREFACE):
        stream = stream[len(H2_PREFACE):]
    frames, at = [], 0
    while len(stream) - at >= 9:
        length = int.from_bytes(stream[at:at + 3], "big")
        frames.append((stream[at + 3], stream[at + 4], int.from_bytes(stream[at + 5:at + 9], "big") & 0x7FFFFFFF,
                       stream[at + 9:at + 9 + length]))
        at += 9 + length
    return frames


def frame(type_, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([type_, flags]) + stream.to_bytes(4, "big") + payload


def header_blocks(frames):
    """The field blocks of HEADERS and CONTINUATION frames, padding and
    priority fields taken off."""
    blocks = []
    for type_, flags, _, payload in frames:
        if type_ == 1:
            if flags & 0x8:
                payload = payload[1:len(payload) - payload[0]]
            if flags & 0x20:
                payload = payload[5:]
            blocks.append(payload)
        elif type_ == 9 and blocks:
            blocks[-1] += payload
    return blocks


def tls_records(data):
    records, at = [], 0
    while len(data) - at >= 5:
        size = int.from_bytes(data[at + 3:at + 5], "big")
        records.append((data[at], data[at + 5:at + 5 + size]))
        at += 5 + size
    return records


def hello_body(first_flight):
    message = b"".join(body for type_, body in tls_records(first_flight) if type_ == 22)
    return message[4:4 + int.from_bytes(message[1:4], "big")]


def record(type_, payload, version=b"\x03\x03"):
    return bytes([type_]) + version + len(payload).to_bytes(2, "big") + payload


def cut_hellos(hello):
    """The handshake payload of `hello` cut into records in ways a reader of
    the first flight must take apart: one-byte records, records that cut
    the handshake header, a warning alert, an empty record or another record
    version in the middle, bytes past the hello in its last record."""
    message = b"".join(body for type_, body in tls_records(hello) if type_ == 22)
    if not message:
        return {}

    def cut(sizes, odd_at=None, odd=b"", later=b"\x03\x01"):
        out, pos, i = b"", 0, 0
        while pos < len(message):
            if pos == odd_at:
                out += odd
            n = sizes[min(i, len(sizes) - 1)]
            out += record(22, message[pos:pos + n], later if odd_at is not None and pos >= odd_at else b"\x03\x01")
            pos, i = pos + n, i + 1
        return out

    return {
        "tiny_records": cut([1]),
        "header_cut": cut([1, 2, 3, 100]),
        "alert_inside": cut([50], 100, record(21, b"\x01\x5a", b"\x03\x01")),
        "empty_inside": cut([50], 100, record(22, b"", b"\x03\x01")),
        "version_change": cut([50], 100, b"", b"\x03\x03"),
        "bytes_after_hello": record(22, message + b"\x14\x00\x00\x0c", b"\x03\x01"),
    }


# ---- writing --------------------------------------------------------------------

class Corpus:
    def __init__(self, target):
        self.dir = os.path.join(CORPUS, target)
        self.seeds = {}

    def add(self, kind, data, name=None):
        if not data or len(data) > MAX_SEED:
            return
        name = name or hashlib.sha1(data).hexdigest()[:12]
        self.seeds[f"{kind}-{name}"] = data

    def table(self, data):
        self.add("table", data)

    def write(self):
        os.makedirs(self.dir, exist_ok=True)
        for old in os.listdir(self.dir):
            if old.split("-", 1)[0] in ("table", "capture", "made"):
                os.unlink(os.path.join(self.dir, old))
        seen = set()
        for name, data in sorted(self.seeds.items()):
            if data in seen:
                continue
            seen.add(data)
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)
        print(f"{os.path.relpath(self.dir, ROOT)}: {len(seen)} seeds written, "
              f"{sum(len(d) for d in seen)} bytes")


def long_duplicate_content_length(zeros=200):
    value = b"0" * zeros + b"5"
    return (b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + value + b"\r\nContent-Length: " + value +
            b"\r\n\r\nhello")


def http1_inputs():
    tables = [s for s in test_literals("http/h1_parser_test.cpp", "http/h1_framing_test.cpp")
              if re.search(rb" HTTP/|\r\n|^[A-Z]+ ", s)]
    made = {
        "long_duplicate_content_length": long_duplicate_content_length(),
        "duplicate_content_length_41": long_duplicate_content_length(40),
        "chunked_with_extensions_and_trailers":
            b"POST /R HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"5;name=\"v\"\r\nhello\r\n0000000A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n",
        "expect_continue": b"PUT /r HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n0123456789",
        "expect_other": b"PUT / HTTP/1.1\r\nHost: a\r\nExpect: something\r\nContent-Length: 3\r\n\r\nabc",
        "options_star_long_body": b"OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + b"o" * 5000 +
            b"GET / HTTP/1.1\r\nHost: a\r\n\r\n",
        "head_listing_keep_alive_10": b"HEAD /d/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n",
        "post_then_crlf": b"POST /c HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
        "pri_preface": H2_PREFACE,
        "absolute_and_connect": b"GET http://Example.COM:80/x?y HTTP/1.1\r\nHost: other\r\n\r\n"
            b"CONNECT example.com:443 HTTP/1.1\r\n\r\n",
        "obs_fold": b"GET / HTTP/1.1\r\nHost: a\r\nX: one\r\n  two\r\n\t three\r\n\r\n",
        "bare_lf": b"GET /k HTTP/1.1\nHost: a\nConnection: keep-alive, Upgrade\n\n",
        "version_10_keep_alive": b"GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /s HTTP/1.0\r\n\r\n",
        "transfer_encoding_gzip": b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
        "te_and_length": b"POST /R HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"3\r\nabc\r\n0\r\n\r\n",
        "large_unread_body": b"POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" + b"p" * 4000,
        "bad_chunk": b"POST /R HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
    }
    return tables, made


def pipelined(requests):
    return b"".join(requests)


def main():
    # ---- HTTP/1.x
    tables, made = http1_inputs()
    http1 = captures("http1")

    c = Corpus("h1_parser")
    for s in tables:
        c.table(s)
    for name, data in http1.items():
        c.add("capture", data, name)
    for name, data in made.items():
        c.add("made", data, name)
    c.write()

    # h1_connection: a transport byte, then the client's bytes; the handler
    # is picked by the first letter of the path.
    c = Corpus("h1_connection")
    for s in tables:
        c.table(b"\x00" + s)
    for i, (name, data) in enumerate(http1.items()):
        c.add("capture", bytes([i % 8]) + data, name)
    for i, (name, data) in enumerate(made.items()):
        c.add("made", bytes([i % 8]) + data, name)
    every_handler = [b"GET /%s HTTP/1.1\r\nHost: a\r\n\r\n" % bytes([h]) for h in b"brRfFckhnlsTxetm-"]
    c.add("made", b"\x03" + pipelined(every_handler), "every_handler_pipelined")
    c.add("made", b"\x00" + pipelined(every_handler[:6]), "handlers_one_read")
    c.add("made", b"\x02" + pipelined(r.replace(b"1.1", b"1.0") for r in every_handler[:8]), "handlers_10")
    c.add("made", b"\x90" + pipelined(every_handler[:4]), "failing_writes")
    # Bodies made as they leave, through a small write budget.
    c.add("made", b"\x8b" + b"GET /L HTTP/1.1\r\nHost: a\r\n\r\nGET /Ls HTTP/1.1\r\nHost: a\r\n\r\n"
          b"HEAD /L HTTP/1.1\r\nHost: a\r\n\r\nGET /Lu HTTP/1.0\r\n\r\n", "made_bodies")
    c.add("made", b"\x01" + b"POST /r HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + b"q" * 1000 +
          every_handler[0], "partly_read_body_then_next")
    c.add("made", b"\x04" + b"POST /R HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
          b"a\r\n0123456789\r\n0\r\n\r\n" + every_handler[1], "chunked_expect_read")
    c.write()

    # ---- HTTP/2
    h2 = {name: data for name, data in captures("h2").items()}
    c = Corpus("h2_connection")
    for name, data in h2.items():
        c.add("capture", data[len(H2_PREFACE):] if data.startswith(H2_PREFACE) else data, name)
    # Bodies made as they leave, through windows of one byte and then wider.
    def get(stream, path):
        block = b"\x82\x87\x44" + bytes([len(path)]) + path + b"\x41\x01a"
        return frame(1, 0x5, stream, block)
    window_1 = frame(4, 0, 0, b"\x00\x04\x00\x00\x00\x01")
    updates = b"".join(frame(8, 0, sid, (n).to_bytes(4, "big")) for n in (1, 7, 300, 5000) for sid in (1, 3, 5))
    c.add("made", window_1 + get(1, b"/L") + get(3, b"/Ls") + get(5, b"/Lu") + updates, "made_bodies_small_windows")
    c.add("made", get(1, b"/L") + get(3, b"/Ls") + frame(3, 0, 1, b"\x00\x00\x00\x08"), "made_body_reset")
    # A request block repeated while the table stays, then once more after a
    # size update emptied the table (its indices then name nothing).
    indexed = b"\x82\x87\xbf\xbe"
    repeats = frame(1, 0x5, 1, b"\x82\x87\x44\x01/\x41\x01a") + b"".join(frame(1, 0x5, sid, indexed) for sid in (3, 5, 7))
    emptied = frame(1, 0x5, 9, b"\x20\x3f\xe1\x1f\x82\x87\x84\x01\x01a")
    c.add("made", repeats + emptied + frame(1, 0x5, 11, indexed), "made_repeated_blocks")
    c.write()

    c = Corpus("h2_frames")
    for i, (name, data) in enumerate(h2.items()):
        body = data[len(H2_PREFACE):] if data.startswith(H2_PREFACE) else data
        c.add("capture", bytes([(0, 1, 9, 0xF5)[i % 4]]) + body, name)
    c.write()

    c = Corpus("hpack_decoder")
    for raw in hex_literals("http/hpack_test.cpp"):
        c.table(len(raw).to_bytes(2, "big") + raw)
    for name, data in h2.items():
        blocks = header_blocks(h2_frames(data))
        c.add("capture", b"".join(len(b).to_bytes(2, "big") + b for b in blocks), name)
        # The same blocks after the peer announces a small table.
        c.add("capture", b"\x40\x00" + b"".join(len(b).to_bytes(2, "big") + b for b in blocks), name + "_small_table")
    c.write()

    # ---- TLS
    hellos = captures("client_hello")
    c = Corpus("client_hello")
    for name, data in hellos.items():
        c.add("capture", data, name)
        c.add("capture", hello_body(data), name + "_body")
        # The same hello cut into records of 100 bytes.
        message = b"".join(body for type_, body in tls_records(data) if type_ == 22)
        c.add("capture", b"".join(record(22, message[i:i + 100], b"\x03\x01")
                                  for i in range(0, len(message), 100)), name + "_fragmented")
    c.add("made", b"\x80\x2e\x01\x03\x01\x00\x15\x00\x00\x00\x10" + bytes(range(0x15)) + bytes(16), "sslv2_hello")
    c.add("made", b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", "plain_http")
    c.add("made", record(21, b"\x01\x00", b"\x03\x01") + hellos.get("s_client_tls13_default", b""), "alert_first")
    # One hello cut in the ways that decide what the reader keeps for the
    # library: plain records of any size, or, from an odd record on, the
    # records as they came.
    for name, records_ in cut_hellos(hellos.get("s_client_tls13_default", b"")).items():
        c.add("made", records_, name)
    c.write()

    # tls_session: a mode byte and an options byte, then the mode's input.
    alerts = [record(21, b"\x01\x00"), record(21, b"\x02\x28"), record(21, b"\x01\x5a")]
    ccs = record(20, b"\x01")
    c = Corpus("tls_session")
    for i, (name, data) in enumerate(hellos.items()):
        c.add("capture", b"\x01\x00" + data, name)
        c.add("capture", b"\x01\x80" + data + ccs + record(22, bytes(40)), name + "_rsa_then_junk")
    for name, records_ in cut_hellos(hellos.get("s_client_tls13_default", b"")).items():
        c.add("made", b"\x01\x00" + records_, name)
    for which in range(4):
        c.add("made", bytes([0, which]) + ccs + record(22, b"\x14\x00\x00\x0c" + bytes(12)), f"hello{which}_finished")
        c.add("made", bytes([0, which]) + b"".join(alerts[:2]), f"hello{which}_alerts")
        c.add("made", bytes([0, which]) + record(22, bytes(20000)), f"hello{which}_oversized")
        c.add("made", bytes([0, which]) + record(23, b"x" * 10, b"\x03\x01"), f"hello{which}_stray_version")

    def sealed(*records_):
        return b"".join(bytes([t]) + len(p).to_bytes(2, "big") + p for t, p in records_)

    request = b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"
    hello12 = b"\x01" + len(hello_body(hellos.get("s_client_tls12_default", b""))).to_bytes(3, "big") + \
        hello_body(hellos.get("s_client_tls12_default", b""))
    for mode, opts in ((2, 0x03), (2, 0x00), (2, 0x41), (3, 0x00), (3, 0xC0)):
        tag = f"mode{mode}_{opts:02x}"
        c.add("made", bytes([mode, opts]) + sealed((23, request), (23, b""), (23, request)), tag + "_requests")
        c.add("made", bytes([mode, opts]) + sealed((23, request), (22, hello12)), tag + "_renegotiation")
        c.add("made", bytes([mode, opts]) + sealed((21, b"\x01\x00"), (23, request)), tag + "_close_notify")
        c.add("made", bytes([mode, opts]) + sealed((21, b"\x02\x0a")), tag + "_fatal_alert")
        c.add("made", bytes([mode, opts]) + sealed((20, b"\x01"), (23, request)), tag + "_ccs_record")
        c.add("made", bytes([mode, opts]) + sealed((22, b"\x18\x00\x00\x01\x01"), (23, request),
                                                    (22, b"\x18\x00\x00\x01\x00"), (23, request)), tag + "_key_update")
        c.add("made", bytes([mode, opts]) + sealed((22, b"\x00\x00\x00\x00"), (24, b"\x01\x00\x10" + bytes(16)),
                                                    (0xFF, record(23, bytes(40)))), tag + "_odd_records")
    c.write()

    # ---- site and base
    c = Corpus("range")
    for s in test_literals("site/range_parser_test.cpp", "base/http_date_parse_test.cpp",
                           "site/entity_tags_test.cpp", "site/preconditions_test.cpp"):
        if len(s) < 400:
            c.table(s)
            c.table((10000).to_bytes(8, "little") + s)
    c.write()

    c = Corpus("content_sniff")
    for s in test_literals("base/content_sniff_test.cpp"):
        c.table(s)
    c.write()

    c = Corpus("content_types")
    for s in test_literals("site/content_types_test.cpp"):
        if b"\n" in s or b":" in s or b" " in s:
            c.table(s)
    for path, lines in (("/usr/share/mime/globs2", 40), ("/etc/mime.types", 60)):
        if os.path.exists(path):
            with open(path, "rb") as f:
                text = b"".join(f.readlines()[:lines])
            c.add("made", text, os.path.basename(path) + "_excerpt")
    c.add("made", "50:text/x-é:*.ÉTÉ\n10:Application/X-Odd; charset=\"utf-8\":*.Odd\n#c\n".encode(), "globs_unicode")
    c.add("made", b"text/x-a\ta b\tc\napplication/x-b; q=\"x y\"  B\n# comment\n\n", "mime_types_params")
    c.write()

    pem_corpus()


def pem_corpus():
    """Cache entries as the manager writes and an operator might place them;
    made once with the openssl tool, since keys differ on every run."""
    c = Corpus("pem_chain")
    if os.path.isdir(c.dir) and any(n.startswith("made-") for n in os.listdir(c.dir)):
        print("fuzz/corpus/pem_chain: kept (made once)")
        return
    with tempfile.TemporaryDirectory() as tmp:
        def run(*args):
            subprocess.run(["openssl", *args], cwd=tmp, check=True, capture_output=True)

        def read(name):
            return open(os.path.join(tmp, name), "rb").read()

        run("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "ec.key")
        run("pkcs8", "-topk8", "-nocrypt", "-in", "ec.key", "-out", "ec8.key")
        run("genrsa", "-out", "rsa.key", "2048")
        run("req", "-new", "-x509", "-key", "ec.key", "-subj", "/CN=Test CA", "-days", "3650", "-out", "ca.pem")
        run("req", "-new", "-key", "ec.key", "-subj", "/CN=example.com", "-addext",
            "subjectAltName=DNS:example.com,DNS:www.example.com", "-out", "leaf.csr")
        run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ec.key", "-CAcreateserial", "-days", "90",
            "-copy_extensions", "copy", "-out", "leaf.pem")
        run("req", "-new", "-x509", "-key", "rsa.key", "-subj", "/CN=example.com", "-addext",
            "subjectAltName=DNS:example.com", "-days", "90", "-out", "rsa.pem")
        c.add("made", read("ec8.key") + read("leaf.pem") + read("ca.pem"), "ecdsa_entry")
        c.add("made", read("ec.key") + read("leaf.pem"), "ecdsa_traditional_key")
        c.add("made", read("rsa.key") + read("rsa.pem"), "rsa_entry")
        c.add("made", read("leaf.pem") + read("ec8.key"), "certificate_first")
        c.add("made", read("ec8.key").replace(b"\n", b"\r\n") + read("leaf.pem"), "crlf")
    c.write()


if __name__ == "__main__":
    main()
