"""scripts/bootstrap with apt, dpkg and systemctl replaced by recorders: what each kind of setup
asks apt for, and that no service of a package it installs is left to start."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../scripts/bootstrap")
# Longest wait for one run of the script; only a hang reaches it.
PATIENCE = 60
# What only the tests use: none of it may reach a machine that runs the demo.
TEST_TOOLS = {"chromium", "firefox-esr", "webkit2gtk-driver", "xvfb", "clang", "libgtest-dev", "googletest",
              "python3-tds", "haproxy", "nginx", "prometheus"}
SERVICES = {"haproxy", "nginx", "prometheus"}
REAL_APT = "/usr/bin/apt-get"
# Holds apt's fcntl locks as another apt would: takes every path given after the first, says so,
# lets go of them one by one HOLD seconds apart, then writes the file named first.
HOLD = 1.5
HOLD_LOCKS = f"""
import fcntl, os, sys, time
held = []
for path in sys.argv[2:]:
    held.append(os.open(path, os.O_RDWR | os.O_CREAT, 0o640))
    fcntl.lockf(held[-1], fcntl.LOCK_EX)
print("holding", flush=True)
for fd in held:
    time.sleep({HOLD})
    os.close(fd)
open(sys.argv[1], "w").close()
"""
BUILD_AND_RUN = {"cmake", "libboost1.81-dev", "libssl-dev", "unixodbc-dev", "tdsodbc", "libsqliteodbc", "sqlite3"}

# Records each call as "apt-get COMMAND WORDS... policy=yes|no" (options left out; whether the
# install's policy-rc.d was in place), and what a maintainer script asking to start a service
# would be told. The first FAKE_BUSY_<COMMAND> calls of a command find another apt holding a lock.
FAKE_APT = r"""
words=(); skip=0
for a in "$@"; do
  if ((skip)); then skip=0; elif [ "$a" = -o ]; then skip=1; elif [ "${a#-}" = "$a" ]; then words+=("$a"); fi
done
command="${words[0]}"
policy=no; [ -e "$BOOTSTRAP_POLICY_RC_D" ] && policy=yes
calls=$(( $(cat "$FAKE_LOG.$command" 2>/dev/null || echo 0) + 1 )); echo "$calls" >"$FAKE_LOG.$command"
busy="FAKE_BUSY_$command"
if ((calls <= ${!busy:-0})); then
  echo "apt-get $command refused policy=$policy" >>"$FAKE_LOG"
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
  exit 100
fi
echo "apt-get ${words[*]} policy=$policy" >>"$FAKE_LOG"
if [ "$command" = install ]; then "$BOOTSTRAP_POLICY_RC_D" nginx start; echo "policy $?" >>"$FAKE_LOG"; fi
"""

FAKES = {
    # Installed: only the packages named in FAKE_INSTALLED.
    "dpkg-query": 'for p in $FAKE_INSTALLED; do [ "$p" = "${@: -1}" ] && { echo "install ok installed"; exit 0; }; done\n'
                  "exit 1\n",
    "apt-get": FAKE_APT,
    "systemctl": 'echo "systemctl $*" >>"$FAKE_LOG"\n',
    "id": "echo 0\n",
    "npm": "exit 0\n",
}


class BootstrapTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="deploy-bootstrap-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        bin_folder = os.path.join(self.folder, "bin")
        os.makedirs(bin_folder)
        for name, body in FAKES.items():
            path = os.path.join(bin_folder, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write("#!/usr/bin/env bash\n" + body)
            os.chmod(path, 0o755)
        # A copy with no package-lock.json beside it, so that nothing touches node_modules.
        os.makedirs(os.path.join(self.folder, "tree/scripts"))
        self.script = os.path.join(self.folder, "tree/scripts/bootstrap")
        shutil.copy(SCRIPT, self.script)
        self.path = bin_folder + ":/usr/bin:/bin"

    def run_bootstrap(self, *args, installed=(), env=()):
        """(the finished run, the calls apt-get recorded)"""
        log = os.path.join(self.folder, "log")
        for name in os.listdir(self.folder):
            if name.startswith("log"):
                os.remove(os.path.join(self.folder, name))
        open(log, "w").close()
        policy = os.path.join(self.folder, "policy-rc.d")
        env = {"PATH": self.path, "FAKE_LOG": log, "FAKE_INSTALLED": " ".join(installed),
               "BOOTSTRAP_POLICY_RC_D": policy, **dict(env)}
        result = subprocess.run(["bash", self.script, *args], env=env, capture_output=True, text=True,
                                timeout=PATIENCE)
        self.assertFalse(os.path.exists(policy), "the policy written for the install is left behind")
        with open(log, encoding="utf-8") as f:
            return result, f.read().splitlines()

    def bootstrap(self, *args, installed=()):
        """(what apt was asked to install, its policy answers, the services disabled, the output)"""
        result, calls = self.run_bootstrap(*args, installed=installed)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        asked, answers, disabled = set(), [], set()
        for line in calls:
            words = line.split()
            if words[:2] == ["apt-get", "install"]:
                asked |= set(words[2:-1])
            elif words[0] == "policy":
                answers.append(int(words[1]))
            elif words[0] == "systemctl" and "disable" in words:
                disabled |= {w.removesuffix(".service") for w in words if w.endswith(".service")}
        return asked, answers, disabled, result.stdout + result.stderr

    def test_the_demo_setup_asks_for_what_building_and_running_need_and_no_test_tool(self):
        asked, answers, disabled, _ = self.bootstrap()
        self.assertLessEqual(BUILD_AND_RUN, asked)
        self.assertEqual(asked & TEST_TOOLS, set())
        self.assertEqual((answers, disabled), ([101], set()))

    def test_the_test_setup_adds_the_test_tools_and_leaves_no_service_it_installed_enabled(self):
        cases = [
            # (installed before, services the run must disable)
            ((), SERVICES),
            # An administrator's own nginx is left as it is.
            (("nginx",), SERVICES - {"nginx"}),
        ]
        for installed, expected in cases:
            with self.subTest(installed=installed):
                asked, answers, disabled, _ = self.bootstrap("--tests", installed=installed)
                self.assertLessEqual(BUILD_AND_RUN | TEST_TOOLS - set(installed), asked)
                self.assertEqual(asked & set(installed), set())
                # While apt ran, a maintainer script that asked to start a service was told no.
                self.assertEqual(answers, [101])
                self.assertEqual(disabled, expected)

    def test_a_second_run_with_everything_installed_asks_apt_for_nothing(self):
        asked, _, _, _ = self.bootstrap("--tests")
        for args in ((), ("--tests",)):
            with self.subTest(args=args):
                again, answers, disabled, output = self.bootstrap(*args, installed=sorted(asked))
                self.assertEqual((again, answers, disabled), (set(), [], set()), output)

    def test_while_another_apt_holds_its_lock_bootstrap_waits_saying_so_and_installs_once_it_is_free(self):
        # The lists refused twice (apt-get update does not wait), then dpkg's lock once.
        result, calls = self.run_bootstrap(env={"FAKE_BUSY_update": "2", "FAKE_BUSY_check": "1",
                                                "BOOTSTRAP_LOCK_POLL": "1"})
        self.assertEqual(result.returncode, 0, result.stderr)
        # Each call without the packages it names.
        apt = [" ".join(w for w in line.split() if w in ("apt-get", "update", "check", "install", "refused")
                        or w.startswith("policy=")) for line in calls if line.startswith("apt-get")]
        self.assertEqual(apt, ["apt-get update refused policy=no"] * 2 + ["apt-get update policy=no"] +
                         ["apt-get check refused policy=no", "apt-get check policy=no", "apt-get install policy=yes"])
        # Said once for each step that waited, with who holds the lock; apt's own refusals are not
        # shown while it waits.
        waiting = [line for line in result.stderr.splitlines() if line.startswith("bootstrap: waiting")]
        self.assertEqual(len(waiting), 2, result.stderr)
        for line in waiting:
            self.assertRegex(line, r"It is held by process 4242 \(unattended-upgr\)\); giving up in (900|89\d) s$")
        self.assertNotIn("E: Could not get lock", result.stderr)

    def test_an_apt_that_keeps_its_lock_past_the_bound_stops_bootstrap_with_apts_reason_and_no_install(self):
        result, calls = self.run_bootstrap(env={"FAKE_BUSY_update": "1000", "BOOTSTRAP_LOCK_WAIT": "2",
                                                "BOOTSTRAP_LOCK_POLL": "1"})
        self.assertEqual(result.returncode, 100, result.stderr)
        self.assertIn("E: Could not get lock /var/lib/dpkg/lock-frontend", result.stderr)
        self.assertIn("bootstrap: apt was still busy after 2 s (BOOTSTRAP_LOCK_WAIT)", result.stderr)
        self.assertEqual({line.split()[1] for line in calls if line.startswith("apt-get")}, {"update"})

    @unittest.skipUnless(os.path.exists(REAL_APT) and os.geteuid() == 0, "needs apt-get, run as root as bootstrap is")
    def test_with_the_real_apt_and_its_locks_held_by_another_process_bootstrap_waits_for_each(self):
        """The real apt-get in a root of its own (no package source: nothing is installed), while
        another process holds first the package lists' lock, then dpkg's frontend lock."""
        root = os.path.join(self.folder, "root")
        for folder in ("var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "var/lib/dpkg",
                       "etc/apt/apt.conf.d", "etc/apt/sources.list.d", "etc/apt/preferences.d"):
            os.makedirs(os.path.join(root, folder))
        for name in ("var/lib/dpkg/status", "etc/apt/sources.list", "apt.conf"):
            open(os.path.join(root, name), "w").close()
        released = os.path.join(self.folder, "released")
        # Package names are left out: the root has no source to take them from.
        with open(os.path.join(self.folder, "bin", "apt-get"), "w", encoding="utf-8") as f:
            f.write(f"""#!/usr/bin/env bash
words=(); for a in "$@"; do [[ $a == -* || $a == *=* ]] && words+=("$a"); done
command=$(printf '%s\\n' "$@" | grep -m1 -xE 'update|check|install')
echo "apt-get $command released=$([ -e {released} ] && echo yes || echo no)" >>"$FAKE_LOG"
APT_CONFIG={root}/apt.conf exec {REAL_APT} -o Dir={root} -o Dir::State::status={root}/var/lib/dpkg/status \\
    -o Dir::Etc={root}/etc/apt "${{words[@]}}" "$command"
""")
        holder = subprocess.Popen([sys.executable, "-c", HOLD_LOCKS, released,
                                   os.path.join(root, "var/lib/apt/lists/lock"),
                                   os.path.join(root, "var/lib/dpkg/lock-frontend")],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "holding")
        result, calls = self.run_bootstrap(env={"BOOTSTRAP_LOCK_POLL": "1", "BOOTSTRAP_LOCK_WAIT": "30"})
        self.assertEqual(result.returncode, 0, result.stderr)
        waiting = [line for line in result.stderr.splitlines() if line.startswith("bootstrap: waiting")]
        self.assertEqual(len(waiting), 2, result.stderr)
        self.assertIn(f"Could not get lock {root}/var/lib/apt/lists/lock. It is held by process {holder.pid}",
                      waiting[0])
        self.assertIn(f"Unable to acquire the dpkg frontend lock ({root}/var/lib/dpkg/lock-frontend)", waiting[1])
        # The install ran once the other process had let go of both locks.
        self.assertEqual(calls[-1], "apt-get install released=yes")


if __name__ == "__main__":
    unittest.main()
