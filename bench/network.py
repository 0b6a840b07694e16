#!/usr/bin/python3
"""Network-edge figures for the real program on loopback (run by hand, never in the tests):

  temp   60 requests for a 31 MB temp file that nobody reads: the server's RSS before and after.
  fds    2,000 idle connections against a server held to 1,024 descriptors, then a real user's
         page and login: how long the user waited, with the default caps and with caps above
         the descriptors (so that accept itself runs out).

  bench/network.py [--server build/server/jobimages] [temp] [fds]
"""
import argparse
import os
import resource
import socket
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

# Seconds to let the server settle (write into socket buffers, shed) before a reading.
SETTLE = 2
# Longest a real user's walk may take before it counts as failed.
USER_PATIENCE = 60


def walk(server):
    """Seconds a fresh user needs for the page and a login, or None when it failed."""
    from harness import ACCOUNTS, Page
    account = ACCOUNTS["fixture"]
    began = time.monotonic()
    deadline = began + USER_PATIENCE
    while time.monotonic() < deadline:
        try:
            page = Page(server)
            status, _ = page.login(account["user"], account["password"])
            if status == 200:
                return time.monotonic() - began
        except (OSError, AssertionError):
            time.sleep(0.05)
    return None


def bench_temp(args):
    from harness import Server
    server = Server()
    try:
        temp = os.path.join(server.folder, "temp")
        os.makedirs(temp)
        with open(os.path.join(temp, "big.bin"), "wb") as f:
            f.write(os.urandom(31 * 1024 * 1024))
        server.start()
        before = server.rss_kib()
        sockets = []
        for _ in range(60):
            s = socket.create_connection(("127.0.0.1", server.http_port))
            s.sendall(b"GET /temp/big.bin HTTP/1.1\r\nHost: bench\r\n\r\n")
            sockets.append(s)
        time.sleep(SETTLE)
        after = server.rss_kib()
        print(f"temp: 60 unread requests for a 31 MB file: RSS {before / 1024:.1f} MB -> {after / 1024:.1f} MB "
              f"(+{(after - before) / 1024:.1f} MB)")
        for s in sockets:
            s.close()
        server.stop()
    finally:
        server.cleanup()


def bench_fds(args):
    from harness import Server
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    caps = (("default caps", ()),
            ("caps above the descriptors", ("--max-connections", "100000", "--max-connections-per-address", "100000")))
    for label, options in caps:
        server = Server(*options, wrapper=["prlimit", "--nofile=1024:1024"])
        try:
            server.start()
            sockets = []
            for _ in range(2000):
                sockets.append(socket.create_connection(("127.0.0.1", server.http_port)))
            time.sleep(SETTLE)
            took = walk(server)
            result = f"walk took {took:.2f} s" if took is not None else f"walk FAILED within {USER_PATIENCE} s"
            lines = server.log().count("out of file descriptors")
            print(f"fds ({label}): 2,000 idle connections at 1,024 descriptors, then a real user: {result}; "
                  f"'out of file descriptors' lines: {lines}")
            for s in sockets:
                s.close()
            server.stop()
        finally:
            server.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", default=os.path.join(ROOT, "build", "server", "jobimages"))
    parser.add_argument("what", nargs="*", help="temp, fds (default: both)")
    args = parser.parse_args()
    os.environ.setdefault("JOBIMAGES_SERVER", os.path.abspath(args.server))
    os.environ.setdefault("JOBIMAGES_FIXTURES", os.path.join(ROOT, "tests", "fixtures"))
    os.environ.setdefault("JOBIMAGES_MAKE_CERTS", os.path.join(ROOT, "scripts", "make-dev-certs"))
    for what in args.what or ["temp", "fds"]:
        {"temp": bench_temp, "fds": bench_fds}[what](args)


if __name__ == "__main__":
    main()
