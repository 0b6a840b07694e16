"""The program's link to SQL Server over FreeTDS, as an installation sets it: a login refused
because the server offers no encryption, and a lookup on a link that stalls after login."""
import os
import time
import unittest

from harness import PATIENCE, Server, changed
from tds_fixture import DATABASE, PASSWORD, USER, TdsServer

# The statement time-out these tests set; FreeTDS gives up on a silent link within it. Long
# enough that twice it (a cancel waited for as long again) shows past the slack below.
QUERY_TIMEOUT = 6
# Room for a busy machine on top of the time-out.
SLACK = 4


def environment(tds, **settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith("JOBIMAGES_DB_")}
    env.update(JOBIMAGES_DB_SERVER="127.0.0.1", JOBIMAGES_DB_PORT=str(tds.port), JOBIMAGES_DB_NAME=DATABASE,
               JOBIMAGES_DB_USER=USER, JOBIMAGES_DB_PASSWORD=PASSWORD, **settings)
    return env


class ProgramLinkTest(unittest.TestCase):
    def start(self, *options, **settings):
        self.tds = TdsServer()
        self.addCleanup(self.tds.stop)
        self.server = Server(*options, env=environment(self.tds, **settings)).start()
        self.addCleanup(self.server.cleanup)
        return self.server

    def test_encryption_required_from_a_server_without_it_starts_and_refuses_the_login_with_a_clear_line(self):
        server = self.start(JOBIMAGES_DB_ENCRYPT="yes")
        server.wait_for(r"INFO  database: FreeTDS to 127\.0\.0\.1:\d+, database JobImages, user jobimages "
                        r"\(encrypted, certificate verified against the system's store for 127\.0\.0\.1")
        page = server.open_page()
        status, answer = page.login("ann@example.com", "secret1")
        self.assertEqual(status, 200)
        self.assertIsNotNone(answer["error"])
        server.wait_for(rf"ERROR database FreeTDS to 127\.0\.0\.1:{self.tds.port}, database JobImages, user "
                        r"jobimages: login refused, .*: the server offers no encryption, so the login was not sent")
        self.assertNotIn(PASSWORD, server.log())
        self.assertNotIn("secret1", server.log())
        # It goes on serving after the refusal, and stops cleanly.
        self.assertEqual(server.request("GET", "/m")[0], 200)
        self.assertEqual(server.stop(), 0)

    def test_a_lookup_on_a_stalled_link_fails_within_its_time_out_frees_its_worker_and_the_next_reconnects(self):
        # One database worker: the job lookup after the stall runs only if the stalled one let go of it.
        server = self.start("--database-workers", "1", "--database-queue", "0",
                            JOBIMAGES_DB_QUERY_TIMEOUT=str(QUERY_TIMEOUT))
        page = server.open_page()
        _, answer = page.login("ann@example.com", "secret1")
        self.assertEqual(changed(answer, "UniLabelWelcome", "caption"), "Welcome Back Ann Archer")
        self.tds.command("mode stall")
        started = time.monotonic()
        status, answer = page.send("UnimButJob", "click", {"UnimEditJobno": "5"})
        waited = time.monotonic() - started
        self.assertEqual(status, 200)
        self.assertIsNotNone(answer["error"])
        self.assertLess(waited, QUERY_TIMEOUT + SLACK)
        server.wait_for(rf"ERROR database FreeTDS to 127\.0\.0\.1:{self.tds.port}, .*: a statement had no answer "
                        rf"within {QUERY_TIMEOUT} s and was cancelled; the link was closed")
        self.tds.command("mode normal")
        _, answer = page.send("UnimButJob", "click", {"UnimEditJobno": "5"})
        self.assertEqual(changed(answer, "UnimEditCustomer", "text"), "Acme Haulage Ltd")
        self.assertLess(time.monotonic() - started, PATIENCE)
        # Two connects on a link left unverified: one line says so, and how to verify it.
        warnings = [line for line in server.log().splitlines() if "WARN  database" in line]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertIn("the link is not verified", warnings[0])
        self.assertIn("set JOBIMAGES_DB_CA_FILE to the server's certificate or its root", warnings[0])


if __name__ == "__main__":
    unittest.main()
