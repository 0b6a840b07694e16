#!/usr/bin/python3
"""Load benchmark: many browsers walk the whole page at once against a running server.

Each simulated browser opens /m, sends the first event, logs in, validates a job and
confirms the customer, as the page would. Prints events per second, latency percentiles
and the server's resident memory. Speed is measured here, never asserted in tests.

  bench/walk.py --url http://127.0.0.1:8078 --browsers 50 --rounds 20 [--pid PID]
"""
import argparse
import http.client
import json
import re
import statistics
import threading
import time
import urllib.parse

BOOT = re.compile(r'<script type="application/json" id="boot">(.*?)</script>', re.S)


class Browser:
    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
        self.seq = 0
        self.latencies = []

    def open_page(self):
        self.conn.request("GET", "/m")
        resp = self.conn.getresponse()
        boot = json.loads(BOOT.search(resp.read().decode()).group(1))
        self.session = boot["session"]
        self.seq = 0

    def event(self, control, event, texts=None):
        self.seq += 1
        body = json.dumps({"session": self.session, "seq": self.seq, "control": control,
                           "event": event, "texts": texts or {}})
        start = time.perf_counter()
        self.conn.request("POST", "/m/event", body, {"Content-Type": "application/json"})
        resp = self.conn.getresponse()
        answer = resp.read()
        self.latencies.append(time.perf_counter() - start)
        if resp.status != 200:
            raise RuntimeError(f"{control} {event}: HTTP {resp.status} {answer[:200]!r}")
        return json.loads(answer)

    def walk(self):
        self.open_page()
        self.event("MainmForm", "show")
        self.event("UniUserName", "enter")
        self.event("UniEPassword", "enter")
        self.event("UniBLogin", "click", {"UniUserName": "ann@example.com", "UniEPassword": "secret1"})
        self.event("UnimEditJobno", "enter")
        self.event("UnimButJob", "click", {"UnimEditJobno": "5"})
        self.event("UnimButCustomer", "click")
        self.conn.request("POST", "/m/close", json.dumps({"session": self.session}))
        self.conn.getresponse().read()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", default="http://127.0.0.1:8078")
    ap.add_argument("--browsers", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--pid", type=int, help="server process, to report its memory")
    args = ap.parse_args()

    browsers = [Browser(args.url) for _ in range(args.browsers)]
    errors = []

    def run(b):
        try:
            for _ in range(args.rounds):
                b.walk()
        except Exception as e:  # reported below; one failure must not hide the figures
            errors.append(e)

    threads = [threading.Thread(target=run, args=(b,)) for b in browsers]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    lat = sorted(x for b in browsers for x in b.latencies)
    if not lat:
        raise SystemExit(f"no events answered: {errors[:1]}")
    pct = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] * 1000
    print(f"{len(lat)} events in {elapsed:.2f} s: {len(lat) / elapsed:.0f} events/s; "
          f"walks {args.browsers * args.rounds}")
    print(f"latency ms: median {statistics.median(lat) * 1000:.2f}, p90 {pct(0.9):.2f}, "
          f"p99 {pct(0.99):.2f}, max {lat[-1] * 1000:.2f}")
    if args.pid:
        print(f"server RSS: {rss_kib(args.pid) / 1024:.1f} MiB")
    if errors:
        print(f"{len(errors)} browsers failed, first: {errors[0]}")
        raise SystemExit(1)


if __name__ == "__main__":
    main()
