"""Certificates obtained by the real server from a real ACME authority: the
`onesite_pebble` build against pebble (acme_harness.py), everything inside
the test's own network and mount namespace. First issuance inside the
handshake for ECDSA and RSA-only clients, the http-01 fallback, nonce
rejection, one order for simultaneous handshakes, a restart served from the
cache, SIGKILL in the middle of issuances, and a renewal under load."""
import os
import re
import shutil
import ssl
import subprocess
import threading
import time
import unittest

import harness as h
import acme_harness

h.enter_namespace()

SITE = {"index.html": b"<!doctype html><title>issued</title>\n"}
BODY = SITE["index.html"]
CERTS = "/var/www/certs"
ACCOUNT_KEY = "acme_account+key"
ACME_OID = "1.3.6.1.5.5.7.1.31"
RSA_SUITE = acme_harness.RSA_ONLY_SUITE
# Nothing listens here: a validation sent to it fails.
DEAD_PORT = 5002
# A first issuance takes about a second against pebble; these only keep a
# broken run from hanging.
ISSUANCE_LIMIT = 120


def setUpModule():
    if shutil.which("pebble") is None or shutil.which("pebble-challtestsrv") is None:
        raise unittest.SkipTest("pebble is not installed (scripts/test.sh installs it: Debian package pebble)")
    h.mount_site(h.make_site(SITE))


def clear_cache():
    """No cache directory: the server creates it at its first write."""
    shutil.rmtree(CERTS, ignore_errors=True)


def start_server(ca):
    return h.Server(binary=acme_harness.server_binary(h.BINARY), env=ca.client_env()).wait_listening(443)


def stop_server(server):
    try:
        server.check_healthy()
    finally:
        server.stop()


def fetch(ca, host="example.com", rsa=False, timeout=ISSUANCE_LIMIT):
    """One HTTPS request on a new connection, the chain verified against
    pebble's root. rsa: a client that offers no ECDSA suite (TLS 1.2, one
    ECDHE-RSA suite), so it is given the RSA certificate. Returns (response
    bytes, leaf DER, leaf serial as hex)."""
    with ca.connect_tls(host, rsa, timeout) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % host.encode())
        response = h.read_until_close(s, timeout)
        return response, s.getpeercert(True), s.getpeercert()["serialNumber"]


def curl(ca, host="example.com", rsa=False):
    """curl over HTTPS with pebble's root as its only trust: (status, body)."""
    extra = ["--ciphers", RSA_SUITE, "--tls-max", "1.2"] if rsa else []
    r = subprocess.run(["curl", "-sS", "-m", str(ISSUANCE_LIMIT), "--cacert", ca.root, *extra,
                        "--resolve", host + ":443:127.0.0.1", "-w", "\n%{http_code}", "https://%s/" % host],
                       capture_output=True, timeout=ISSUANCE_LIMIT + 10)
    body, _, status = r.stdout.rpartition(b"\n")
    return int(status or b"0"), body, r.stderr.decode("utf-8", "replace")


def served_chain(ca, host="example.com", rsa=False):
    """The chain the server sends, as PEM text, read by openssl s_client,
    which also checks it against pebble's root."""
    extra = ["-tls1_2", "-cipher", RSA_SUITE, "-sigalgs", "RSA-PSS+SHA256:RSA+SHA256"] if rsa else []
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", host, "-showcerts",
                        "-CAfile", ca.root, "-verify_return_error", *extra],
                       input=b"", capture_output=True, timeout=ISSUANCE_LIMIT)
    out = r.stdout.decode("utf-8", "replace")
    if "Verify return code: 0 (ok)" not in out:
        raise AssertionError("s_client did not verify the chain:\n" + out + r.stderr.decode("utf-8", "replace"))
    return "".join(acme_harness.split_pem_certificates(out))


def openssl_text(*args, data):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True, check=True)
    return r.stdout.decode("utf-8", "replace")


def public_key_of_cert(pem_or_der, der=False):
    return openssl_text("x509", *(["-inform", "DER"] if der else []), "-noout", "-pubkey", data=pem_or_der)


def key_algorithm(leaf_pem):
    text = openssl_text("x509", "-noout", "-text", data=leaf_pem.encode())
    return re.search(r"Public Key Algorithm: (\S+)", text).group(1)


def serial_of(leaf_pem):
    return openssl_text("x509", "-noout", "-serial", data=leaf_pem.encode()).strip().split("=")[1]


def pem_blocks(text):
    return re.findall(r"-----BEGIN ([A-Z ]+)-----\n.*?-----END \1-----\n", text, re.S)


def read_entry(name):
    with open(os.path.join(CERTS, name), encoding="ascii") as f:
        return f.read()


def check_slot_entry(test, ca, name, key_type):
    """A certificate entry is whole: the key, then the chain, which verifies
    against pebble's root, is for the key, and of the slot's type. Returns
    the leaf (PEM). A first issuance serves the waiting handshakes before it
    writes the cache, so the entry may appear a moment after the response."""
    deadline = time.monotonic() + 10
    while not os.path.exists(os.path.join(CERTS, name)) and time.monotonic() < deadline:
        time.sleep(0.05)
    text = read_entry(name)
    kinds = pem_blocks(text)
    test.assertEqual(kinds[0], "PRIVATE KEY", name)
    test.assertTrue(kinds[1:] and set(kinds[1:]) == {"CERTIFICATE"}, (name, kinds))
    leaf = ca.verify_chain(text.encode())
    test.assertEqual(public_key_of_cert(leaf.encode()), openssl_text("pkey", "-pubout", data=text.encode()), name)
    test.assertEqual(key_algorithm(leaf), key_type, name)
    return leaf


def orders(ca):
    return ca.log().count("Added order")


def validations(ca):
    return ca.log().count("set VALID by completed challenge")


def wait_for_cleanup(test):
    """The challenge answers are taken down in a task of their own after the
    order: wait until only certificates and the account key are left."""
    def only_certificates():
        return all(not n.endswith(("+token", "+http-01")) for n in os.listdir(CERTS))
    h.wait_for(only_certificates)


class FirstIssuance(unittest.TestCase):
    """tls-alpn-01 alone can validate (pebble's http-01 goes to a dead port),
    and pebble never reuses an authorisation: every certificate here is one
    order validated on port 443."""

    @classmethod
    def setUpClass(cls):
        clear_cache()
        cls.ca = acme_harness.Pebble(http_port=DEAD_PORT, authz_reuse=0)
        cls.server = start_server(cls.ca)

    @classmethod
    def tearDownClass(cls):
        try:
            stop_server(cls.server)
        finally:
            cls.ca.stop()

    def test_1_ecdsa_and_rsa_clients_get_their_own_certificate(self):
        ca = self.ca
        for rsa, entry, algorithm in ((False, "example.com", "id-ecPublicKey"),
                                      (True, "example.com+rsa", "rsaEncryption")):
            with self.subTest(entry):
                before = orders(ca)
                status, body, err = curl(ca, rsa=rsa)
                self.assertEqual((status, body), (200, BODY), err + self.server.stderr())
                self.assertEqual(orders(ca), before + 1)
                leaf = check_slot_entry(self, ca, entry, algorithm)
                # Served as issued: the whole chain of the entry, leaf first.
                served = served_chain(ca, rsa=rsa)
                ca.verify_chain(served.encode())
                self.assertEqual(served, "".join(acme_harness.split_pem_certificates(read_entry(entry))))
                self.assertEqual(serial_of(leaf), fetch(ca, rsa=rsa)[2])
        self.assertNotIn("INVALID", ca.log())
        wait_for_cleanup(self)
        self.assertEqual(sorted(os.listdir(CERTS)), [ACCOUNT_KEY, "example.com", "example.com+rsa"])
        self.assertEqual(os.stat(CERTS).st_mode & 0o777, 0o700)
        for name in os.listdir(CERTS):
            self.assertEqual(os.stat(os.path.join(CERTS, name)).st_mode & 0o777, 0o600, name)
        account = read_entry(ACCOUNT_KEY)
        self.assertEqual(pem_blocks(account), ["PRIVATE KEY"])
        self.assertIn("prime256v1", openssl_text("pkey", "-noout", "-text", data=account.encode()))
        self.assertEqual(ca.log().count("POST /sign-me-up"), 1, "one registration per process")

    def test_2_simultaneous_first_handshakes_share_one_order(self):
        before = orders(self.ca)
        start = threading.Barrier(4)
        results = [None] * 4

        def client(i):
            start.wait()
            try:
                results[i] = fetch(self.ca, host="www.example.com")
            except Exception as e:  # noqa: BLE001 - reported below
                results[i] = e

        threads = [threading.Thread(target=client, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in results:
            self.assertIsInstance(r, tuple, r)
            self.assertTrue(r[0].startswith(b"HTTP/1.1 200 "), r[0][:100])
        self.assertEqual(len({r[2] for r in results}), 1, "every handshake got the one certificate")
        self.assertEqual(orders(self.ca), before + 1)
        leaf = check_slot_entry(self, self.ca, "www.example.com", "id-ecPublicKey")
        self.assertEqual(serial_of(leaf), results[0][2])

    def test_3_a_restart_serves_every_slot_from_the_cache(self):
        slots = (("example.com", False), ("example.com", True), ("www.example.com", False))
        serials = {slot: fetch(self.ca, host=slot[0], rsa=slot[1])[2] for slot in slots}
        before = (orders(self.ca), self.ca.log().count("POST "))
        type(self).server.stop()
        type(self).server = start_server(self.ca)
        for slot in slots:
            with self.subTest(slot):
                response, _, serial = fetch(self.ca, host=slot[0], rsa=slot[1], timeout=10)
                self.assertTrue(response.startswith(b"HTTP/1.1 200 "))
                self.assertEqual(serial, serials[slot])
        status, body, err = curl(self.ca, rsa=True)
        self.assertEqual((status, body), (200, BODY), err)
        # Nothing was asked of the authority: no order, no registration.
        self.assertEqual((orders(self.ca), self.ca.log().count("POST ")), before)


class Http01Fallback(unittest.TestCase):
    def test_http01_takes_over_when_tls_alpn01_cannot_validate(self):
        clear_cache()
        ca = acme_harness.Pebble(tls_port=DEAD_PORT, authz_reuse=0)
        server = start_server(ca)
        try:
            status, body, err = curl(ca)
            self.assertEqual((status, body), (200, BODY), err + server.stderr())
            log = ca.log()
            # The first order's tls-alpn-01 validation fails, the second
            # order's http-01 validation asks port 80 and succeeds.
            self.assertEqual(orders(ca), 2, log)
            self.assertEqual(log.count("set INVALID by completed challenge"), 1, log)
            self.assertIn("Attempting to validate w/ HTTP: http://example.com:80/.well-known/acme-challenge/", log)
            self.assertEqual(validations(ca), 1)
            check_slot_entry(self, ca, "example.com", "id-ecPublicKey")
            ca.verify_chain(served_chain(ca).encode())
            wait_for_cleanup(self)
        finally:
            stop_server(server)
            ca.stop()


class NonceRejection(unittest.TestCase):
    def test_issuance_succeeds_while_nonces_are_rejected_and_authorisations_reused(self):
        """pebble refuses 30% of good nonces as bad and reuses every valid
        authorisation it can; each refusal costs a back-off of 1 s or more."""
        clear_cache()
        ca = acme_harness.Pebble(nonce_reject=30, authz_reuse=100)
        server = start_server(ca)
        try:
            for host, rsa in (("example.com", False), ("www.example.com", False), ("example.com", True)):
                with self.subTest(host=host, rsa=rsa):
                    status, body, err = curl(ca, host=host, rsa=rsa)
                    self.assertEqual((status, body), (200, BODY), err + server.stderr())
                    served = served_chain(ca, host=host, rsa=rsa)
                    ca.verify_chain(served.encode())
            log = ca.log()
            # After a refused nonce the pool is emptied and a new nonce
            # fetched: more than the first fetch means refusals were met.
            self.assertGreater(log.count("HEAD /nonce-plz"), 1, log)
            # The RSA order of example.com reused the ECDSA order's valid
            # authorisation: three orders, two validations.
            self.assertEqual((orders(ca), validations(ca)), (3, 2), log)
            check_slot_entry(self, ca, "example.com+rsa", "rsaEncryption")
        finally:
            stop_server(server)
            ca.stop()


class KilledDuringIssuance(unittest.TestCase):
    """SIGKILL at many moments of first issuances: the cache holds whole
    entries or none, and never a temporary file."""

    TEMPORARY = re.compile(r"\+\d+$")
    KNOWN = re.compile(r"^(acme_account\+key|(www\.)?example\.com(\+rsa|\+token)?|[A-Za-z0-9_-]+\+http-01)$")

    def check_cache(self, ca, when):
        for name in sorted(os.listdir(CERTS)):
            with self.subTest(when=when, entry=name):
                self.assertIsNone(self.TEMPORARY.search(name), "temporary file left behind")
                self.assertRegex(name, self.KNOWN)
                text = read_entry(name)
                if name == ACCOUNT_KEY:
                    self.assertEqual(pem_blocks(text), ["PRIVATE KEY"])
                    openssl_text("pkey", "-noout", data=text.encode())
                elif name.endswith("+token"):
                    # A challenge certificate outlives a process killed
                    # before its cleanup; it is whole.
                    self.assertEqual(pem_blocks(text), ["PRIVATE KEY", "CERTIFICATE"])
                    self.assertIn(ACME_OID, openssl_text("x509", "-noout", "-text", data=text.encode()))
                elif name.endswith("+http-01"):
                    self.assertRegex(text, r"^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{43}$")
                else:
                    check_slot_entry(self, ca, name, "rsaEncryption" if name.endswith("+rsa") else "id-ecPublicKey")

    def issue_and_kill(self, ca, kill_when, rsa=False):
        """Starts the server, a first handshake, and SIGKILLs the server as
        soon as kill_when() is true."""
        server = start_server(ca)
        client = subprocess.Popen(["curl", "-s", "-m", "30", "--cacert", ca.root,
                                   *(["--ciphers", RSA_SUITE, "--tls-max", "1.2"] if rsa else []),
                                   "--resolve", "example.com:443:127.0.0.1", "https://example.com/"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            started = time.monotonic()
            while not kill_when(time.monotonic() - started):
                if client.poll() is not None or time.monotonic() - started > 30:
                    break
                time.sleep(0.001)
            server.proc.kill()
            server.proc.wait()
        finally:
            server.stop()
            client.wait()

    def test_sigkill_leaves_no_partial_entry(self):
        clear_cache()
        ca = acme_harness.Pebble(authz_reuse=0)
        try:
            exists = lambda name: lambda _: os.path.exists(os.path.join(CERTS, name))
            # Right after the account key is written, and while a
            # challenge is being validated.
            self.issue_and_kill(ca, exists(ACCOUNT_KEY))
            self.check_cache(ca, "account key written")
            self.issue_and_kill(ca, exists("example.com+token"))
            self.check_cache(ca, "challenge prepared")

            # How long a whole issuance takes here, then kills spread over it
            # and a little past it, for both key types.
            server = start_server(ca)
            started = time.monotonic()
            status, _, err = curl(ca)
            took = time.monotonic() - started
            stop_server(server)
            self.assertEqual(status, 200, err)
            for rsa in (False, True):
                for share in (0.1, 0.3, 0.5, 0.7, 0.8, 0.9, 1.0, 1.2):
                    for name in ("example.com", "example.com+rsa"):
                        if os.path.exists(os.path.join(CERTS, name)):
                            os.unlink(os.path.join(CERTS, name))
                    self.issue_and_kill(ca, lambda elapsed: elapsed >= share * took, rsa=rsa)
                    self.check_cache(ca, "%s at %.0f%% of %.2f s" % ("RSA" if rsa else "ECDSA", share * 100, took))

            # What is left serves the next process.
            server = start_server(ca)
            try:
                for rsa in (False, True):
                    status, body, err = curl(ca, rsa=rsa)
                    self.assertEqual((status, body), (200, BODY), err + server.stderr())
            finally:
                stop_server(server)
            self.check_cache(ca, "after a clean run")
        finally:
            ca.stop()


class Renewal(unittest.TestCase):
    LIFETIME = 60  # seconds; renewed at about two thirds of it

    def test_renewal_replaces_the_served_certificate_without_a_failed_request(self):
        clear_cache()
        ca = acme_harness.Pebble(validity_seconds=self.LIFETIME, authz_reuse=0)
        server = start_server(ca)
        try:
            first = {rsa: fetch(ca, rsa=rsa) for rsa in (False, True)}
            for rsa, (response, _, _) in first.items():
                self.assertTrue(response.startswith(b"HTTP/1.1 200 "), response[:200])
            # A keep-alive connection made before the renewal keeps working.
            kept = ca.connect_tls(timeout=10)
            kept_conn = h.Conn(kept)

            failures = []
            seen = {False: set(), True: set()}
            requests = 0
            deadline = time.monotonic() + self.LIFETIME + 20
            renewed_at = None
            while time.monotonic() < deadline:
                for rsa in (False, True):
                    requests += 1
                    try:
                        response, _, serial = fetch(ca, rsa=rsa, timeout=10)
                        if not response.startswith(b"HTTP/1.1 200 ") or not response.endswith(BODY):
                            failures.append((rsa, response[:200]))
                        seen[rsa].add(serial)
                    except (OSError, ssl.SSLError) as e:
                        failures.append((rsa, repr(e)))
                try:
                    kept_conn.sendall(b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n")
                    r = h.read_response(kept_conn)
                    if (r.status, r.body) != (200, BODY):
                        failures.append(("keep-alive", r.status_line))
                except (OSError, ssl.SSLError, EOFError) as e:
                    failures.append(("keep-alive", repr(e)))
                if renewed_at is None and all(len(s) > 1 for s in seen.values()):
                    renewed_at = time.monotonic()
                if renewed_at is not None and time.monotonic() > renewed_at + 2:
                    break
                time.sleep(0.05)
            kept.close()

            self.assertEqual(failures, [], "%d requests" % requests)
            for rsa, entry in ((False, "example.com"), (True, "example.com+rsa")):
                with self.subTest(entry):
                    old_serial = first[rsa][2]
                    self.assertEqual(len(seen[rsa]), 2, seen[rsa])
                    new_serial = (seen[rsa] - {old_serial}).pop()
                    _, new_der, serial = fetch(ca, rsa=rsa)
                    self.assertEqual(serial, new_serial)
                    # The same key, a new certificate, written to the cache.
                    self.assertEqual(public_key_of_cert(new_der, der=True), public_key_of_cert(first[rsa][1], der=True))
                    leaf = check_slot_entry(self, ca, entry, "rsaEncryption" if rsa else "id-ecPublicKey")
                    self.assertEqual(serial_of(leaf), new_serial)
                    ca.verify_chain(served_chain(ca, rsa=rsa).encode())
            # One order per slot and renewal; a validation pebble failed
            # (it happens on a loaded machine) is retried with a new order.
            log = ca.log()
            self.assertEqual(orders(ca), 4 + log.count("set INVALID by completed challenge"),
                             server.stderr() + log[-8000:])
        finally:
            stop_server(server)
            ca.stop()


if __name__ == "__main__":
    unittest.main(argv=[__file__], verbosity=2)
