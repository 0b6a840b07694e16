"""deploy/nginx: Debian's nginx in front of two servers under a path prefix, TLS 1.2 ending at the proxy."""
import os
import re
import socket
import subprocess
import tempfile
import threading
import unittest

from harness import PATIENCE, dev_certs
from proxies import DEPLOY, ProxyCases, free_port, render, skip_without, stop_proxy, wait_until

CONFIG = os.path.join(DEPLOY, "nginx", "jobimages.conf")
# The main configuration Debian's nginx.conf would be: only what this test needs around the shipped file.
MAIN = """daemon off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log stderr notice;
events {{ worker_connections 256; }}
http {{
    access_log off;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    include {folder}/jobimages.conf;
}}
"""


class Nginx:
    def __init__(self, servers):
        self.folder = tempfile.mkdtemp(prefix="deploy-nginx-")
        # The worker process runs as another user and must reach its temp folders.
        os.chmod(self.folder, 0o755)
        self.http_port, self.tls_port = free_port(), free_port()
        with open(CONFIG, encoding="utf-8") as f:
            template = f.read()
        replacements = [
            ("listen 443 ssl;", f"listen 127.0.0.1:{self.tls_port} ssl;"),
            ("listen 80;", f"listen 127.0.0.1:{self.http_port};"),
            ("/etc/nginx/certs/jobimages.pem", os.path.join(dev_certs(), "cert.pex")),
            ("/etc/nginx/certs/jobimages.key", os.path.join(dev_certs(), "key.pex")),
        ]
        text = render(template, replacements)
        for i, port in enumerate(servers.values()):
            text = text.replace(f"10.0.0.1{i + 1}:8078", f"127.0.0.1:{port}")
        with open(os.path.join(self.folder, "jobimages.conf"), "w", encoding="utf-8") as f:
            f.write(text)
        self.main = os.path.join(self.folder, "nginx.conf")
        with open(self.main, "w", encoding="utf-8") as f:
            f.write(MAIN.format(folder=self.folder))
        self.lines = []
        self.process = None

    def start(self):
        command = ["nginx", "-e", "stderr", "-p", self.folder, "-c", self.main]
        checked = subprocess.run([*command, "-t"], capture_output=True, text=True, timeout=PATIENCE)
        assert checked.returncode == 0, checked.stdout + checked.stderr
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=lambda: self.lines.extend(self.process.stdout), daemon=True).start()
        wait_until(lambda: self.listening() or self.process.poll() is not None, "nginx to listen")
        assert self.process.poll() is None, f"nginx stopped:\n{''.join(self.lines)}"
        return self

    def listening(self):
        try:
            socket.create_connection(("127.0.0.1", self.http_port), timeout=PATIENCE).close()
            return True
        except ConnectionRefusedError:
            return False

    def cleanup(self):
        stop_proxy(self.process, self.folder)


@skip_without("nginx", "nginx")
class NginxTest(ProxyCases, unittest.TestCase):
    base_path = "/jobimages"

    def start_proxy(self):
        self.proxy = Nginx({name: i.http_port for name, i in self.instances.items()})
        self.addCleanup(self.proxy.cleanup)
        self.proxy.start()
        self.http_port, self.tls_port = self.proxy.http_port, self.proxy.tls_port

    def test_the_page_loads_with_its_files_under_the_prefix_over_tls(self):
        browser = self.browser(tls=True)
        status, _, body = browser.request("GET", "/jobimages/m")
        self.assertEqual(status, 200)
        # Everything the page fetches from its server (a data: URL is fetched from nowhere).
        assets = sorted({url for url in re.findall(rb'(?:src|href)="([^"]+)"', body) if not url.startswith(b"data:")})
        self.assertTrue(assets)
        for asset in assets:
            with self.subTest(asset=asset):
                self.assertTrue(asset.startswith(b"/jobimages/"), asset)
                status, _, _ = browser.request("GET", asset.decode())
                self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main()
