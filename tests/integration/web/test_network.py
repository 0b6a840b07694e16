"""The network edge of the real program over loopback: readiness and drain, connection caps and
descriptor exhaustion, HTTP only, a base path, the admin port, the whole certificate chain, and
temp files streamed while a slow reader waits."""
import hashlib
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import PATIENCE, Server

UNAVAILABLE = b"Server unavailable, please try later\n"


def started(*options, **kwargs):
    return Server("--network-threads", "2", *options, **kwargs).start()


class NetworkTest(unittest.TestCase):
    def server(self, *options, **kwargs):
        server = started(*options, **kwargs)
        self.addCleanup(server.cleanup)
        return server

    def idle_sockets(self, server, count):
        sockets = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", server.http_port), timeout=PATIENCE)
            self.addCleanup(s.close)
            sockets.append(s)
        return sockets

    @staticmethod
    def wait_until_read(server, sockets):
        """Waits until the server has read all that these sockets sent (its receive queues are empty)."""
        ports = {s.getsockname()[1] for s in sockets}
        deadline = time.monotonic() + PATIENCE
        while True:
            waiting = set()
            with open("/proc/net/tcp") as table:
                for row in table.readlines()[1:]:
                    fields = row.split()
                    local, remote, queues = fields[1], fields[2], fields[4]
                    if int(local.split(":")[1], 16) == server.http_port and int(remote.split(":")[1], 16) in ports:
                        if int(queues.split(":")[1], 16) > 0:
                            waiting.add(remote)
            if not waiting:
                return
            assert time.monotonic() < deadline, f"the server left {len(waiting)} connections unread"
            time.sleep(0.01)

    @staticmethod
    def wait_until_accepted(server):
        """Waits until no connection waits in the server's listen queues for its HTTP port."""
        deadline = time.monotonic() + PATIENCE
        while True:
            with open("/proc/net/tcp") as table:
                rows = [row.split() for row in table.readlines()[1:]]
            # A listening socket (state 0A) shows its accept queue as its receive queue.
            queued = sum(int(r[4].split(":")[1], 16) for r in rows
                         if r[3] == "0A" and int(r[1].split(":")[1], 16) == server.http_port)
            if queued == 0:
                return
            assert time.monotonic() < deadline, f"{queued} connections still wait to be accepted"
            time.sleep(0.01)

    @staticmethod
    def closed_by_server(s, wait=2):
        """True when the server has closed the socket (end of stream or reset) within wait seconds."""
        s.settimeout(wait)
        try:
            return s.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def test_readiness_and_drain_on_sigterm_and_sigint_stops_at_once(self):
        server = self.server("--drain-timeout", "20", "--close-grace", "0.3")
        self.assertEqual(server.request("GET", "/readyz")[::2], (200, b"ready\n"))
        page = server.open_page()
        status, answer = page.login("ann@example.com", "secret1")
        self.assertEqual(status, 200, answer)
        began = time.monotonic()
        server.process.send_signal(signal.SIGTERM)
        server.wait_for("draining: new pages are refused; 1 live sessions")
        self.assertEqual(server.request("GET", "/readyz")[::2], (503, b"draining\n"))
        self.assertEqual(server.request("GET", "/m")[::2], (503, UNAVAILABLE))
        # The live session goes on: its last event again is answered, then it closes its window.
        status, _ = page.send("UniBLogin", "click", {}, seq=page.seq)
        self.assertEqual(status, 200)
        status, _, _ = server.request("POST", "/m/close", body=f'{{"session": "{page.id}"}}')
        self.assertEqual(status, 204)
        self.assertEqual(server.wait_exit(), 0)
        # Liveness only: the drain ended with the last session, long before its 20 s.
        self.assertLess(time.monotonic() - began, 15)
        server.wait_for("drain over: 0 sessions still live")

        for sig, drains in ((signal.SIGINT, False), (signal.SIGTERM, True)):
            with self.subTest(signal=sig):
                server = self.server("--drain-timeout", "1" if drains else "20")
                page = server.open_page()
                # Its first event makes the page a live session, which the stop then ends.
                self.assertEqual(page.send("MainmForm", "show")[0], 200)
                server.process.send_signal(sig)
                self.assertEqual(server.wait_exit(), 0)
                server.wait_for(rf"session {page.tag} ended \(server stopping\)")
                self.assertEqual("draining:" in server.log(), drains)

    def test_idle_connections_are_shed_oldest_first_so_a_real_request_gets_in(self):
        server = self.server("--max-connections", "16")
        # One kept-alive connection reads the counters; each of its requests makes it the newest
        # idle connection, so it is never the one shed.
        observer = server.connection()
        self.addCleanup(observer.close)

        def seen_idle():
            """Connections the server has seen fall idle: idle now, or shed since."""
            observer.request("GET", "/metrics")
            metrics = observer.getresponse().read()
            counter = lambda name: int(re.search(rb"\njobimages_" + name + rb" (\d+)", metrics).group(1))
            return counter(b"idle_connections") + counter(b"connections_shed_total")

        sockets = []
        for opened in range(1, 41):
            sockets += self.idle_sockets(server, 1)
            # Each falls idle before the next opens: the loops may see them in any order otherwise.
            deadline = time.monotonic() + PATIENCE
            while seen_idle() < opened:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.01)
        status, _, body = server.request("GET", "/healthz")
        self.assertEqual((status, body), (200, b"ok\n"))
        self.assertTrue(self.closed_by_server(sockets[0], wait=PATIENCE))
        self.assertFalse(self.closed_by_server(sockets[-1], wait=0.5))
        server.wait_for(r"WARN  connections .*: \d+ idle shed")
        observer.request("GET", "/metrics")
        metrics = observer.getresponse().read()
        shed = int(re.search(rb"\njobimages_connections_shed_total (\d+)", metrics).group(1))
        self.assertGreaterEqual(shed, 24)

    def test_a_table_full_of_busy_connections_refuses_newcomers_until_one_ends(self):
        server = self.server("--max-connections", "3")
        busy = self.idle_sockets(server, 3)
        for s in busy:
            s.sendall(b"GET /healthz HTTP/1.1\r\n")  # a header still coming: busy, never shed
        self.wait_until_read(server, busy)
        refused = socket.create_connection(("127.0.0.1", server.http_port), timeout=PATIENCE)
        self.addCleanup(refused.close)
        self.assertTrue(self.closed_by_server(refused))
        server.wait_for(r"1 refused at the cap of 3")
        busy[0].close()
        deadline = time.monotonic() + PATIENCE
        while True:
            try:
                status, _, _ = server.request("GET", "/healthz")
                break
            except (ConnectionError, OSError):
                # The freed place is given back as the server sees the close.
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
        self.assertEqual(status, 200)

    def test_out_of_descriptors_one_log_line_and_a_real_request_still_gets_in(self):
        # Caps above the descriptors, so that accept itself runs out.
        server = self.server("--max-connections", "1000", wrapper=["prlimit", "--nofile=40:40"])
        self.idle_sockets(server, 80)
        server.wait_for("out of file descriptors")
        # Each loop's listener has a queue of its own: the real request comes once both are
        # empty, as it would come after the crowd through a single queue.
        self.wait_until_accepted(server)
        status, _, body = server.request("GET", "/healthz")
        self.assertEqual((status, body), (200, b"ok\n"))
        self.assertEqual(server.log().count("out of file descriptors"), 1, server.log())
        self.assertIn("file descriptors: at most 40 (the hard limit)", server.log())

    def test_the_descriptor_limit_is_raised_to_the_hard_limit_at_start(self):
        server = self.server(wrapper=["prlimit", "--nofile=256:4096"])
        server.wait_for(r"file descriptors: at most 4096 \(raised from 256\)")
        server.wait_for(r"serving: 2 network threads, .* at most 2048 connections, 256 per address")

    def test_https_off_serves_plain_http_without_certificates(self):
        server = self.server("--https-port", "off", certs=False)
        page = server.open_page()
        self.assertEqual(page.login("ann@example.com", "secret1")[0], 200)
        self.assertNotIn("HTTPS listening", server.log())

    def test_under_a_base_path_the_page_its_files_and_its_events_work_and_nothing_else_answers(self):
        server = self.server("--base-path", "/jobs/")
        page = server.open_page(base="/jobs")
        self.assertEqual(page.boot["endpoints"]["event"], "/jobs/m/event")
        self.assertEqual(page.login("ann@example.com", "secret1")[0], 200)
        _, _, html = server.request("GET", "/jobs/m")
        assets = re.findall(rb'(?:src|href)="(/[^"]+\.(?:js|css))"', html)
        self.assertTrue(assets, html)
        for asset in assets:
            self.assertTrue(asset.startswith(b"/jobs/client/"), asset)
            self.assertEqual(server.request("GET", asset.decode())[0], 200, asset)
        for path, status in (("/jobs/readyz", 200), ("/m", 404), ("/", 404), ("/healthz", 404)):
            self.assertEqual(server.request("GET", path)[0], status, path)

    def test_the_admin_port_serves_health_and_metrics_and_takes_metrics_off_the_public_port(self):
        server = self.server("--admin-port", "0")
        admin = server.admin_port
        cases = [("/metrics", 404, 200), ("/healthz", 200, 200), ("/readyz", 200, 200), ("/m", 200, 404)]
        for path, public, on_admin in cases:
            self.assertEqual(server.request("GET", path)[0], public, path)
            self.assertEqual(server.request("GET", path, port=admin)[0], on_admin, path)
        _, headers, metrics = server.request("GET", "/metrics", port=admin)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        # The admin request's own connection is open while the metrics are written.
        self.assertRegex(metrics, rb"\njobimages_open_connections [1-9]")

    def test_temp_files_stream_whole_while_slow_readers_wait(self):
        server = Server("--network-threads", "2")
        self.addCleanup(server.cleanup)
        temp = os.path.join(server.folder, "temp")
        os.makedirs(temp)
        content = os.urandom(8 * 1024 * 1024)
        with open(os.path.join(temp, "big.bin"), "wb") as f:
            f.write(content)
        server.start()
        slow = self.idle_sockets(server, 20)
        for s in slow:
            s.sendall(b"GET /temp/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            s.recv(1024)  # the answer began; the rest waits on this reader
        status, _, body = server.request("GET", "/healthz")
        self.assertEqual(status, 200)
        status, headers, body = server.request("GET", "/temp/big.bin")
        self.assertEqual((status, int(headers["Content-Length"])), (200, len(content)))
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(content).digest())
        status, headers, body = server.request("HEAD", "/temp/big.bin")
        self.assertEqual((status, headers["Content-Length"], body), (200, str(len(content)), b""))

    def test_both_ways_of_accepting_spread_connections_over_the_loops_and_serve_them(self):
        for mode in ("per-thread", "handed-round"):
            with self.subTest(accept=mode):
                server = self.server("--network-threads", "3", "--accept", mode)
                server.wait_for(rf"serving: 3 network threads, {'a listener each' if mode == 'per-thread' else 'one listener'}")
                for tls in (False, True):
                    page = server.open_page(tls=tls)
                    self.assertEqual(page.login("ann@example.com", "secret1")[0], 200)
                answers = [server.request("GET", "/healthz")[::2] for _ in range(12)]
                self.assertEqual(answers, [(200, b"ok\n")] * 12)

    def test_slow_clients_never_hold_the_only_network_thread(self):
        server = Server("--network-threads", "1")
        self.addCleanup(server.cleanup)
        os.makedirs(os.path.join(server.folder, "temp"))
        with open(os.path.join(server.folder, "temp", "big.bin"), "wb") as f:
            f.write(os.urandom(8 * 1024 * 1024))
        server.start()
        stalls = [  # (port, what the client sends before it stops)
            (server.http_port, b"GET /healthz HTTP/1.1\r\nHo"),
            (server.http_port, b"POST /m/event HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"se"),
            (server.https_port, b"\x16\x03\x01\x02\x00\x01"),  # the start of a TLS hello
            (server.http_port, b"GET /temp/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"),  # then never reads
        ]
        for port, sent in stalls:
            s = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
            self.addCleanup(s.close)
            s.sendall(sent)
        # A page and its events still go through the one loop (the client gives up after PATIENCE).
        page = server.open_page(tls=True)
        self.assertEqual(page.send("MainmForm", "show")[0], 200)
        self.assertEqual(page.login("ann@example.com", "secret1")[0], 200)
        self.assertEqual(server.request("GET", "/healthz")[::2], (200, b"ok\n"))


def make_chain(folder):
    """A root, an intermediate and a server certificate for 127.0.0.1; root.pex holds the
    intermediate then the root. Returns the root certificate's path."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=PATIENCE)

    ca = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
    with open(os.path.join(folder, "ca.ext"), "w") as f:
        f.write(ca)
    with open(os.path.join(folder, "leaf.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "root.key", "-out", "root.crt", "-days", "2",
            "-subj", "/CN=Chain test root", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, subject, issuer, ext in (("mid", "/CN=Chain test intermediate", "root", "ca.ext"),
                                        ("leaf", "/CN=127.0.0.1", "mid", "leaf.ext")):
        openssl("req", *key, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", subject)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.crt", "-CAkey", f"{issuer}.key",
                "-CAcreateserial", "-out", f"{name}.crt", "-days", "2", "-extfile", ext)
    pieces = {"cert.pex": ["leaf.crt"], "key.pex": ["leaf.key"], "root.pex": ["mid.crt", "root.crt"]}
    for target, sources in pieces.items():
        with open(os.path.join(folder, target), "wb") as out:
            for source in sources:
                with open(os.path.join(folder, source), "rb") as f:
                    out.write(f.read())
    return os.path.join(folder, "root.crt")


class CertificateChainTest(unittest.TestCase):
    def test_every_certificate_of_the_root_file_is_sent_in_order_and_the_chain_verifies(self):
        server = Server("--network-threads", "2", certs=False)
        self.addCleanup(server.cleanup)
        root = make_chain(server.folder)
        server.start()
        result = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{server.https_port}", "-showcerts",
                                 "-CAfile", root, "-verify_return_error"], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=PATIENCE)
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        subjects = re.findall(r"^ (\d) s:(.*)$", output, re.MULTILINE)
        self.assertEqual(subjects, [("0", "CN = 127.0.0.1"), ("1", "CN = Chain test intermediate"),
                                    ("2", "CN = Chain test root")])
        self.assertIn("Verify return code: 0 (ok)", output)
        server.stop()


if __name__ == "__main__":
    unittest.main()
