#!/usr/bin/env python3
"""What sessions cost in resident memory, and whether it comes back after they end.

Starts the server on the fixture database (SQLite, or SQL Server over the TDS test server
with --tds), loads --idle pages that send nothing, then --logged-in pages that log in, and
prints the resident size per session of each kind; then closes every window and prints the
resident size as the sessions end and 60 s after. Loopback only; the server's own options
follow "--".

  bench/session_memory.py build/server/jobimages --idle 20000 --logged-in 2000 [--tds] [-- OPTIONS]
"""
import argparse
import http.client
import json
import os
import re
import shutil
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# How many connections load pages at once: enough to keep the server busy, few enough for one core.
CLIENTS = 8
# When the resident size is read after the last window closed.
AFTER = (5, 30, 60)


def proportional_kib(server):
    """The server's proportional set size: the resident size with each page shared by n mappings
    counted 1/n. SQLite reads its file through a map per connection; the resident size counts
    the file's pages once per map, though memory holds them once (the system's cached copy)."""
    with open(f"/proc/{server.pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def load(server, count, login):
    """Loads count pages over CLIENTS keep-alive connections; returns their session ids. A page
    that logs in does so as the next account of the crowd: logins of one account at once are
    guesses to the login throttle, which would hold them."""
    ids, lock = [], threading.Lock()
    accounts = iter(range(1, count + 1))

    def client(n):
        connection = http.client.HTTPConnection("127.0.0.1", server.http_port, timeout=60)
        for _ in range(n):
            connection.request("GET", "/m")
            response = connection.getresponse()
            body = response.read()
            if response.status != 200:
                raise SystemExit(f"the page was refused: {response.status} {body[:200]!r}")
            session = json.loads(re.search(rb'id="boot">(.*?)</script>', body).group(1))["session"]
            if login:
                from harness import TEXTS, WALK, crowd_account, walk_steps
                with lock:
                    k = next(accounts)
                steps = walk_steps(crowd_account(k), only=WALK["loginOnly"])
                for seq, step in enumerate(steps, 1):
                    connection.request("POST", "/m/event", body=json.dumps(
                        {"session": session, "seq": seq, "control": step["control"], "event": step["event"],
                         "texts": step["texts"]}))
                    answer = connection.getresponse().read()
                    if seq == len(steps) and TEXTS["welcome"].encode() not in answer:
                        raise SystemExit(f"the login failed: {answer[:200]!r}")
            with lock:
                ids.append(session)
        connection.close()

    threads = [threading.Thread(target=client, args=(count // CLIENTS + (i < count % CLIENTS),))
               for i in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return ids


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("server")
    parser.add_argument("--idle", type=int, default=20000)
    parser.add_argument("--logged-in", type=int, default=2000)
    parser.add_argument("--tds", action="store_true")
    parser.add_argument("--preload", help="a library the server loads first, e.g. another malloc")
    argv = sys.argv[1:]
    options = argv[argv.index("--") + 1:] if "--" in argv else []
    args = parser.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    os.environ.setdefault("JOBIMAGES_SERVER", os.path.abspath(args.server))
    os.environ.setdefault("JOBIMAGES_FIXTURES", os.path.join(ROOT, "tests", "fixtures"))
    os.environ.setdefault("JOBIMAGES_MAKE_CERTS", os.path.join(ROOT, "scripts", "make-dev-certs"))
    sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
    sys.path.insert(0, os.path.join(ROOT, "tests", "integration", "tds"))
    import tempfile  # noqa: E402
    from harness import Server, Tds  # noqa: E402

    tds, env = None, None
    if args.tds:
        tds_folder = tempfile.mkdtemp(prefix="session-memory-")
        tds = Tds(tds_folder, crowd=args.logged_in)
        env = {k: v for k, v in os.environ.items() if not k.startswith("JOBIMAGES_DB_")}
        env.update(tds.env())
    server = Server("--first-event-timeout", "3600", "--close-grace", "1", *options, env=env,
                    crowd=args.logged_in)
    if args.preload:
        server.env = dict(server.env, LD_PRELOAD=args.preload)
    try:
        server.start()
        time.sleep(1)
        start = server.rss_kib()
        print(f"start: {start / 1024:.1f} MiB")
        ids = load(server, args.idle, False)
        idle = server.rss_kib()
        print(f"{args.idle} idle sessions: +{(idle - start) / 1024:.1f} MiB, "
              f"{(idle - start) * 1024 / max(args.idle, 1):.0f} bytes each")
        idle_pss = proportional_kib(server)
        ids += load(server, args.logged_in, True)
        logged, logged_pss = server.rss_kib(), proportional_kib(server)
        print(f"{args.logged_in} logged-in sessions: +{(logged - idle) / 1024:.1f} MiB, "
              f"{(logged - idle) / max(args.logged_in, 1):.1f} KiB each (proportional set size: "
              f"{(logged_pss - idle_pss) / max(args.logged_in, 1):.1f} KiB each)")
        connection = http.client.HTTPConnection("127.0.0.1", server.http_port, timeout=60)
        for session in ids:
            connection.request("POST", "/m/close", body=json.dumps({"session": session}))
            connection.getresponse().read()
        closed = time.monotonic()
        for after in AFTER:
            time.sleep(max(0, closed + after - time.monotonic()))
            print(f"{after} s after the last window closed: {server.rss_kib() / 1024:.1f} MiB "
                  f"(start + {(server.rss_kib() - start) / 1024:.1f} MiB)")
        server.stop()
    finally:
        server.cleanup()
        if tds:
            tds.stop()
            shutil.rmtree(tds_folder, ignore_errors=True)


if __name__ == "__main__":
    main()
