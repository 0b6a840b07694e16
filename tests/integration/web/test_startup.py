"""Starting and stopping the real program: failures name their cause, signals stop it cleanly."""
import os
import re
import shutil
import signal
import socket
import subprocess
import unittest

from harness import PATIENCE, SANITIZER_REPORTS, SERVER, Server, dev_certs, sqlite_env

# Exit statuses of a failed start: settings that can never work (EX_CONFIG, which the systemd
# units do not restart), and everything else.
BAD_SETTINGS = 78
START_FAILED = 1


class StartupTest(unittest.TestCase):
    def run_server(self, server):
        """Exit code and output of a server that is expected to stop on its own."""
        server.process = subprocess.Popen([SERVER, *server.options], env=server.env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = server.process.communicate(timeout=PATIENCE)
        for report in SANITIZER_REPORTS:
            self.assertNotIn(report, err)
        return server.process.returncode, out + err

    def failure(self, server, status):
        """The output of a server that must fail to start with this exit status."""
        try:
            code, output = self.run_server(server)
        finally:
            server.cleanup()
        self.assertEqual(code, status, output)
        self.assertNotIn("serving:", output)
        return output

    def test_start_failures_name_the_cause_and_bad_settings_exit_with_their_own_status(self):
        taken = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(taken.close)
        port = taken.getsockname()[1]
        # A copy of this server already listening: its network threads share their port with
        # each other, never with another process.
        running = Server().start()
        self.addCleanup(running.cleanup)

        def without(name):
            server = Server()
            os.remove(os.path.join(server.folder, name))
            return server

        def garbled(name):
            server = Server()
            with open(os.path.join(server.folder, name), "w") as f:
                f.write("not a PEM file\n")
            return server

        def mismatched_key():
            server = Server()
            other = os.path.join(server.folder, "other")
            subprocess.run([os.environ["JOBIMAGES_MAKE_CERTS"], other], check=True, capture_output=True)
            shutil.copy(os.path.join(other, "key.pex"), server.folder)
            return server

        cases = [
            # (server, what the log says, exit status): only what may come right is worth a restart.
            (Server("--http-port", str(port)),
             f"cannot listen on 127.0.0.1:{port}: Address already in use", START_FAILED),
            (Server("--https-port", str(port)),
             f"cannot listen on 127.0.0.1:{port}: Address already in use", START_FAILED),
            (Server("--http-port", str(running.http_port)),
             f"cannot listen on 127.0.0.1:{running.http_port}: Address already in use", START_FAILED),
            (Server("--accept", "each"), "--accept takes per-thread or handed-round, not 'each'", BAD_SETTINGS),
            (without("cert.pex"), "cert.pex: No such file or directory", START_FAILED),
            (without("key.pex"), "key.pex: No such file or directory", START_FAILED),
            (without("root.pex"), "root.pex: No such file or directory", START_FAILED),
            (garbled("cert.pex"), "the certificate", START_FAILED),
            (garbled("key.pex"), "the private key", START_FAILED),
            (mismatched_key(), "does not match the certificate", START_FAILED),
            (Server("--http-port", "http"), "--http-port wants a whole number", BAD_SETTINGS),
            (Server("--session-timeout", "0"), "--session-timeout wants a number of seconds above 0", BAD_SETTINGS),
            (Server("--bind", "localhost"), "'localhost' is not an IP address", BAD_SETTINGS),
            (Server("--no-such-option"), "unknown option '--no-such-option'", BAD_SETTINGS),
            (Server("--start-folder", "/nonexistent/folder"), "/nonexistent/folder is not a folder", START_FAILED),
            (Server("--base-path", "/a/../b"), "--base-path wants a path like /jobs", BAD_SETTINGS),
            (Server("--base-path", "jobs"), "--base-path wants a path like /jobs", BAD_SETTINGS),
            (Server("--instance-id", "web 1"), "--instance-id wants 1 to 32 letters", BAD_SETTINGS),
            (Server("--trusted-proxy", "10.0.0.0/40"), "--trusted-proxy wants an address or a network", BAD_SETTINGS),
            (Server("--drain-timeout", "-1"), "--drain-timeout wants a number of seconds from 0", BAD_SETTINGS),
            (Server("--max-connections", "0"), "--max-connections wants a whole number", BAD_SETTINGS),
            (Server("--admin-bind", "localhost", "--admin-port", "0"),
             "'localhost' is not an IP address", BAD_SETTINGS),
        ]
        for server, cause, status in cases:
            with self.subTest(cause=cause):
                output = self.failure(server, status)
                self.assertIn("ERROR cannot start: ", output)
                self.assertIn(cause, output)


    def test_missing_database_settings_are_a_start_up_error(self):
        server = Server()
        server.env = {k: v for k, v in os.environ.items() if not k.startswith("JOBIMAGES_DB_")}
        self.assertIn("JOBIMAGES_DB_SERVER is not set", self.failure(server, BAD_SETTINGS))
        server = Server()
        server.env = dict(server.env, JOBIMAGES_DB_SERVER="db.example.com")
        self.assertIn("set one", self.failure(server, BAD_SETTINGS))

    def test_the_database_is_tried_at_start_and_one_that_cannot_be_opened_is_named_without_refusing_to_start(self):
        missing = "/nonexistent/jobs.db"
        named = rf"database unreachable: SQLite database {re.escape(missing)}: connect failed: no such file"
        cases = [
            ((), None, r"INFO  database reachable: SQLite database .*jobs\.db$", (200, b"ready\n"), b"1"),
            ((), missing, "ERROR  ?" + named, (200, b"ready; database unreachable\n"), b"0"),
            (("--ready-needs-database", "on"), missing, "ERROR  ?" + named, (503, b"database unreachable\n"), b"0"),
        ]
        for options, path, line, ready, up in cases:
            with self.subTest(options=options, path=path):
                server = Server(*options)
                if path:
                    server.env = sqlite_env(path)
                try:
                    server.start()
                    server.wait_for(line)
                    self.assertEqual(server.request("GET", "/readyz")[::2], ready)
                    self.assertIn(b"\njobimages_database_up " + up + b"\n", server.request("GET", "/metrics")[2])
                    if path:
                        # A login names the same target and reason; the page shows the reason only.
                        page = server.open_page()
                        status, answer = page.login("ann@example.com", "secret1")
                        self.assertEqual((status, answer["error"]), (200, "connect failed: no such file."))
                        server.wait_for(r"UniBLogin\.click raised EDatabaseError: connect failed: no such file "
                                        rf"\(connecting to SQLite database {re.escape(missing)}\)$")
                    self.assertEqual(server.stop(), 0)
                finally:
                    server.cleanup()

    def test_help_names_the_options_and_their_defaults(self):
        result = subprocess.run([SERVER, "--help"], capture_output=True, text=True, timeout=PATIENCE, env={})
        self.assertEqual(result.returncode, 0, result.stderr)
        for text in ("--http-port N", "default 8078", "--https-port N", "default 8077", "--session-timeout",
                     "default 600", "--first-event-timeout", "--close-grace", "--max-sessions", "default 20000",
                     "--max-sessions-per-address", "--max-unproven-sessions", "--workers", "--database-workers", "--database-queue",
                     "--https-port N|off", "--network-threads N", "--accept per-thread|handed-round",
                     "--max-connections N",
                     "--max-connections-per-address N", "--drain-timeout S", "--instance-id NAME",
                     "--base-path /PREFIX", "--trusted-proxy CIDR", "--admin-port N", "--admin-bind ADDRESS",
                     "--ready-needs-database on|off"):
            self.assertIn(text, result.stdout)

    def test_the_start_folder_is_the_programs_folder_whatever_the_working_directory(self):
        server = Server()
        server.options = ["--bind", "127.0.0.1", "--http-port", "0", "--https-port", "0"]
        server.process = subprocess.Popen([SERVER, *server.options], env=server.env, cwd=server.folder,
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            first_line = ""
            while "start folder" not in first_line and server.process.poll() is None:
                first_line = server.process.stderr.readline()
            folder = os.path.dirname(os.path.realpath(SERVER))
            self.assertIn(f"start folder {folder},", first_line)
        finally:
            server.process.send_signal(signal.SIGTERM)
            server.process.communicate(timeout=PATIENCE)
            server.cleanup()

    def test_sigint_and_sigterm_end_every_session_and_exit_zero(self):
        for sig, name in ((signal.SIGINT, "SIGINT"), (signal.SIGTERM, "SIGTERM")):
            with self.subTest(signal=name):
                server = Server().start()
                try:
                    page = server.open_page(tls=True)
                    page.login("ann@example.com", "secret1")
                    self.assertEqual(server.stop(sig), 0)
                    server.wait_for(f"stopping on {name}")
                    server.wait_for(rf"session {page.tag} ended \(server stopping\)")
                finally:
                    server.cleanup()


if __name__ == "__main__":
    unittest.main()
