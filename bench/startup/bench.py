#!/usr/bin/env python3
"""Start-up bench: the shell against a bare viewer and Chromium, side by side,
on the page of the stand-in runtime server.

  (a) tallyvox in development mode: exec -> the server's first page request;
      PSS of the shell's process tree without the server; CPU while idle
      3 to 8 s after the load.
  (b) the bare viewer, started once the server listens.
  (c) the bare viewer starting the server itself, polling it every 200 ms,
      then opening its window.
  (d) Chromium in app mode, started once the server listens (if installed).

Run through run.sh, which builds what is needed and provides an X server.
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


class Run:
    def __init__(self, build, workdir):
        self.build = build
        self.tmp = Path(tempfile.mkdtemp(prefix="run-", dir=workdir))
        self.probe = self.tmp / "probe"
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

    def measure(self, root, exec_time, server_pid, idle):
        request_time, _ = wait_probe(self.probe, "request")
        result = {"ms": (request_time - exec_time) * 1000}
        time.sleep(max(0.0, request_time + 3 - time.time()))
        pids = tree(root, exclude={server_pid})
        result["pss_mib"] = pss_kib(pids) / 1024
        if idle:
            before = cpu_ns(tree(root, exclude={server_pid}))
            t0 = time.time()
            time.sleep(max(0.0, request_time + 8 - time.time()))
            used = cpu_ns(tree(root, exclude={server_pid})) - before
            result["idle_pct"] = used / 1e9 / (time.time() - t0) * 100
        return result

    def close(self):
        for proc in self.procs:
            kill_tree(proc.pid)
            proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


def case_a(build, workdir, idle):
    run = Run(build, workdir)
    try:
        env = run.env(RUNTIME_DIR=str(build / "runtime"))
        t0 = time.time()
        shell = run.spawn([str(build / "target/debug/tallyvox")], env)
        _, server_pid = wait_probe(run.probe, "listening")
        return run.measure(shell.pid, t0, server_pid, idle)
    finally:
        run.close()


def case_b(build, workdir, viewer, idle):
    run = Run(build, workdir)
    try:
        server = run.start_server()
        t0 = time.time()
        view = run.spawn([str(viewer), run.url], run.env())
        return run.measure(view.pid, t0, server.pid, idle)
    finally:
        run.close()


def case_c(build, workdir, viewer, idle):
    run = Run(build, workdir)
    try:
        t0 = time.time()
        view = run.spawn([str(viewer), run.url, shutil.which("node"), "dist/server.mjs",
                          str(build / "runtime"), str(run.port)], run.server_env())
        _, server_pid = wait_probe(run.probe, "listening")
        return run.measure(view.pid, t0, server_pid, idle)
    finally:
        run.close()


def case_d(build, workdir, chromium, idle):
    run = Run(build, workdir)
    try:
        server = run.start_server()
        argv = [chromium, f"--app={run.url}", f"--user-data-dir={run.tmp / 'chromium'}",
                "--no-first-run", "--no-default-browser-check", "--window-size=820,640"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")  # Chromium refuses to run as root otherwise
        t0 = time.time()
        browser = run.spawn(argv, run.env())
        return run.measure(browser.pid, t0, server.pid, idle)
    finally:
        run.close()


def median(results, key):
    values = [r[key] for r in results if key in r]
    return statistics.median(values) if values else None


def main():
    # An interrupted bench still ends what it started (the finally blocks).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--no-idle", action="store_true", help="skip the 5 s idle CPU sample")
    args = parser.parse_args()
    build = args.build.resolve()
    viewer = build / "bench/startup/tvx-bare-viewer"
    chromium = shutil.which("chromium")

    cases = {
        "a": ("tallyvox, development mode", lambda idle: case_a(build, workdir, idle)),
        "b": ("bare viewer, server already listening", lambda idle: case_b(build, workdir, viewer, idle)),
        "c": ("bare viewer starting the server, 200 ms poll", lambda idle: case_c(build, workdir, viewer, idle)),
    }
    if chromium:
        cases["d"] = ("Chromium --app, server already listening", lambda idle: case_d(build, workdir, chromium, idle))

    results = {key: [] for key in cases}
    with tempfile.TemporaryDirectory(prefix="tvx-bench-startup-") as workdir:
        # One warm-up round fills the page cache for every case alike.
        for key, (_, run) in cases.items():
            run(False)
        for i in range(args.runs):
            for key, (_, run) in cases.items():  # interleaved, so drift hits all alike
                results[key].append(run(not args.no_idle))
            print(f"round {i + 1}/{args.runs}: " + ", ".join(
                f"{k} {results[k][-1]['ms']:.0f} ms" for k in cases), file=sys.stderr)

    print(f"\nmedians of {args.runs} runs (DISPLAY={os.environ.get('DISPLAY')}, "
          f"WEBKIT_DISABLE_COMPOSITING_MODE={os.environ.get('WEBKIT_DISABLE_COMPOSITING_MODE', 'unset')})")
    print(f"{'case':<48} {'exec->request':>14} {'PSS tree':>10} {'idle CPU':>9}")
    for key, (label, _) in cases.items():
        ms, pss, idle = (median(results[key], k) for k in ("ms", "pss_mib", "idle_pct"))
        idle_text = f"{idle:.2f} %" if idle is not None else "-"
        print(f"({key}) {label:<44} {ms:>11.0f} ms {pss:>6.0f} MiB {idle_text:>9}")
    if not chromium:
        print("(d) Chromium is not installed: skipped (apt-get install chromium)")

    a_ms, c_ms = median(results["a"], "ms"), median(results["c"], "ms")
    a_pss, b_pss = median(results["a"], "pss_mib"), median(results["b"], "pss_mib")
    a_idle = median(results["a"], "idle_pct")
    print("\ntargets")
    print(f"  (a) time <= 0.85 x (c):  {a_ms:.0f} <= {0.85 * c_ms:.0f} ms   "
          f"ratio {a_ms / c_ms:.2f}  {'ok' if a_ms <= 0.85 * c_ms else 'MISSED'}")
    print(f"  (a) PSS <= 1.05 x (b):   {a_pss:.0f} <= {1.05 * b_pss:.0f} MiB  "
          f"ratio {a_pss / b_pss:.2f}  {'ok' if a_pss <= 1.05 * b_pss else 'MISSED'}")
    if a_idle is not None:
        print(f"  (a) idle CPU < 0.5 %:    {a_idle:.2f} %  {'ok' if a_idle < 0.5 else 'MISSED'}")


if __name__ == "__main__":
    main()
