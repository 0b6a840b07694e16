"""What bench/compare and bench/attack share: the server, the TDS fixture, nginx and the load client."""
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("JOBIMAGES_BUILD", os.path.join(ROOT, "build"))
SERVER = os.path.join(BUILD, "server", "jobimages")
LOAD = os.path.join(BUILD, "bench", "jobimages-load")
SCHEMA = os.path.join(ROOT, "tests", "fixtures", "schema.sql")
DEMO_SEED = os.path.join(ROOT, "demo", "seed.sql")
TDS_SERVER = os.path.join(ROOT, "tests", "fixtures", "tds_server.py")

# A run stopped with SIGTERM (e.g. by timeout) still stops the servers it started.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

# Longest wait for a server to listen; only a fault ever reaches it.
START_SECONDS = 30
# Sessions enough for the load runs (churn keeps closed sessions for their grace); the attacks
# run with the server's own default instead.
MAX_SESSIONS = "200000"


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


def demo_database(path):
    with sqlite3.connect(path) as db:
        for script in (SCHEMA, DEMO_SEED):
            with open(script, encoding="utf-8") as f:
                db.executescript(f.read())


class Tds:
    """The TDS test server on the demo rows; mode is one of normal, refuse, hang, drop."""

    def __init__(self, folder, mode="normal"):
        self.process = subprocess.Popen(
            ["/usr/bin/python3", TDS_SERVER, "--db", os.path.join(folder, "tds.sqlite"), "--init", SCHEMA,
             DEMO_SEED, "--port", "0", "--user", "jobimages", "--password", "bench", "--database", "JobImages",
             "--mode", mode],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            raise RuntimeError(f"the TDS server did not start: {line!r}")
        self.port = int(line.split()[1])

    def env(self):
        return {"JOBIMAGES_DB_SERVER": "127.0.0.1", "JOBIMAGES_DB_PORT": str(self.port),
                "JOBIMAGES_DB_NAME": "JobImages", "JOBIMAGES_DB_USER": "jobimages",
                "JOBIMAGES_DB_PASSWORD": "bench"}

    def mode(self, name):
        self.process.stdin.write(f"mode {name}\n")
        self.process.stdin.flush()
        if self.process.stdout.readline().strip() != "OK":
            raise RuntimeError(f"the TDS server refused mode {name}")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(START_SECONDS)


class Server:
    """One jobimages process in a start folder of its own, on free loopback ports."""

    def __init__(self, *options, tds=None, nofile=None, max_sessions=MAX_SESSIONS, cores=None):
        self.folder = tempfile.mkdtemp(prefix="bench-server-")
        subprocess.run([os.path.join(ROOT, "scripts", "make-dev-certs"), self.folder], check=True,
                       capture_output=True)
        os.makedirs(os.path.join(self.folder, "temp"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("JOBIMAGES_DB_")}
        if tds:
            env.update(tds.env())
        else:
            demo_database(os.path.join(self.folder, "demo.db"))
            env["JOBIMAGES_DB_SQLITE"] = os.path.join(self.folder, "demo.db")
        command = [SERVER, "--bind", "127.0.0.1", "--http-port", "0", "--https-port", "0",
                   "--start-folder", self.folder, *options]
        if max_sessions:
            command += ["--max-sessions", max_sessions]
        if nofile:
            command = ["prlimit", f"--nofile={nofile}:{nofile}", *command]
        if cores:  # e.g. "0-3": the server runs on these cores only
            command = ["taskset", "-c", cores, *command]
        # The log goes to a file: a pipe nobody drains fast enough would slow the server down.
        self.log_path = os.path.join(self.folder, "server.log")
        self.log_file = open(self.log_path, "w")
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=self.log_file,
                                        stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        self.http_port = int(self.wait_for(r"HTTP listening on 127\.0\.0\.1:(\d+)").group(1))
        self.https_port = int(self.wait_for(r"HTTPS listening on 127\.0\.0\.1:(\d+)").group(1))
        self.wait_for(r"serving:")

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_for(self, pattern, timeout=START_SECONDS):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = re.search(pattern, self.log())
            if found:
                return found
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"the server never logged {pattern!r}:\n{self.log()[-3000:]}")

    def url(self, path, tls=False):
        return f"http://127.0.0.1:{self.http_port}{path}" if not tls else f"https://127.0.0.1:{self.https_port}{path}"

    def get(self, path):
        with urllib.request.urlopen(self.url(path), timeout=START_SECONDS) as r:
            return r.read()

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self, sig=signal.SIGTERM, timeout=START_SECONDS):
        """Seconds the process took to exit after sig; killed (and None) past timeout."""
        if self.process.poll() is not None:
            return 0.0
        start = time.monotonic()
        self.process.send_signal(sig)
        try:
            self.process.wait(timeout)
            took = time.monotonic() - start
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            took = None
        self.log_file.close()
        return took

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


def _command(server, args, tls):
    return [LOAD, "--http-port", str(server.http_port), "--https-port", str(server.https_port),
            "--server-pid", str(server.pid), "--https" if tls else "--http", *map(str, args)]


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


def load(server, *args, tls=False, check=True, quiet=False):
    """Runs the load client against server; its RESULT as a dict (with 'output' and 'ok')."""
    if not quiet:
        print("    jobimages-load " + ("--https " if tls else "") + " ".join(map(str, args)))
    result = _result(subprocess.run(_command(server, args, tls), capture_output=True, text=True))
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
    print(f"    {processes} × jobimages-load " + ("--https " if tls else "") + " ".join(map(str, args)))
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
    threads = int(args[list(map(str, args)).index("--threads") + 1]) if "--threads" in map(str, args) else 1
    if total["client_cores"] >= 0.8 * processes * threads:
        print(f"      WARNING: the client was busy on {total['client_cores']:.1f} of its {processes * threads} threads:"
              " this figure may be the client's")
    _check(server, total, True)
    return total
