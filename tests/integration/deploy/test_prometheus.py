"""deploy/prometheus: the alert rules pass promtool's checks and their own unit tests, and
Debian's Prometheus, in the foreground on loopback, scrapes a running server and evaluates them."""
import json
import os
import re
import subprocess
import tempfile
import threading
import unittest
import urllib.request

from harness import PATIENCE, Server
from proxies import DEPLOY, free_port, skip_without, stop_proxy, wait_until

RULES = os.path.join(DEPLOY, "prometheus", "jobimages.rules.yml")
RULE_TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "jobimages.rules.test.yml")
# Prometheus polls fast here so that alerts turn pending within the test's patience.
SCRAPE_SECONDS = 1

CONFIG = """global:
  scrape_interval: {interval}s
  evaluation_interval: {interval}s
rule_files: ["{rules}"]
scrape_configs:
  - job_name: jobimages
    static_configs:
      - targets: ["127.0.0.1:{live}", "127.0.0.1:{dead}"]
"""


def promtool(*args, stdin=None):
    result = subprocess.run(["promtool", *args], input=stdin, capture_output=True, text=True, timeout=PATIENCE)
    return result.returncode, result.stdout + result.stderr


class Prometheus:
    """prometheus in the foreground on a loopback port, its data in a folder of its own."""

    def __init__(self, live_port, dead_port):
        self.folder = tempfile.mkdtemp(prefix="deploy-prometheus-")
        self.port = free_port()
        config = os.path.join(self.folder, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as f:
            f.write(CONFIG.format(interval=SCRAPE_SECONDS, rules=RULES, live=live_port, dead=dead_port))
        self.lines = []
        self.process = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={self.folder}/data",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=lambda: self.lines.extend(self.process.stdout), daemon=True).start()

    def api(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=PATIENCE) as response:
            return json.load(response)["data"]

    def ready(self):
        if self.process.poll() is not None:
            raise AssertionError(f"prometheus stopped:\n{self.log()}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=PATIENCE) as response:
                return response.status == 200
        except OSError:
            return False

    def alerts(self):
        """{(alert name, instance port)} of the alerts pending or firing."""
        return {(a["labels"]["alertname"], a["labels"]["instance"].rsplit(":", 1)[1])
                for a in self.api("/api/v1/alerts")["alerts"]}

    def log(self):
        return "".join(self.lines)

    def cleanup(self):
        stop_proxy(self.process, self.folder)


@skip_without("promtool", "prometheus")
class RulesTest(unittest.TestCase):
    def test_the_rules_pass_promtools_check_and_their_unit_tests(self):
        for args in (("check", "rules", RULES), ("test", "rules", RULE_TESTS)):
            with self.subTest(args=args):
                code, output = promtool(*args)
                self.assertEqual(code, 0, output)

    def test_prometheus_scrapes_a_server_and_raises_the_alerts_its_state_calls_for(self):
        # A cap of one, reached by one logged-in session: near the cap and taking no new pages.
        server = Server("--max-sessions", "1", "--https-port", "off", certs=False)
        self.addCleanup(server.cleanup)
        server.start()
        status, _, metrics = server.request("GET", "/metrics")
        self.assertEqual(status, 200)
        code, output = promtool("check", "metrics", stdin=metrics.decode())
        self.assertEqual((code, output.strip()), (0, ""))
        page = server.open_page()
        self.assertEqual(page.login("ann@example.com", "secret1")[0], 200)

        live, dead = str(server.http_port), str(free_port())
        prometheus = Prometheus(live, dead)
        self.addCleanup(prometheus.cleanup)
        wait_until(prometheus.ready, "prometheus to be ready")
        expected = {("JobImagesInstanceDown", dead), ("JobImagesNotReady", live), ("JobImagesSessionsNearCap", live)}
        wait_until(lambda: prometheus.alerts() >= expected,
                   lambda: f"alerts {expected}, not {prometheus.alerts()}:\n{prometheus.log()}", timeout=2 * PATIENCE)
        # The rest stay quiet: no database failure, no busy or slow event.
        self.assertEqual(prometheus.alerts(), expected)
        # Every rule of the file was loaded and evaluated without an error.
        with open(RULES, encoding="utf-8") as f:
            shipped = re.findall(r"^\s*- alert: (\w+)$", f.read(), re.MULTILINE)
        loaded = {r["name"]: r for g in prometheus.api("/api/v1/rules")["groups"] for r in g["rules"]}
        self.assertEqual(sorted(loaded), sorted(shipped))
        for name, rule in loaded.items():
            with self.subTest(rule=name):
                self.assertEqual(rule["health"], "ok", rule.get("lastError"))


if __name__ == "__main__":
    unittest.main()
