"""Runs the real server on free loopback ports and talks to it: HTTP, HTTPS, the page's events."""
import atexit
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import sqlite3
import ssl
import subprocess
import tempfile
import threading
import time

SERVER = os.environ["JOBIMAGES_SERVER"]
FIXTURES = os.environ["JOBIMAGES_FIXTURES"]
MAKE_CERTS = os.environ["JOBIMAGES_MAKE_CERTS"]

# Longest wait for anything the server should do at once; only a hang ever reaches it.
PATIENCE = 30
# What a sanitizer prints when it finds a fault; none may appear in a server's output.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")

_certs = None


def dev_certs():
    """A folder holding cert.pex, key.pex and root.pex, made once per test process."""
    global _certs
    if _certs is None:
        _certs = tempfile.mkdtemp(prefix="web-certs-")
        atexit.register(shutil.rmtree, _certs, True)
        subprocess.run([MAKE_CERTS, _certs], check=True, capture_output=True, timeout=PATIENCE)
    return _certs


def session_tag(session_id):
    """The short hash the log names a session by."""
    return hashlib.sha256(session_id.encode()).hexdigest()[:8]


def sqlite_env(path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("JOBIMAGES_DB_")}
    env["JOBIMAGES_DB_SQLITE"] = path
    return env


class Server:
    """One server process in its own start folder with the fixture database."""

    def __init__(self, *options, env=None, certs=True, wrapper=()):
        self.folder = tempfile.mkdtemp(prefix="web-server-")
        if certs:
            for name in ("cert.pex", "key.pex", "root.pex"):
                shutil.copy(os.path.join(dev_certs(), name), self.folder)
        self.database = os.path.join(self.folder, "jobs.db")
        with sqlite3.connect(self.database) as db:
            for script in ("schema.sql", "seed.sql"):
                with open(os.path.join(FIXTURES, script), encoding="utf-8") as f:
                    db.executescript(f.read())
        self.env = env if env is not None else sqlite_env(self.database)
        self.options = ["--bind", "127.0.0.1", "--http-port", "0", "--https-port", "0",
                        "--start-folder", self.folder, *options]
        self.wrapper = list(wrapper)  # e.g. prlimit, run in front of the server
        self.lines = []
        self.changed = threading.Condition()
        self.process = None
        self.https_port = self.admin_port = None

    def option(self, name):
        """The value the server takes for an option: the last one given."""
        values = [self.options[i + 1] for i in range(len(self.options) - 1) if self.options[i] == name]
        return values[-1] if values else None

    def start(self):
        self.process = subprocess.Popen([*self.wrapper, SERVER, *self.options], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self.http_port = int(self.wait_for(r"\bHTTP listening on 127\.0\.0\.1:(\d+)").group(1))
        if self.option("--https-port") != "off":
            self.https_port = int(self.wait_for(r"HTTPS listening on 127\.0\.0\.1:(\d+)").group(1))
        if self.option("--admin-port") not in (None, "off"):
            self.admin_port = int(self.wait_for(r"admin HTTP listening on 127\.0\.0\.1:(\d+)").group(1))
        self.wait_for(r"serving:")
        return self

    def _read(self):
        for line in self.process.stderr:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)
            self.changed.notify_all()

    def log(self):
        with self.changed:
            return "\n".join(line for line in self.lines if line is not None)

    def wait_for(self, pattern, timeout=PATIENCE):
        """The first log line matching pattern, waiting for it up to timeout seconds."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines:
                    if line is not None and (found := re.search(pattern, line)):
                        return found
                left = deadline - time.monotonic()
                if None in self.lines or left <= 0:
                    raise AssertionError(f"no log line matches {pattern!r}:\n{self.log()}")
                self.changed.wait(left)

    def wait_exit(self, timeout=PATIENCE):
        code = self.process.wait(timeout=timeout)
        self.wait_for_end_of_output()
        self.process.stdout.close()
        self.process.stderr.close()
        return code

    def wait_for_end_of_output(self):
        deadline = time.monotonic() + PATIENCE
        with self.changed:
            while None not in self.lines and time.monotonic() < deadline:
                self.changed.wait(1)

    def stop(self, sig=signal.SIGTERM):
        """Signals the server; returns its exit code after checking it reported no fault."""
        self.process.send_signal(sig)
        code = self.wait_exit()
        for report in SANITIZER_REPORTS:
            if report in self.log():
                raise AssertionError(f"the server reported a fault:\n{self.log()}")
        return code

    def cleanup(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.wait_exit()
        shutil.rmtree(self.folder, ignore_errors=True)

    def tls_context(self):
        return ssl.create_default_context(cafile=os.path.join(self.folder, "root.pex"))

    def connection(self, tls=False, port=None):
        if port is not None:
            return http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE)
        if tls:
            return http.client.HTTPSConnection("127.0.0.1", self.https_port, timeout=PATIENCE,
                                               context=self.tls_context())
        return http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=PATIENCE)

    def request(self, method, path, body=None, headers=None, tls=False, port=None):
        """(status, headers, body bytes) of one request on a fresh connection."""
        connection = self.connection(tls, port)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def open_page(self, tls=False, base=""):
        return Page(self, tls, base)

    def fds_to(self, path):
        """How many of the server's open descriptors refer to path."""
        fd_dir = f"/proc/{self.process.pid}/fd"
        count = 0
        for fd in os.listdir(fd_dir):
            try:
                count += os.readlink(os.path.join(fd_dir, fd)) == path
            except OSError:
                pass  # closed while we looked
        return count


class Page:
    """One browser session: loads /m and sends its events in order."""

    def __init__(self, server, tls=False, base=""):
        self.server = server
        self.tls = tls
        status, _, body = server.request("GET", base + "/m", tls=tls)
        assert status == 200, (status, body)
        self.boot = json.loads(re.search(rb'id="boot">(.*?)</script>', body).group(1))
        self.id = self.boot["session"]
        self.tag = session_tag(self.id)
        self.seq = 0
        self.base = base

    def send(self, control, event, texts=None, seq=None, path=None, params=None):
        """(status, answer) of one event; seq defaults to the next one."""
        if seq is None:
            self.seq += 1
            seq = self.seq
        body = {"session": self.id, "seq": seq, "control": control, "event": event, "texts": texts or {}}
        if params is not None:
            body["params"] = params
        path = path or self.boot["endpoints"]["event"]
        status, _, answer = self.server.request("POST", path, body=json.dumps(body),
                                                headers={"Content-Type": "application/json"}, tls=self.tls)
        return status, json.loads(answer) if answer else None

    def login(self, user, password):
        self.send("MainmForm", "show")
        return self.send("UniBLogin", "click", {"UniUserName": user, "UniEPassword": password})


def changed(answer, control, prop):
    """The new value of control's prop in an answer's change list, or None."""
    for change in answer["changes"]:
        if change["name"] == control and prop in change["props"]:
            return change["props"][prop]
    return None
