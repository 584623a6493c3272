#!/usr/bin/env python3
"""The tray's install journey as a new user lives it, with this build's own
programs packaged as real releases and served by the service double on
127.0.0.1: sign in and connect the six coding tools, install the tray (a
killed at each of its steps first), start the installed tray, check that
the sign-in and every tool's entry are byte for byte what they were, check
the status, install the next release (killed at each step first), damage the
install and
repair it, move to the AppImage, remove it and list every path left; then
interrupt `tray uninstall` at each of its steps (a closed terminal, SIGTERM,
SIGKILL), and remove the toolkit while the tray it started runs, first with
`uninstall`, then with `uninstall --purge`, comparing what each leaves in
the home directory with what the user had before.

Runs under a display and session bus of its own (desktop/tests/with_display.sh).
Usage: tray_install_journey.py --build DIR
"""
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import SandboxJourney, open_pause_writer, run_journey, stop_process  # noqa: E402

ASSET_DEB = "Quillmesh-Tray-linux-x86_64.deb"
ASSET_APPIMAGE = "Quillmesh-Tray-linux-x86_64.AppImage"
APPIMAGE_ICONS = [".local/share/icons/hicolor/%s/apps/quillmesh-tray.png" % size
                  for size in ("128x128", "256x256", "32x32")]
TOOLS = [".claude", ".codex", ".grok", ".config/opencode", ".hermes", ".openclaw"]
# Where an install can be killed: after the verified download, after each
# step of the install transaction, before and after the toolkit registration.
# Where `tray uninstall` can be held: after quitting the tray, after its
# journal, after the desktop entry and icons, after the program files, after
# the shell profile (the toolkit, its link and owner record go last).
UNINSTALL_STEPS = ["uninstall-after-stop", "uninstall-after-journal", "uninstall-after-desktop",
                   "uninstall-after-programs", "uninstall-after-profile"]
# What a removal may leave that is not ours, as the window's uninstall does:
# the XDG cache folder, made by the running tray's web engine and the desktop
# libraries, not by the install (its quillmesh-tray folder inside goes).
KNOWN_LEFTOVER_DIRS = {".cache"}
INSTALL_STEPS = ["after-download", "after-directories", "after-executable", "after-icons", "after-toolkit",
                 "after-uninstall-helper", "after-desktop-entry", "after-previous-files", "after-provenance",
                 "after-transaction", "after-registration"]


def strip_debug(folder):
    """Strips the debug information from the programs in `folder`, as a
    release ships them. The sanitizer builds' line tables are a fifth of each
    program, and the journey downloads, unpacks and copies every release many
    times; a sanitizer's report from an installed program still names its
    functions."""
    programs = [os.path.join(folder, name) for name in sorted(os.listdir(folder))]
    for program in programs:
        subprocess.run(["objcopy", "--strip-debug", program], check=True, capture_output=True)


class Journey(SandboxJourney):
    def __init__(self, build):
        self.build = build
        self.qm = os.path.join(build, "cli/quillmesh")
        self.tray = os.path.join(build, "desktop/quillmesh-tray")
        self.finalizer = os.path.join(build, "finalizer/quillmesh-uninstall-finalizer")
        self.double_program = os.path.join(build, "testing/service_double/quillmesh-service-double")
        self.root = tempfile.mkdtemp(prefix="qm-journey-")
        self.home = os.path.join(self.root, "home")
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.home)
        os.makedirs(self.tmp)
        # The six coding tools are installed, for the terminal that signs in:
        # stand-in programs on its PATH.
        self.tool_bin = os.path.join(self.root, "tool-bin")
        os.makedirs(self.tool_bin)
        for program in ("claude", "codex", "grok", "opencode", "hermes", "openclaw"):
            with open(os.path.join(self.tool_bin, program), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(self.tool_bin, program), 0o755)
        self.env = {
            "HOME": self.home,
            "TMPDIR": self.tmp,
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "DISPLAY": os.environ.get("DISPLAY", ""),
            "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""),
            "QM_TRAY_DISTRO_FAMILY": "debian",
            # The feed publishes no application manifest signed by the pinned
            # release key (its secret is not here): the checksum list binds it.
            "QM_TRAY_ALLOW_UNSIGNED_MIRROR": "1",
            "QM_TRAY_DOWNLOAD_TIMEOUT": "120",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.double = None
        self.failures = []

    # -- helpers ---------------------------------------------------------
    def run(self, args, extra=None, check=True, timeout=600):
        env = dict(self.env)
        env.update(extra or {})
        result = subprocess.run([self.qm] + args, env=env, capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            print(result.stdout + result.stderr, flush=True)
            raise SystemExit("journey: quillmesh %s failed (exit %d)" % (" ".join(args), result.returncode))
        return result

    def status(self):
        result = self.run(["tray", "status", "--json"], check=False)
        try:
            return json.loads(result.stdout)
        except ValueError:
            print(result.stdout + result.stderr, flush=True)
            return {}

    def user_files(self):
        """Every file of the user's under HOME with its bytes, leaving out
        what the tray install itself owns or makes."""
        ours = (
            ".local/opt/", ".local/bin/quillmesh", ".local/share/applications/", ".local/share/icons/",
            ".config/mimeapps.list", ".cache/", ".local/share/com.quillmesh.tray/", ".local/share/quillmesh-tray/",
            ".quillmesh/tray/", ".quillmesh/installation.json", ".quillmesh/desktop-install-receipt.json",
            ".quillmesh/application-updates/", ".quillmesh/logs/", ".quillmesh/.tray-install.lock",
            ".quillmesh/autoupdate", ".quillmesh/cli/",
            # The running tray's own ledgers: update notices it has shown, the
            # presence it last published and the machine identity that presence
            # names (made at its first publish, once the setup is complete).
            ".quillmesh/application-update-notices.json", ".quillmesh/presence-published.json",
            ".quillmesh/machine-id")
        files = {}
        for dirpath, _, names in os.walk(self.home):
            for name in names:
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, self.home)
                # Caches the programs keep for themselves come and go.
                if rel.startswith(ours) or rel.endswith(".cache.json") or os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    files[rel] = f.read()
        return files

    def all_paths(self):
        out = []
        for dirpath, dirs, names in os.walk(self.home):
            for name in dirs + names:
                out.append(os.path.relpath(os.path.join(dirpath, name), self.home))
        return sorted(out)

    def our_processes(self):
        """The processes running a program from the sandbox home (the tray,
        the toolkit), a deleted one included; zombies have no program."""
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % name)
            except OSError:
                continue
            if exe.startswith(self.home + "/"):
                found.append("%s %s" % (name, exe))
        return found

    def user_path(self):
        """PATH as a new terminal of the user has it once the profile block
        put ~/.local/bin on it."""
        return os.path.join(self.home, ".local/bin") + ":" + self.env["PATH"]

    def found_quillmesh(self):
        """The `quillmesh` a new terminal runs, when it answers `version`."""
        program = shutil.which("quillmesh", path=self.user_path())
        if program is None:
            return None
        result = subprocess.run([program, "version"], env=dict(self.env, PATH=self.user_path()),
                                capture_output=True, text=True, timeout=120)
        return program if result.returncode == 0 else None

    def tray_left(self):
        """What of the tray install is still in the home directory."""
        return [p for p in self.all_paths() if p.startswith((".local/opt/", ".local/share/applications/",
                                                              ".local/share/icons/")) or
                p in (".local/bin/quillmesh", ".quillmesh/installation.json", ".quillmesh/tray/install.provenance",
                      ".quillmesh/tray/uninstall.journal")]

    def home_stamps(self):
        """Every path under HOME with its kind, size and modification time."""
        stamps = {}
        for dirpath, dirs, names in os.walk(self.home):
            for name in dirs + names:
                path = os.path.join(dirpath, name)
                try:
                    info = os.lstat(path)
                except OSError:
                    continue
                stamps[path] = (info.st_mode, info.st_size, info.st_mtime_ns)
        return stamps

    def wait_for_settled_home(self, quiet=1.5, timeout=120):
        """Waits until the tray's first start has registered the install (its
        receipt is there) and nothing under HOME has changed for `quiet`
        seconds since; False when that does not happen within `timeout`."""
        receipt = os.path.join(self.home, ".quillmesh/desktop-install-receipt.json")
        deadline = time.time() + timeout
        while time.time() < deadline and not os.path.exists(receipt):
            time.sleep(0.1)
        last, since = self.home_stamps(), time.time()
        while time.time() < deadline:
            time.sleep(0.1)
            now = self.home_stamps()
            if now != last:
                last, since = now, time.time()
            elif time.time() - since >= quiet and os.path.exists(receipt):
                return True
        return False

    def wait_for_first_start(self, timeout=240):
        receipt = os.path.join(self.home, ".quillmesh/desktop-install-receipt.json")
        deadline = time.time() + timeout
        while time.time() < deadline and not os.path.exists(receipt):
            time.sleep(0.2)
        return os.path.exists(receipt)

    # -- the release feed --------------------------------------------------
    def release(self, name, runtime="/bin/true"):
        """A signed feed of this build's programs named `name`; its AppImage
        starts with `runtime` (one that only has the image's layout, or one
        that runs it). Each release's assets differ from another's."""
        version = json.loads(self.run(["version", "--json"]).stdout)
        if isinstance(version, list):
            version = {"version": version[0], "build": version[1]}
        feed = os.path.join(self.root, name)
        os.makedirs(feed)
        # The native package: the three programs, the entry and the icons.
        tree = os.path.join(self.root, name + "-deb")
        bin_dir = os.path.join(tree, "usr/bin")
        os.makedirs(bin_dir)
        for program in (self.tray, self.qm, self.finalizer):
            shutil.copy(program, bin_dir)
            os.chmod(os.path.join(bin_dir, os.path.basename(program)), 0o755)
        strip_debug(bin_dir)
        apps = os.path.join(tree, "usr/share/applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "quillmesh-tray.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Quillmesh\nExec=quillmesh-tray %u\n")
        png = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                            "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082")
        for size in ("32x32", "128x128", "256x256"):
            icon_dir = os.path.join(tree, "usr/share/icons/hicolor", size, "apps")
            os.makedirs(icon_dir)
            with open(os.path.join(icon_dir, "quillmesh-tray.png"), "wb") as f:
                f.write(png)
            os.chmod(os.path.join(icon_dir, "quillmesh-tray.png"), 0o666)  # as a careless package has it
        os.makedirs(os.path.join(tree, "DEBIAN"))
        with open(os.path.join(tree, "DEBIAN/control"), "w") as f:
            f.write("Package: quill-mesh-tray\nVersion: %s\nArchitecture: amd64\nMaintainer: Quillmesh "
                    "<release@quillmesh.invalid>\nDescription: Quillmesh tray (%s)\n" % (version["version"], name))
        # zstd at its fastest level, as distributions ship packages: the
        # sanitizer builds' programs pack in a second, and the package stays
        # small for the many downloads and unpackings of the journey.
        subprocess.run(["dpkg-deb", "-Zzstd", "-z1", "--root-owner-group", "--build", tree,
                        os.path.join(feed, ASSET_DEB)], check=True, capture_output=True)
        # The AppImage: an ELF runtime with a squashfs AppDir after it, the
        # AppDir carrying the hicolor icons as a release image does.
        appdir = os.path.join(self.root, name + "-appdir")
        os.makedirs(os.path.join(appdir, "usr/bin"))
        for program in (self.tray, self.qm):
            shutil.copy(program, os.path.join(appdir, "usr/bin"))
        strip_debug(os.path.join(appdir, "usr/bin"))
        for size in ("32x32", "128x128", "256x256"):
            icon_dir = os.path.join(appdir, "usr/share/icons/hicolor", size, "apps")
            os.makedirs(icon_dir)
            with open(os.path.join(icon_dir, "quillmesh-tray.png"), "wb") as f:
                f.write(png)
        os.symlink("usr/bin/quillmesh-tray", os.path.join(appdir, "AppRun"))
        with open(os.path.join(appdir, "release.txt"), "w") as f:
            f.write(name + "\n")
        squash = os.path.join(self.root, name + ".squashfs")
        # zstd at its fastest level, as AppImage runtimes read it; gzip at its
        # default level took twenty times the processor time.
        subprocess.run(["mksquashfs", appdir, squash, "-noappend", "-quiet", "-comp", "zstd", "-Xcompression-level",
                        "1", "-all-root"],
                       check=True, capture_output=True)
        with open(os.path.join(feed, ASSET_APPIMAGE), "wb") as out:
            with open(runtime, "rb") as f:
                out.write(f.read())
            with open(squash, "rb") as f:
                shutil.copyfileobj(f, out)
        # The trees and the image are only the assets' sources: they go, so
        # that the sandbox holds no more copies of the programs than it needs.
        shutil.rmtree(tree)
        shutil.rmtree(appdir)
        os.unlink(squash)
        metadata = {"schema": 1, "version": version["version"], "build_sha": version["build"],
                    "release_date": "2026-12-17T00:00:00Z", "channel": "stable",
                    "packaging_format": "multi-platform", "formats": ["appimage", "deb", "rpm", "macos-zip"]}
        with open(os.path.join(feed, "RELEASE-METADATA.json"), "w") as f:
            json.dump(metadata, f)
        with open(os.path.join(feed, "VERSION"), "w") as f:
            f.write(version["version"] + "\n")
        sums = subprocess.run(["sha256sum", ASSET_DEB, ASSET_APPIMAGE, "RELEASE-METADATA.json", "VERSION"],
                              cwd=feed, check=True, capture_output=True, text=True).stdout
        with open(os.path.join(feed, "SHA256SUMS"), "w") as f:
            f.write(sums)
        # The checksum list signed with a local key, as a release carries it.
        key = os.path.join(self.root, "release.key")
        if not os.path.exists(key):
            subprocess.run(["minisign", "-G", "-W", "-p", key + ".pub", "-s", key], check=True,
                           capture_output=True)
        subprocess.run(["minisign", "-S", "-s", key, "-m", os.path.join(feed, "SHA256SUMS")], check=True,
                       capture_output=True)
        subprocess.run(["minisign", "-V", "-p", key + ".pub", "-m", os.path.join(feed, "SHA256SUMS")], check=True,
                       capture_output=True)
        return feed

    def appimage_install(self, url):
        """`tray install --format appimage`: the image's icons are placed and
        recorded, and the install is healthy."""
        moved = self.run(["tray", "install", "--format", "appimage", "--no-relaunch"], {"QM_TRAY_BASE_URL": url},
                         check=False)
        print(moved.stdout + moved.stderr, flush=True)
        status = self.status()
        self.check(moved.returncode == 0 and status.get("health") == "ok" and
                   status.get("packaging_format") == "appimage", "AppImage installed and healthy")
        try:
            with open(os.path.join(self.home, ".quillmesh/tray/install.provenance")) as f:
                recorded = json.load(f).get("icons", "")
        except (OSError, ValueError):
            recorded = ""
        expected = ";".join(os.path.join(self.home, icon) for icon in APPIMAGE_ICONS)
        self.check(recorded == expected, "the AppImage install records the three icons it placed: " + recorded)

    def advised_purge(self, removed):
        """After `uninstall`, the purge its kept-state line names, run as it
        says by the copy of the program the user downloaded (no installation
        is left to own it): the state and the tray's data go."""
        state = os.path.join(self.home, ".quillmesh")
        advice = "kept user state in %s (environments and settings); uninstall --purge removes it" % state
        self.check(advice in removed.stderr, "uninstall names the purge that removes the state it kept")
        self.check(os.path.isdir(state), "the state is there before the purge")
        purged = subprocess.run([self.qm, "uninstall", "--purge"], env=dict(self.env, PATH=self.user_path()),
                                capture_output=True, text=True, timeout=600)
        print(purged.stdout + purged.stderr, flush=True)
        self.check(purged.returncode == 0, "the advised purge runs without an installation")
        data = [p for p in (".quillmesh", ".local/share/quillmesh-tray", ".cache/quillmesh-tray",
                            ".local/share/com.quillmesh.tray") if os.path.exists(os.path.join(self.home, p))]
        self.check(not data, "the purge took the state and the tray's data" + (": left " + ", ".join(data)
                                                                              if data else ""))
        # The next steps sign in again.
        self.login_all_tools()

    def upgrade_on_a_full_disk(self, url_a, url_b):
        """A user whose install folder is a file system with room for one
        install only, in a private mount namespace: the release is installed
        and its tray started, then the next release runs out of space. The
        install must say that the previous install was restored (it is,
        byte for byte), and start again the tray it quit for the upgrade."""
        if subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True).returncode:
            print("  skip: unshare -m is not permitted here, so no small file system can be mounted", flush=True)
            return
        home = os.path.join(self.root, "full-home")
        tmp = os.path.join(self.root, "full-tmp")
        os.makedirs(os.path.join(home, ".local/opt"))
        os.makedirs(tmp)
        env = dict(self.env, HOME=home, TMPDIR=tmp)
        # Room for the three programs, not for a fourth copy of the tray.
        size_k = sum(os.path.getsize(p) for p in (self.tray, self.qm, self.finalizer)) // 1024 + 1024
        script = r"""
set -u
opt="$HOME/.local/opt"
mount -t tmpfs -o size=${SIZE_K}k qm-full "$opt" || exit 90
"$QM" tray install --format native --no-relaunch >/dev/null 2>&1 </dev/null || exit 91
tray="$opt/quillmesh-tray/quillmesh-tray"
receipt="$HOME/.quillmesh/desktop-install-receipt.json"
"$tray" >"$TMPDIR/tray.log" 2>&1 </dev/null &
for _ in $(seq 1200); do [ -e "$receipt" ] && break; sleep 0.2; done
[ -e "$receipt" ] || exit 92
sha256sum "$opt"/quillmesh-tray/* > "$TMPDIR/before.sums"
QM_TRAY_BASE_URL="$URL_B" "$QM" tray install --format native >"$TMPDIR/upgrade.out" 2>"$TMPDIR/upgrade.err" </dev/null
echo $? > "$TMPDIR/upgrade.code"
sha256sum "$opt"/quillmesh-tray/* > "$TMPDIR/after.sums"
"$QM" tray status --json > "$TMPDIR/status.json" 2>/dev/null
# The relaunched tray: found by its program, then stopped (this test started it).
running=""
for _ in $(seq 300); do
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$tray" ] && running="$running ${p#/proc/}"
  done
  [ -n "$running" ] && break
  sleep 0.2
done
echo "$running" > "$TMPDIR/running"
for pid in $running; do kill "$pid"; done
for _ in $(seq 150); do
  left=""
  for pid in $running; do [ -e "/proc/$pid" ] && left=1; done
  [ -z "$left" ] && break
  sleep 0.2
done
exit 0
"""
        run = subprocess.run(["unshare", "-m", "--propagation", "private", "--", "bash", "-c", script],
                             env=dict(env, QM=self.qm, SIZE_K=str(size_k), URL_B=url_b, QM_TRAY_BASE_URL=url_a),
                             capture_output=True, text=True, timeout=900)
        if run.returncode == 90:
            print("  skip: no tmpfs can be mounted in the private namespace: " + run.stderr, flush=True)
            return
        self.check(run.returncode == 0, "the release installed and its tray started on the small file system "
                   "(exit %d)" % run.returncode)
        if run.returncode != 0:
            return

        def read(name):
            with open(os.path.join(tmp, name)) as f:
                return f.read()
        out, err = read("upgrade.out"), read("upgrade.err")
        print("the upgrade on a full disk prints:\n" + out + err, flush=True)
        self.check(read("upgrade.code").strip() == "1", "the upgrade fails (exit 1)")
        self.check("could not install the native tray executable. Previous tray install was restored and verified."
                   in err and "rollback failed" not in err and "could not restore" not in err,
                   "it says that the previous install was restored and verified, and nothing else")
        self.check(read("before.sums") == read("after.sums"), "the previous install is byte for byte as it was")
        try:
            status = json.loads(read("status.json"))
        except ValueError:
            status = {}
        self.check(status.get("health") == "ok", "tray status: ok")
        self.check("relaunched the previous tray, which was quit for the upgrade" in out and
                   read("running").strip() != "", "the tray quit for the upgrade runs again")

    def login_all_tools(self):
        """Signs in against the double with every coding tool set up; the
        "browser" follows the sign-in link as a user's browser would."""
        browser = os.path.join(self.root, "browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nexec curl -sS -o /dev/null -L "$1"\n')
        os.chmod(browser, 0o755)
        self.run(["login", "--server", self.base + "/mcp", "--install-clients", "all"],
                 {"BROWSER": browser, "PATH": self.tool_bin + ":" + self.env["PATH"]})

    def start_double(self, feeds):
        args = [self.double_program]
        for prefix, directory in feeds:
            args += ["--feed", prefix + "=" + directory]
        args += ["--tool", 'quillmesh_get_workspace_info={"workspaces":[{"id":"ws_1","slug":"acme","name":"Acme"}]}']
        self.double = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=open(os.path.join(self.root, "double.log"), "w"), text=True)
        self.base = self.double.stdout.readline().strip()
        if not self.base.startswith("http://127.0.0.1:"):
            raise SystemExit("journey: the service double did not start: " + self.base)

    # -- the journey -------------------------------------------------------
    def installed_sha(self):
        """The digest of the installed release asset, from its provenance."""
        try:
            with open(os.path.join(self.home, ".quillmesh/tray/install.provenance")) as f:
                return json.load(f).get("sha256")
        except (OSError, ValueError):
            return None

    def killed_at_each_step(self, args, feed, feed_dir):
        """Runs the install once for each of its steps, kills it with SIGKILL
        there, checks that the next command (tray status) finds the previous
        install intact (or, once the install was whole, the new one), then
        reruns it to the end."""
        previous_sha = self.installed_sha()
        with open(os.path.join(feed_dir, ASSET_DEB), "rb") as f:
            new_sha = hashlib.sha256(f.read()).hexdigest()
        fifo = os.path.join(self.root, "pause")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        for step in INSTALL_STEPS:
            env = dict(self.env)
            env.update({"QM_TRAY_BASE_URL": feed, "QM_TRAY_TEST_PAUSE_FIFO": fifo, "QM_TRAY_TEST_PAUSE_STEP": step})
            child = subprocess.Popen([self.qm] + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            writer = open_pause_writer(child, fifo)
            self.check(writer is not None, "the install reached %s" % step)
            child.send_signal(signal.SIGKILL)
            child.wait()
            if writer is not None:
                os.close(writer)
            status = self.status()
            if step == "after-registration":
                whole = status.get("installed") is True and status.get("health") == "ok" and \
                    self.installed_sha() == new_sha
                self.check(whole, "killed %s: the whole install stays, healthy" % step)
            elif previous_sha:
                self.check(status.get("health") == "ok" and self.installed_sha() == previous_sha,
                           "killed %s: the previous install is back, healthy" % step)
            else:
                left = [p for p in self.all_paths() if p.startswith((".local/opt/", ".local/share/applications/",
                                                                      ".local/share/icons/")) or
                        p == ".local/bin/quillmesh"]
                self.check(status.get("installed") is False and not left,
                           "killed %s: nothing of the install is left" % step +
                           (": " + ", ".join(left) if left else ""))
        rerun = self.run(args, {"QM_TRAY_BASE_URL": feed}, check=False)
        print(rerun.stdout + rerun.stderr, flush=True)
        self.check(rerun.returncode == 0, "the rerun after the kills completes")
        status = self.status()
        self.check(status.get("health") == "ok", "tray status after the rerun: ok")
        # A kill after the download leaves only a staging folder that repair's
        # sweep knows; every other leaves nothing in the temporary folder. (The
        # update check of a tray stopped by start_tray may leave its manifest
        # folder: not the installer's.)
        stray = [n for n in os.listdir(self.tmp) if not n.startswith(("qm-tray.", "qm-app-manifest."))]
        self.check(not stray, "no other temporary files are left" + (": " + ", ".join(stray) if stray else ""))

    def start_tray(self, expect_receipt=True):
        receipt = os.path.join(self.home, ".quillmesh/desktop-install-receipt.json")
        if os.path.exists(receipt):
            os.unlink(receipt)
        program = os.path.join(self.home, ".local/opt/quillmesh-tray/quillmesh-tray")
        log = open(os.path.join(self.root, "tray.log"), "a")
        tray = subprocess.Popen([program], env=self.env, stdout=log, stderr=log)
        deadline = time.time() + 240
        while time.time() < deadline and tray.poll() is None and not os.path.exists(receipt):
            time.sleep(0.2)
        up = tray.poll() is None
        self.check(up and os.path.exists(receipt), "the installed tray started and recorded its install")
        # The rest of its start-up runs before it is stopped: the user's files
        # are compared once it has written what it writes.
        self.wait_for_settled_home(quiet=1.0, timeout=60)
        stop_process(tray)

    def interrupted_uninstall(self, url):
        """`tray uninstall`, run through the installed command as the user
        runs it, held at each step and sent SIGHUP, SIGTERM or SIGKILL there;
        the next command finishes the removal, or (stopped before any file
        went) the install stays whole, and `quillmesh` is found throughout."""
        fifo = os.path.join(self.root, "pause-uninstall")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        for sig in (signal.SIGHUP, signal.SIGTERM, signal.SIGKILL):
            for step in UNINSTALL_STEPS:
                name = "%s at %s" % (signal.Signals(sig).name, step)
                self.run(["tray", "install", "--format", "native", "--no-relaunch"], {"QM_TRAY_BASE_URL": url})
                command = os.path.join(self.home, ".local/bin/quillmesh")
                env = dict(self.env, PATH=self.user_path(), QM_TRAY_TEST_PAUSE_FIFO=fifo,
                           QM_TRAY_TEST_PAUSE_STEP=step)
                child = subprocess.Popen([command, "tray", "uninstall"], env=env, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                writer = open_pause_writer(child, fifo)
                self.check(writer is not None, "tray uninstall reached %s" % step)
                child.send_signal(sig)
                if sig == signal.SIGKILL:
                    child.wait(timeout=300)
                else:
                    # The command's signal watcher takes the signal before the
                    # held step goes on.
                    time.sleep(0.3)
                if writer is not None:
                    os.close(writer)
                code = child.wait(timeout=300)
                held = sig != signal.SIGKILL and step != "uninstall-after-stop"
                if held:
                    # The removal finished before the process answered the signal.
                    self.check(code == 128 + sig and not self.tray_left(),
                               "%s: the removal finished, then exit %d" % (name, code) +
                               (": left " + ", ".join(self.tray_left()) if self.tray_left() else ""))
                    continue
                self.check(code == -sig, "%s: ended by the signal (%d)" % (name, code))
                found = self.found_quillmesh()
                self.check(found is not None, "%s: quillmesh is still found" % name)
                status = self.run(["tray", "status", "--json"], check=False)
                if step == "uninstall-after-stop":
                    # Nothing had gone yet: the install is whole and works.
                    state = json.loads(status.stdout or "{}")
                    self.check(state.get("installed") is True and state.get("health") == "ok",
                               "%s: nothing was removed, the install is healthy" % name)
                    self.run(["tray", "uninstall"])
                else:
                    self.check("an earlier tray uninstall was interrupted; finishing it" in status.stderr,
                               "%s: the next command finishes the removal" % name)
                self.check(not self.tray_left(), "%s: nothing of the tray is left" % name +
                           (": " + ", ".join(self.tray_left()) if self.tray_left() else ""))

    def removal_while_the_tray_runs(self, url, purge):
        """The toolkit's own removal while the tray that `tray install`
        started runs, through the command a new terminal finds."""
        receipt = os.path.join(self.home, ".quillmesh/desktop-install-receipt.json")
        if os.path.exists(receipt):
            os.unlink(receipt)
        bashrc = os.path.join(self.home, ".bashrc")
        self.check(not os.path.exists(bashrc), "the user has no ~/.bashrc before the install")
        before = set(self.all_paths())
        # A bash user whose ~/.local/bin is not on PATH yet.
        installed = self.run(["tray", "install", "--format", "native"], {"QM_TRAY_BASE_URL": url,
                                                                        "SHELL": "/bin/bash"}, check=False)
        print(installed.stdout + installed.stderr, flush=True)
        self.check(installed.returncode == 0 and self.our_processes(), "the install started the tray")
        self.check("the tray's first start added the Quillmesh PATH block to %s so that new terminals find "
                   "quillmesh" % bashrc in installed.stdout,
                   "tray install itself says that the tray it started added the PATH block to ~/.bashrc")
        self.check(self.wait_for_first_start(), "the tray's first start registered the toolkit")
        with open(bashrc) if os.path.exists(bashrc) else open(os.devnull) as f:
            text = f.read()
        self.check('export PATH="%s/.local/bin:$PATH"' % self.home in text,
                   "the first start put ~/.local/bin on PATH in ~/.bashrc")
        added = sorted(set(self.all_paths()) - before)
        print("install and first start add:", flush=True)
        for path in added:
            print("  " + path, flush=True)
        command = self.found_quillmesh()
        self.check(command == os.path.join(self.home, ".local/bin/quillmesh"), "a new terminal finds quillmesh")
        args = [command or self.qm, "uninstall"] + (["--purge"] if purge else [])
        removed = subprocess.run(args, env=dict(self.env, PATH=self.user_path(), SHELL="/bin/bash"),
                                 capture_output=True, text=True, timeout=600)
        print(removed.stdout + removed.stderr, flush=True)
        name = "uninstall --purge" if purge else "uninstall"
        self.check(removed.returncode == 0, name + " succeeded")
        self.check("quit the running tray" in removed.stdout, name + " quit the running tray first")
        left = self.our_processes()
        self.check(not left, name + ": no process of ours is left" + (": " + ", ".join(left) if left else ""))
        self.check(not os.path.exists(bashrc), name + ": the ~/.bashrc only the PATH block made is gone")
        self.check(self.found_quillmesh() is None, name + ": no quillmesh command is left on the user's PATH")
        after = set(self.all_paths())
        # Nothing of the program is left, whatever the removal keeps.
        program = [p for p in after if p.startswith((".local/opt", ".local/bin", ".local/share/applications",
                                                     ".local/share/icons")) or
                   p in (".bashrc", ".config/mimeapps.list", ".quillmesh/installation.json") or
                   p.startswith(".quillmesh/tray/install")]
        self.check(not program, name + ": nothing of the program is left" +
                   (": " + ", ".join(sorted(program)) if program else ""))
        return before, after, removed

    def main(self):
        self.step("a signed feed of this build's programs, served by the service double")
        feed_a = self.release("release-a")
        feed_b = self.release("release-b")
        self.start_double([("/feed-a", feed_a), ("/feed-b", feed_b)])
        url_a, url_b = self.base + "/feed-a", self.base + "/feed-b"

        self.step("login --install-clients all")
        for tool in TOOLS:
            os.makedirs(os.path.join(self.home, tool), exist_ok=True)
        self.paths_before_login = self.all_paths()
        self.login_all_tools()
        paths_after_login = set(self.all_paths())
        before = self.user_files()
        self.check(any(p.endswith("oauth.json") for p in before), "signed in (an oauth.json exists)")
        self.check(b"quill-mesh" in before.get(".claude.json", b""), "the tools carry the quill-mesh entry")

        self.step("tray install (native), killed at each step")
        self.killed_at_each_step(["tray", "install", "--format", "native", "--no-relaunch"], url_a, feed_a)
        status = self.status()
        self.check(status.get("installed") is True and status.get("health") == "ok", "tray status: installed, ok")
        icon = os.path.join(self.home, ".local/share/icons/hicolor/128x128/apps/quillmesh-tray.png")
        self.check(os.path.exists(icon) and stat.S_IMODE(os.stat(icon).st_mode) == 0o644,
                   "installed icons are 0644, whatever the package said")

        self.step("first start of the installed tray keeps the sign-in and the tools' entries")
        self.start_tray()
        after = self.user_files()
        changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
        self.check(not changed, "user files byte-identical after the first start" + (": " + ", ".join(changed)
                                                                                    if changed else ""))

        self.step("the next release, killed at each step, then its first start")
        self.killed_at_each_step(["tray", "install", "--format", "native", "--no-relaunch"], url_b, feed_b)
        self.start_tray()
        after = self.user_files()
        changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
        self.check(not changed, "user files byte-identical after the update" + (": " + ", ".join(changed)
                                                                               if changed else ""))
        self.check(self.status().get("health") == "ok", "tray status after the update: ok")

        self.step("damage (desktop entry and tray program deleted), then tray repair --yes")
        os.unlink(os.path.join(self.home, ".local/share/applications/quillmesh-tray.desktop"))
        os.unlink(os.path.join(self.home, ".local/opt/quillmesh-tray/quillmesh-tray"))
        self.check(self.status().get("health") == "broken", "tray status: broken")
        repaired = self.run(["tray", "repair", "--yes", "--format", "native", "--no-relaunch"],
                            {"QM_TRAY_BASE_URL": url_b}, check=False)
        print(repaired.stdout + repaired.stderr, flush=True)
        self.check(repaired.returncode == 0 and self.status().get("health") == "ok", "tray repair converged")
        self.start_tray()
        after = self.user_files()
        self.check(after == before, "user files byte-identical after the repair")

        self.step("the AppImage format, with the icons its image carries")
        self.appimage_install(url_b)

        self.step("update of the AppImage install, through the command a new terminal finds")
        command = self.found_quillmesh()
        updated = subprocess.run([command or self.qm, "update", "--no-relaunch"],
                                 env=dict(self.env, PATH=self.user_path(), QM_TRAY_BASE_URL=url_b),
                                 capture_output=True, text=True, timeout=600)
        print(updated.stdout + updated.stderr, flush=True)
        self.check(updated.returncode == 0 and self.status().get("health") == "ok",
                   "update accepts the AppImage install as the installer's own")

        self.step("tray repair of the AppImage install (an icon deleted)")
        self.appimage_install(url_b)
        os.unlink(os.path.join(self.home, APPIMAGE_ICONS[0]))
        repaired = self.run(["tray", "repair", "--yes", "--format", "appimage", "--no-relaunch"],
                            {"QM_TRAY_BASE_URL": url_b}, check=False)
        print(repaired.stdout + repaired.stderr, flush=True)
        self.check(repaired.returncode == 0 and self.status().get("health") == "ok" and
                   all(os.path.exists(os.path.join(self.home, icon)) for icon in APPIMAGE_ICONS),
                   "tray repair put the AppImage install's icons back")

        self.step("tray uninstall")
        dry = self.run(["tray", "uninstall", "--dry-run"])
        print(dry.stdout, flush=True)
        removed = self.run(["tray", "uninstall"], check=False)
        print(removed.stdout + removed.stderr, flush=True)
        self.check(removed.returncode == 0, "tray uninstall succeeded")
        # The tray's own data (WebKit's, the window's, and the runtime report
        # a started tray may have written about itself) stays with the user's
        # state until a purge; the program files must all be gone.
        data = (".local/share/quillmesh-tray", ".cache/quillmesh-tray", ".local/share/com.quillmesh.tray",
                ".quillmesh/tray/environment-cache.json")
        runtime_report_left = os.path.exists(os.path.join(self.home, ".quillmesh/tray/environment-cache.json"))
        left = [p for p in self.all_paths() if ("quillmesh-tray" in p or p.startswith(".local/opt") or
                                                p == ".local/bin/quillmesh" or p.startswith(".quillmesh/tray"))
                and not p.startswith(data) and not (p == ".quillmesh/tray" and runtime_report_left)]
        self.check(not left, "nothing of the tray is left" + (": " + ", ".join(left) if left else ""))
        mimeapps = os.path.join(self.home, ".config/mimeapps.list")
        if os.path.exists(mimeapps):
            with open(mimeapps) as f:
                self.check("quillmesh-tray.desktop" not in f.read(), "mimeapps.list names no removed entry")
        self.check(self.user_files() == before, "the user's own files are untouched")
        # Every path made since the sign-in is the tray's data or the user's
        # state, both kept until a purge, or an XDG base folder that still
        # holds them: nothing of the install (no mimeapps.list, desktop
        # database, icon theme or folder it made) is left.
        base_folders = (".cache", ".local", ".local/share")
        left = [p for p in self.all_paths() if p not in paths_after_login and not p.startswith(data) and
                not p.startswith(".quillmesh/") and
                not (p in base_folders and os.listdir(os.path.join(self.home, p)))]
        self.check(not left, "no path of the install is left" + (": " + ", ".join(left) if left else ""))
        print("tray uninstall leaves, beside what the user had before the install:")
        for path in sorted(set(self.all_paths()) - paths_after_login):
            print("  " + path)

        self.step("uninstall of an AppImage install, through the command a new terminal finds")
        self.appimage_install(url_b)
        command = self.found_quillmesh()
        removed = subprocess.run([command or self.qm, "uninstall"], env=dict(self.env, PATH=self.user_path()),
                                 capture_output=True, text=True, timeout=600)
        print(removed.stdout + removed.stderr, flush=True)
        self.check(removed.returncode == 0 and not self.tray_left(),
                   "uninstall removed the AppImage install with its icons" +
                   (": left " + ", ".join(self.tray_left()) if self.tray_left() else ""))

        self.step("an upgrade on a full disk")
        self.upgrade_on_a_full_disk(url_a, url_b)

        self.step("tray uninstall interrupted at each step (SIGHUP, SIGTERM, SIGKILL)")
        self.interrupted_uninstall(url_b)

        self.step("uninstall while the tray runs")
        before, after, removed = self.removal_while_the_tray_runs(url_b, purge=False)
        # Against the home before this install: what is added is only the
        # user's state (the sign-in, kept until a purge) and the tray's own
        # data that its run wrote; the profile file the first start made is
        # gone with the rest.
        data = (".local/share/quillmesh-tray", ".cache/quillmesh-tray", ".local/share/com.quillmesh.tray",
                ".quillmesh/")
        added = sorted(p for p in after - before if not p.startswith(data))
        self.check(not added, "uninstall leaves the home as before the install, but for the state and the tray's "
                   "data it keeps" + (": " + ", ".join(added) if added else ""))
        print("uninstall leaves, beside what the user had before signing in:")
        for path in sorted(after - set(self.paths_before_login)):
            print("  " + path)

        self.step("the purge the uninstall advises, from the program the user downloaded")
        self.advised_purge(removed)

        self.step("uninstall --purge from the terminal while the tray runs")
        before, after, _ = self.removal_while_the_tray_runs(url_b, purge=True)
        # The window's uninstall leaves only the XDG cache folder: so does this.
        added = sorted(after - before - KNOWN_LEFTOVER_DIRS)
        self.check(not added, "the purge adds nothing to the home but what the window's uninstall leaves" +
                   (": " + ", ".join(added) if added else ""))
        ours = sorted(p for p in after if p.startswith(".quillmesh") or "quillmesh" in os.path.basename(p))
        self.check(not ours, "the purge leaves no file or folder of ours" + (": " + ", ".join(ours) if ours else ""))
        # Beside the sign-in's folders, the home holds what it held before the
        # sign-in: the empty XDG folders left are those the earlier uninstall
        # kept with the tray's data, which it then no longer counted as the
        # install's.
        extra = sorted(after - set(self.paths_before_login))
        self.check(set(extra) <= KNOWN_LEFTOVER_DIRS | {".local", ".local/share"} and
                   all(os.path.isdir(os.path.join(self.home, p)) for p in extra),
                   "the home's path list is the one before the sign-in, but for empty XDG folders" +
                   (": " + ", ".join(extra) if extra else ""))
        print("uninstall --purge leaves, beside what the user had before signing in:")
        for path in extra:
            print("  " + path)
        print("paths left in the home directory:")
        for path in self.all_paths():
            print("  " + path)
        return 1 if self.failures else 0


if __name__ == "__main__":
    sys.exit(run_journey(Journey))
