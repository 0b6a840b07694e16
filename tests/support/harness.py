"""Runs the real server on free loopback ports and talks to it, for the Python tests and the
benchmarks alike: start folders, databases (with a crowd of accounts when asked), the TDS test
server, HTTP and HTTPS requests, the page's events and the walk of tests/fixtures/walk.json."""
import atexit
import functools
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
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("JOBIMAGES_BUILD", os.path.join(ROOT, "build"))
SERVER = os.environ.get("JOBIMAGES_SERVER", os.path.join(BUILD, "server", "jobimages"))
LOAD = os.path.join(BUILD, "bench", "jobimages-load")
FIXTURES = os.environ.get("JOBIMAGES_FIXTURES", os.path.join(ROOT, "tests", "fixtures"))
MAKE_CERTS = os.environ.get("JOBIMAGES_MAKE_CERTS", os.path.join(ROOT, "scripts", "make-dev-certs"))
SCHEMA = os.path.join(FIXTURES, "schema.sql")
# The rows a server starts on: the tests' cases, or the demo's workers for the benchmarks.
SEEDS = {"fixture": os.path.join(FIXTURES, "seed.sql"), "demo": os.path.join(ROOT, "demo", "seed.sql")}
TDS_SERVER = os.path.join(FIXTURES, "tds_server.py")

# Longest wait for anything the server should do at once; only a hang ever reaches it.
PATIENCE = 30
# What a sanitizer prints when it finds a fault; none may appear in a server's output.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")

with open(os.path.join(FIXTURES, "walk.json"), encoding="utf-8") as _f:
    WALK = json.load(_f)
CONTROLS = WALK["controls"]
TEXTS = WALK["texts"]
ACCOUNTS = WALK["accounts"]

@functools.cache
def dev_certs():
    """A folder holding cert.pex, key.pex and root.pex, made once per process."""
    folder = tempfile.mkdtemp(prefix="web-certs-")
    atexit.register(shutil.rmtree, folder, True)
    subprocess.run([MAKE_CERTS, folder], check=True, capture_output=True, timeout=PATIENCE)
    return folder


def session_tag(session_id):
    """The short hash the log names a session by."""
    return hashlib.sha256(session_id.encode()).hexdigest()[:8]


def sqlite_env(path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("JOBIMAGES_DB_")}
    env["JOBIMAGES_DB_SQLITE"] = path
    return env


# The crowd: accounts 1 to N, each able to log in as itself, so that many logins at once are
# not all one account's.

def _crowd(key, k):
    return WALK["crowd"][key].replace("{k}", str(k))


def crowd_account(k, base=None):
    """Account k of the crowd, with the base account's job and customer."""
    base = base or ACCOUNTS["demo"]
    return {"user": _crowd("user", k), "password": _crowd("password", k),
            "name": f"{_crowd('first', k)} {_crowd('last', k)}", "job": base["job"], "customer": base["customer"]}


def _crowd_rows(count):
    """(respperson row, resploc row) of each crowd account: one location, so its login finds one row."""
    first_id, location = WALK["crowd"]["firstId"], WALK["crowd"]["location"]
    for k in range(1, count + 1):
        person = first_id + k
        yield ((person, _crowd("user", k), _crowd("password", k), _crowd("first", k), _crowd("last", k), 0),
               (person, location))


def seed_crowd(connection, count):
    """Adds the crowd's accounts to an open SQLite database."""
    rows = list(_crowd_rows(count))
    connection.executemany("INSERT INTO respperson VALUES (?, ?, ?, ?, ?, ?)", [p for p, _ in rows])
    connection.executemany("INSERT INTO resploc VALUES (?, ?)", [link for _, link in rows])


def crowd_sql(count):
    """The crowd's accounts as SQL statements, for the TDS test server's --init."""
    def text(value):
        return "'" + value.replace("'", "''") + "'"

    lines = []
    for (person, user, password, first, last, company), (_, location) in _crowd_rows(count):
        lines.append(f"INSERT INTO respperson VALUES ({int(person)}, {text(user)}, {text(password)}, {text(first)}, "
                     f"{text(last)}, {int(company)});")
        lines.append(f"INSERT INTO resploc VALUES ({int(person)}, {int(location)});")
    return "\n".join(lines) + "\n"


def make_database(path, seed="fixture", crowd=0):
    """An SQLite job database at path: the schema, one seed's rows and crowd accounts."""
    with sqlite3.connect(path) as db:
        for script in (SCHEMA, SEEDS[seed]):
            with open(script, encoding="utf-8") as f:
                db.executescript(f.read())
        seed_crowd(db, crowd)
    return path


class Tds:
    """The TDS test server on the demo rows (and a crowd); mode is one of normal, refuse, hang, drop."""

    USER, PASSWORD, DATABASE = "jobimages", "bench", "JobImages"

    def __init__(self, folder, mode="normal", crowd=0):
        scripts = [SCHEMA, SEEDS["demo"]]
        self.crowd = crowd
        if crowd:
            scripts.append(os.path.join(folder, "crowd.sql"))
            with open(scripts[-1], "w", encoding="utf-8") as f:
                f.write(crowd_sql(crowd))
        self.process = subprocess.Popen(
            ["/usr/bin/python3", TDS_SERVER, "--db", os.path.join(folder, "tds.sqlite"), "--init", *scripts,
             "--port", "0", "--user", self.USER, "--password", self.PASSWORD, "--database", self.DATABASE,
             "--mode", mode],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError(f"the TDS server did not start: {line!r}")
        self.port = int(line.split()[1])

    def env(self):
        return {"JOBIMAGES_DB_SERVER": "127.0.0.1", "JOBIMAGES_DB_PORT": str(self.port),
                "JOBIMAGES_DB_NAME": self.DATABASE, "JOBIMAGES_DB_USER": self.USER,
                "JOBIMAGES_DB_PASSWORD": self.PASSWORD}

    def mode(self, name):
        self.process.stdin.write(f"mode {name}\n")
        self.process.stdin.flush()
        if self.process.stdout.readline().strip() != "OK":
            raise RuntimeError(f"the TDS server refused mode {name}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(PATIENCE)


class Server:
    """One server process in its own start folder with its own database.

    log_file: the output goes to a file in the start folder rather than a pipe read line by
    line, for runs that log faster than a reader should have to keep up."""

    def __init__(self, *options, env=None, certs=True, wrapper=(), seed="fixture", crowd=0, log_file=False):
        self.folder = tempfile.mkdtemp(prefix="web-server-")
        if certs:
            for name in ("cert.pex", "key.pex", "root.pex"):
                shutil.copy(os.path.join(dev_certs(), name), self.folder)
        self.crowd = crowd  # how many crowd accounts the database has
        self.database = make_database(os.path.join(self.folder, "jobs.db"), seed, crowd)
        self.env = env if env is not None else sqlite_env(self.database)
        self.options = ["--bind", "127.0.0.1", "--http-port", "0", "--https-port", "0",
                        "--start-folder", self.folder, *options]
        self.wrapper = list(wrapper)  # e.g. prlimit, run in front of the server
        self.log_path = os.path.join(self.folder, "server.log") if log_file else None
        self.lines = []
        self.changed = threading.Condition()
        self.process = None
        self.pid = None
        self.http_port = self.https_port = self.admin_port = None

    def option(self, name):
        """The value the server takes for an option: the last one given."""
        values = [self.options[i + 1] for i in range(len(self.options) - 1) if self.options[i] == name]
        return values[-1] if values else None

    def start(self):
        command = [*self.wrapper, SERVER, *self.options]
        if self.log_path:
            with open(self.log_path, "w") as log:
                self.process = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                                stderr=subprocess.STDOUT)
        else:
            self.process = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            threading.Thread(target=self._read, daemon=True).start()
        self.pid = self.process.pid
        self.http_port = int(self.wait_for(r"\bHTTP listening on 127\.0\.0\.1:(\d+)").group(1))
        if self.option("--https-port") != "off":
            self.https_port = int(self.wait_for(r"HTTPS listening on 127\.0\.0\.1:(\d+)").group(1))
        if self.option("--admin-port") not in (None, "off"):
            self.admin_port = int(self.wait_for(r"admin HTTP listening on 127\.0\.0\.1:(\d+)").group(1))
        self.wait_for(r"serving:")
        return self

    def start_again(self):
        """Starts the stopped (or killed) server again in the same folder, on the same ports."""
        ports = {"--http-port": self.http_port, "--https-port": self.https_port}
        for i in range(len(self.options) - 1):
            if self.options[i] in ports and self.options[i + 1] not in ("off", None) and ports[self.options[i]]:
                self.options[i + 1] = str(ports[self.options[i]])
        self.lines = []
        return self.start()

    def _read(self):
        for line in self.process.stderr:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)
            self.changed.notify_all()

    def log(self):
        if self.log_path:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        with self.changed:
            return "\n".join(line for line in self.lines if line is not None)

    def wait_for(self, pattern, timeout=PATIENCE):
        """The first log line matching pattern, waiting for it up to timeout seconds."""
        deadline = time.monotonic() + timeout
        if self.log_path:
            while True:
                found = re.search(pattern, self.log(), re.M)
                if found:
                    return found
                if self.process.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError(f"no log line matches {pattern!r}:\n{self.log()[-3000:]}")
                time.sleep(0.05)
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
        if not self.log_path:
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

    def stop_within(self, sig=signal.SIGTERM, timeout=PATIENCE):
        """Seconds the process took to exit after sig; killed (and None) past timeout."""
        if self.process.poll() is not None:
            return 0.0
        start = time.monotonic()
        self.process.send_signal(sig)
        try:
            self.wait_exit(timeout)
            return time.monotonic() - start
        except subprocess.TimeoutExpired:
            self.cleanup()
            return None

    def cleanup(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.wait_exit()
        shutil.rmtree(self.folder, ignore_errors=True)

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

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

    def url(self, path, tls=False):
        return f"https://127.0.0.1:{self.https_port}{path}" if tls else f"http://127.0.0.1:{self.http_port}{path}"

    def get(self, path):
        """The body of a GET that must answer 200."""
        status, _, body = self.request("GET", path)
        if status != 200:
            raise RuntimeError(f"GET {path}: HTTP {status}")
        return body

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


def _fill(text, account):
    """A walk string with its {key}s replaced by the account's fields, control names and texts."""
    names = {**TEXTS, **CONTROLS, **account}
    return re.sub(r"\{(\w+)\}", lambda m: names[m.group(1)], text) if isinstance(text, str) else text


def walk_steps(account, again=False, first=None, last=None, only=None):
    """The walk's events for account, as dicts ready to send and check: all of them, those from
    the label first to the label last (the ones before count as done), or only the labels in
    only (what was typed at a step left out goes with the next one sent, as the page sends it)."""
    steps, typed, started = [], {}, first is None
    for step in WALK["steps"]:
        started = started or step["label"] == first
        if not started:
            continue
        for role, text in step.get("types", {}).items():
            typed[CONTROLS[role]] = _fill(text, account)
        if not ((again and step.get("firstOnly")) or (only is not None and step["label"] not in only)):
            steps.append({
                "label": step["label"], "control": CONTROLS[step["control"]], "event": step["event"],
                "texts": typed, "endpoint": step.get("endpoint", "event"),
                "pages": {CONTROLS[r]: _fill(t, account) for r, t in step.get("picksAgain", {}).items()} if again
                else {},
                "shows": [(CONTROLS[c], prop, _fill(value, account)) for c, prop, value in step.get("shows", [])],
                "starts_camera": CONTROLS.get(step.get("startsCamera")),
            })
            typed = {}
        if step["label"] == last:
            break
    return steps


class Page:
    """One browser session: loads /m and sends its events in order, keeping what the page
    shows (its description, then every answer's changes) so that following the walk can check it."""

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
        self.shown = {c["name"]: dict(c.get("props", {})) for c in self.boot["page"]["controls"]}
        self.held = None  # the sealed state the last answer that carried one left, as the page keeps it

    def send(self, control, event, texts=None, seq=None, path=None, params=None, pages=None, resume=None):
        """(status, answer) of one event; seq defaults to the next one. resume: a sealed state sent
        with it, as the page does when the server did not know its session."""
        if seq is None:
            self.seq += 1
            seq = self.seq
        body = {"session": self.id, "seq": seq, "control": control, "event": event, "texts": texts or {}}
        if params is not None:
            body["params"] = params
        if pages:
            body["pages"] = pages
        if resume is not None:
            body["resume"] = resume
        path = path or self.boot["endpoints"]["event"]
        status, _, answer = self.server.request("POST", path, body=json.dumps(body),
                                                headers={"Content-Type": "application/json"}, tls=self.tls)
        answer = json.loads(answer) if answer else None
        if status == 200 and answer and "resume" in answer:
            self.held = answer["resume"]
        if status == 200 and answer:
            for change in answer.get("changes", []):
                self.shown.setdefault(change["name"], {}).update(change["props"])
        return status, answer

    def follow(self, account=None, **which):
        """Sends the walk's steps (walk_steps' which) as the account, checking after each that the
        page shows what the walk says; the last (status, answer)."""
        result = None
        for step in walk_steps(account or ACCOUNTS["fixture"], **which):
            # What the user typed and picked shows before the answer comes.
            for field, text in step["texts"].items():
                self.shown.setdefault(field, {})["text"] = text
            for panel, sheet in step["pages"].items():
                self.shown.setdefault(panel, {})["activePage"] = sheet
            result = status, answer = self.send(step["control"], step["event"], step["texts"],
                                                path=self.boot["endpoints"][step["endpoint"]], pages=step["pages"])
            label = f"{step['label']}: HTTP {status}, {answer}"
            assert status == 200 and answer.get("error") is None, label
            for control, prop, value in step["shows"]:
                assert self.shown.get(control, {}).get(prop) == value, f"{label}: {control}.{prop} is not {value!r}"
            if step["starts_camera"]:
                assert {"name": step["starts_camera"], "action": "start"} in answer.get("camera", []), label
        return result

    def capture(self, frame):
        """A tap on the live picture: (status, answer) of the frame sent as the page sends it."""
        capture = WALK["capture"]
        return self.send(CONTROLS[capture["control"]], capture["event"], path=self.boot["endpoints"][capture["endpoint"]],
                         params={capture["param"]: frame})

    def login(self, user, password):
        """Show and the login click with these texts, unchecked: (status, answer) of the click."""
        account = {"user": user, "password": password, "name": "", "job": "", "customer": ""}
        for step in walk_steps(account, only=WALK["loginOnly"]):
            result = self.send(step["control"], step["event"], step["texts"])
        return result


def changed(answer, control, prop):
    """The new value of control's prop in an answer's change list, or None."""
    for change in answer["changes"]:
        if change["name"] == control and prop in change["props"]:
            return change["props"][prop]
    return None


# The benchmarks: servers on the demo rows, the load client and what the machine is doing.

# Sessions enough for the load runs (churn keeps closed sessions for their grace); the attacks
# run with the server's own default instead.
MAX_SESSIONS = "200000"
# Accounts a benchmark's database holds beside the demo's, so that a crowd logs in as many.
CROWD = 1000

# A run stopped with SIGTERM (e.g. by timeout) still stops the servers it started.
def stop_on_sigterm():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))


def bench_server(*options, tds=None, nofile=None, max_sessions=MAX_SESSIONS, crowd=CROWD, cores=None):
    """A started server for a benchmark: the demo rows and the crowd (or the TDS server's), its
    log in a file (a pipe nobody drains fast enough would slow it down)."""
    if max_sessions:
        options = (*options, "--max-sessions", max_sessions)
    env = None
    if tds:
        env = {k: v for k, v in os.environ.items() if not k.startswith("JOBIMAGES_DB_")}
        env.update(tds.env())
        crowd = tds.crowd
    wrapper = ["prlimit", f"--nofile={nofile}:{nofile}"] if nofile else []
    if cores:  # e.g. "0-3": the server runs on these cores only
        wrapper = ["taskset", "-c", cores, *wrapper]
    server = Server(*options, env=env, wrapper=wrapper, seed="demo", crowd=crowd, log_file=True)
    try:
        os.makedirs(os.path.join(server.folder, "temp"))
        return server.start()
    except BaseException:
        server.cleanup()
        raise


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} cores ({model}), {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}"


def tree_cpu_seconds(pid):
    """CPU seconds (user + system) of a process and its children, e.g. nginx's workers."""
    total = 0.0
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = [int(c) for c in f.read().split()]
    except OSError:
        return total
    return total + sum(tree_cpu_seconds(c) for c in children)


def busy_cores(seconds=1.0):
    """Cores busy on the whole machine over a short sample: other work skews every figure."""
    def read():
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
        return sum(fields), fields[3] + fields[4]
    total0, idle0 = read()
    time.sleep(seconds)
    total1, idle1 = read()
    return (1 - (idle1 - idle0) / (total1 - total0)) * os.cpu_count()


def require_build():
    for path in (SERVER, LOAD):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: cmake -S . -B build && cmake --build build -j 8")


def _args(server, args):
    args = list(map(str, args))
    # A server with a crowd is walked by the crowd, unless the run names its accounts.
    if getattr(server, "crowd", 0) and not {"--accounts", "--user"} & set(args):
        args += ["--accounts", str(server.crowd)]
    return args


# Cores the load client is held to (taskset), e.g. "8-14", so that it never shares the
# server's; None: wherever the system puts it.
LOAD_CORES = None


def _command(server, args, tls):
    pin = ["taskset", "-c", LOAD_CORES] if LOAD_CORES else []
    return [*pin, LOAD, "--http-port", str(server.http_port), "--https-port", str(server.https_port),
            "--server-pid", str(server.pid), "--https" if tls else "--http", *args]


def _result(run):
    found = re.search(r"^RESULT (.*)$", run.stdout, re.M)
    result = json.loads(found.group(1)) if found else {"failed": run.stderr.strip() or "no result"}
    result["output"] = run.stdout.replace(found.group(0), "").rstrip() if found else run.stdout
    result["ok"] = run.returncode == 0
    result["stderr"] = run.stderr.strip()
    return result


def _show(result):
    for line in result["output"].splitlines():
        if line.startswith(("walks:", "requests:", "  all events", "client:", "WARNING", "server pid",
                            "background", "after")):
            print("      " + line.strip())


def load(server, *args, tls=False, check=True, quiet=False, cores=None):
    """Runs the load client against server; its RESULT as a dict (with 'output' and 'ok').
    cores: e.g. "4-5", the client runs on these cores only."""
    args = _args(server, args)
    if not quiet:
        print("    jobimages-load " + ("--https " if tls else "") + " ".join(args) + (f" (cores {cores})" if cores else ""))
    pinned = ["taskset", "-c", cores] if cores else []
    result = _result(subprocess.run([*pinned, *_command(server, args, tls)], capture_output=True, text=True))
    if not quiet:
        _show(result)
    _check(server, result, check)
    return result


def _check(server, result, check):
    if result["ok"]:
        return
    print(f"      FAILED: {result['stderr'][:800]}")
    if check:
        log = server.log()[-2000:] if hasattr(server, "log") else ""
        raise SystemExit(f"the load client failed:\n{log}")


def load_processes(server, processes, *args, tls=False):
    """The load client as several processes at once, their figures summed. OpenSSL 3 serialises
    much of a handshake under process-wide locks, so one client process making new TLS
    connections on many threads is its own limit; separate processes are not."""
    args = _args(server, args)
    print(f"    {processes} × jobimages-load " + ("--https " if tls else "") + " ".join(args))
    cpu_before, start = tree_cpu_seconds(server.pid), time.monotonic()
    runs = [subprocess.Popen(_command(server, args, tls), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(processes)]
    results = []
    for p in runs:
        out, err = p.communicate()
        results.append(_result(subprocess.CompletedProcess(p.args, p.returncode, out, err)))
    server_cores = (tree_cpu_seconds(server.pid) - cpu_before) / (time.monotonic() - start)
    total = dict(results[0])
    total["server_cores"] = server_cores
    for key in ("walks", "per_second", "events_per_second", "client_cores"):
        total[key] = sum(r.get(key, 0) for r in results)
    worst = max((r["latency"]["all events"] for r in results if "latency" in r), key=lambda l: l["p99"],
                default={"p50": 0, "p99": 0, "max": 0})
    total["ok"] = all(r["ok"] for r in results)
    total["stderr"] = "; ".join(r["stderr"] for r in results if r["stderr"])
    total["latency"] = {"all events": worst}
    print(f"      {total['walks']} requests, {total['per_second']:.0f} requests/s; worst p99 {worst['p99']:.2f} ms;"
          f" client {total['client_cores']:.2f} cores over {processes} processes;"
          f" server {server_cores:.2f} cores")
    threads = int(args[args.index("--threads") + 1]) if "--threads" in args else 1
    if total["client_cores"] >= 0.8 * processes * threads:
        print(f"      WARNING: the client was busy on {total['client_cores']:.1f} of its {processes * threads} threads:"
              " this figure may be the client's")
    _check(server, total, True)
    return total
