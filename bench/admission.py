#!/usr/bin/env python3
"""Load of the admission benchmark: callers that hold what they can of the
service before they are allowed, or while they read nothing. Prints
"key=value" lines; never retries a request.

  admission.py senders PORT N SECONDS
      N clients without credentials, from 16 loopback addresses, POST to
      /transactions/adjust announcing 60 MiB, send up to 56 MiB as fast as
      the connection takes it and then 2 KiB a second, for SECONDS.
  admission.py hold PORT SECONDS SPEC...
      Clients that send one GET and read nothing, for SECONDS; SPEC is
      COUNT:FROM:LOGIN:TOKEN:TARGET (LOGIN "-": no credentials; FROM a
      loopback address, or "+" for one address each from 127.0.0.11 on).
  admission.py probe PORT ROUNDS GAP SPEC...
      ROUNDS rounds, GAP seconds apart, of one request per SPEC
      (NAME:LOGIN:TOKEN:TARGET) at once; prints each probe's status and
      latency.
  admission.py flood PORT N SECONDS TARGET
      N connections without credentials ask TARGET at once and read their
      answer; prints the statuses and how long the answers took.
  admission.py paced PORT N SECONDS LENGTH TARGET LOGIN:TOKEN FROM
      N connections POST a LENGTH-byte body to TARGET (LOGIN "-": no
      credentials), each asking for "100 Continue"; FROM is a loopback
      address, or "+K" for K addresses from 127.0.2.1 on. Prints how many were
      admitted (100 Continue) or refused, then sends the admitted bodies at
      1.2 KiB a second each for SECONDS (the least pace is 1 KiB) and prints
      how many are still open.
  admission.py uploads PORT ROUNDS GAP SPEC...
      ROUNDS rounds, GAP seconds apart, of one upload per SPEC
      (NAME:LOGIN:TOKEN:TARGET:LENGTH[:CHUNK]) at once, its body sent with
      its header (with CHUNK: chunked, in chunks of CHUNK bytes); prints each
      upload's status and time.
  admission.py bodyfill PORT N SECONDS [FROM]
      N connections from FROM (default 127.0.0.1) POST a 2-byte body to
      /health-check and send 1 byte of it; one that the server closes is
      opened again at once, for SECONDS. Prints the connections opened and
      how many the server closed.
  admission.py pacefill PORT N SECONDS LENGTH FROM
      N connections from FROM without credentials POST LENGTH-byte bodies to
      /health-check, each at 1.2 KB a second (just above the least pace),
      one after another on a kept-alive connection (the next once the answer
      came); one that the server closes is opened again at the next second.
      Prints the connections opened, how many the server closed, the answers,
      how many stood at each second and how long each second's sends took
      the filler itself.
  admission.py honest PORT ROUNDS GAP N [FROM]
      ROUNDS rounds, GAP seconds apart, of N new connections at once asking
      /health-check (from FROM, default 127.0.0.1); prints the statuses (or
      failures), how many were served and the median and slowest times.
  admission.py refused PORT N FORM SCHEME
      N clients at once (from 250 loopback addresses), over SCHEME ("tcp" or
      "tls"), send a header that is refused on its header (FORM "413": a
      4 MiB body announced to /health-check; "401": a 4 MiB upload to
      /transactions/adjust with a wrong token) and write the whole 4 MiB
      body before they read; then read until the connection ends. Prints how
      many wrote their body whole and read the refusal, how many met an error
      as they wrote (reset, broken pipe: a client stopping there, as curl
      does, loses the answer) and the times of the body, the answer and the
      end.
  admission.py chunks PORT N SECONDS FORM
      N clients without credentials, from 250 loopback addresses, POST a
      chunked body to /health-check whose framing never ends (FORM: "ext"
      a chunk extension, "size" a chunk-size line of zeros, "trailer" a
      trailer field), sending it as fast as the connection takes it until
      the answer comes, for SECONDS at most; prints the statuses, the bytes
      each client got to send before its answer and how long that took.
  admission.py slowchunks PORT SECONDS RATE SPEC...
      One chunked upload per SPEC (LOGIN:TOKEN:TARGET), each asking for
      "100 Continue"; prints how many were admitted, then sends each RATE
      bytes a second (a chunk a second) for SECONDS, then its last chunk, and
      prints the answers' statuses.
  admission.py nearend PORT N LENGTH HOLD TARGET LOGIN:TOKEN [CHUNKED]
      N uploads of LENGTH bytes to TARGET (with CHUNKED "chunked": chunked,
      in 256 KiB chunks) send all but their last KiB as fast as taken, in
      turn (each connection whenever it takes more), and print "held" once
      every one has; they hold there HOLD seconds, then send the rest, and
      the statuses of the answers are printed with "ended".
FROM (a source address) is one loopback address, "+K" for K addresses from
127.0.2.1 on, or "A.B.C.+K" for K addresses from A.B.C.1 on.
"""
import collections
import errno
import re
import resource
import selectors
import socket
import ssl
import sys
import threading
import time


# Linux: a socket bound to an address takes its port only as it connects, so
# that binding thousands of sockets to one address does not search the
# ports in use each time.
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def bind_source(s, source):
    s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    s.bind((source, 0))


def connect(port, source=None, rcvbuf=None, timeout=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if source:
        bind_source(s, source)
    if timeout is not None:
        s.settimeout(timeout)
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


def status_of(data):
    line = data.split(b"\r\n", 1)[0].split(b" ")
    return int(line[1]) if len(line) > 1 and line[1].isdigit() else 0


def senders(port, n, seconds):
    head = (b"POST /transactions/adjust HTTP/1.1\r\nHost: x\r\n"
            b"Content-Length: 62914560\r\n\r\n")
    first = 56 << 20
    sel = selectors.DefaultSelector()
    conns = []
    piece = b"x" * (64 << 10)
    for i in range(n):
        s = connect(port, f"127.0.0.{1 + i % 16}")
        s.setblocking(False)
        s.send(head)
        c = {"sock": s, "sent": 0, "in": b"", "open": True}
        conns.append(c)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    start = time.monotonic()
    while time.monotonic() - start < seconds and any(c["open"] for c in conns):
        elapsed = time.monotonic() - start
        for key, ev in sel.select(timeout=0.05):
            c = key.data
            s = c["sock"]
            if ev & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if data:
                    c["in"] += data
                else:
                    c["open"] = False
                    sel.unregister(s)
                    continue
            if ev & selectors.EVENT_WRITE:
                # The first 56 MiB as fast as taken, then 2 KiB a second.
                allowed = first + int(max(0.0, elapsed) * 2048)
                want = min(len(piece), allowed - c["sent"])
                if want <= 0:
                    sel.modify(s, selectors.EVENT_READ, c)
                    continue
                try:
                    c["sent"] += s.send(piece[:want])
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    c["open"] = False
                    sel.unregister(s)
        # Senders that reached their pace wait to be writable again later.
        for c in conns:
            if c["open"] and c["sent"] < first + int(elapsed * 2048):
                try:
                    sel.modify(c["sock"], selectors.EVENT_READ | selectors.EVENT_WRITE, c)
                except (KeyError, ValueError):
                    pass
    statuses = collections.Counter(status_of(c["in"]) for c in conns)
    sent = [c["sent"] for c in conns]
    print("statuses=" + " ".join(f"{k}x{v}" for k, v in sorted(statuses.items())))
    print(f"body_bytes_sent_total={sum(sent)} max_per_sender={max(sent)}")
    print(f"still_open={sum(1 for c in conns if c['open'])}")
    for c in conns:
        c["sock"].close()


def request(target, login, token=""):
    auth = f"Authorization: token {login}:{token}\r\n" if login != "-" else ""
    return f"GET {target} HTTP/1.1\r\nHost: x\r\n{auth}\r\n".encode()


def hold(port, seconds, specs):
    socks = []
    statuses = collections.Counter()
    seq = 11
    for spec in specs:
        count, source, login, token, target = spec.split(":", 4)
        for _ in range(int(count)):
            src = source
            if source == "+":
                src = f"127.0.0.{seq}"
                seq += 1
            s = connect(port, src, rcvbuf=4096)
            s.send(request(target, login, token))
            socks.append((f"{target.split('?')[0]} ({'anonymous' if login == '-' else token})", s))
    time.sleep(1.0)
    for what, s in socks:
        s.setblocking(False)
        try:
            data = s.recv(4096)
        except BlockingIOError:
            data = b""
        statuses[(what, status_of(data))] += 1
    for (what, st), n in sorted(statuses.items()):
        print(f"held {what}: status {st or 'none yet'} x{n}")
    sys.stdout.flush()
    time.sleep(seconds)
    for _, s in socks:
        s.close()


def timed_rounds(port, rounds, gap, specs, message):
    """ROUNDS rounds, GAP seconds apart, of one request per SPEC at once:
    message(spec) gives its name and the bytes sent; prints each one's status
    and time until the answer ended."""
    for r in range(rounds):
        results = []

        def one(spec):
            name, data_out = message(spec)
            t0 = time.monotonic()
            try:
                s = connect(port)
                s.settimeout(30)
                s.sendall(data_out)
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                s.close()
                st = status_of(data)
            except OSError as e:
                st = f"error({e})"
            results.append((name, st, time.monotonic() - t0))

        threads = [threading.Thread(target=one, args=(spec,)) for spec in specs]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(f"round {r + 1}: " + ", ".join(f"{n} {st} {lat:.3f}s" for n, st, lat in sorted(results)))
        sys.stdout.flush()
        if r + 1 < rounds:
            time.sleep(gap)


def probe(port, rounds, gap, specs):
    def message(spec):
        name, login, token, target = spec.split(":", 3)
        return name, request(target, login, token).replace(b"HTTP/1.1", b"HTTP/1.0", 1)

    timed_rounds(port, rounds, gap, specs, message)


def flood(port, n, seconds, target):
    sel = selectors.DefaultSelector()
    t0 = time.monotonic()
    conns = []
    for i in range(n):
        try:
            s = connect(port, f"127.0.1.{1 + i % 250}")
        except OSError:
            continue
        s.setblocking(False)
        s.send(request(target, "-"))
        c = {"sock": s, "in": b"", "done": None}
        conns.append(c)
        sel.register(s, selectors.EVENT_READ, c)
    while time.monotonic() - t0 < seconds and any(c["done"] is None for c in conns):
        for key, _ in sel.select(timeout=0.1):
            c = key.data
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if data:
                c["in"] += data
                # The head is enough: a 200 is a place (its body is not read).
                if b"\r\n\r\n" in c["in"]:
                    c["done"] = time.monotonic() - t0
                    sel.unregister(key.fileobj)
            else:
                c["done"] = time.monotonic() - t0
                sel.unregister(key.fileobj)
    statuses = collections.Counter(status_of(c["in"]) for c in conns)
    done = sorted(c["done"] for c in conns if c["done"] is not None)
    print("flood statuses=" + " ".join(f"{k}x{v}" for k, v in sorted(statuses.items())))
    if done:
        print(f"flood answers: first {done[0]:.3f}s, median {done[len(done) // 2]:.3f}s, "
              f"last {done[-1]:.3f}s of {len(conns)} connections")
    for c in conns:
        c["sock"].close()


def source_of(spec, i):
    """The loopback address of client i: spec itself, for "+K" one of K
    addresses from 127.0.2.1 on, for "A.B.C.+K" one of K from A.B.C.1 on."""
    base, plus, count = spec.rpartition("+")
    if not plus:
        return spec
    a, b, c = (base.rstrip(".").split(".") if base else ["127", "0", "2"])
    k = i % int(count)
    return f"{a}.{b}.{int(c) + k // 250}.{1 + k % 250}"


def auth_field(login_token):
    if login_token == "-":
        return ""
    return f"Authorization: token {login_token}\r\n"


def paced(port, n, seconds, length, target, login_token, source):
    head = (f"POST {target} HTTP/1.1\r\nHost: x\r\n{auth_field(login_token)}"
            f"Expect: 100-continue\r\nContent-Length: {length}\r\n\r\n").encode()
    conns = []
    for i in range(n):
        try:
            s = connect(port, source_of(source, i))
        except OSError:
            continue
        s.setblocking(False)
        s.send(head)
        conns.append({"sock": s, "in": b"", "sent": 0, "open": True})

    def read(c):
        try:
            while True:
                data = c["sock"].recv(65536)
                if not data:
                    c["open"] = False
                    return
                c["in"] += data
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            c["open"] = False

    # Each gets its answer on the header: 100 Continue, or a refusal.
    until = time.monotonic() + 30
    while time.monotonic() < until:
        for c in conns:
            if c["open"] and b"\r\n\r\n" not in c["in"]:
                read(c)
        if all(b"\r\n\r\n" in c["in"] or not c["open"] for c in conns):
            break
        time.sleep(0.05)
    statuses = collections.Counter(status_of(c["in"]) for c in conns)
    print(f"paced {target.split('?')[0]} x{n}: " +
          " ".join(f"{'no answer' if k == 0 else k}x{v}" for k, v in sorted(statuses.items())) +
          " (100: admitted, holding its body's bytes)")
    sys.stdout.flush()
    admitted = [c for c in conns if status_of(c["in"]) == 100]
    step = 1200  # every second: 1.2 KiB a second
    start = time.monotonic()
    tick = start
    while time.monotonic() - start < seconds:
        for c in admitted:
            if not c["open"]:
                continue
            want = min(step, length - c["sent"])
            if want > 0:
                try:
                    c["sent"] += c["sock"].send(b"x" * want)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    c["open"] = False
                    continue
            read(c)
        tick += 1.0
        time.sleep(max(0.0, tick - time.monotonic()))
    print(f"paced {target.split('?')[0]}: still open after {seconds:.0f} s: "
          f"{sum(1 for c in admitted if c['open'])} of {len(admitted)} admitted")
    sys.stdout.flush()
    for c in conns:
        c["sock"].close()


def uploads(port, rounds, gap, specs):
    def message(spec):
        name, login, token, rest = spec.split(":", 3)
        target, length, chunk = (rest.split(":") + [""])[:3]
        body = b"x" * int(length)
        if chunk:
            size = int(chunk)
            framing = "Transfer-Encoding: chunked"
            body = b"".join(f"{len(body[i:i + size]):x}\r\n".encode() + body[i:i + size] + b"\r\n"
                            for i in range(0, len(body), size)) + b"0\r\n\r\n"
        else:
            framing = f"Content-Length: {len(body)}"
        head = (f"POST {target} HTTP/1.1\r\nHost: x\r\n"
                f"{auth_field('-' if login == '-' else login + ':' + token)}"
                f"Connection: close\r\n{framing}\r\n\r\n").encode()
        return name, head + body

    timed_rounds(port, rounds, gap, specs, message)


def bodyfill(port, n, seconds, source="127.0.0.1"):
    head = b"POST /health-check HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nx"
    sel = selectors.DefaultSelector()
    opened = closed = failed = 0

    def open_one():
        nonlocal opened, failed
        try:
            s = connect(port, source_of(source, opened + failed))
            s.setblocking(False)
            s.send(head)
        except OSError:
            failed += 1
            return
        opened += 1
        sel.register(s, selectors.EVENT_READ)

    for _ in range(n):
        open_one()
    print(f"bodyfill: {opened} connections from {source} in their body phase "
          f"({failed} failed to open)")
    sys.stdout.flush()
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        gone = 0
        for key, _ in sel.select(timeout=0.5):
            try:
                data = key.fileobj.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
                gone += 1
        closed += gone
        for _ in range(gone):
            open_one()
    print(f"bodyfill: {opened} opened in all, {closed} closed by the server, "
          f"{failed} failed to open, over {seconds:.0f} s")
    for key in list(sel.get_map().values()):
        key.fileobj.close()


def honest(port, rounds, gap, n, source="127.0.0.1"):
    served = asked = 0
    for r in range(rounds):
        results = []

        def one(i):
            t0 = time.monotonic()
            try:
                s = connect(port, source_of(source, r * n + i))
                s.settimeout(30)
                s.send(b"GET /health-check HTTP/1.0\r\nHost: x\r\n\r\n")
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                s.close()
                st = str(status_of(data) or "closed unanswered")
            except OSError as e:
                st = type(e).__name__
            results.append((st, time.monotonic() - t0))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        statuses = collections.Counter(st for st, _ in results)
        times = sorted(lat for _, lat in results)
        ok = sum(1 for st, _ in results if st == "200")
        served += ok
        asked += n
        print(f"honest round {r + 1}: " + " ".join(f"{k}x{v}" for k, v in sorted(statuses.items())) +
              f", served {ok} of {n}, median {times[len(times) // 2]:.3f}s, slowest {times[-1]:.3f}s")
        sys.stdout.flush()
        if r + 1 < rounds:
            time.sleep(gap)
    print(f"honest: served {served} of {asked} new connections")


def answer_length(data):
    """The bytes of the first answer in data, head and body (by its
    Content-Length), or 0 while it is not whole."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return 0
    m = re.search(rb"\r\ncontent-length:\s*(\d+)", data[:end].lower())
    total = end + 4 + (int(m.group(1)) if m else 0)
    return total if len(data) >= total else 0


def pacefill(port, n, seconds, length, source):
    head = f"POST /health-check HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n\r\n".encode()
    step = 1200  # bytes a second, each
    filler = b"x" * step
    sel = selectors.DefaultSelector()
    conns = {}
    opened = failed = closed = ended_by_us = 0
    answers = collections.Counter()

    # Connections are opened without waiting: one is counted, and sends its
    # header with the first 1.2 KB, once it is connected.
    def open_one():
        nonlocal failed
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            bind_source(s, source)
            s.setblocking(False)
            err = s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            failed += 1
            return
        if err not in (0, errno.EINPROGRESS):
            s.close()
            failed += 1
            return
        c = {"sock": s, "sent": None, "in": b""}
        conns[s] = c
        sel.register(s, selectors.EVENT_WRITE, c)

    def connected(c):
        nonlocal opened, failed
        s = c["sock"]
        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
            drop(c)
            failed += 1
            return
        opened += 1
        first = min(step, length)
        try:
            s.send(head + filler[:first])
        except OSError:
            pass  # its end is read below
        c["sent"] = first
        sel.modify(s, selectors.EVENT_READ, c)

    def drop(c):
        sel.unregister(c["sock"])
        c["sock"].close()
        del conns[c["sock"]]

    def pump(until):
        """Reads (and connects) until the time given; returns the connections
        the server closed meanwhile."""
        nonlocal closed, ended_by_us
        gone = 0
        while (left := until - time.monotonic()) > 0:
            for key, ev in sel.select(timeout=left):
                c = key.data
                if c["sent"] is None:
                    connected(c)
                    continue
                try:
                    data = c["sock"].recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    drop(c)
                    closed += 1
                    gone += 1
                    continue
                c["in"] += data
                while (k := answer_length(c["in"])) and c["sock"] in conns:
                    st = status_of(c["in"])
                    answers[st] += 1
                    c["in"] = c["in"][k:]
                    if st == 200:
                        # The next body at once, its first 1.2 KB with it.
                        c["sent"] = min(step, length)
                        try:
                            c["sock"].send(head + filler[:c["sent"]])
                        except OSError:
                            pass  # its end is read next
                    else:
                        drop(c)  # a refusal ends the connection: open another
                        ended_by_us += 1
                        gone += 1
            if not conns:
                time.sleep(max(0.0, until - time.monotonic()))
        return gone

    t_open = time.monotonic()
    for _ in range(n):
        open_one()
    t_asked = time.monotonic() - t_open
    reopen = pump(time.monotonic() + 2)  # the connects complete
    print(f"pacefill: {opened} connections from {source} post {length}-byte bodies to /health-check "
          f"at 1.2 KB/s each ({failed} failed to open, "
          f"{sum(1 for c in conns.values() if c['sent'] is None)} still connecting, "
          f"{len(conns)} open after {time.monotonic() - t_open:.1f} s, the connects asked in "
          f"{t_asked:.1f} s)")
    sys.stdout.flush()
    start = tick = time.monotonic()
    standing = []  # each second: the connections still open from before it
    busy = []  # each second: how long its sends and opens took
    while time.monotonic() - start < seconds:
        tick += 1.0
        reopen += pump(tick)
        # Each connection sends its next 1.2 KB (the next request once its
        # answer came); the closed ones are opened again.
        round_start = time.monotonic()
        for c in list(conns.values()):
            if c["sent"] is None:
                continue  # still connecting
            if c["sent"] < length:
                want = min(step, length - c["sent"])
                data = filler[:want]
                c["sent"] += want
            else:
                continue  # waiting for its answer
            try:
                c["sock"].send(data)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                drop(c)
                closed += 1
                reopen += 1
        standing.append(sum(1 for c in conns.values() if c["sent"] is not None))
        for _ in range(reopen):
            open_one()
        reopen = 0
        busy.append(time.monotonic() - round_start)
    standing.sort()
    busy.sort()
    print(f"pacefill: {opened} connected in all, {closed} closed by the server, {ended_by_us} closed "
          f"after a refusal, {failed} failed to open; answers " +
          (" ".join(f"{k}x{v}" for k, v in sorted(answers.items())) or "none") +
          f"; over {seconds:.0f} s, connected at each second: median "
          f"{standing[len(standing) // 2]}, least {standing[0]}, most {standing[-1]}")
    print(f"pacefill: a second's sends and opens took median {busy[len(busy) // 2]:.3f}s, "
          f"most {busy[-1]:.3f}s (the rest of the second reads)")
    sys.stdout.flush()
    for c in list(conns.values()):
        c["sock"].close()


def error_kind(e):
    if isinstance(e, ssl.SSLEOFError):
        return "TLS EOF"
    if isinstance(e, ssl.SSLError):
        return "TLS error"
    if isinstance(e, BrokenPipeError):
        return "broken pipe"
    if isinstance(e, ConnectionResetError):
        return "reset"
    if isinstance(e, TimeoutError):
        return "timeout"
    return type(e).__name__


REFUSED_FORMS = {
    # the header, refused on itself, of a 4 MiB body
    "413": "POST /health-check HTTP/1.1\r\nHost: x\r\n",
    "401": ("POST /transactions/adjust HTTP/1.1\r\nHost: x\r\n"
            "Authorization: token dumper:wrong-token\r\n"),
}


def refused(port, n, form, scheme):
    length = 4 << 20
    head = (REFUSED_FORMS[form] + f"Content-Length: {length}\r\n\r\n").encode()
    piece = b"x" * (64 << 10)
    ctx = None
    if scheme == "tls":
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    results = []

    def one(i):
        r = {"wrote": 0, "write_err": None, "read_err": None, "in": b"", "t_answer": None}
        t0 = time.monotonic()
        try:
            s = connect(port, source_of("127.0.7.+250", i), timeout=60)
            if ctx:
                s = ctx.wrap_socket(s, server_hostname="127.0.0.1")
        except OSError as e:
            r["write_err"] = "connect: " + error_kind(e)
            r["t_body"] = r["t_end"] = time.monotonic() - t0
            results.append(r)
            return
        try:
            s.sendall(head)
            while r["wrote"] < length:
                s.sendall(piece)
                r["wrote"] += len(piece)
        except OSError as e:
            r["write_err"] = error_kind(e)
        r["t_body"] = time.monotonic() - t0
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    break
                r["in"] += data
                if r["t_answer"] is None and b"\r\n\r\n" in r["in"]:
                    r["t_answer"] = time.monotonic() - t0
        except OSError as e:
            r["read_err"] = error_kind(e)
        r["t_end"] = time.monotonic() - t0
        s.close()
        results.append(r)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    def counts(key):
        c = collections.Counter(r[key] for r in results if r[key])
        return " ".join(f"{k} x{v}" for k, v in sorted(c.items())) or "none"

    def spread(key):
        v = sorted(r[key] for r in results if r[key] is not None)
        return f"median {v[len(v) // 2]:.3f}s, max {v[-1]:.3f}s" if v else "none"

    # A client that meets an error as it writes stops there (as curl does):
    # its answer is lost, even when it was waiting in the socket to be read.
    statuses = collections.Counter(status_of(r["in"]) for r in results if not r["write_err"])
    read = sum(1 for r in results if not r["write_err"] and status_of(r["in"]) == int(form))
    failed = [r for r in results if r["write_err"]]
    waiting = sum(1 for r in failed if status_of(r["in"]) == int(form))
    what = f"refused {form} {scheme} x{n}"
    written = sorted(r["wrote"] for r in failed)
    print(f"{what}: refusal read by {read} of {n} after writing the whole 4 MiB body (statuses " +
          (" ".join(f"{'none' if k == 0 else k}x{v}" for k, v in sorted(statuses.items())) or "-") +
          f"); lost by {len(failed)} that met an error as they wrote" +
          (f" after median {written[len(written) // 2]} body bytes (for {waiting} of them the "
           f"answer waited unread in the socket)" if failed else ""))
    print(f"{what}: write errors: {counts('write_err')}; read errors: {counts('read_err')}")
    print(f"{what}: from the connect, body written after {spread('t_body')}; "
          f"answer read after {spread('t_answer')}; connection ended after {spread('t_end')}")
    sys.stdout.flush()


CHUNK_FORMS = {
    # what follows the header, and what the framing goes on with
    "ext": (b"1;a=", b"b"),
    "size": (b"", b"0"),
    "trailer": (b"1\r\nx\r\n0\r\nX-T: ", b"b"),
}


def chunks(port, n, seconds, form):
    prefix, fill = CHUNK_FORMS[form]
    head = (b"POST /health-check HTTP/1.1\r\nHost: x\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n" + prefix)
    piece = fill * (64 << 10)
    sel = selectors.DefaultSelector()
    conns = []
    t0 = time.monotonic()
    for i in range(n):
        # A small send buffer: what a client got to send is what the
        # service's side took.
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 32 << 10)
        s.bind((f"127.0.2.{1 + i % 250}", 0))
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        s.sendall(head)
        c = {"sock": s, "sent": 0, "in": b"", "answered": None, "open": True}
        conns.append(c)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    while time.monotonic() - t0 < seconds and any(c["open"] for c in conns):
        for key, ev in sel.select(timeout=0.05):
            c = key.data
            s = c["sock"]
            if ev & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if data:
                    c["in"] += data
                    if c["answered"] is None and b"\r\n\r\n" in c["in"]:
                        c["answered"] = time.monotonic() - t0
                        sel.modify(s, selectors.EVENT_READ, c)
                else:
                    c["open"] = False
                    sel.unregister(s)
                    continue
            if ev & selectors.EVENT_WRITE and c["answered"] is None:
                try:
                    c["sent"] += s.send(piece)
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    c["open"] = False
                    sel.unregister(s)
    statuses = collections.Counter(status_of(c["in"]) for c in conns)
    sent = sorted(c["sent"] for c in conns)
    done = sorted(c["answered"] for c in conns if c["answered"] is not None)
    print(f"chunks {form} x{n}: statuses=" +
          " ".join(f"{k}x{v}" for k, v in sorted(statuses.items())))
    print(f"chunks {form} x{n}: framing bytes sent before the answer: median {sent[len(sent) // 2]}, "
          f"max {sent[-1]}, total {sum(sent)}")
    if done:
        print(f"chunks {form} x{n}: answers after median {done[len(done) // 2]:.3f}s, "
              f"last {done[-1]:.3f}s; unanswered {n - len(done)}; "
              f"still open {sum(1 for c in conns if c['open'])}")
    for c in conns:
        c["sock"].close()


def chunk(data):
    return f"{len(data):x}\r\n".encode() + data + b"\r\n"


def read_answer(s, until):
    """Reads until the connection ends (or until): the bytes that came."""
    data = b""
    s.setblocking(True)
    while time.monotonic() < until:
        s.settimeout(max(0.1, until - time.monotonic()))
        try:
            part = s.recv(65536)
        except (socket.timeout, OSError):
            break
        if not part:
            break
        data += part
    return data


def admit(port, target, login_token, framing):
    """Sends an upload's header asking for "100 Continue"; returns the socket
    and the status of what came back first (100: admitted)."""
    s = connect(port)
    s.settimeout(30)
    s.sendall((f"POST {target} HTTP/1.1\r\nHost: x\r\n{auth_field(login_token)}"
               f"Connection: close\r\nExpect: 100-continue\r\n{framing}\r\n\r\n").encode())
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            part = s.recv(65536)
            if not part:
                break
            data += part
    except OSError:
        pass
    return s, status_of(data)


def slowchunks(port, seconds, rate, specs):
    ups = []
    for spec in specs:
        login, token, target = spec.split(":", 2)
        ups.append(admit(port, target, f"{login}:{token}", "Transfer-Encoding: chunked"))
    statuses = collections.Counter(st for _, st in ups)
    print(f"slowchunks x{len(ups)}: " +
          " ".join(f"{k}x{v}" for k, v in sorted(statuses.items())) + " (100: admitted)")
    sys.stdout.flush()
    held = [s for s, st in ups if st == 100]
    start = time.monotonic()
    tick = start
    while time.monotonic() - start < seconds:
        for s in held:
            try:
                s.sendall(chunk(b"a,b,c,d,e\n" * (rate // 10)))
            except OSError:
                pass
        tick += 1.0
        time.sleep(max(0.0, tick - time.monotonic()))
    answers = collections.Counter()
    for s in held:
        try:
            s.sendall(b"0\r\n\r\n")
        except OSError:
            pass
        answers[status_of(read_answer(s, time.monotonic() + 60))] += 1
        s.close()
    print(f"slowchunks: after {seconds:.0f} s at {rate} bytes a second, answers " +
          " ".join(f"{k}x{v}" for k, v in sorted(answers.items())))
    sys.stdout.flush()


def nearend(port, n, length, hold_for, target, login_token, chunked=False):
    framing = "Transfer-Encoding: chunked" if chunked else f"Content-Length: {length}"
    # Every header goes out before any first answer is awaited, and then
    # every body's pieces in turn, each connection sending whenever it takes
    # more: no upload waits behind the others, so on a busy machine too each
    # keeps the body pace while the rest are sent.
    socks = []
    for _ in range(n):
        try:
            s = connect(port)
            s.settimeout(30)
            s.sendall((f"POST {target} HTTP/1.1\r\nHost: x\r\n{auth_field(login_token)}"
                       f"Connection: close\r\nExpect: 100-continue\r\n{framing}\r\n\r\n").encode())
            socks.append(s)
        except OSError as e:
            print(f"nearend: connect failed: {e}")
    statuses = collections.Counter()
    admitted = []
    for s in socks:
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                part = s.recv(65536)
                if not part:
                    break
                data += part
        except OSError:
            pass
        statuses[status_of(data)] += 1
        if status_of(data) == 100:
            admitted.append(s)
    piece = b"x\n" * (128 << 10)  # 256 KiB
    goal = length - 1024
    sent = {s: 0 for s in admitted}  # body bytes sent
    left = {s: memoryview(b"") for s in admitted}  # what is still to go of the current piece
    sel = selectors.DefaultSelector()
    for s in admitted:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_WRITE)
    t0 = time.monotonic()
    while sel.get_map():
        ready = sel.select(timeout=60)
        if not ready:
            print(f"nearend: {len(sel.get_map())} uploads took nothing for 60 s")
            break
        for key, _ in ready:
            s = key.fileobj
            if not left[s]:
                if sent[s] >= goal:
                    sel.unregister(s)
                    continue
                part = piece[:min(len(piece), goal - sent[s])]
                sent[s] += len(part)
                left[s] = memoryview(chunk(part) if chunked else part)
            try:
                left[s] = left[s][s.send(left[s]):]
            except BlockingIOError:
                pass
            except OSError:
                sel.unregister(s)
    sel.close()
    for s in admitted:
        s.setblocking(True)
        s.settimeout(30)
    print(f"held: {len(admitted)} of {n} admitted (" +
          " ".join(f"{k}x{v}" for k, v in sorted(statuses.items())) +
          f"), {sum(sent.values()) >> 20} MiB sent in {time.monotonic() - t0:.1f}s, each 1 KiB"
          " short of its end")
    sys.stdout.flush()
    time.sleep(hold_for)
    t0 = time.monotonic()
    for s in admitted:
        try:
            s.sendall(chunk(b"x" * 1024) + b"0\r\n\r\n" if chunked else b"x" * 1024)
        except OSError:
            pass
    answers = collections.Counter()
    for s in admitted:
        answers[status_of(read_answer(s, time.monotonic() + 120))] += 1
        s.close()
    print(f"ended: answers " + " ".join(f"{k}x{v}" for k, v in sorted(answers.items())) +
          f" after {time.monotonic() - t0:.2f}s")
    sys.stdout.flush()


def main():
    # Thousands of connections: as many files as allowed.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    mode, port = sys.argv[1], int(sys.argv[2])
    args = sys.argv[3:]
    if mode == "senders":
        senders(port, int(args[0]), float(args[1]))
    elif mode == "hold":
        hold(port, float(args[0]), args[1:])
    elif mode == "probe":
        probe(port, int(args[0]), float(args[1]), args[2:])
    elif mode == "flood":
        flood(port, int(args[0]), float(args[1]), args[2])
    elif mode == "paced":
        paced(port, int(args[0]), float(args[1]), int(args[2]), args[3], args[4], args[5])
    elif mode == "uploads":
        uploads(port, int(args[0]), float(args[1]), args[2:])
    elif mode == "bodyfill":
        bodyfill(port, int(args[0]), float(args[1]), *args[2:3])
    elif mode == "pacefill":
        pacefill(port, int(args[0]), float(args[1]), int(args[2]), args[3])
    elif mode == "honest":
        honest(port, int(args[0]), float(args[1]), int(args[2]), *args[3:4])
    elif mode == "refused":
        refused(port, int(args[0]), args[1], args[2])
    elif mode == "chunks":
        chunks(port, int(args[0]), float(args[1]), args[2])
    elif mode == "slowchunks":
        slowchunks(port, float(args[0]), int(args[1]), args[2:])
    elif mode == "nearend":
        nearend(port, int(args[0]), int(args[1]), float(args[2]), args[3], args[4],
                len(args) > 5 and args[5] == "chunked")
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
