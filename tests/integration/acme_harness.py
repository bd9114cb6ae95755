"""A local ACME certificate authority for end-to-end tests: pebble, with
pebble-challtestsrv as its DNS server, inside the caller's network namespace.

Call harness.enter_namespace() (or enter_namespace() below) first, so that
everything listens on the namespace's own loopback. Then:

    ca = acme_harness.Pebble(validity_seconds=120)   # starts both, waits for the directory
    env = ca.client_env()        # SSL_CERT_FILE (and REQUESTS_CA_BUNDLE) for pebble's listener
    ...                          # run the server built with ca.directory_url
    ca.verify_chain(pem_bytes)   # openssl verify against pebble's issuing root
    ca.stop()

The DNS server answers every name with 127.0.0.1, so pebble validates
http-01 on 127.0.0.1:80 and tls-alpn-01 on 127.0.0.1:443 (the ports can be
moved, for example to make one challenge type fail). pebble's own listener
uses a throwaway CA made here with openssl; the issuing root is fetched from
the management port, as pebble makes a new one at every start.
"""
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import urllib.request

import harness

DIRECTORY_URL = "https://127.0.0.1:14000/dir"
MANAGEMENT_URL = "https://127.0.0.1:15000"
DNS_ADDRESS = "127.0.0.1:8053"
# The one suite of a client without ECDSA: it is given an RSA certificate.
RSA_ONLY_SUITE = "ECDHE-RSA-AES128-GCM-SHA256"
CHALLTESTSRV_MANAGEMENT = "127.0.0.1:8055"


# For callers that run no server and so need no site mounts (the certbot
# benchmark): a network and mount namespace with loopback up.
enter_namespace = harness.enter_network_namespace


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_listener_certs(work):
    """A throwaway CA and, signed by it, a certificate for "localhost" and
    127.0.0.1 that pebble serves its API with. Returns (ca file, cert, key)."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "listener-ca.key", "-out", "listener-ca.pem", "-days", "2",
             "-subj", "/CN=pebble listener test CA", "-addext", "basicConstraints=critical,CA:true",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=work)
    _openssl("req", "-new", *ec, "-keyout", "listener.key", "-out", "listener.csr", "-subj", "/CN=localhost",
             cwd=work)
    with open(os.path.join(work, "listener.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:false\n"
                "extendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", "listener.csr", "-CA", "listener-ca.pem", "-CAkey", "listener-ca.key",
             "-CAcreateserial", "-days", "2", "-extfile", "listener.ext", "-out", "listener.pem", cwd=work)
    return tuple(os.path.join(work, name) for name in ("listener-ca.pem", "listener.pem", "listener.key"))


class Pebble:
    """pebble and pebble-challtestsrv, started at construction.

    validity_seconds: lifetime of the certificates pebble issues (its default
    is five years); a short one lets a test see renewals. http_port and
    tls_port: where pebble sends its http-01 and tls-alpn-01 validations.
    nonce_reject: percentage of good nonces pebble rejects as bad (pebble's
    own default when None). authz_reuse: percentage of new orders that reuse
    a valid authorisation (pebble's default when None). always_valid: pebble
    skips validation altogether.
    """

    def __init__(self, validity_seconds=None, http_port=80, tls_port=443, nonce_reject=0, authz_reuse=None,
                 always_valid=False, chain_length=None):
        self.work = tempfile.mkdtemp(prefix="pebble-")
        self.listener_ca, cert, key = make_listener_certs(self.work)
        config = {
            "listenAddress": DIRECTORY_URL.split("/")[2],
            "managementListenAddress": MANAGEMENT_URL.split("/")[2],
            "certificate": cert,
            "privateKey": key,
            "httpPort": http_port,
            "tlsPort": tls_port,
            "ocspResponderURL": "",
            "externalAccountBindingRequired": False,
        }
        if validity_seconds is not None:
            config["certificateValidityPeriod"] = int(validity_seconds)
        self.config = os.path.join(self.work, "pebble-config.json")
        with open(self.config, "w") as f:
            json.dump({"pebble": config}, f, indent=2)

        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1")
        for name, value in (("PEBBLE_WFE_NONCEREJECT", nonce_reject), ("PEBBLE_AUTHZREUSE", authz_reuse),
                            ("PEBBLE_CHAIN_LENGTH", chain_length)):
            if value is not None:
                env[name] = str(value)
        if always_valid:
            env["PEBBLE_VA_ALWAYS_VALID"] = "1"

        self.procs = []
        self.logs = {}
        # DNS only: its own http-01, https-01 and tls-alpn-01 responders stay
        # off, so ports 80, 443, 5001-5003 are left to the system under test.
        self._start("challtestsrv", ["pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
                                     "-dns01", DNS_ADDRESS, "-http01", "", "-https01", "", "-tlsalpn01", "",
                                     "-management", CHALLTESTSRV_MANAGEMENT], os.environ)
        self._wait_port(CHALLTESTSRV_MANAGEMENT)
        self._start("pebble", ["pebble", "-config", self.config, "-dnsserver", DNS_ADDRESS], env)
        self._wait_directory()
        self.root = os.path.join(self.work, "pebble-root.pem")
        with open(self.root, "wb") as f:
            f.write(self.management("/roots/0"))

    directory_url = DIRECTORY_URL

    def _start(self, name, argv, env):
        with open(os.path.join(self.work, name + ".log"), "wb") as log:
            self.logs[name] = log.name
            self.procs.append(subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env))

    def log(self, name="pebble"):
        with open(self.logs[name], "rb") as f:
            return f.read().decode("utf-8", "replace")

    def _check_running(self):
        for proc, name in zip(self.procs, self.logs):
            if proc.poll() is not None:
                raise RuntimeError("%s exited with %s:\n%s" % (name, proc.returncode, self.log(name)))

    def _wait_port(self, address, timeout=20):
        host, port = address.rsplit(":", 1)
        deadline = time.time() + timeout
        while True:
            self._check_running()
            try:
                socket.create_connection((host, int(port)), timeout=1).close()
                return
            except OSError:
                if time.time() > deadline:
                    raise RuntimeError("nothing listens on " + address)
                time.sleep(0.05)

    def _wait_directory(self, timeout=20):
        deadline = time.time() + timeout
        while True:
            self._check_running()
            try:
                self.directory()
                return
            except OSError:
                if time.time() > deadline:
                    raise RuntimeError("pebble's directory did not answer:\n" + self.log())
                time.sleep(0.05)

    def _get(self, url):
        context = ssl.create_default_context(cafile=self.listener_ca)
        with urllib.request.urlopen(url, context=context, timeout=10) as response:
            return response.read()

    def directory(self):
        return json.loads(self._get(DIRECTORY_URL))

    def management(self, path):
        """GET on pebble's management interface: /roots/0, /intermediates/0,
        /cert-status-by-serial/<hex>, ..."""
        return self._get(MANAGEMENT_URL + path)

    def set_address(self, host, ipv4):
        """Makes the DNS server answer `host` with another address (for a
        validation that must fail); clear_address undoes it."""
        self._challtestsrv("/add-a", {"host": host, "addresses": [ipv4]})

    def clear_address(self, host):
        self._challtestsrv("/clear-a", {"host": host})

    def _challtestsrv(self, path, body):
        request = urllib.request.Request("http://%s%s" % (CHALLTESTSRV_MANAGEMENT, path),
                                         data=json.dumps(body).encode(), method="POST")
        with urllib.request.urlopen(request, timeout=10) as response:
            response.read()

    def client_env(self, base=None):
        """An environment in which an ACME client trusts pebble's listener:
        SSL_CERT_FILE for OpenSSL and libcurl, REQUESTS_CA_BUNDLE for Python
        clients."""
        env = dict(os.environ if base is None else base)
        env["SSL_CERT_FILE"] = self.listener_ca
        env["REQUESTS_CA_BUNDLE"] = self.listener_ca
        return env

    def connect_tls(self, host="example.com", rsa=False, timeout=120):
        """A TLS connection to 127.0.0.1:443 for `host`, its chain checked
        against pebble's issuing root. rsa: the client offers TLS 1.2 with
        RSA_ONLY_SUITE alone."""
        context = ssl.create_default_context(cafile=self.root)
        if rsa:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
            context.set_ciphers(RSA_ONLY_SUITE)
        raw = socket.create_connection(("127.0.0.1", 443), timeout=timeout)
        try:
            return context.wrap_socket(raw, server_hostname=host)
        except BaseException:
            raw.close()
            raise

    def verify_chain(self, chain_pem):
        """Checks a chain (PEM certificates, leaf first, as bytes) against
        pebble's issuing root with `openssl verify`; raises with openssl's
        words when it does not verify. Returns the leaf as PEM text."""
        blocks = split_pem_certificates(chain_pem)
        if not blocks:
            raise AssertionError("no certificate in the chain")
        leaf = os.path.join(self.work, "verify-leaf.pem")
        untrusted = os.path.join(self.work, "verify-untrusted.pem")
        with open(leaf, "w") as f:
            f.write(blocks[0])
        with open(untrusted, "w") as f:
            f.write("".join(blocks[1:]))
        argv = ["openssl", "verify", "-CAfile", self.root]
        if len(blocks) > 1:
            argv += ["-untrusted", untrusted]
        result = subprocess.run(argv + [leaf], capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError("chain does not verify: " + result.stdout + result.stderr)
        return blocks[0]

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)


def split_pem_certificates(pem):
    if isinstance(pem, bytes):
        pem = pem.decode("ascii", "replace")
    end = "-----END CERTIFICATE-----"
    blocks = []
    for part in pem.split(end)[:-1]:
        start = part.find("-----BEGIN CERTIFICATE-----")
        if start >= 0:
            blocks.append(part[start:] + end + "\n")
    return blocks


def server_binary(onesite_binary):
    """The test build of the server that orders from DIRECTORY_URL
    (`onesite_pebble`, beside the tests of the build that made
    `onesite_binary`)."""
    return os.path.join(os.path.dirname(os.path.abspath(onesite_binary)), "tests", "onesite_pebble")
