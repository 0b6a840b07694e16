"""Sessions of the real program: separate state, event order, errors, time-outs, failed
logins, a slow database and one that hangs."""
import json
import os
import queue
import shutil
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import ACCOUNTS, PATIENCE, SERVER, Server, Tds, changed, crowd_account

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tds"))
from tds_fixture import DATABASE, PASSWORD, USER, TdsServer  # noqa: E402

# A generous bound for an answer that must not wait on anyone else's database call.
PROMPT = 5


def database_links(server):
    """(links sessions hold, links kept in the pool for the next login), from the metrics."""
    _, _, metrics = server.request("GET", "/metrics")
    held = re.search(rb"\njobimages_database_connections (\d+)\n", metrics)
    pooled = re.search(rb"\njobimages_database_connections_pooled (\d+)\n", metrics)
    return int(held.group(1)), int(pooled.group(1))


class SessionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--max-sessions", "6").start()

    @classmethod
    def tearDownClass(cls):
        try:
            # Sessions still live here, one of them connected: ending them must leak nothing.
            assert cls.server.stop() == 0
            cls.server.wait_for(r"ended \(server stopping\)")
        finally:
            cls.server.cleanup()

    def test_two_sessions_keep_separate_greetings_and_state(self):
        ann = self.server.open_page(tls=True)
        zoe = self.server.open_page()
        self.assertNotEqual(ann.id, zoe.id)
        _, answer = ann.login("ann@example.com", "secret1")
        self.assertEqual(changed(answer, "UniLabelWelcome", "caption"), "Welcome Back Ann Archer")
        _, answer = zoe.login("zoe@example.com", "secret4")
        self.assertEqual(changed(answer, "UniLabelWelcome", "caption"), "Welcome Back Zoë Ångström")
        _, answer = ann.send("UnimButJob", "click", {"UnimEditJobno": "5"})
        self.assertEqual(changed(answer, "UnimEditCustomer", "text"), "Acme Haulage Ltd")
        # Zoe's job page never saw Ann's job: its button still validates, nothing is shown.
        _, answer = zoe.send("UnimButJob", "click", {"UnimEditJobno": "77"})
        self.assertEqual(changed(answer, "UnimButJob", "caption"), "Invalid Job#")

    def test_the_same_event_sent_twice_runs_once_and_one_out_of_order_is_refused(self):
        page = self.server.open_page()
        page.login("ann@example.com", "secret1")
        first = page.send("UnimButJob", "click")
        again = page.send("UnimButJob", "click", seq=page.seq)
        self.assertEqual(first, again)
        # The log is written behind the answers: wait for the handler's line, then count.
        self.server.wait_for(rf"session {page.tag} \(127\.0\.0\.1\): UnimButJob\.click raised")
        errors = [line for line in self.server.log().splitlines() if f"session {page.tag} (127.0.0.1):" in line]
        self.assertEqual(len(errors), 1, errors)

        status, answer = page.send("UnimButJob", "click", {"UnimEditJobno": "5"}, seq=page.seq + 2)
        self.assertEqual((status, answer), (409, {"error": "out-of-order", "expected": page.seq + 1}))
        status, answer = page.send("UnimButJob", "click")
        self.assertEqual(status, 200)
        self.assertIsNone(changed(answer, "UnimEditCustomer", "text"))

    def test_a_handler_error_reaches_the_browser_with_a_full_stop_and_the_session_goes_on(self):
        page = self.server.open_page()
        page.login("ann@example.com", "secret1")
        status, answer = page.send("UnimButJob", "click")
        self.assertEqual(status, 200)
        self.assertEqual(answer["error"], "'Enter Job Number' is not a valid integer value.")
        self.server.wait_for(rf"ERROR session {page.tag} \(127\.0\.0\.1\): UnimButJob\.click raised EConvertError: "
                             r"'Enter Job Number' is not a valid integer value$")
        _, answer = page.send("UnimButJob", "click", {"UnimEditJobno": "$1F"})
        self.assertIsNone(answer["error"])
        self.assertEqual(changed(answer, "UnimEditCustomer", "text"), "Hexadecimal Freight")

    def test_a_failed_login_says_so_and_is_logged_with_the_user_and_address_but_never_the_password(self):
        page = self.server.open_page()
        status, answer = page.login("ann@example.com", "not-her-password")
        self.assertEqual((status, changed(answer, "UniLabelWelcome", "caption")), (200, "Login Failed"))
        self.server.wait_for(rf"WARN  login failed for user 'ann@example\.com' from 127\.0\.0\.1 "
                             rf"\(session {page.tag}; \d+ failed for it from this address, \d+ from every address\)$")
        self.assertNotIn("not-her-password", self.server.log())

    def test_a_closed_window_lets_go_of_its_database_link_at_once_and_can_still_look_up_in_its_grace(self):
        page = self.server.open_page()
        held, pooled = database_links(self.server)
        page.login("ann@example.com", "secret1")
        self.assertEqual(database_links(self.server)[0], held + 1)
        # Every open link is a session's or the pool's: the file is open once for each.
        self.assertEqual(self.server.fds_to(self.server.database), sum(database_links(self.server)))
        status, _, _ = self.server.request("POST", "/m/close", body=f'{{"session": "{page.id}"}}')
        self.assertEqual(status, 204)
        deadline = time.monotonic() + PROMPT
        while database_links(self.server)[0] > held and time.monotonic() < deadline:
            time.sleep(0.05)
        # The link went back to the pool, open, for the next login.
        self.assertEqual(database_links(self.server), (held, max(pooled, 1)))
        self.assertEqual(self.server.fds_to(self.server.database), held + max(pooled, 1))
        _, answer = page.send("UnimButJob", "click", {"UnimEditJobno": "5"})
        self.assertEqual(changed(answer, "UnimEditCustomer", "text"), "Acme Haulage Ltd")

    def test_no_password_or_session_id_reaches_the_log(self):
        page = self.server.open_page()
        page.login("ann@example.com", "secret1")
        page.send("UnimButJob", "click")
        # Every line logged up to the handler's error is written once that line is.
        self.server.wait_for(rf"session {page.tag} \(127\.0\.0\.1\): UnimButJob\.click raised")
        log = self.server.log()
        self.assertIn(page.tag, log)
        self.assertNotIn(page.id, log)
        self.assertNotIn("secret1", log)


class QuietServer(Server):
    """A server whose log may keep no start-up line: its port is chosen here and its start
    found by asking it."""

    def start(self):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.http_port = probe.getsockname()[1]
        self.options += ["--http-port", str(self.http_port), "--https-port", "off"]
        self.process = subprocess.Popen([SERVER, *self.options], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self.pid = self.process.pid
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                if self.request("GET", "/healthz")[0] == 200:
                    return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"the server did not start:\n{self.log()}")


class LogLevelTest(unittest.TestCase):
    def test_each_log_level_keeps_its_own_lines_of_a_sessions_life_and_the_summary_of_sessions(self):
        cases = [
            # (level, the levels its lines may have, a line per session, the summary of sessions)
            ("info", {"INFO", "WARN", "ERROR"}, True, True),
            ("warn", {"WARN", "ERROR"}, False, True),
            ("error", {"ERROR"}, False, False),
        ]
        for level, kept, per_session, summary in cases:
            with self.subTest(level=level):
                server = QuietServer("--log-level", level, "--close-grace", "0.2")
                try:
                    server.start()
                    page = server.open_page()
                    page.login("ann@example.com", "secret1")
                    server.request("POST", "/m/close", body=f'{{"session": "{page.id}"}}')
                    ended = 'jobimages_sessions_ended_total{reason="window_closed"} 1'
                    deadline = time.monotonic() + PATIENCE
                    while ended not in server.get("/metrics").decode() and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual(server.stop(), 0)
                    log = server.log()
                finally:
                    server.cleanup()
                self.assertLessEqual({line.split()[1] for line in log.splitlines()}, kept, log)
                self.assertEqual(f"session {page.tag} started" in log, per_session, log)
                self.assertEqual(f"session {page.tag} ended (window closed)" in log, per_session, log)
                # The stop sums up the sessions since the last summary, as each minute does.
                said = re.search(r" WARN  sessions in the last \d+ s: 1 started, 1 ended \(0 live\)$", log, re.M)
                self.assertEqual(bool(said), summary, log)


class LimitsTest(unittest.TestCase):
    def setUp(self):
        self.server = Server("--session-timeout", "3", "--first-event-timeout", "2", "--close-grace", "1",
                             "--max-sessions", "3").start()

    def tearDown(self):
        try:
            self.assertEqual(self.server.stop(), 0)
        finally:
            self.server.cleanup()

    def test_sessions_end_by_their_time_outs_and_close_their_database_connections(self):
        silent = self.server.open_page()
        idle = self.server.open_page()
        closed = self.server.open_page()
        idle.login("ann@example.com", "secret1")
        self.assertEqual(self.server.fds_to(self.server.database), 1)
        closed.send("MainmForm", "show")
        status, _, _ = self.server.request("POST", "/m/close", body=f'{{"session": "{closed.id}"}}')
        self.assertEqual(status, 204)
        for page, reason in ((closed, "window closed"), (idle, "idle")):
            self.server.wait_for(rf"session {page.tag} ended \({reason}\): form and database connection closed")
            status, answer = page.send("MainmForm", "show")
            self.assertEqual((status, answer), (404, {"error": "session-ended"}))
        # A page that never sent an event had no form to close and ended before the idle one.
        self.assertEqual(silent.send("MainmForm", "show"), (404, {"error": "session-ended"}))
        # No session holds a link; what is still open is the pool's, kept for the next login.
        held, pooled = database_links(self.server)
        self.assertEqual(held, 0)
        self.assertEqual(self.server.fds_to(self.server.database), pooled)

    def test_pages_past_a_cap_full_of_logged_in_sessions_get_the_unavailable_message(self):
        for _ in range(3):
            self.server.open_page().login("ann@example.com", "secret1")
        status, headers, body = self.server.request("GET", "/m")
        self.assertEqual(status, 503)
        self.assertEqual(headers["Server"], "New Application")
        self.assertIn(b"Server unavailable, please try later", body)

    def test_pages_that_send_nothing_leave_readiness_alone(self):
        for _ in range(8):
            self.server.open_page()
        self.assertEqual(self.server.request("GET", "/readyz")[::2], (200, b"ready\n"))
        self.assertEqual(self.server.request("GET", "/m")[0], 200)

    def test_a_refusal_at_the_cap_per_address_is_counted_as_such_and_logged_once_with_the_way_out(self):
        server = Server("--max-sessions-per-address", "2").start()
        try:
            pages = [server.open_page() for _ in range(4)]
            for page in pages[:2]:
                page.login("ann@example.com", "secret1")
            self.assertEqual([page.send("MainmForm", "show")[0] for page in pages[2:]], [503, 503])
            _, _, metrics = server.request("GET", "/metrics")
            self.assertIn(b'\njobimages_pages_refused_total{reason="per_address"} 2\n', metrics)
            self.assertIn(b'\njobimages_pages_refused_total{reason="cap"} 0\n', metrics)
            self.assertIn(b"\njobimages_sessions_live 2\n", metrics)
            server.wait_for(r"WARN  sessions from 127\.0\.0\.1 reached the cap per address \(2\): .*"
                            r"raise --max-sessions-per-address, or list their proxy with --trusted-proxy")
            self.assertEqual(server.log().count("reached the cap per address"), 1)
            # The summary line, every 10 s, counts them where they belong too (one line, or two
            # when its time came between the refusals).
            server.wait_for(r"WARN  in the last \d+ s: pages refused 0 at the cap, [12] at the cap per address, "
                            r".*\(2 live sessions\)$")
            self.assertEqual(server.stop(), 0)
        finally:
            server.cleanup()


class FloodTest(unittest.TestCase):
    """Pages nobody logs in to, far more than the cap, beside workers and newcomers who log in."""

    CAP = 8

    def setUp(self):
        self.server = Server("--max-sessions", str(self.CAP)).start()

    def tearDown(self):
        try:
            self.assertEqual(self.server.stop(), 0)
        finally:
            self.server.cleanup()

    def metric(self, name):
        metrics = self.server.request("GET", "/metrics")[2].decode()
        return int(re.search(rf"\njobimages_{re.escape(name)} (\d+)\n", metrics).group(1))

    def flood(self, pages):
        """Shown pages, each first event taken; their statuses."""
        flooded = [self.server.open_page() for _ in range(pages)]
        return flooded, [page.send("MainmForm", "show")[0] for page in flooded]

    def test_a_flood_of_anonymous_pages_ends_only_its_own_sessions_while_workers_and_newcomers_log_in(self):
        workers = [self.server.open_page() for _ in range(3)]
        for worker in workers:
            _, answer = worker.login("ann@example.com", "secret1")
            self.assertEqual(changed(answer, "UniLabelWelcome", "caption"), "Welcome Back Ann Archer")
        first, statuses = self.flood(3 * self.CAP)
        # Between waves of the flood, newcomers come and log in: a first event makes its room.
        for _ in range(2):
            newcomer = self.server.open_page()
            _, answer = newcomer.login("zoe@example.com", "secret4")
            self.assertEqual(changed(answer, "UniLabelWelcome", "caption"), "Welcome Back Zoë Ångström")
            workers.append(newcomer)
            statuses += self.flood(self.CAP)[1]
        # Nobody's first event was refused: only logged-in sessions could have filled the cap.
        self.assertEqual(set(statuses), {200})
        for worker in workers:
            _, answer = worker.send("UnimButJob", "click", {"UnimEditJobno": "5"})
            self.assertEqual(changed(answer, "UnimEditCustomer", "text"), "Acme Haulage Ltd")
        # The flood's first pages were ended for the later ones and are told so.
        self.assertEqual(first[0].send("UniUserName", "enter"), (404, {"error": "session-ended"}))
        self.assertEqual(self.metric('sessions{kind="logged_in"}'), len(workers))
        self.assertEqual(self.metric('sessions{kind="anonymous"}'), self.CAP - len(workers))
        # Every anonymous first event (the flood's and the newcomers' shows) past the places
        # the first three workers left free ended one.
        ended = len(statuses) + 2 - (self.CAP - 3)
        self.assertEqual(self.metric('sessions_made_room_total{kind="anonymous"}'), ended)
        self.assertEqual(self.metric('sessions_ended_total{reason="made_room"}'), ended)
        # One WARN line says so at once; the rest of the minute is only counted.
        self.server.wait_for(r"WARN  made room at the session cap \(8, 1000 per address\): 1 session that was "
                             r"nobody's ended \(0 with the window closed, 1 anonymous; 0 at the cap per address\) "
                             r"from 1 address just now; logged-in sessions are never ended for it")
        self.assertEqual(self.server.log().count("made room at the session cap"), 1)


class SlowDatabaseTest(unittest.TestCase):
    """A database that accepts the connection and never answers: one session waits, others do not."""

    def setUp(self):
        self.silent = socket.create_server(("127.0.0.1", 0))
        self.held = []
        threading.Thread(target=self._hold, daemon=True).start()
        env = {k: v for k, v in os.environ.items() if not k.startswith("JOBIMAGES_DB_")}
        env.update(JOBIMAGES_DB_SERVER="127.0.0.1", JOBIMAGES_DB_PORT=str(self.silent.getsockname()[1]),
                   JOBIMAGES_DB_NAME="jobs", JOBIMAGES_DB_USER="worker", JOBIMAGES_DB_PASSWORD="not-logged")
        self.server = Server(env=env).start()

    def _hold(self):
        try:
            while True:
                connection, _ = self.silent.accept()
                self.held.append(connection)
        except OSError:
            pass  # the listener was closed: the test is over

    def tearDown(self):
        try:
            self.assertEqual(self.server.stop(), 0)
        finally:
            self.server.cleanup()
            self.silent.close()
            for connection in self.held:
                connection.close()

    def test_a_session_waiting_on_its_database_delays_no_other_session(self):
        waiting = self.server.open_page()
        waiting.send("MainmForm", "show")
        result = {}
        login = threading.Thread(target=lambda: result.update(answer=waiting.send(
            "UniBLogin", "click", {"UniUserName": "ann@example.com", "UniEPassword": "secret1"})))
        login.start()
        # The start-up probe is the first connection; the login's is the second.
        deadline = time.monotonic() + PATIENCE
        while len(self.held) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(len(self.held), 2, "the login never reached the database")

        other = self.server.open_page()
        status, answer = other.send("MainmForm", "show")
        self.assertEqual((status, answer["focus"]), (200, "UnimTabLogin"))
        status, answer = other.send("UniUserName", "enter")
        self.assertEqual(status, 200)
        self.assertTrue(login.is_alive(), "the login answered before the other session's events")

        login.join(PATIENCE + 15)
        status, answer = result["answer"]
        self.assertEqual(status, 200)
        self.assertTrue(answer["error"].endswith("."), answer)
        self.server.wait_for(rf"ERROR session {waiting.tag} \(127\.0\.0\.1\): UniBLogin\.click raised EDatabaseError")
        self.assertNotIn("not-logged", self.server.log())
        # The failed connect is counted where an operator looks.
        _, _, metrics = self.server.request("GET", "/metrics")
        self.assertRegex(metrics, rb"\njobimages_database_connect_failures_total [1-9]")
        self.assertRegex(metrics, rb"\njobimages_database_connections 0\n")


class HangingDatabaseTest(unittest.TestCase):
    """The TDS test server in its hang mode: it takes every connection and never answers."""

    DATABASE_WORKERS = 100
    LOGINS = 110

    def setUp(self):
        self.tds = TdsServer(mode="hang")
        env = {k: v for k, v in os.environ.items() if not k.startswith("JOBIMAGES_DB_")}
        env.update(JOBIMAGES_DB_SERVER="127.0.0.1", JOBIMAGES_DB_PORT=str(self.tds.port),
                   JOBIMAGES_DB_NAME=DATABASE, JOBIMAGES_DB_USER=USER, JOBIMAGES_DB_PASSWORD=PASSWORD)
        self.server = Server("--database-workers", str(self.DATABASE_WORKERS), "--database-queue", "0", env=env).start()

    def tearDown(self):
        self.server.cleanup()
        self.tds.stop()

    def login(self, page, answers):
        # A different worker each: logins for one account sent together would wait their turn.
        try:
            answers.put(page.send("UniBLogin", "click", {"UniUserName": f"worker{page.tag}@example.com",
                                                         "UniEPassword": "secret1"}))
        except OSError:
            pass  # the server stopped under the waiting login: that is the test's end

    def database_waits(self):
        metrics = self.server.request("GET", "/metrics")[2]
        return int(re.search(rb"\njobimages_database_waits (\d+)", metrics).group(1))

    def answered_promptly(self, page, control, event):
        started = time.monotonic()
        status, answer = page.send(control, event)
        self.assertEqual(status, 200)
        self.assertLess(time.monotonic() - started, PROMPT, f"{control}.{event} waited on the database")
        return answer

    def test_logins_on_a_hanging_database_stall_only_themselves_and_a_stop_leaves_them(self):
        pages = [self.server.open_page() for _ in range(self.LOGINS)]
        for page in pages:
            page.send("MainmForm", "show")
        answers = queue.Queue()
        for page in pages[:self.DATABASE_WORKERS]:
            threading.Thread(target=self.login, args=(page, answers), daemon=True).start()
        # Every database worker holds a login before the others are sent: the logins travel on
        # threads of their own, and on a loaded machine the last could reach the server late.
        deadline = time.monotonic() + PATIENCE
        while self.database_waits() < self.DATABASE_WORKERS:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        for page in pages[self.DATABASE_WORKERS:]:
            threading.Thread(target=self.login, args=(page, answers), daemon=True).start()
        # Past the bound on database waits a login is declined at once, not queued.
        for _ in range(self.LOGINS - self.DATABASE_WORKERS):
            status, answer = answers.get(timeout=PATIENCE)
            self.assertEqual((status, answer["error"]), (200, "Server busy, please try again."))

        # Every database worker is waiting now; a new page and its focus events go on.
        other = self.server.open_page()
        self.assertEqual(self.answered_promptly(other, "MainmForm", "show")["focus"], "UnimTabLogin")
        for control in ("UniUserName", "UniEPassword", "UniUserName"):
            self.answered_promptly(other, control, "enter")
        self.assertTrue(answers.empty(), "a login answered although its database never did")

        started = time.monotonic()
        self.assertEqual(self.server.stop(), 0)
        # The driver's own login time-out is 15 s: the stop did not wait for it.
        self.assertLess(time.monotonic() - started, 12)
        self.server.wait_for(r"stopped with \d+ handlers still waiting on the database")


class CrewTest(unittest.TestCase):
    """People who share one login, as a depot's crew does at a shift's start: one address, one account."""

    PEOPLE = 30
    PROOF = r"jobimages_device=[A-Za-z0-9_-]+; Path=/m; Max-Age=2592000; HttpOnly; SameSite=Strict"

    def setUp(self):
        self.server = Server().start()
        self.addCleanup(self.server.cleanup)

    def click(self, page, ready, answers, tls=False):
        body = json.dumps({"session": page.id, "seq": page.seq + 1, "control": "UniBLogin", "event": "click",
                           "texts": {"UniUserName": "ann@example.com", "UniEPassword": "secret1"}})
        if ready:
            ready.wait()
        answers.put(self.server.request("POST", "/m/event", body=body, headers={"Content-Type": "application/json"},
                                        tls=tls))

    def test_a_crew_logging_in_to_one_account_at_once_is_greeted_every_one_and_each_phone_gets_a_proof(self):
        pages = [self.server.open_page() for _ in range(self.PEOPLE)]
        for page in pages:
            page.send("MainmForm", "show")
        # Every page is shown before any clicks: the clicks go together.
        ready = threading.Barrier(self.PEOPLE, timeout=PATIENCE)
        answers = queue.Queue()
        for page in pages:
            threading.Thread(target=self.click, args=(page, ready, answers), daemon=True).start()
        proofs = set()
        for _ in range(self.PEOPLE):
            status, headers, body = answers.get(timeout=PATIENCE)
            answer = json.loads(body)
            self.assertEqual((status, answer["error"]), (200, None))
            self.assertEqual(changed(answer, "UniLabelWelcome", "caption"), "Welcome Back Ann Archer")
            self.assertRegex(headers["Set-Cookie"], f"^{self.PROOF}$")
            proofs.add(headers["Set-Cookie"])
        self.assertEqual(len(proofs), self.PEOPLE, "each phone is a device of its own")
        # Over HTTPS the proof is sent back over HTTPS only.
        page = self.server.open_page(tls=True)
        page.send("MainmForm", "show")
        self.click(page, None, answers, tls=True)
        status, headers, _ = answers.get(timeout=PATIENCE)
        self.assertRegex(headers["Set-Cookie"], f"^{self.PROOF}; Secure$")


class CrowdTest(unittest.TestCase):
    """Crowd accounts beside a database's own rows, as the load runs log in with them."""

    def test_each_crowd_account_walks_as_itself_on_sqlite_and_over_tds(self):
        folder = tempfile.mkdtemp(prefix="crowd-tds-")
        self.addCleanup(shutil.rmtree, folder, True)
        tds = Tds(folder, crowd=3)
        self.addCleanup(tds.stop)
        env = {k: v for k, v in os.environ.items() if not k.startswith("JOBIMAGES_DB_")}
        env.update(tds.env())
        for name, server, base in (("sqlite", Server(crowd=3), ACCOUNTS["fixture"]),
                                   ("tds", Server(env=env), ACCOUNTS["demo"])):
            self.addCleanup(server.cleanup)
            server.start()
            for k in (1, 3):
                with self.subTest(database=name, account=k):
                    server.open_page().follow(crowd_account(k, base), last="confirm customer")


if __name__ == "__main__":
    unittest.main()
