"""scripts/bootstrap with apt, dpkg and systemctl replaced by recorders: what each kind of setup
asks apt for, and that no service of a package it installs is left to start."""
import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../scripts/bootstrap")
# Longest wait for one run of the script; only a hang reaches it.
PATIENCE = 60
# What only the tests use: none of it may reach a machine that runs the demo.
TEST_TOOLS = {"chromium", "firefox-esr", "webkit2gtk-driver", "xvfb", "clang", "libgtest-dev", "googletest",
              "python3-tds", "haproxy", "nginx", "prometheus"}
SERVICES = {"haproxy", "nginx", "prometheus"}
BUILD_AND_RUN = {"cmake", "libboost1.81-dev", "libssl-dev", "unixodbc-dev", "tdsodbc", "libsqliteodbc", "sqlite3"}

FAKES = {
    # Installed: only the packages named in FAKE_INSTALLED.
    "dpkg-query": 'for p in $FAKE_INSTALLED; do [ "$p" = "${@: -1}" ] && { echo "install ok installed"; exit 0; }; done\n'
                  "exit 1\n",
    # Records each call, and what a maintainer script asking to start a service would be told.
    "apt-get": 'echo "apt-get $*" >>"$FAKE_LOG"\n'
               'if [ "$1" = install ]; then "$BOOTSTRAP_POLICY_RC_D" nginx start; echo "policy $?" >>"$FAKE_LOG"; fi\n',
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

    def bootstrap(self, *args, installed=()):
        """(what apt was asked to install, its policy answers, the services disabled, the output)"""
        log = os.path.join(self.folder, "log")
        open(log, "w").close()
        policy = os.path.join(self.folder, "policy-rc.d")
        env = {"PATH": self.path, "FAKE_LOG": log, "FAKE_INSTALLED": " ".join(installed),
               "BOOTSTRAP_POLICY_RC_D": policy}
        result = subprocess.run(["bash", self.script, *args], env=env, capture_output=True, text=True,
                                timeout=PATIENCE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertFalse(os.path.exists(policy), "the policy written for the install is left behind")
        asked, answers, disabled = set(), [], set()
        with open(log, encoding="utf-8") as f:
            for line in f.read().splitlines():
                words = line.split()
                if words[:2] == ["apt-get", "install"]:
                    asked |= {w for w in words[2:] if not w.startswith("-")}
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


if __name__ == "__main__":
    unittest.main()
