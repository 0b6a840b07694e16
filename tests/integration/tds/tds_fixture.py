"""Starts tests/fixtures/tds_server.py on a fresh copy of the fixture database."""

import os
import subprocess
import sys
import tempfile
import threading
import unittest

FIXTURES = os.environ.get("JOBIMAGES_FIXTURES") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures")
USER, PASSWORD, DATABASE = "jobimages", "s3cret", "JobImages"
# How long the server may take to print its port.
START_SECONDS = 10

PERSON_LOOKUP = ("Select E_First, E_Last, company_id, respperson.respperson_id, passwor, "
                 "resploc.sclocation_id from \r\nrespperson, resploc where e_email = ? and "
                 "passwor = ?\r\nand respperson.respperson_id = resploc.respperson_id")
JOB_LOOKUP = ("Select vehicleschedule.CUSTOMER_ID, Customer.n_company from vehicleschedule, "
              "\r\ncustomer where vehicleschedule_id = ? and\r\n"
              "customer.customer_id = vehicleschedule.CUSTOMER_ID")


class TdsServer:
    """One server process; stopped with SIGTERM by stop() or at the end of a with block."""

    def __init__(self, mode="normal", user=USER, password=PASSWORD, tls=None):
        """tls: (certificate, key) files to offer encryption with."""
        self.folder = tempfile.TemporaryDirectory(prefix="tds-test-")
        db = os.path.join(self.folder.name, "jobs.sqlite")
        command = [sys.executable, os.path.join(FIXTURES, "tds_server.py"), "--db", db,
                   "--init", os.path.join(FIXTURES, "schema.sql"),
                   os.path.join(FIXTURES, "seed.sql"), "--mode", mode,
                   "--database", DATABASE]
        if user is not None:
            command += ["--user", user, "--password", password]
        if tls:
            command += ["--tls-cert", tls[0], "--tls-key", tls[1]]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, encoding="utf-8")
        self.port = self._read_port()

    def _read_port(self):
        line = []
        reader = threading.Thread(target=lambda: line.append(self.process.stdout.readline()))
        reader.start()
        reader.join(START_SECONDS)
        if not line or not line[0].startswith("PORT "):
            self.stop()
            raise RuntimeError("the TDS server did not start: %r" % line)
        return int(line[0].split()[1])

    def command(self, text):
        """Sends a control command ("drop", "mode hang") and waits for its answer."""
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if answer != "OK":
            raise RuntimeError("the TDS server refused %r: %s" % (text, answer))

    def odbc(self, user=USER, password=PASSWORD, database=DATABASE):
        """A FreeTDS connection string; user and password braced as the driver reads them."""
        return ("DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=%d;TDS_Version=7.4;"
                "ClientCharset=UTF-8;DATABASE=%s;UID={%s};PWD={%s};"
                % (self.port, database, user, password))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(START_SECONDS)
        self.process.stdin.close()
        self.process.stdout.close()
        self.folder.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def make_certificates(folder):
    """A root and a server certificate it signed for localhost and 127.0.0.1, made with the
    openssl command: (root, certificate, key)."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True,
                       timeout=START_SECONDS)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test root",
        "-keyout", "root.key", "-out", "root.pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key",
        "-out", "server.csr")
    with open(os.path.join(folder, "server.ext"), "w", encoding="ascii") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "root.pem", "-CAkey", "root.key",
        "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.pem")
    return tuple(os.path.join(folder, name) for name in ("root.pem", "server.pem", "server.key"))


class ServerTestCase(unittest.TestCase):
    """One normal server for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.server = TdsServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
