"""The Debian package, built once by CPack and installed into throwaway roots with dpkg --root."""
import atexit
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

BUILD = os.environ["JOBIMAGES_BUILD"]
CPACK = os.environ["JOBIMAGES_CPACK"]
# Longest wait for one packaging command; only a hang reaches it.
PATIENCE = 120
UNITS = "lib/systemd/system"
UNIT = UNITS + "/jobimages.service"
TEMPLATE = UNITS + "/jobimages@.service"
STATE = "var/lib/jobimages"
# systemd-analyze's exposure score (0 safest, 10 unprotected); the units score 1.2 today.
MAX_EXPOSURE = 2.0
# The exit status of a start with bad settings, which systemd must not restart.
EX_CONFIG = "78"

_package = None


def package():
    """The .deb built from this build tree, made once per test process."""
    global _package
    if _package is None:
        out = tempfile.mkdtemp(prefix="deploy-package-")
        atexit.register(shutil.rmtree, out, True)
        subprocess.run([CPACK, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out],
                       check=True, capture_output=True, timeout=PATIENCE)
        _package = next(os.path.join(out, name) for name in os.listdir(out) if name.endswith(".deb"))
    return _package


def run(*command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=PATIENCE, **options)


class Root:
    """An empty root with its own dpkg database; dpkg runs the package's scripts outside a chroot,
    and they keep to the root through DPKG_ROOT."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="deploy-root-")
        dpkg = os.path.join(self.path, "var/lib/dpkg")
        for folder in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(dpkg, folder))
        for name in ("status", "available"):
            open(os.path.join(dpkg, name), "w").close()

    def dpkg(self, *args):
        result = run("dpkg", f"--root={self.path}", "--force-depends", "--force-script-chrootless",
                     "--log=/dev/null", *args)
        assert result.returncode == 0, result.stdout + result.stderr
        return result.stdout + result.stderr

    def file(self, relative):
        return os.path.join(self.path, relative)

    def read(self, relative):
        with open(self.file(relative), "rb") as f:
            return f.read()

    def owner_and_mode(self, relative):
        info = os.stat(self.file(relative))
        return info.st_uid, info.st_gid, info.st_mode & 0o7777

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def entry_id(root, table):
    """The jobimages entry's number in the root's passwd or group file."""
    with open(root.file(f"etc/{table}"), encoding="utf-8") as f:
        for line in f:
            fields = line.split(":")
            if fields[0] == "jobimages":
                return int(fields[2])
    raise AssertionError(f"no jobimages entry in {table}")


def unit_settings(text):
    """{key: [values]} of a unit file, in order."""
    settings = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith(("#", ";", "[")):
            key, value = line.split("=", 1)
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


class PackageTest(unittest.TestCase):
    def test_the_package_holds_each_file_with_its_mode_and_owner(self):
        listing = run("dpkg-deb", "--contents", package()).stdout
        files = {}
        for line in listing.splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            files[path.removeprefix(".")] = (mode, owner)
        expected = [
            ("/usr/bin/jobimages", "-rwxr-xr-x"),
            ("/usr/lib/jobimages/make-dev-certs", "-rwxr-xr-x"),
            ("/" + UNIT, "-rw-r--r--"),
            ("/" + TEMPLATE, "-rw-r--r--"),
            ("/usr/lib/sysusers.d/jobimages.conf", "-rw-r--r--"),
            # It holds the database password.
            ("/etc/jobimages/jobimages.env", "-rw-------"),
            ("/usr/share/doc/jobimages/copyright", "-rw-r--r--"),
            ("/usr/share/doc/jobimages/examples/haproxy/jobimages.cfg", "-rw-r--r--"),
            ("/usr/share/doc/jobimages/examples/nginx/jobimages.conf", "-rw-r--r--"),
            ("/usr/share/doc/jobimages/examples/prometheus/jobimages.rules.yml", "-rw-r--r--"),
        ]
        for path, mode in expected:
            with self.subTest(path=path):
                self.assertEqual(files.get(path), (mode, "root/root"))
        # The state folder is made by the scripts, for a user the package cannot know at build time.
        self.assertFalse([path for path in files if path.startswith("/var/")])

    def test_the_packaged_readme_links_only_to_files_the_package_holds(self):
        root = tempfile.mkdtemp(prefix="deploy-extract-")
        self.addCleanup(shutil.rmtree, root, True)
        subprocess.run(["dpkg-deb", "--extract", package(), root], check=True, timeout=PATIENCE)
        docs = os.path.join(root, "usr/share/doc/jobimages")
        with open(os.path.join(docs, "README.md"), encoding="utf-8") as f:
            links = re.findall(r"\]\(([^)#]+)\)", f.read())
        local = [link for link in links if "://" not in link]
        self.assertTrue(local)
        for link in local:
            with self.subTest(link=link):
                self.assertTrue(os.path.isfile(os.path.join(docs, link)))

    def test_the_control_data_names_the_libraries_the_drivers_and_the_settings_file(self):
        control = tempfile.mkdtemp(prefix="deploy-control-")
        self.addCleanup(shutil.rmtree, control, True)
        subprocess.run(["dpkg-deb", "--control", package(), control], check=True, timeout=PATIENCE)
        depends = run("dpkg-deb", "--field", package(), "Depends").stdout
        for needed in ("libboost-json1.81.0", "libssl3", "libodbc2", "unixodbc", "tdsodbc | libsqliteodbc",
                       "openssl", "systemd"):
            with self.subTest(depends=needed):
                self.assertRegex(depends, rf"(^|, ){re.escape(needed)}( \(|,|$)")
        with open(os.path.join(control, "conffiles"), encoding="utf-8") as f:
            self.assertEqual(f.read().split(), ["/etc/jobimages/jobimages.env"])
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                self.assertTrue(os.access(os.path.join(control, script), os.X_OK))
                self.assertEqual(run("sh", "-n", os.path.join(control, script)).returncode, 0)

    def test_the_packaged_program_runs_without_its_debugging_symbols(self):
        root = tempfile.mkdtemp(prefix="deploy-extract-")
        self.addCleanup(shutil.rmtree, root, True)
        subprocess.run(["dpkg-deb", "--extract", package(), root], check=True, timeout=PATIENCE)
        program = os.path.join(root, "usr/bin/jobimages")
        self.assertNotIn("debug_info", run("readelf", "-S", program).stdout)
        result = run(program, "--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("--start-folder", result.stdout)
        # --version names the version the package carries (without the package's own release).
        version = run("dpkg-deb", "--field", package(), "Version").stdout.strip()
        result = run(program, "--version")
        self.assertEqual((result.returncode, result.stdout), (0, f"jobimages {version.rsplit('-', 1)[0]}\n"))


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        self.addCleanup(self.root.cleanup)

    def test_an_install_makes_the_user_the_start_folder_and_certificates_the_service_can_read(self):
        with open("/etc/passwd", "rb") as f:
            users = f.read()
        self.root.dpkg("--install", package())
        uid, gid = entry_id(self.root, "passwd"), entry_id(self.root, "group")
        self.assertNotEqual(uid, 0)
        expected = [
            (STATE, (0, gid, 0o750)),
            (STATE + "/temp", (uid, gid, 0o750)),
            (STATE + "/cert.pex", (0, 0, 0o644)),
            (STATE + "/root.pex", (0, 0, 0o644)),
            (STATE + "/key.pex", (0, gid, 0o640)),
            (STATE + "/seal.key", (uid, gid, 0o600)),
            ("etc/jobimages/jobimages.env", (0, 0, 0o600)),
        ]
        for path, owner_and_mode in expected:
            with self.subTest(path=path):
                self.assertEqual(self.root.owner_and_mode(path), owner_and_mode)
        verified = run("openssl", "verify", "-CAfile", self.root.file(STATE + "/root.pex"),
                       self.root.file(STATE + "/cert.pex"))
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        with open("/etc/passwd", "rb") as f:
            self.assertEqual(f.read(), users, "the user was made on this machine, not in the root")
        key = self.root.read(STATE + "/seal.key")
        self.assertRegex(key, rb"^[0-9a-f]{64}\n$")
        # A second configure (an upgrade) keeps the key, so sealed proofs and pages stay good.
        self.root.dpkg("--install", package())
        self.assertEqual(self.root.read(STATE + "/seal.key"), key)

    def test_certificates_are_made_only_when_there_are_none(self):
        cases = [
            # (files there before the install, whether the install makes a set)
            ((), True),
            (("cert.pex", "key.pex", "root.pex"), False),
            (("cert.pex",), False),
        ]
        for before, made in cases:
            with self.subTest(before=before):
                root = Root()
                self.addCleanup(root.cleanup)
                os.makedirs(root.file(STATE))
                for name in before:
                    with open(root.file(f"{STATE}/{name}"), "w", encoding="utf-8") as f:
                        f.write(f"the administrator's {name}\n")
                output = root.dpkg("--install", package())
                for name in ("cert.pex", "key.pex", "root.pex"):
                    path = root.file(f"{STATE}/{name}")
                    if name in before:
                        self.assertEqual(root.read(f"{STATE}/{name}"), f"the administrator's {name}\n".encode())
                    else:
                        self.assertEqual(os.path.exists(path), made, name)
                self.assertEqual("holds only part" in output, 0 < len(before) < 3, output)

    def test_an_upgrade_keeps_the_certificates_and_an_edited_settings_file_and_a_purge_removes_them(self):
        self.root.dpkg("--install", package())
        key = self.root.read(STATE + "/key.pex")
        settings = self.root.file("etc/jobimages/jobimages.env")
        with open(settings, "a", encoding="utf-8") as f:
            f.write("JOBIMAGES_DB_SERVER=sql01.example.local\n")
        os.chmod(settings, 0o644)
        self.root.dpkg("--force-confold", "--install", package())
        self.assertEqual(self.root.read(STATE + "/key.pex"), key)
        self.assertIn(b"sql01.example.local", self.root.read("etc/jobimages/jobimages.env"))
        self.assertEqual(self.root.owner_and_mode("etc/jobimages/jobimages.env")[2], 0o600)
        self.root.dpkg("--purge", "jobimages")
        for path in (STATE, "etc/jobimages/jobimages.env", "usr/bin/jobimages"):
            with self.subTest(path=path):
                self.assertFalse(os.path.exists(self.root.file(path)))

    def test_the_units_verify_clean_and_agree_with_what_the_package_installs(self):
        self.root.dpkg("--install", package())
        # systemd-analyze resolves the units' dependencies (sysinit.target...) inside the root.
        shutil.copytree("/lib/systemd/system", self.root.file(UNITS), symlinks=True, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("jobimages*.service"))
        cases = [
            # (unit as started, its file, settings files read in order, options the unit adds)
            ("jobimages.service", UNIT, ["/etc/jobimages/jobimages.env"], []),
            ("jobimages@web1.service", TEMPLATE, ["/etc/jobimages/jobimages.env", "/etc/jobimages/%i.env"],
             ["--instance-id", "%i"]),
        ]
        for name, path, environment, added in cases:
            with self.subTest(unit=name):
                verify = run("systemd-analyze", "verify", f"--root={self.root.path}", name)
                self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))
                security = run("systemd-analyze", "security", "--offline=yes", f"--root={self.root.path}",
                               f"--threshold={int(MAX_EXPOSURE * 10)}", "--no-pager", name)
                self.assertEqual(security.returncode, 0, security.stdout + security.stderr)

                with open(self.root.file(path), encoding="utf-8") as f:
                    settings = unit_settings(f.read())
                command = settings["ExecStart"][0].split()
                self.assertTrue(os.access(self.root.file(command[0].lstrip("/")), os.X_OK))
                self.assertEqual(command[command.index("--start-folder") + 1], "/" + STATE)
                # The instance's own options come last, so that they win.
                self.assertEqual(command[-1 - len(added):], added + ["$JOBIMAGES_OPTIONS"])
                self.assertEqual(settings["ReadWritePaths"], ["/" + STATE + "/temp"])
                self.assertTrue(os.path.isdir(self.root.file(STATE + "/temp")))
                self.assertEqual(settings["EnvironmentFile"], environment)
                self.assertEqual(settings["User"], ["jobimages"])
                self.assertEqual(settings["RestartPreventExitStatus"], [EX_CONFIG])
                # systemd must wait out the whole drain before it kills the process.
                drain = float(command[command.index("--drain-timeout") + 1])
                self.assertGreater(float(settings["TimeoutStopSec"][0]), drain)

    def test_a_start_with_bad_settings_exits_with_the_status_the_units_do_not_restart(self):
        root = tempfile.mkdtemp(prefix="deploy-extract-")
        self.addCleanup(shutil.rmtree, root, True)
        subprocess.run(["dpkg-deb", "--extract", package(), root], check=True, timeout=PATIENCE)
        program = os.path.join(root, "usr/bin/jobimages")
        database = os.path.join(root, "jobs.db")
        open(database, "w").close()
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        cases = [
            # (what, options, database target, exit status): only a port in use may pass with a retry.
            ("no database target, as the package's settings file", [], {}, EX_CONFIG),
            ("an unknown option", ["--no-such-option"], {"JOBIMAGES_DB_SQLITE": database}, EX_CONFIG),
            ("a port in use", ["--http-port", str(taken.getsockname()[1])], {"JOBIMAGES_DB_SQLITE": database}, "1"),
        ]
        for what, args, target, status in cases:
            with self.subTest(what):
                result = run(program, "--start-folder", root, "--bind", "127.0.0.1", "--https-port", "off", *args,
                             env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **target})
                self.assertEqual(str(result.returncode), status, result.stderr)
                self.assertIn("cannot start", result.stderr)

if __name__ == "__main__":
    unittest.main()
