"""A session made again from the sealed state its page holds: after a restart of the real
program, and the states it refuses (changed, another key, another session, expired, closed, held)."""
import json
import os
import re
import time
import unittest

from harness import Server, changed

# Any 64 hex digits make a key; two servers with different ones share nothing.
KEY_A, KEY_B = "ab" * 32, "cd" * 32
JOB_PAGE = {"UnimTabController": "UnimTabJob"}
# The answers' sealed state and its field name may add this many bytes at most.
MAX_EXTRA = 600


def keyed_server(key, *options):
    server = Server(*options)
    path = os.path.join(server.folder, "seal.key")
    with open(path, "w") as f:
        f.write(key + "\n")
    os.chmod(path, 0o600)
    return server.start()


def at_pictures(server):
    page = server.open_page()
    page.follow(last="confirm customer")
    return page


def resumed(server):
    return len(re.findall(r"made again from its page's state", server.log()))


def changed_one_byte(state):
    middle = len(state) // 2
    return state[:middle] + ("A" if state[middle] != "A" else "B") + state[middle + 1:]


class ResumeTest(unittest.TestCase):
    def setUp(self):
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.cleanup()

    def start(self, key, *options):
        self.servers.append(keyed_server(key, *options))
        return self.servers[-1]

    def test_a_walk_killed_at_the_pictures_goes_on_after_a_restart_with_the_same_key(self):
        server = self.start(KEY_A)
        page = at_pictures(server)
        other = self.start(KEY_B)
        foreign = at_pictures(other)
        server.process.kill()
        server.wait_exit()
        server.start_again()

        # Without a state the session is unknown, as before; with one that does not hold, too.
        self.assertEqual(page.send("UnimEditJobno", "enter", pages=JOB_PAGE)[0], 404)
        refusals = [("changed in one byte", changed_one_byte(page.held)),
                    ("sealed with another key", foreign.held),
                    ("not a sealed state", "x" * 40)]
        for name, state in refusals:
            with self.subTest(name):
                status, answer = page.send("UnimEditJobno", "enter", seq=page.seq, pages=JOB_PAGE, resume=state)
                self.assertEqual((status, answer), (404, {"error": "session-ended"}))
        # Another session's own state names that session, not this one.
        foreign.server = server
        status, _ = foreign.send("UnimEditJobno", "enter", pages=JOB_PAGE, resume=page.held)
        self.assertEqual(status, 404)
        self.assertEqual(resumed(server), 0)

        status, answer = page.send("UnimEditJobno", "enter", seq=page.seq, pages=JOB_PAGE, resume=page.held)
        self.assertEqual(status, 200, answer)
        self.assertIsNone(answer["error"])
        status, answer = page.send("UnimButJob", "click", {"UnimEditJobno": "42"})
        self.assertEqual((status, answer["error"]), (200, None))
        self.assertEqual(changed(answer, "UnimEditCustomer", "text"), "Café Müller & Söhne")
        # The greeting and the revealed tabs came back with the state: nothing asked for a login.
        self.assertEqual(page.shown["UniLabelWelcome"]["caption"], "Welcome Back Ann Archer")
        status, answer = page.send("UnimButCustomer", "click", pages=JOB_PAGE)
        self.assertEqual(status, 200)
        self.assertEqual(changed(answer, "UnimTabController", "activePage"), "UnimPictures")
        self.assertIn({"name": "UnimFSCamera1", "action": "start"}, answer["camera"])
        self.assertEqual(resumed(server), 1)
        self.assertNotIn("ann@example.com", server.log().split("made again")[-1])

    def test_the_state_rides_only_on_answers_that_change_it_and_stays_small(self):
        server = self.start(KEY_A)
        page = server.open_page()
        sizes = {}
        for label in ("show", "user focus", "password focus", "login click", "job focus", "validate job",
                      "confirm customer", "camera start"):
            _, answer = page.follow(first=label, last=label)
            sizes[label] = len(json.dumps({"resume": answer["resume"]})) - 2 if "resume" in answer else 0
        self.assertLessEqual(max(sizes.values()), MAX_EXTRA, sizes)
        self.assertTrue(all(sizes[label] for label in ("login click", "validate job", "confirm customer")), sizes)
        # A page still as fresh as a new one has nothing to resume, so the first answer stays small.
        self.assertEqual(sizes["show"], 0, sizes)
        # A camera's notice changes nothing the state holds, and neither does confirming the same again.
        self.assertEqual(sizes["camera start"], 0, sizes)
        _, answer = page.send("UnimButCustomer", "click", pages=JOB_PAGE)
        self.assertNotIn("resume", answer)
        # A state too long to carry is not sent, and the page is told to forget the one it holds.
        _, answer = page.send("UnimButCustomer", "click", {"UnimEditCustomer": "Ltd " * 150}, pages=JOB_PAGE)
        self.assertEqual((answer["error"], answer["resume"]), (None, None))
        print(f"\n  sealed state's bytes on each answer: {sizes}")

    def test_a_state_is_refused_once_expired_once_its_window_closed_and_while_its_session_lives(self):
        server = self.start(KEY_A, "--session-timeout", "2", "--close-grace", "1")
        expired, closed, live = at_pictures(server), at_pictures(server), at_pictures(server)
        stale = live.held
        live.send("UnimEditJobno", "enter", pages=JOB_PAGE)
        live.send("UnimButJob", "click", {"UnimEditJobno": "42"})
        # The instance that holds a session takes its events with or without a state: it never makes a second one.
        status, answer = live.send("UnimButJob", "click", seq=live.seq, resume=stale)
        self.assertEqual((status, answer["error"]), (200, None))
        self.assertEqual(changed(answer, "UnimEditCustomer", "text"), "Café Müller & Söhne")
        status, _, _ = server.request("POST", closed.boot["endpoints"]["close"],
                                      json.dumps({"session": closed.id, "resume": closed.held}))
        self.assertEqual(status, 204)
        server.wait_for(rf"session {closed.tag} ended \(window closed\)")
        time.sleep(2.5)
        server.wait_for(rf"session {expired.tag} ended \(idle\)")
        for name, page in (("expired", expired), ("window closed", closed)):
            with self.subTest(name):
                status, _ = page.send("UnimEditJobno", "enter", pages=JOB_PAGE, resume=page.held)
                self.assertEqual(status, 404)
        self.assertEqual(resumed(server), 0)


if __name__ == "__main__":
    unittest.main()
