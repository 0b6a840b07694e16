"""Sessions of the real program: separate state, event order, errors, time-outs, a slow database."""
import os
import socket
import threading
import time
import unittest

from harness import PATIENCE, Server, changed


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
        self.server.wait_for(rf"session {page.tag}: UnimButJob\.click raised")
        errors = [line for line in self.server.log().splitlines() if f"session {page.tag}:" in line]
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
        self.server.wait_for(rf"ERROR session {page.tag}: UnimButJob\.click raised EConvertError: "
                             r"'Enter Job Number' is not a valid integer value$")
        _, answer = page.send("UnimButJob", "click", {"UnimEditJobno": "$1F"})
        self.assertIsNone(answer["error"])
        self.assertEqual(changed(answer, "UnimEditCustomer", "text"), "Hexadecimal Freight")

    def test_no_password_or_session_id_reaches_the_log(self):
        page = self.server.open_page()
        page.login("ann@example.com", "secret1")
        page.send("UnimButJob", "click")
        # Every line logged up to the handler's error is written once that line is.
        self.server.wait_for(rf"session {page.tag}: UnimButJob\.click raised")
        log = self.server.log()
        self.assertIn(page.tag, log)
        self.assertNotIn(page.id, log)
        self.assertNotIn("secret1", log)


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
        for page, reason in ((silent, "no first event"), (idle, "idle"), (closed, "window closed")):
            self.server.wait_for(rf"session {page.tag} ended \({reason}\): form and database connection closed")
            status, answer = page.send("MainmForm", "show")
            self.assertEqual((status, answer), (404, {"error": "session-ended"}))
        self.assertEqual(self.server.fds_to(self.server.database), 0)

    def test_pages_past_the_session_cap_get_the_unavailable_message(self):
        for _ in range(3):
            self.server.open_page()
        status, headers, body = self.server.request("GET", "/m")
        self.assertEqual(status, 503)
        self.assertEqual(headers["Server"], "New Application")
        self.assertIn(b"Server unavailable, please try later", body)


class SlowDatabaseTest(unittest.TestCase):
    """A database that accepts the connection and never answers: one session waits, others do not."""

    def setUp(self):
        self.silent = socket.create_server(("127.0.0.1", 0))
        self.accepted = threading.Event()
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
                self.accepted.set()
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
        self.assertTrue(self.accepted.wait(PATIENCE), "the server never reached the database")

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
        self.server.wait_for(rf"ERROR session {waiting.tag}: UniBLogin\.click raised EDatabaseError")
        self.assertNotIn("not-logged", self.server.log())


if __name__ == "__main__":
    unittest.main()
