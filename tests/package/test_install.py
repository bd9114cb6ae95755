"""The package's life in a fresh Debian 12 root: installed with dpkg, the
server started as the unit starts it, then removed and purged.

Run by test_package.sh inside `unshare -mn`, with the root prepared: the
package at /tmp/onesite.deb and its missing dependencies in /tmp/debs.
The server runs as the service user with exactly the unit's capability, in a
view of the root that is read-only except for /var/www/certs, as the unit's
ProtectSystem=strict and ReadWritePaths make it.
"""
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.abspath(sys.argv.pop(1))
WELCOME = b"onesite is serving this page from /var/www/html."
CAP_NET_BIND_SERVICE = 1 << 10
# The unit's sandbox: a read-only root with the cache writable, private /tmp
# and /var/tmp, and the unit's user, capabilities and descriptor limit (as
# systemd sets it: clamped to what this process may raise it to).
SANDBOX = r"""
set -e
root=$1; shift
mount --rbind "$root" "$root"
mount -o remount,bind,ro "$root"
mount --bind "$root/var/www/certs" "$root/var/www/certs"
mount -o remount,bind,rw "$root/var/www/certs"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/var/tmp"
exec chroot "$root" prlimit --nofile="$NOFILE" setpriv --reuid=onesite --regid=onesite --init-groups \
  --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
  --bounding-set=-all,+net_bind_service --no-new-privs "$@"
"""


def chroot(*cmd, check=True):
    return subprocess.run(["chroot", ROOT, *cmd], capture_output=True, text=True, check=check)


def sandboxed(*cmd):
    """The command line that runs cmd as the unit would."""
    with open(path("/lib/systemd/system/onesite.service")) as f:
        limit = int(re.search(r"^LimitNOFILE=(\d+)$", f.read(), re.M).group(1))
    os.environ["NOFILE"] = str(min(limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    return ["unshare", "-m", "sh", "-c", SANDBOX, "sandbox", ROOT, *cmd]


def path(p):
    return os.path.join(ROOT, p.lstrip("/"))


def user_ids():
    entry = chroot("getent", "passwd", "onesite", check=False).stdout.split(":")
    return (int(entry[2]), int(entry[3])) if len(entry) > 3 else None


def http_get(host):
    with socket.create_connection(("127.0.0.1", 80), timeout=5) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


def handshake_succeeds(name):
    """Whether a TLS handshake for name on port 443 completes."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", 443), timeout=60) as s:
        try:
            context.wrap_socket(s, server_hostname=name).close()
            return True
        except OSError:
            return False


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_for(check, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if check():
            return True
        time.sleep(0.1)
    return False


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split()[1]
    return None


def server_pid(launcher_pid):
    """The pid that runs /usr/sbin/onesite below the launcher."""
    def find():
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink("/proc/%s/exe" % entry).endswith("/usr/sbin/onesite"):
                        return int(entry)
                except OSError:
                    pass
        return None
    wait_for(lambda: find() is not None, 10)
    return find()


def expand_filter_sets():
    """The system call sets that systemd knows, each expanded to its calls."""
    text = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"], capture_output=True, text=True,
                          check=True).stdout
    sets, current = {}, None
    for line in text.splitlines():
        if line.startswith("@"):
            current = sets.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())

    def expand(name):
        out = set()
        for item in sets.get(name, []):
            out |= expand(item) if item.startswith("@") else {item}
        return out
    return expand


def allowed_calls():
    """The calls the unit's SystemCallFilter= lines let through."""
    with open(path("/lib/systemd/system/onesite.service")) as f:
        lines = re.findall(r"^SystemCallFilter=(.*)$", f.read(), re.M)
    expand = expand_filter_sets()
    allowed = set()
    for line in lines:
        deny = line.startswith("~")
        names = set()
        for item in line.lstrip("~").split():
            names |= expand(item) if item.startswith("@") else {item}
        allowed = allowed - names if deny else allowed | names
    return allowed


def server_calls(trace):
    """The calls, socket families and writable-and-executable mappings in an
    strace -f log, of the server from its execve on and its threads."""
    call = re.compile(r"^(\d+) +(<\.\.\. )?(\w+)(?:\(| resumed>)(.*)$")
    server, calls, families, wx = set(), set(), set(), []
    with open(trace) as f:
        for line in f:
            m = call.match(line)
            if not m:
                continue
            pid, resumed, name, rest = int(m.group(1)), m.group(2), m.group(3), m.group(4)
            if name == "execve" and rest.startswith('"/usr/sbin/onesite"') and rest.endswith(" = 0"):
                server.add(pid)
                continue
            if pid not in server:
                continue
            calls.add(name)
            if name in ("clone", "clone3", "fork", "vfork"):
                child = re.search(r"= (\d+)$", rest.strip())
                if child:
                    server.add(int(child.group(1)))
            elif name == "socket" and not resumed:
                families.add(rest.split(",")[0].strip())
            elif name in ("mmap", "mprotect", "pkey_mprotect") and "PROT_WRITE" in rest and "PROT_EXEC" in rest:
                wx.append(line.strip())
    return calls, families, wx


class Package(unittest.TestCase):
    """The steps depend on each other and run in the order of their names."""

    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["mount", "-t", "proc", "proc", path("/proc")], check=True)
        subprocess.run(["mount", "--rbind", "/dev", path("/dev")], check=True)

    def test_1_installs_into_a_fresh_root(self):
        debs = sorted("/tmp/debs/" + d for d in os.listdir(path("/tmp/debs")))
        if debs:
            chroot("dpkg", "-i", *debs)
        self.assertFalse(os.path.exists(path("/var/www")))
        install = chroot("dpkg", "-i", "/tmp/onesite.deb", check=False)
        self.assertEqual(install.returncode, 0, install.stdout + install.stderr)

        self.assertTrue(os.access(path("/usr/sbin/onesite"), os.X_OK))
        self.assertTrue(os.path.isfile(path("/lib/systemd/system/onesite.service")))
        self.assertTrue(os.path.isfile(path("/usr/share/man/man8/onesite.8.gz")))
        # Enabled, so it starts at boot.
        self.assertTrue(os.path.islink(path("/etc/systemd/system/multi-user.target.wants/onesite.service")))

        ids = user_ids()
        self.assertIsNotNone(ids)
        self.assertLess(ids[0], 1000)
        self.assertEqual(chroot("getent", "passwd", "onesite").stdout.strip().split(":")[-1], "/usr/sbin/nologin")
        self.assertEqual(chroot("getent", "group", "onesite").stdout.split(":")[2], str(ids[1]))

        certs = os.stat(path("/var/www/certs"))
        self.assertEqual(stat.S_IMODE(certs.st_mode), 0o700)
        self.assertEqual((certs.st_uid, certs.st_gid), ids)
        with open(path("/var/www/html/index.html"), "rb") as f:
            self.assertIn(WELCOME, f.read())

    def test_2_serves_as_the_unit_would(self):
        with tempfile.TemporaryFile() as log:
            self._serve(log)

    def _serve(self, log):
        launcher = subprocess.Popen(sandboxed("/usr/sbin/onesite"), stderr=log)
        try:
            self.assertTrue(wait_for(lambda: listening(80) and listening(443)), self._log(log))
            pid = server_pid(launcher.pid)
            self.assertIsNotNone(pid)
            self.assertEqual(os.stat("/proc/%d" % pid).st_uid, user_ids()[0])
            for field in ("CapEff", "CapPrm", "CapBnd", "CapAmb"):
                self.assertEqual(int(status_field(pid, field), 16), CAP_NET_BIND_SERVICE, field)
            self.assertEqual(status_field(pid, "NoNewPrivs"), "1")

            for host in (b"localhost", b"example.com", b"www.example.com"):
                status, body = http_get(host)
                self.assertEqual(status, 200, host)
                self.assertIn(WELCOME, body)

            # The first handshake for the domain orders a certificate: the
            # account key is written to the cache before the authority is
            # asked, and the order then fails here, without a network.
            self.assertFalse(handshake_succeeds("example.com"))
            key = path("/var/www/certs/acme_account+key")
            self.assertTrue(os.path.isfile(key), self._log(log))
            info = os.stat(key)
            self.assertEqual((info.st_uid, info.st_gid), user_ids())
            self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
            self.assertIn("http: TLS handshake error from ", self._log(log))
            self.assertIsNone(launcher.poll(), self._log(log))
        finally:
            launcher.send_signal(signal.SIGTERM)
            launcher.wait(10)

        # Nothing but the cache belongs to the service user.
        owned = chroot("find", "/", "-xdev", "-user", "onesite").stdout.split()
        self.assertTrue(owned)
        self.assertTrue(all(p == "/var/www/certs" or p.startswith("/var/www/certs/") for p in owned), owned)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_3_makes_only_the_calls_the_unit_allows(self):
        # A fresh order goes as far as looking up the authority's name, so
        # the resolver's calls and sockets are in the trace too.
        with tempfile.NamedTemporaryFile() as trace, tempfile.TemporaryFile() as log:
            launcher = subprocess.Popen(["strace", "-f", "-qq", "-o", trace.name, *sandboxed("/usr/sbin/onesite")],
                                        stderr=log)
            try:
                self.assertTrue(wait_for(lambda: listening(80) and listening(443)), self._log(log))
                self.assertEqual(http_get(b"localhost")[0], 200)
                self.assertFalse(handshake_succeeds("www.example.com"))
                self.assertTrue(wait_for(lambda: "acme: " in self._log(log)), self._log(log))
            finally:
                server = server_pid(launcher.pid)
                if server:
                    os.kill(server, signal.SIGTERM)
                launcher.wait(10)
            calls, families, wx = server_calls(trace.name)
        self.assertLessEqual({"bind", "listen", "accept", "connect", "sendmmsg"}, calls)
        self.assertIn("AF_INET6", families)
        self.assertEqual(calls - allowed_calls(), set())
        with open(path("/lib/systemd/system/onesite.service")) as f:
            unit_families = set(re.search(r"^RestrictAddressFamilies=(.*)$", f.read(), re.M).group(1).split())
        self.assertEqual(families - unit_families, set())
        self.assertEqual(wx, [])

    def test_4_writes_nowhere_but_the_cache(self):
        cases = [
            ("/var/www/certs/probe", True),
            ("/var/www/html/probe", False),
            ("/var/www/probe", False),
            ("/etc/probe", False),
            ("/usr/sbin/probe", False),
            ("/var/lib/probe", False),
            ("/var/log/probe", False),
            ("/root/probe", False),
            ("/lib/systemd/system/probe", False),
        ]
        for target, writable in cases:
            with self.subTest(target=target):
                run = subprocess.run(sandboxed("sh", "-c", 'echo x > "$1"', "probe", target), capture_output=True)
                self.assertEqual(run.returncode == 0, writable, run.stderr)
                if writable:
                    os.unlink(path(target))
        # Without the sandbox, file permissions alone keep the site and the
        # system from the service user.
        for target in ("/var/www/html/probe", "/var/www/probe", "/etc/probe", "/usr/sbin/probe"):
            with self.subTest(target=target, sandbox=False):
                run = chroot("setpriv", "--reuid=onesite", "--regid=onesite", "--init-groups",
                             "sh", "-c", 'echo x > "$1"', "probe", target, check=False)
                self.assertNotEqual(run.returncode, 0)

    def test_5_removal_keeps_the_site_and_the_cache(self):
        remove = chroot("dpkg", "-r", "onesite", check=False)
        self.assertEqual(remove.returncode, 0, remove.stdout + remove.stderr)
        self.assertFalse(os.path.exists(path("/usr/sbin/onesite")))
        self.assertFalse(os.path.exists(path("/lib/systemd/system/onesite.service")))
        self.assertTrue(os.path.isfile(path("/var/www/html/index.html")))
        self.assertTrue(os.path.isfile(path("/var/www/certs/acme_account+key")))
        self.assertIsNotNone(user_ids())

    def test_6_purge_takes_the_user_and_the_cache_only(self):
        purge = chroot("dpkg", "-P", "onesite", check=False)
        self.assertEqual(purge.returncode, 0, purge.stdout + purge.stderr)
        self.assertFalse(os.path.exists(path("/var/www/certs")))
        self.assertIsNone(user_ids())
        self.assertEqual(chroot("getent", "group", "onesite", check=False).returncode, 2)
        self.assertTrue(os.path.isfile(path("/var/www/html/index.html")))
        self.assertFalse(os.path.lexists(path("/etc/systemd/system/multi-user.target.wants/onesite.service")))
        self.assertFalse(os.path.lexists(path("/etc/systemd/system/onesite.service")))
        self.assertNotIn("onesite", chroot("dpkg-query", "-W", "-f", "${Package}\n").stdout.split())

    def test_7_reinstall_keeps_a_site_and_takes_over_a_cache_left_by_root(self):
        with open(path("/var/www/html/index.html"), "wb") as f:
            f.write(b"<p>my own site</p>\n")
        os.mkdir(path("/var/www/certs"), 0o755)
        with open(path("/var/www/certs/example.com"), "w") as f:
            f.write("left by a server run as root\n")
        os.chmod(path("/var/www/certs/example.com"), 0o600)

        install = chroot("dpkg", "-i", "/tmp/onesite.deb", check=False)
        self.assertEqual(install.returncode, 0, install.stdout + install.stderr)
        with open(path("/var/www/html/index.html"), "rb") as f:
            self.assertEqual(f.read(), b"<p>my own site</p>\n")
        ids = user_ids()
        for entry in ("/var/www/certs", "/var/www/certs/example.com"):
            info = os.stat(path(entry))
            self.assertEqual((info.st_uid, info.st_gid), ids, entry)
        self.assertEqual(stat.S_IMODE(os.stat(path("/var/www/certs")).st_mode), 0o700)

        launcher = subprocess.Popen(sandboxed("/usr/sbin/onesite"), stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_for(lambda: listening(80)))
            self.assertEqual(http_get(b"localhost"), (200, b"<p>my own site</p>\n"))
        finally:
            launcher.send_signal(signal.SIGTERM)
            launcher.wait(10)

    def _log(self, log):
        log.seek(0)
        return log.read().decode("utf-8", "replace")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
