"""deploy/haproxy: Debian's haproxy in front of two servers, TLS 1.2 ending at the proxy."""
import csv
import io
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from harness import PATIENCE, dev_certs
from proxies import DEPLOY, ProxyCases, free_port, render, skip_without, stop_proxy, wait_until

# A hard descriptor limit that proxy hosts are often given.
HARD_DESCRIPTOR_LIMIT = 20000


class HAProxy:
    """haproxy in the foreground on the shipped configuration, its log on standard error."""

    def __init__(self, config_name, servers):
        self.folder = tempfile.mkdtemp(prefix="deploy-haproxy-")
        self.http_port, self.tls_port = free_port(), free_port()
        self.socket = os.path.join(self.folder, "admin.sock")
        pem = os.path.join(self.folder, "jobimages.pem")
        # As the shipped file's recipe makes it: the certificate, its chain, its key.
        with open(pem, "w", encoding="utf-8") as out:
            for name in ("cert.pex", "root.pex", "key.pex"):
                with open(os.path.join(dev_certs(), name), encoding="utf-8") as f:
                    out.write(f.read())
        with open(os.path.join(DEPLOY, "haproxy", config_name), encoding="utf-8") as f:
            template = f.read()
        self.config = os.path.join(self.folder, "haproxy.cfg")
        replacements = [
            ("log /dev/log local0", "log stderr format raw local0"),
            ("    fd-hard-limit 50000\n", f"    fd-hard-limit 50000\n    stats socket {self.socket} level admin\n"),
            ("setenv PUBLIC_HTTPS :443", f"setenv PUBLIC_HTTPS 127.0.0.1:{self.tls_port}"),
            ("setenv PUBLIC_HTTP :80", f"setenv PUBLIC_HTTP 127.0.0.1:{self.http_port}"),
            ("ssl crt /etc/haproxy/certs/jobimages.pem", f"ssl crt {pem}"),
        ]
        replacements += [(f"setenv WEB{i + 1} 10.0.0.1{i + 1}:8078", f"setenv WEB{i + 1} 127.0.0.1:{port}")
                         for i, (name, port) in enumerate(servers.items())]
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(render(template, replacements))
        self.lines = []
        self.process = None

    def start(self):
        checked = subprocess.run(["haproxy", "-c", "-f", self.config], capture_output=True, text=True,
                                 timeout=PATIENCE)
        assert checked.returncode == 0, checked.stdout + checked.stderr
        # The shipped limits must start where the hard descriptor limit is 20,000 (or lower).
        limit = min(resource.getrlimit(resource.RLIMIT_NOFILE)[1], HARD_DESCRIPTOR_LIMIT)
        self.process = subprocess.Popen(["prlimit", f"--nofile={limit}:{limit}", "haproxy", "-db", "-f", self.config],
                                        stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=lambda: self.lines.extend(self.process.stdout), daemon=True).start()
        wait_until(lambda: os.path.exists(self.socket) or self.process.poll() is not None, "haproxy to start")
        assert self.process.poll() is None, f"haproxy stopped:\n{self.log()}"
        return self

    def command(self, text):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(PATIENCE)
            s.connect(self.socket)
            s.sendall(text.encode() + b"\n")
            chunks = []
            while chunk := s.recv(65536):
                chunks.append(chunk)
        return b"".join(chunks).decode()

    def server_states(self):
        """{server name: (status, last check)} of the backend, e.g. ("UP", "L7OK")."""
        rows = csv.DictReader(io.StringIO(self.command("show stat").lstrip("# ")))
        return {row["svname"]: (row["status"], row["check_status"]) for row in rows
                if row["pxname"] == "jobimages" and row["svname"] not in ("FRONTEND", "BACKEND")}

    def wait_state(self, name, status):
        wait_until(lambda: self.server_states()[name][0] == status,
                   lambda: f"{name} to be {status} in haproxy: {self.server_states()}")

    def log(self):
        return "".join(self.lines)

    def cleanup(self):
        stop_proxy(self.process, self.folder)


@skip_without("haproxy", "haproxy")
class HAProxyTest(ProxyCases, unittest.TestCase):
    tls = True

    def start_proxy(self):
        self.proxy = HAProxy("jobimages.cfg", {name: i.http_port for name, i in self.instances.items()})
        self.addCleanup(self.proxy.cleanup)
        self.proxy.start()
        # Both instances answered their readiness checks.
        wait_until(lambda: all(s == ("UP", "L7OK") for s in self.proxy.server_states().values()),
                   lambda: f"both instances to pass their checks: {self.proxy.server_states()}")
        self.http_port, self.tls_port = self.proxy.http_port, self.proxy.tls_port

    def instance_gone(self, name):
        self.proxy.wait_state(name, "DOWN")

    def instance_draining(self, name):
        self.proxy.wait_state(name, "DOWN")


@skip_without("haproxy", "haproxy")
class PassThroughTest(unittest.TestCase):
    def test_the_pass_through_configuration_is_valid(self):
        folder = tempfile.mkdtemp(prefix="deploy-haproxy-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(DEPLOY, "haproxy", "jobimages-passthrough.cfg"), encoding="utf-8") as f:
            text = render(f.read(), [("log /dev/log local0", "log stderr format raw local0")])
        config = os.path.join(folder, "passthrough.cfg")
        with open(config, "w", encoding="utf-8") as f:
            f.write(text)
        checked = subprocess.run(["haproxy", "-c", "-f", config], capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


if __name__ == "__main__":
    unittest.main()
