"""Full TLS handshakes, one request per connection, for a fixed time.

Usage: tls_handshakes.py PORT SECONDS THREADS SERVER_NAME CAFILE

Each thread loops: connect to 127.0.0.1:PORT, do a TLS handshake with SNI
SERVER_NAME (verifying the chain against CAFILE), send one
`GET / HTTP/1.1` with `Connection: close`, read the whole response, close.
No session is ever handed to a connection (Python's ssl module resumes only
when given `session=`), so every handshake is a full one; each connection
checks `session_reused` and its protocol version anyway, and the counts are
printed as one JSON object:

  {"connections": N, "full_tls13": F, "reused": R, "other_version": V,
   "errors": E, "bad_status": B, "ciphers": {...}, "elapsed_s": T}

Used by bench.py for the server's CPU time per handshake.
"""
import json
import socket
import ssl
import sys
import threading
import time

from idle_conns import read_response  # the same one-response reader


def main():
    port, seconds, threads = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
    name, cafile = sys.argv[4], sys.argv[5]
    request = ("GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % name).encode()
    lock = threading.Lock()
    totals = {"connections": 0, "full_tls13": 0, "reused": 0, "other_version": 0, "errors": 0,
              "bad_status": 0, "ciphers": {}}
    deadline = time.monotonic() + seconds

    def worker():
        # One context per thread; it never gets a session to resume.
        ctx = ssl.create_default_context(cafile=cafile)
        mine = {k: 0 for k in totals if k != "ciphers"}
        ciphers = {}
        while time.monotonic() < deadline:
            try:
                raw = socket.create_connection(("127.0.0.1", port), timeout=10)
                raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                with ctx.wrap_socket(raw, server_hostname=name) as s:
                    mine["connections"] += 1
                    if s.session_reused:
                        mine["reused"] += 1
                    elif s.version() != "TLSv1.3":
                        mine["other_version"] += 1
                    else:
                        mine["full_tls13"] += 1
                    c = s.cipher()[0]
                    ciphers[c] = ciphers.get(c, 0) + 1
                    s.sendall(request)
                    if read_response(s) != 200:
                        mine["bad_status"] += 1
            except (OSError, EOFError, ValueError):
                mine["errors"] += 1
        with lock:
            for k, v in mine.items():
                totals[k] += v
            for k, v in ciphers.items():
                totals["ciphers"][k] = totals["ciphers"].get(k, 0) + v

    t0 = time.monotonic()
    pool = [threading.Thread(target=worker) for _ in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    totals["elapsed_s"] = time.monotonic() - t0
    print(json.dumps(totals), flush=True)


if __name__ == "__main__":
    main()
