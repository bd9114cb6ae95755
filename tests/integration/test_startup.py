"""Start-up of the real binary: log lines, ignored arguments, fatal exits."""
import os
import re
import socket
import subprocess
import sys
import time
import unittest

import harness as h

h.enter_namespace()

LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


# Runs the program named by its arguments with io_uring_setup(2) refused
# (EPERM), as a seccomp filter or a sysctl of the host may refuse it.
DENY_IO_URING = """
import ctypes, errno, os, sys
lib = ctypes.CDLL("libseccomp.so.2")
lib.seccomp_init.restype = ctypes.c_void_p
ctx = ctypes.c_void_p(lib.seccomp_init(ctypes.c_uint32(0x7fff0000)))
nr = lib.seccomp_syscall_resolve_name(b"io_uring_setup")
assert lib.seccomp_rule_add(ctx, ctypes.c_uint32(0x00050000 | errno.EPERM), nr, 0) == 0
assert lib.seccomp_load(ctx) == 0
os.execv(sys.argv[1], sys.argv[1:])
"""


def links_liburing(binary):
    out = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True).stdout
    return "liburing" in out


def setUpModule():
    h.mount_site(h.make_site({"index.html": b"<p>site</p>\n"}))


def server_side_connections(port):
    """Open connections whose local end is the server's port (established,
    or closed by the client and not yet by the server)."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == port and fields[3] in ("01", "08"):
                    found.append(fields[2])
    return found


class Startup(unittest.TestCase):
    def test_start_line_and_site_on_port_80_without_redirect(self):
        server = h.Server(args=["--port", "8080", "whatever"]).wait_listening()
        try:
            r = h.get("/", host="example.com")
            self.assertEqual(r.status, 200)
            self.assertEqual(r.body, b"<p>site</p>\n")
            r = h.get("/", host="WWW.EXAMPLE.COM:8443")
            self.assertEqual(r.status, 200)
            lines = server.stderr().splitlines()
            texts = [LOG_LINE.match(l).group(1) for l in lines]
            self.assertIn("Starting HTTP-to-HTTPS redirect and ACME challenge server on port :80...", texts)
            server.check_healthy()
        finally:
            server.stop()

    def test_busy_port_80_is_fatal(self):
        blocker = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        blocker.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        # Left-over TIME_WAIT connections of earlier tests must not stop the bind.
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("::", 80))
        blocker.listen()
        try:
            proc = subprocess.run([h.BINARY], capture_output=True, timeout=20)
        finally:
            blocker.close()
        self.assertEqual(proc.returncode, 1)
        lines = proc.stderr.decode().splitlines()
        self.assertTrue(all(LOG_LINE.match(l) for l in lines), lines)
        fatal = [l for l in lines if "HTTP server failed: " in l]
        self.assertEqual(len(fatal), 1, lines)
        self.assertIn("address already in use", fatal[0])

    def test_a_kernel_that_refuses_io_uring(self):
        """A build on io_uring says so in one line and exits 1; a build on
        epoll never asks for it and serves."""
        try:
            import ctypes
            ctypes.CDLL("libseccomp.so.2")
        except OSError:
            self.skipTest("libseccomp is not installed")
        wrapper = [sys.executable, "-c", DENY_IO_URING]
        if links_liburing(h.BINARY):
            proc = subprocess.run(wrapper + [h.BINARY], capture_output=True, timeout=20)
            self.assertEqual(proc.returncode, 1)
            lines = proc.stderr.decode().splitlines()
            self.assertRegex(lines[-1], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d event loop failed: io_uring_queue_init: "
                                        r"operation not permitted \(the kernel refuses io_uring; a build without "
                                        r"ONESITE_IO_URING uses epoll\)$")
            self.assertFalse([l for l in lines if "Starting" in l], lines)
        else:
            server = h.Server(wrapper=wrapper).wait_listening()
            try:
                self.assertEqual(h.get("/", host="localhost").status, 200)
                server.check_healthy()
            finally:
                server.stop()

    def test_without_privilege_to_bind_low_ports_the_exit_is_1(self):
        proc = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "--inh-caps=-all", "--bounding-set=-all", h.BINARY],
                              capture_output=True, timeout=20)
        self.assertEqual(proc.returncode, 1)
        lines = proc.stderr.decode().splitlines()
        fatal = [LOG_LINE.match(l).group(1) for l in lines if "server failed: " in l]
        self.assertEqual(len(fatal), 1, lines)
        # Whichever endpoint binds first fails; its line tells how to get the capability.
        self.assertRegex(fatal[0], r"^(HTTP server failed: listen tcp :80|HTTPS server failed: listen tcp :443)"
                                   r": bind: permission denied \(ports 80 and 443 need root or CAP_NET_BIND_SERVICE: "
                                   r"start onesite from its systemd unit, systemctl start onesite, or give the binary "
                                   r"the capability with setcap cap_net_bind_service=\+ep\)$")

    def test_an_unprivileged_user_with_only_the_bind_capability_listens(self):
        server = h.Server(wrapper=["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "--inh-caps=-all,+net_bind_service", "--ambient-caps=-all,+net_bind_service",
                                   "--bounding-set=-all,+net_bind_service"]).wait_listening()
        try:
            server.wait_listening(443)
            server.check_healthy()
        finally:
            server.stop()

    def test_accept_backs_off_when_descriptors_run_out_and_recovers(self):
        # Few connection threads: each event loop holds descriptors of its own,
        # so on a machine with many cores they alone would pass the limit.
        # Every thread accepts and meets the error at once; with several, the
        # back-off must still be one doubling series of lines, not one per thread.
        cpus = sorted(os.sched_getaffinity(0))
        for threads in sorted({1, min(3, len(cpus))}):
            with self.subTest(threads=threads):
                self._back_off_and_recover(",".join(str(c) for c in cpus[:threads]))

    def _back_off_and_recover(self, cpu_list):
        server = h.Server(wrapper=["taskset", "-c", cpu_list, "prlimit", "--nofile=32"]).wait_listening()
        try:
            # The probe connection of wait_listening is gone first: a descriptor
            # freed in the middle of the back-off would start it again at 5ms.
            h.wait_for(lambda: not server_side_connections(80))
            clients = [h.connect() for _ in range(48)]
            deadline = time.time() + 10
            while "retrying in 1s" not in server.stderr() and time.time() < deadline:
                time.sleep(0.1)
            delays = re.findall(r"http: Accept error: accept tcp \[::\]:80: accept4: too many open files; "
                                r"retrying in (\w+)", server.stderr())
            self.assertEqual(delays[:9], ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"])
            for c in clients:
                c.close()
            time.sleep(1.2)
            self.assertEqual(h.get("/", host="localhost").status, 200)
            server.check_healthy()
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main(argv=[__file__])
