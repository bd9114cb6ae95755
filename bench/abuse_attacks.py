#!/usr/bin/env python3
"""The attacking client of the abuse benchmark (run by abuse.py, on the client core).

Usage: abuse_attacks.py ATTACK PORT [options]

Prints one JSON line {"event": "start", "t": ...} when the attack proper
begins (connections set up) and one {"event": "done", "t": ..., ...} with
its figures when it ends and its connections are closed; times are
CLOCK_MONOTONIC, which abuse.py shares. Attacks:

  priority   HTTP/2 PRIORITY frames (stream 1, never opened) as fast as the server takes them
  ping       HTTP/2 PING frames as fast as the server takes them, reading every ack
  pipeline   HTTP/1.1 GET / pipelined without waiting, reading every response
  (the three above reconnect when the server closes, until --duration ends)
  listings   --count GETs of --path on one HTTP/2 connection, every response read,
             as many at once as the server's stream limit allows
  window0    one HTTP/2 connection with initial window 0 and --count GETs of --path, held --duration s
  hello      one ClientHello of --hello-size bytes in one-byte records, spread over --duration s
  bigheads   --conns connections each sending one legal head of --size bytes (short fields, bare LF)
  ordinary   --count GET / over --conns keep-alive connections, one request at a time on each
"""
import argparse
import json
import math
import resource
import socket
import time

import abuse_wire as w
from idle_conns import read_response

PING_PAYLOAD = b"abuse!!\x01"
FLOOD_CHUNK = 1 << 20


def now():
    return time.monotonic()


def emit(event, **fields):
    fields["event"] = event
    fields["t"] = now()
    print(json.dumps(fields), flush=True)


def cpu_self():
    ru = resource.getrusage(resource.RUSAGE_SELF)
    return ru.ru_utime + ru.ru_stime


def h2_session(args, window=None, connection_window=None):
    wire = w.Wire(args.port, w.tls_context(args.cafile, ["h2"]))
    if wire.alpn != "h2":
        wire.close()
        raise RuntimeError("ALPN gave %r, not h2" % wire.alpn)
    client = w.H2Client(wire)
    wire.queue(w.client_preface(window, connection_window))
    deadline = now() + 5
    while not client.got_settings and not wire.closed and now() < deadline:
        wire.pump(0.05)
        client.process()
    return wire, client


def count(counter, key):
    counter[key] = counter.get(key, 0) + 1


def flood(args, connect, chunk, consume):
    """Sends `chunk` over and over on a connection from connect() until
    --duration ends, calling consume(conn, False) after every poll and
    consume(conn, True) once the connection is closed; opens a new
    connection whenever the server closes one. Returns (bytes of chunks
    handed to the connections, connections used, {why they ended: how many})."""
    deadline = now() + args.duration
    sent, used, ends = 0, 0, {}
    emit("start")
    while now() < deadline:
        try:
            conn = connect()
        except (OSError, RuntimeError) as e:
            count(ends, "could not connect (%s)" % type(e).__name__)
            time.sleep(0.05)
            continue
        used += 1
        wire = conn[0]
        base = wire.sent + wire.pending()
        while not wire.closed and now() < deadline:
            if wire.pending() < len(chunk):
                wire.queue(chunk)
            wire.pump(0.05)
            consume(conn, False)
        sent += max(0, wire.sent - base)
        count(ends, "closed by server (%s)" % (wire.error or "EOF") if wire.closed else "end of attack")
        wire.close(reset=True)
        consume(conn, True)
    return sent, used, ends


def attack_h2_flood(args, kind):
    if kind == "priority":
        one = w.priority(1)
    else:
        one = w.ping(PING_PAYLOAD)
    chunk = one * (FLOOD_CHUNK // len(one))
    totals = {"acks": 0, "goaways": {}}

    def connect():
        wire, client = h2_session(args)
        if kind == "ping":
            client.expect_acks(PING_PAYLOAD)
        return wire, client

    def consume(conn, final):
        client = conn[1]
        client.process()
        if final:
            totals["acks"] += client.ping_acks
            if client.goaway is not None:
                count(totals["goaways"], client.goaway)

    sent, conns, ends = flood(args, connect, chunk, consume)
    out = {"bytes_sent": sent, "frames_sent": sent // len(one), "connections": conns, "ends": ends,
           "goaway_codes": totals["goaways"]}
    if kind == "ping":
        out["acks_received"] = totals["acks"]
    return out


def attack_pipeline(args):
    request = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
    chunk = request * 4096
    any_status, ok_status = b"HTTP/1.1 ", b"HTTP/1.1 200 "
    counts = {"responses": 0, "ok": 0, "received": 0}
    tails = {}

    def connect():
        tails.clear()
        return (w.Wire(args.port),)

    def consume(conn, final):
        wire = conn[0]
        if not wire.inbuf:
            return
        data = bytes(wire.inbuf)
        wire.inbuf.clear()
        counts["received"] += len(data)
        for key, pat in (("responses", any_status), ("ok", ok_status)):
            joined = tails.get(key, b"") + data
            counts[key] += joined.count(pat)
            tails[key] = joined[-(len(pat) - 1):]

    sent, conns, ends = flood(args, connect, chunk, consume)
    return {"bytes_sent": sent, "requests_sent": sent // len(request), "responses": counts["responses"],
            "responses_200": counts["ok"], "bytes_received": counts["received"], "connections": conns,
            "ends": ends}


def attack_listings(args):
    wire, client = h2_session(args, w.MAX_WINDOW, w.MAX_WINDOW)
    emit("start")
    t0 = now()
    deadline = t0 + args.timeout
    next_stream, opened = 1, 0
    limit = min(args.count, client.max_streams or args.count)
    block = w.request_block(args.path)
    while now() < deadline and not wire.closed and client.done_count() < args.count:
        while opened < args.count and opened - client.done_count() < limit:
            client.open(next_stream)
            wire.queue(w.request_frames(next_stream, block))
            next_stream += 2
            opened += 1
        wire.pump(0.05)
        client.process()
    elapsed = now() - t0
    closed = wire.closed
    wire.close(reset=True)
    return dict(h2_summary(client), requests=opened, elapsed_s=elapsed, stream_limit=client.max_streams,
                bytes_sent=wire.sent, closed_by_server=closed)


def h2_summary(client):
    statuses = {}
    for s in client.streams.values():
        key = str(s["status"]) if s["status"] is not None else ("reset %s" % s["reset"] if s["reset"] is not None
                                                                else "none")
        statuses[key] = statuses.get(key, 0) + 1
    sizes = [s["bytes"] for s in client.streams.values() if s["done"] and s["status"] == 200]
    return {"completed": client.done_count(), "statuses": statuses,
            "response_bytes": max(sizes) if sizes else None,
            "body_bytes_received": sum(s["bytes"] for s in client.streams.values()),
            "goaway": client.goaway}


def attack_window0(args):
    wire, client = h2_session(args, window=0)
    emit("start")
    block = w.request_block(args.path)
    for i in range(args.count):
        client.open(2 * i + 1)
        wire.queue(w.request_frames(2 * i + 1, block))
    deadline = now() + args.duration
    while now() < deadline and not wire.closed:
        wire.pump(0.05)
        client.process()
    headers = sum(1 for s in client.streams.values() if s["status"] is not None)
    out = dict(h2_summary(client), requests=args.count, responses_started=headers, stream_limit=client.max_streams,
               bytes_sent=wire.sent, closed_by_server=wire.closed)
    wire.close(reset=True)
    return out


def attack_hello(args):
    message = w.client_hello(args.hello_size)
    recs = w.records(message, 1)
    s = w.connect(args.port, timeout=30)
    emit("start")
    t0 = now()
    interval = args.duration / len(recs)
    sent, error = 0, None
    # Each record goes out in its own send(), paced so that the server gets
    # them one (or a few) at a time, as a slow client would send them.
    for i, rec in enumerate(recs):
        lag = t0 + i * interval - now()
        if lag > 0.0001:
            time.sleep(lag)
        try:
            s.sendall(rec)
        except OSError as e:
            error = type(e).__name__
            break
        sent += len(rec)
    t_sent = now()
    answer, first = "none", None
    s.settimeout(max(1.0, args.timeout))
    try:
        b = s.recv(5)
        first = now() - t_sent
        answer = {22: "handshake (ServerHello)", 21: "alert"}.get(b[0], "other") if b else "closed"
    except socket.timeout:
        answer = "no answer within %d s" % args.timeout
    except OSError as e:
        answer = "closed (%s)" % type(e).__name__
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()
    return {"records": len(recs), "records_sent": sent // 6, "bytes_sent": sent, "send_s": t_sent - t0,
            "answer": answer, "answer_after_last_record_s": first, "send_error": error}


def big_head(size):
    prefix = b"GET / HTTP/1.1\r\nHost: localhost\r\n"
    fields = (size - len(prefix) - 2) // 3
    return prefix + b"a:\n" * fields + b"\r\n", fields


def attack_bigheads(args):
    head, fields = big_head(args.size)
    wires = [w.Wire(args.port) for _ in range(args.conns)]
    emit("start")
    t0 = now()
    deadline = t0 + args.timeout

    def answered(c):
        return c.closed or b"\r\n\r\n" in c.inbuf
    # Every head but its last line end first, so that the server holds all
    # of them at once; then the line ends that complete them.
    for c in wires:
        c.queue(head[:-1])
    while now() < deadline and any(c.pending() and not answered(c) for c in wires):
        w.pump_many(wires, 0.05)
    time.sleep(0.5)  # the last bytes of each reach the server
    for c in wires:
        c.queue(head[-1:])
    while now() < deadline and not all(answered(c) for c in wires):
        w.pump_many(wires, 0.05)
    statuses = {}
    for c in wires:
        line = bytes(c.inbuf[:c.inbuf.find(b"\r\n")]) if c.inbuf else b""
        key = line.split(b" ")[1].decode() if line.startswith(b"HTTP/1.") else "closed without answer"
        statuses[key] = statuses.get(key, 0) + 1
    sent = [c.sent for c in wires]
    for c in wires:
        c.close(reset=True)
    return {"connections": args.conns, "head_bytes": len(head), "fields": fields, "bytes_sent": sum(sent),
            "bytes_sent_max": max(sent), "statuses": statuses, "elapsed_s": now() - t0}


def attack_ordinary(args):
    conns = [w.connect(args.port, timeout=30) for _ in range(args.conns)]
    emit("start")
    request = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
    done, ok = 0, 0
    for _ in range(math.ceil(args.count / args.conns)):
        batch = conns[:min(args.conns, args.count - done)]
        for s in batch:
            s.sendall(request)
        for s in batch:
            ok += read_response(s) == 200
            done += 1
    for s in conns:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.close()
    return {"requests": done, "responses_200": ok}


ATTACKS = {
    "priority": lambda a: attack_h2_flood(a, "priority"),
    "ping": lambda a: attack_h2_flood(a, "ping"),
    "pipeline": attack_pipeline,
    "listings": attack_listings,
    "window0": attack_window0,
    "hello": attack_hello,
    "bigheads": attack_bigheads,
    "ordinary": attack_ordinary,
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("attack", choices=sorted(ATTACKS))
    ap.add_argument("port", type=int)
    ap.add_argument("--cafile", help="verify the server's chain against this file (TLS attacks)")
    ap.add_argument("--duration", type=float, default=10.0, help="seconds of flooding, holding or sending")
    ap.add_argument("--timeout", type=float, default=60.0, help="seconds at most to wait for answers")
    ap.add_argument("--count", type=int, default=250, help="requests (listings, window0, ordinary)")
    ap.add_argument("--path", default="/big/")
    ap.add_argument("--conns", type=int, default=64)
    ap.add_argument("--size", type=int, default=1 << 20, help="bytes of each head (bigheads)")
    ap.add_argument("--hello-size", type=int, default=65536, help="bytes of the ClientHello message (hello)")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < args.conns + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(args.conns + 64, hard), hard))
    try:
        out = ATTACKS[args.attack](args)
    except (OSError, RuntimeError) as e:
        out = {"error": "%s: %s" % (type(e).__name__, e)}
    out["client_cpu_s"] = cpu_self()
    emit("done", **out)


if __name__ == "__main__":
    main()
