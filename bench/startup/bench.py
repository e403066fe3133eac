#!/usr/bin/env python3
"""Start-up bench: the shell against a bare viewer and Chromium, side by side,
on the page of the stand-in runtime server.

  (a)  tallyvox in development mode: exec -> the server's first page request
       and -> the page's first frame after its load; PSS of the shell's process
       tree without the server; CPU while idle 3 to 8 s after the load.
  (at) its test build that notes its start-up moments, for the breakdown
       exec -> main -> server spawned -> listening -> first probe accepted ->
       window -> page request -> frame.
  (i), (it)  the same two from an installed layout (cmake --install into a
       temporary prefix, the stand-in server as the installed server.mjs).
  (p), (pt)  with --appimage: the same two as AppImages through the FUSE mount
       (the build's AppDir packed once per shell, the server as it carries it).
  (a0) ... (pt0)  with --before DIR: the same cases for the shells of an
       earlier build, in the same rounds.
  (b)  the bare viewer, started once the server listens.
  (c)  the bare viewer starting the server itself, polling it every 200 ms,
       then opening its window.
  (d)  Chromium in app mode, started once the server listens (if installed).

The cases take turns (one warm-up round is not counted), so that a busy
machine slows them alike; `uptime` is printed before and after. Run through
run.sh, which builds what is needed and provides an X server.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
PROBE = HERE / "probe.mjs"


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def tree(root, exclude=()):
    """root and its descendants, leaving out the subtrees of `exclude`."""
    kids = children_map()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid in exclude:
            continue
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ns(pids):
    """Run time of every thread of these processes, from schedstat (ns)."""
    total = 0
    for pid in pids:
        try:
            for task in os.listdir(f"/proc/{pid}/task"):
                total += int(Path(f"/proc/{pid}/task/{task}/schedstat").read_text().split()[0])
        except OSError:
            pass
    return total


def kill_tree(root):
    for pid in reversed(tree(root)):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def wait_probe(file, event, timeout=60.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            for line in Path(file).read_text().splitlines():
                parts = line.split()
                if len(parts) == 3 and parts[0] == event:
                    return float(parts[1]), int(parts[2])
        except FileNotFoundError:
            pass
        time.sleep(0.002)
    raise RuntimeError(f"no '{event}' within {timeout} s ({file})")


def moments(file):
    """The first time of each moment in a probe or trace file: name -> seconds."""
    found = {}
    try:
        for line in Path(file).read_text().splitlines():
            parts = line.split()
            if len(parts) >= 2:
                found.setdefault(parts[0], float(parts[1]))
    except FileNotFoundError:
        pass
    return found


# The breakdown of a traced start, in order: (column, file, moment). "shell"
# moments come from the shell's own trace, "server" ones from the probe.
BREAKDOWN = [
    ("main", "shell", "main"),
    ("spawn", "shell", "server-spawned"),
    ("gtk", "shell", "gtk-init"),
    ("webkit", "shell", "webkit-started"),
    ("awaited", "shell", "webkit-awaited"),
    ("listen", "server", "listening"),
    ("probe", "server", "connection"),
    ("ready", "shell", "server-ready"),
    ("window", "shell", "window"),
    ("request", "server", "request"),
    ("frame", "server", "frame"),
]


class Run:
    def __init__(self, build, workdir):
        self.build = build
        self.tmp = Path(tempfile.mkdtemp(prefix="run-", dir=workdir))
        self.probe = self.tmp / "probe"
        self.trace = self.tmp / "trace"
        self.port = free_port()
        self.token = str(uuid.uuid4())
        self.url = f"http://127.0.0.1:{self.port}/?token={self.token}"
        self.procs = []

    def env(self, **extra):
        env = dict(os.environ)
        for name in ("RUNTIME_DIR", "NODE_BIN", "WHISPER_BIN", "FFMPEG_BIN", "AUDIO_CAPTURE_BIN",
                     "APPDIR", "APPIMAGE", "XDG_DATA_HOME"):
            env.pop(name, None)
        env["HOME"] = str(self.tmp / "home")
        env["NODE_OPTIONS"] = f"--import={PROBE}"
        env["BENCH_PROBE_FILE"] = str(self.probe)
        env["TALLYVOX_STARTUP_TRACE"] = str(self.trace)
        env.update(extra)
        return env

    def server_env(self):
        # What the shell itself hands over, so that every case serves one page.
        return self.env(PORT=str(self.port), AUTH_TOKEN=self.token,
                        APP_DATA=str(self.tmp / "home/.local/share/quillmoor.tallyvox/data"),
                        WHISPER_BIN="whisper-cli", FFMPEG_BIN="ffmpeg", AUDIO_CAPTURE_BIN="",
                        SHELL_MANAGED="1")

    def spawn(self, argv, env, **kw):
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                stderr=open(self.tmp / "stderr", "ab"), **kw)
        self.procs.append(proc)
        return proc

    def start_server(self):
        server = self.spawn([shutil.which("node"), "dist/server.mjs"], self.server_env(),
                            cwd=self.build / "runtime", stdin=subprocess.PIPE)
        wait_probe(self.probe, "listening")
        return server

    def measure(self, root, exec_time, server_pid, samples):
        request_time, _ = wait_probe(self.probe, "request")
        frame_time, _ = wait_probe(self.probe, "frame")
        result = {"ms": (request_time - exec_time) * 1000, "frame_ms": (frame_time - exec_time) * 1000}
        if samples:
            time.sleep(max(0.0, request_time + 3 - time.time()))
            pids = tree(root, exclude={server_pid})
            result["pss_mib"] = pss_kib(pids) / 1024
        if samples == "idle":
            before = cpu_ns(tree(root, exclude={server_pid}))
            t0 = time.time()
            time.sleep(max(0.0, request_time + 8 - time.time()))
            used = cpu_ns(tree(root, exclude={server_pid})) - before
            result["idle_pct"] = used / 1e9 / (time.time() - t0) * 100
        if self.trace.exists():
            files = {"shell": moments(self.trace), "server": moments(self.probe)}
            for column, source, moment in BREAKDOWN:
                if moment in files[source]:
                    result[column] = (files[source][moment] - exec_time) * 1000
        return result

    def close(self):
        for proc in self.procs:
            kill_tree(proc.pid)
            proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def case_shell(build, workdir, executable, development, samples):
    run = Run(build, workdir)
    try:
        env = run.env(RUNTIME_DIR=str(build / "runtime")) if development else run.env()
        t0 = time.time()
        shell = run.spawn([str(executable)], env)
        _, server_pid = wait_probe(run.probe, "listening")
        return run.measure(shell.pid, t0, server_pid, samples)
    finally:
        run.close()


def case_b(build, workdir, viewer, samples):
    run = Run(build, workdir)
    try:
        server = run.start_server()
        t0 = time.time()
        view = run.spawn([str(viewer), run.url], run.env())
        return run.measure(view.pid, t0, server.pid, samples)
    finally:
        run.close()


def case_c(build, workdir, viewer, samples):
    run = Run(build, workdir)
    try:
        t0 = time.time()
        view = run.spawn([str(viewer), run.url, shutil.which("node"), "dist/server.mjs",
                          str(build / "runtime"), str(run.port)], run.server_env())
        _, server_pid = wait_probe(run.probe, "listening")
        return run.measure(view.pid, t0, server_pid, samples)
    finally:
        run.close()


def case_d(build, workdir, chromium, samples):
    run = Run(build, workdir)
    try:
        server = run.start_server()
        # A fresh profile, and none of the browser's own work beside the page.
        argv = [chromium, f"--app={run.url}", f"--user-data-dir={run.tmp / 'chromium'}",
                "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--window-size=820,640"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")  # Chromium refuses to run as root otherwise
        t0 = time.time()
        browser = run.spawn(argv, run.env())
        return run.measure(browser.pid, t0, server.pid, samples)
    finally:
        run.close()


def mounts_below(path):
    prefix = str(path)
    return [point for point in (line.split()[4].replace("\\040", " ")
                                for line in Path("/proc/self/mountinfo").read_text().splitlines())
            if point == prefix or point.startswith(prefix + "/")]


def case_appimage(build, workdir, image):
    run = Run(build, workdir)
    try:
        (run.tmp / "tmp").mkdir()
        env = run.env(TMPDIR=str(run.tmp / "tmp"))
        for name in ("APPIMAGE_EXTRACT_AND_RUN", "ARGV0", "XDG_RUNTIME_DIR"):
            env.pop(name, None)
        t0 = time.time()
        runtime = run.spawn([str(image)], env)
        _, server_pid = wait_probe(run.probe, "listening")
        result = run.measure(runtime.pid, t0, server_pid, None)
        # The shell's tree first (AppRun execs the shell, the server's parent):
        # the runtime then unmounts the image and ends by itself.
        stat = Path(f"/proc/{server_pid}/stat").read_text()
        kill_tree(int(stat[stat.rindex(")") + 2:].split()[1]))
        try:
            runtime.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass
        return result
    finally:
        run.close()
        for point in mounts_below(run.tmp):
            subprocess.run(["umount", "-l", point])


def pack_appimages(build, workdir, shells):
    """The build's AppDir packed once per shell (usr/bin/tallyvox replaced by
    it, with the appimage marker written): key -> AppImage."""
    # The AppDir is laid out by the install rules, which install what the
    # default build makes (the manual pages among them).
    subprocess.run(["cmake", "--build", str(build), "-j", os.environ.get("TALLYVOX_BUILD_JOBS", "8")], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--target", "appdir", "tallyvox-appimage-runtime"],
                   check=True, stdout=subprocess.DEVNULL)
    appdir = build / "packaging/Tallyvox.AppDir"
    images = {}
    for key, executable in shells.items():
        tree = Path(workdir) / f"appdir-{key}"
        shutil.copytree(appdir, tree, symlinks=True)
        target = tree / "usr/bin/tallyvox"
        target.unlink()
        shutil.copy(executable, target)
        subprocess.run([str(build / "target/debug/tallyvox-marker"), str(target), "appimage"], check=True,
                       stdout=subprocess.DEVNULL)
        images[key] = Path(workdir) / f"{key}.AppImage"
        subprocess.run(["sh", str(HERE.parent.parent / "packaging/appimage/make-appimage.sh"),
                        "--runtime", str(build / "packaging/appimage/tallyvox-appimage-runtime"),
                        str(tree), str(images[key])], check=True)
        shutil.rmtree(tree)
    return images


def install_prefix(build, workdir, before):
    """The shell as installed, with the traced build beside it in bin/ (and
    those of the earlier build as tallyvox-before*)."""
    prefix = Path(workdir) / "prefix"
    subprocess.run(["cmake", "--install", str(build), "--component", "tallyvox", "--prefix", str(prefix)],
                   check=True, stdout=subprocess.DEVNULL)
    runtime = prefix / "lib/Tallyvox/resources/runtime"
    shutil.copy(build / "runtime/dist/server.mjs", runtime / "server.mjs")
    shutil.copy(build / "target/debug/tallyvox-startup-trace", prefix / "bin")
    if before:
        shutil.copy(before / "tallyvox", prefix / "bin/tallyvox-before")
        shutil.copy(before / "tallyvox-startup-trace", prefix / "bin/tallyvox-before-trace")
    return prefix


def median(results, key):
    values = [r[key] for r in results if key in r]
    return statistics.median(values) if values else None


def load():
    return Path("/proc/loadavg").read_text().split()[:3]


def main():
    # An interrupted bench still ends what it started (the finally blocks).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--no-idle", action="store_true", help="skip the 5 s idle CPU sample")
    parser.add_argument("--no-installed", action="store_true", help="skip the installed layout")
    parser.add_argument("--appimage", action="store_true",
                        help="also the AppImage through its FUSE mount, cases (p), (pt) (and (p0), (pt0))")
    parser.add_argument("--before", type=Path,
                        help="a directory with tallyvox and tallyvox-startup-trace of an earlier build, "
                             "run as cases (a0), (at0), (i0), (it0) in the same rounds")
    args = parser.parse_args()
    build = args.build.resolve()
    viewer = build / "bench/startup/tvx-bare-viewer"
    shell = build / "target/debug/tallyvox"
    traced = build / "target/debug/tallyvox-startup-trace"
    chromium = shutil.which("chromium")
    sampled = "pss" if args.no_idle else "idle"

    with tempfile.TemporaryDirectory(prefix="tvx-bench-startup-") as workdir:
        before = args.before.resolve() if args.before else None
        prefix = None if args.no_installed else install_prefix(build, workdir, before)
        cases = {}

        def shell_cases(suffix, what, executable, traced_executable, installed, installed_traced):
            cases["a" + suffix] = (f"tallyvox{what}, development mode",
                                   lambda s: case_shell(build, workdir, executable, True, s and sampled))
            cases["at" + suffix] = ("  the same, traced build",
                                    lambda s: case_shell(build, workdir, traced_executable, True, None))
            if prefix:
                cases["i" + suffix] = (f"tallyvox{what}, installed layout",
                                       lambda s: case_shell(build, workdir, installed, False, s and "pss"))
                cases["it" + suffix] = ("  the same, traced build",
                                        lambda s: case_shell(build, workdir, installed_traced, False, None))

        shell_cases("", "", shell, traced, prefix and prefix / "bin/tallyvox",
                    prefix and prefix / "bin/tallyvox-startup-trace")
        if before:
            shell_cases("0", " before", before / "tallyvox", before / "tallyvox-startup-trace",
                        prefix and prefix / "bin/tallyvox-before", prefix and prefix / "bin/tallyvox-before-trace")
        if args.appimage:
            shells = {"p": shell, "pt": traced}
            if before:
                shells.update({"p0": before / "tallyvox", "pt0": before / "tallyvox-startup-trace"})
            images = pack_appimages(build, workdir, shells)
            labels = {"p": "tallyvox AppImage (FUSE)", "pt": "  the same, traced build",
                      "p0": "tallyvox before, AppImage (FUSE)", "pt0": "  the same, traced build"}
            for key, image in images.items():
                cases[key] = (labels[key], lambda s, image=image: case_appimage(build, workdir, image))
        cases["b"] = ("bare viewer, server already listening",
                      lambda s: case_b(build, workdir, viewer, s and sampled))
        cases["c"] = ("bare viewer starting the server, 200 ms poll",
                      lambda s: case_c(build, workdir, viewer, None))
        if chromium:
            cases["d"] = ("Chromium --app, server already listening",
                          lambda s: case_d(build, workdir, chromium, s and "pss"))

        print(f"load before: {' '.join(load())}", file=sys.stderr)
        results = {key: [] for key in cases}
        # One warm-up round fills the page cache for every case alike.
        for key, (_, run) in cases.items():
            run(False)
        for i in range(args.runs):
            for key, (_, run) in cases.items():  # interleaved, so drift hits all alike
                results[key].append(run(True))
            print(f"round {i + 1}/{args.runs} (load {load()[0]}): " + ", ".join(
                f"{k} {results[k][-1]['ms']:.0f}" for k in cases) + " ms", file=sys.stderr)
        after = load()

    print(f"\nmedians of {args.runs} runs (DISPLAY={os.environ.get('DISPLAY')}, "
          f"WEBKIT_DISABLE_COMPOSITING_MODE={os.environ.get('WEBKIT_DISABLE_COMPOSITING_MODE', 'unset')}, "
          f"load after {' '.join(after)})")
    # "after load": from the page request to the first frame after the load
    # event, the page being one small document.
    for runs in results.values():
        for r in runs:
            r["after_load_ms"] = r["frame_ms"] - r["ms"]
    print(f"{'case':<50} {'request':>8} {'frame':>8} {'after load':>10} {'PSS tree':>9} {'idle CPU':>9}")
    for key, (label, _) in cases.items():
        ms, frame, after_load, pss, idle = (median(results[key], k)
                                            for k in ("ms", "frame_ms", "after_load_ms", "pss_mib", "idle_pct"))
        pss_text = f"{pss:.1f} MiB" if pss is not None else "-"
        idle_text = f"{idle:.2f} %" if idle is not None else "-"
        print(f"({key}) {label:<45} {ms:>5.0f} ms {frame:>5.0f} ms {after_load:>7.0f} ms {pss_text:>9} {idle_text:>9}")
    if not chromium:
        print("(d) Chromium is not installed: skipped (apt-get install chromium)")

    print("\nbreakdown of the traced builds, exec -> (ms, medians)")
    print(f"{'':<6}" + "".join(f"{column:>9}" for column, _, _ in BREAKDOWN))
    for key in ("at", "it", "pt", "at0", "it0", "pt0"):
        if key in results:
            print(f"({key:<3})" + "".join(
                f"{median(results[key], column):>9.0f}" if median(results[key], column) is not None else f"{'-':>9}"
                for column, _, _ in BREAKDOWN))

    def target(text, value, base, factor):
        limit = factor * base
        print(f"  {text:<34} {value:>6.0f} <= {limit:>6.0f}   ratio {value / base:.2f}  "
              f"{'ok' if value <= limit else 'MISSED'}")

    b_ms, c_ms, b_frame = median(results["b"], "ms"), median(results["c"], "ms"), median(results["b"], "frame_ms")
    b_pss, b_idle = median(results["b"], "pss_mib"), median(results["b"], "idle_pct")
    d_frame = median(results["d"], "frame_ms") if "d" in results else None
    d_after = median(results["d"], "after_load_ms") if "d" in results else None
    print("\ntargets")
    for key in ("a", "i", "p", "a0", "i0", "p0"):
        if key not in results:
            continue
        ms, frame, after, pss = (median(results[key], k) for k in ("ms", "frame_ms", "after_load_ms", "pss_mib"))
        target(f"({key}) request <= 0.90 x (b)", ms, b_ms, 0.90)
        target(f"({key}) request <= 0.60 x (c)", ms, c_ms, 0.60)
        target(f"({key}) frame <= 1.10 x (b)", frame, b_frame, 1.10)
        if d_frame is not None:
            target(f"({key}) frame <= 1.20 x (d)", frame, d_frame, 1.20)
            target(f"({key}) after load <= 1.20 x (d)", after, d_after, 1.20)
        if pss is not None:
            target(f"({key}) PSS <= 1.03 x (b) [MiB]", pss, b_pss, 1.03)
    for key in ("a", "a0"):
        idle = median(results.get(key, []), "idle_pct")
        if idle is not None:
            print(f"  ({key}) idle CPU {idle:.2f} % beside (b) {b_idle:.2f} %")


if __name__ == "__main__":
    main()
