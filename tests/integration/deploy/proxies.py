"""Two servers behind a load balancer on loopback, and browsers that walk the page through it.

The proxies run the configurations of deploy/ as shipped, with only their addresses, ports,
certificate and log target replaced (each replacement must match exactly once, so a changed
configuration fails here instead of being tested in a form nobody ships)."""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from harness import CONTROLS, PATIENCE, SANITIZER_REPORTS, WALK, Page, Server, dev_certs

DEPLOY = os.environ["JOBIMAGES_DEPLOY"]
# How long a drained instance lets its live sessions go on in these tests.
DRAIN_SECONDS = 8
# A source address of its own for the browsers, so the servers' logs show whose address they took.
BROWSER_ADDRESS = "127.0.0.3"
INSTANCE_COOKIE = "jobimages_instance"
# A phone's camera frame as a data URL: past the proxies' default body limits (nginx: 1 MiB).
FRAME_BYTES = 3 * 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def render(template, replacements):
    """The configuration text with each (old, new) replaced, each old found exactly once."""
    text = template
    for old, new in replacements:
        found = text.count(old)
        if found != 1:
            raise AssertionError(f"the shipped configuration holds {old!r} {found} times, not once")
        text = text.replace(old, new)
    return text


def stop_proxy(process, folder):
    """Ends a proxy started in the foreground (terminate, then kill) and removes its folder."""
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdout.close()
    shutil.rmtree(folder, ignore_errors=True)


def wait_until(condition, what, timeout=PATIENCE):
    """Polls condition until it holds; what (text, or a function giving it) names it on failure."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what() if callable(what) else what}")
        time.sleep(0.05)


class Instance(Server):
    """One server behind the proxy: plain HTTP only, named, trusting the proxy's address."""

    def __init__(self, name, *options, base_path="", seal_key=None):
        self.base_path = base_path
        if base_path:
            options = ("--base-path", base_path, *options)
        if seal_key:
            options = ("--seal-key", seal_key, *options)
        super().__init__("--instance-id", name, "--https-port", "off", "--trusted-proxy", "127.0.0.1/32",
                         "--drain-timeout", str(DRAIN_SECONDS), "--close-grace", "1", *options, certs=False)
        self.name = name

    def ready(self):
        return self.request("GET", self.base_path + "/readyz")[0]

    def faults(self):
        """What a sanitizer build reported, if anything."""
        return [line for line in self.log().splitlines() if any(r in line for r in SANITIZER_REPORTS)]

    def finish(self, test):
        """Stops a server still running at the end of a test at once; it must exit cleanly."""
        if self.process.poll() is None:
            test.assertEqual(self.stop(signal.SIGINT), 0, self.log())


class Browser:
    """One phone: its own connection to the proxy and its cookies, with Server's request()
    so that harness.Page walks through it."""

    def __init__(self, proxy, tls=False, base_path=""):
        self.proxy = proxy
        self.use_tls = tls
        self.base_path = base_path
        self.cookies = {}
        self.set_cookies = []

    def connection(self):
        port = self.proxy.tls_port if self.use_tls else self.proxy.http_port
        source = (BROWSER_ADDRESS, 0)
        if self.use_tls:
            return http.client.HTTPSConnection("127.0.0.1", port, timeout=PATIENCE, source_address=source,
                                               context=self.proxy.tls_context())
        return http.client.HTTPConnection("127.0.0.1", port, timeout=PATIENCE, source_address=source)

    def request(self, method, path, body=None, headers=None, tls=False):
        headers = dict(headers or {})
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        connection = self.connection()
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            for header in response.headers.get_all("Set-Cookie") or []:
                self.set_cookies.append(header)
                name, _, rest = header.partition("=")
                self.cookies[name.strip()] = rest.split(";", 1)[0]
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def open_page(self):
        return Walk(self)

    @property
    def instance(self):
        return self.cookies.get(INSTANCE_COOKIE)


class Walk(Page):
    """The page's walk in the steps a test may interleave with a failure."""

    def __init__(self, browser):
        super().__init__(browser, browser.use_tls, browser.base_path)
        self.browser = browser
        self.instance = browser.instance

    def send(self, control, event, texts=None, seq=None, path=None, params=None, pages=None, resume=None):
        """As the page sends an event: once more with its sealed state when the session was not known."""
        status, answer = super().send(control, event, texts, seq, path, params, pages, resume)
        if status == 404 and resume is None and self.held and self.resumes:
            status, answer = super().send(control, event, texts, self.seq, path, params, pages, self.held)
        return status, answer

    resumes = True  # a test of the raw protocol turns it off

    # Each part checks what the page must show after it (Page.follow).
    def log_in(self, test):
        self.follow(only=WALK["loginOnly"])

    def find_job(self, test):
        self.follow(first="job focus", last="validate job")

    def send_frame(self, test):
        """A camera capture as a phone sends it: a data URL of megabytes."""
        status, answer = self.capture("data:image/jpeg;base64," + "A" * FRAME_BYTES)
        test.assertEqual(status, 200, answer)

    def confirm(self, test):
        self.follow(first="confirm customer", last="confirm customer")

    def close(self, test):
        status, _, _ = self.server.request("POST", self.boot["endpoints"]["close"], body=json.dumps({"session": self.id}))
        test.assertEqual(status, 204)

    def walk(self, test):
        self.log_in(test)
        self.find_job(test)
        self.confirm(test)
        self.close(test)


class ProxyCases:
    """What every shipped proxy setup must do with two instances, web1 and web2.
    A subclass starts its proxy in start_proxy() and says how it sees an instance go."""

    base_path = ""
    tls = False

    def setUp(self):
        self.instances = {}
        # The instances share a sealing key, as the deploy notes say: a session moves between them.
        folder = tempfile.mkdtemp(prefix="deploy-key-")
        self.addCleanup(shutil.rmtree, folder, True)
        key = os.path.join(folder, "seal.key")
        with open(key, "w") as f:
            f.write(os.urandom(32).hex() + "\n")
        os.chmod(key, 0o600)
        for name in ("web1", "web2"):
            instance = Instance(name, base_path=self.base_path, seal_key=key)
            self.addCleanup(instance.cleanup)
            self.addCleanup(instance.finish, self)
            self.instances[name] = instance.start()
        self.start_proxy()

    def browser(self, tls=None):
        return Browser(self, self.tls if tls is None else tls, self.base_path)

    def pages_on_each_instance(self, per_instance=1, tls=None):
        """{instance name: [walks]}, opening pages until each instance holds per_instance."""
        pages = {name: [] for name in self.instances}
        for _ in range(8 * per_instance):
            page = self.browser(tls).open_page()
            self.assertIn(page.instance, pages, page.browser.set_cookies)
            if len(pages[page.instance]) < per_instance:
                pages[page.instance].append(page)
            if all(len(p) == per_instance for p in pages.values()):
                return pages
        raise AssertionError(f"the proxy did not spread new pages over both instances: {pages}")

    def test_each_walk_stays_on_the_instance_that_opened_its_page(self):
        pages = self.pages_on_each_instance(per_instance=2)
        for name, walks in pages.items():
            for page in walks:
                with self.subTest(instance=name):
                    page.walk(self)
        for name, instance in self.instances.items():
            with self.subTest(instance=name):
                # Both of its sessions were made and ended there, none elsewhere. The log reaches
                # the test through a reader of its own: wait, bounded, for the lines to arrive.
                deadline = time.monotonic() + 10
                while len(re.findall(r"session \w+ started", instance.log())) < 2 and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(len(re.findall(r"session \w+ started", instance.log())), 2, instance.log())

    def test_the_proxy_speaks_tls_1_2_only_marks_the_cookie_secure_over_it_and_passes_camera_frames(self):
        for version, accepted in ((ssl.TLSVersion.TLSv1_2, True), (ssl.TLSVersion.TLSv1_3, False)):
            with self.subTest(version=version.name):
                context = self.tls_context()
                context.minimum_version = context.maximum_version = version
                with socket.create_connection(("127.0.0.1", self.tls_port), timeout=PATIENCE) as raw:
                    if accepted:
                        with context.wrap_socket(raw, server_hostname="localhost") as tls:
                            self.assertEqual(tls.version(), "TLSv1.2")
                    else:
                        with self.assertRaises(ssl.SSLError):
                            context.wrap_socket(raw, server_hostname="localhost")
        for tls in (True, False):
            with self.subTest(tls=tls):
                page = self.browser(tls).open_page()
                (cookie,) = [c for c in page.browser.set_cookies if c.startswith(INSTANCE_COOKIE + "=")]
                self.assertEqual("; Secure" in cookie, tls, cookie)
                self.assertIn("HttpOnly", cookie)
                page.log_in(self)
                page.find_job(self)
                page.confirm(self)
                page.send_frame(self)
                page.close(self)

    def tls_context(self):
        return ssl.create_default_context(cafile=os.path.join(dev_certs(), "root.pex"))

    def test_the_log_names_the_browser_and_never_an_address_it_forged(self):
        browser = self.browser()
        forged = {"X-Forwarded-For": "203.0.113.9", "Forwarded": "for=203.0.113.9"}
        _, _, page = browser.request("GET", self.base_path + "/m", headers=forged)
        session = re.search(rb'"session":"([^"]+)"', page).group(1).decode()
        # A session starts, and is logged, with its page's first event.
        event = json.dumps({"session": session, "seq": 1, "control": CONTROLS["form"], "event": "show", "texts": {}})
        status, _, _ = browser.request("POST", self.base_path + "/m/event", body=event,
                                       headers={**forged, "Content-Type": "application/json"})
        self.assertEqual(status, 200)
        instance = self.instances[browser.instance]
        started = instance.wait_for(r"session \w+ started.*").group(0)
        self.assertNotIn("203.0.113.9", instance.log())
        self.assertIn(BROWSER_ADDRESS, started)

    def test_users_of_a_killed_instance_go_on_at_the_other_and_the_others_too(self):
        pages = self.pages_on_each_instance()
        for walks in pages.values():
            walks[0].log_in(self)
        victim, survivor = self.instances["web1"], self.instances["web2"]
        victim.process.kill()
        victim.wait_exit()
        self.instance_gone("web1")

        moved = pages["web1"][0]
        # Without its sealed state the session is unknown there, as before.
        moved.resumes = False
        status, answer = moved.send(CONTROLS["job"], "enter")
        self.assertEqual((status, answer), (404, {"error": "session-ended"}))
        moved.resumes = True
        moved.seq -= 1
        moved.find_job(self)
        # Made again at web2, which now names itself in the cookie: the proxy sends the rest there.
        self.assertEqual(moved.browser.instance, "web2", moved.browser.set_cookies)
        moved.confirm(self)
        moved.close(self)
        self.assertEqual(len(re.findall("made again from its page's state", survivor.log())), 1)

        kept = pages["web2"][0]
        kept.find_job(self)
        kept.confirm(self)
        kept.close(self)
        self.assertNotIn("ended (server stopping)", survivor.log())

    def test_a_drained_instance_hands_its_walks_over_takes_no_new_page_and_exits_0_at_once(self):
        pages = self.pages_on_each_instance()
        draining, other = self.instances["web1"], self.instances["web2"]
        live = pages["web1"][0]
        live.log_in(self)
        self.assertEqual(draining.ready(), 200)
        signalled = time.monotonic()
        draining.process.send_signal(signal.SIGTERM)
        # Readiness fails at once, before any session has ended.
        wait_until(lambda: draining.ready() != 200, "readiness to fail", timeout=5)
        self.instance_draining("web1")
        for _ in range(4):
            page = self.browser().open_page()
            self.assertEqual(page.instance, "web2", page.browser.set_cookies)
            page.close(self)
        # Gone long before its drain time, its sessions open: they go on elsewhere.
        self.assertEqual(draining.wait_exit(timeout=DRAIN_SECONDS + PATIENCE), 0, draining.log())
        self.assertLess(time.monotonic() - signalled, DRAIN_SECONDS / 2, draining.log())
        self.assertIn("handing over 1 live sessions", draining.log())
        self.assertEqual(draining.faults(), [])

        live.find_job(self)
        live.confirm(self)
        self.assertEqual(live.browser.instance, "web2")
        live.close(self)
        pages["web2"][0].walk(self)
        self.assertEqual(other.ready(), 200)

    # Hooks for what the proxy can tell about its instances.
    def instance_gone(self, name):
        """Waits until the proxy treats the instance as down, where it can tell."""

    def instance_draining(self, name):
        """Waits until the proxy sends the instance no new pages, where it can tell."""


def skip_without(program, package):
    """unittest.skipUnless for a proxy that may not be installed."""
    found = any(os.access(os.path.join(folder, program), os.X_OK)
                for folder in os.environ.get("PATH", "/usr/sbin:/usr/bin").split(":") + ["/usr/sbin"])
    return unittest.skipUnless(found, f"{program} is not installed (apt-get install {package}; "
                                      f"scripts/bootstrap --tests installs it)")
