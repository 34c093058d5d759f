#!/usr/bin/env python3
"""Load of the contention benchmark: CLIENTS threads, each on one keep-alive
connection, for SECONDS seconds, in turn a wallet top-up (a one-row currency
fund file for one of a few accounts), a payment of an external vendor group
and a reversal of the next sale not yet reversed. Prints the counts as
"key=value" lines; never retries a request."""
import http.client
import itertools
import random
import sys
import threading
import time

port, clients, seconds, accounts, first_sale, sales = (int(a) for a in sys.argv[1:7])
TOKENS = {"imp": "imp-token", "clerk": "clerk-token", "boss": "boss-token"}
sale_ids = itertools.count(first_sale)
lock = threading.Lock()
counts = {"ok": 0, "failed": 0}
kinds = {}
first_failures = []


def request(conn, login, path, body):
    conn.request("POST", path, body=body,
                 headers={"Authorization": f"token {login}:{TOKENS[login]}",
                          "Content-Type": "application/json"})
    r = conn.getresponse()
    return r.status, r.read().decode("utf-8", "replace")


def client(n, deadline):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    rnd = random.Random(n)
    step = n
    while time.monotonic() < deadline:
        kind = ("topup", "payment", "reversal")[step % 3]
        step += 1
        if kind == "topup":
            acct = f"A{rnd.randrange(accounts) + 1}"
            args = ("imp", "/file-importer/balance-adj/currency/fund?portal=bench",
                    f"account,startdate,amount,paid,payplan\n{acct},,1.25,,\n")
        elif kind == "payment":
            args = ("clerk", "/vendormgmt/payment/receive?vendor_number=EX",
                    '{"portal":"bench","vendor_number":"EX","amount":1,"comment":"bench"}')
        else:
            sale = next(sale_ids)
            if sale >= first_sale + sales:
                continue
            args = ("boss", "/transactions/reverse",
                    '{"portal":"bench","id":%d,"life_note":"bench"}' % sale)
        try:
            status, body = request(conn, *args)
            ok = status == 200 and '"error":0' in body if kind != "reversal" else status == 200
        except Exception as e:  # a broken connection counts as a failure
            status, body, ok = 0, repr(e), False
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        with lock:
            counts["ok" if ok else "failed"] += 1
            k = kinds.setdefault(kind, [0, 0])
            k[0 if ok else 1] += 1
            if not ok and len(first_failures) < 5:
                first_failures.append(f"{kind}: {status} {body[:300]}")


deadline = time.monotonic() + seconds
t0 = time.monotonic()
threads = [threading.Thread(target=client, args=(n, deadline)) for n in range(clients)]
for t in threads:
    t.start()
for t in threads:
    t.join()
elapsed = time.monotonic() - t0
total = counts["ok"] + counts["failed"]
print(f"requests={total}")
print(f"successes={counts['ok']}")
print(f"failures={counts['failed']}")
print(f"seconds={elapsed:.1f}")
print(f"rps={total / elapsed:.1f}")
for kind, (ok, bad) in sorted(kinds.items()):
    print(f"kind_{kind}={ok} ok, {bad} failed")
for f in first_failures:
    print(f"failure: {f}")
