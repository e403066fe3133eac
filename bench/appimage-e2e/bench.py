#!/usr/bin/env python3
"""Start-up bench of the AppImage: exec -> the runtime server's first page
request (the page the window loads), for

  installed   the same build installed with `cmake --install --strip` into a
              temporary prefix, its resources/bin/node the Node.js the AppDir
              carries a copy of;
  fuse        the AppImage, through its FUSE mount;
  extract/1   the AppImage with APPIMAGE_EXTRACT_AND_RUN=1 and an empty cache
              (extraction included);
  extract/2   the same with the cache of the run before;

with --baseline OLD.AppImage (an earlier build of the same AppDir) also
fuse@base, extract/1@base and extract/2@base, in the same rounds, so that a
before/after comparison shares the machine's load; with --baseline-shell OLD
(the earlier build's executable) also installed@base, the installed layout
with that executable, which the @base cases are then compared with. Then, in rounds of their own,
the whole image extracted by the runtime (--appimage-extract) against Debian's
unsquashfs of the same SquashFS with its default threads.

The cases take turns, so that a busy machine slows them alike; one warm-up
round is not counted. Medians (and the spread) of --runs rounds. Each start is
ended by killing the shell's process tree, after which the AppImage runtime
unmounts as it does when the window is closed.

Run through run.sh, which builds the AppImage and provides an X server.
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
from pathlib import Path

HERE = Path(__file__).resolve().parent
PROBE = HERE.parent / "startup" / "probe.mjs"
STEERING = ("RUNTIME_DIR", "NODE_BIN", "WHISPER_BIN", "FFMPEG_BIN", "AUDIO_CAPTURE_BIN",
            "APPDIR", "APPIMAGE", "ARGV0", "XDG_DATA_HOME", "APPIMAGE_EXTRACT_AND_RUN",
            "XDG_RUNTIME_DIR", "NODE_OPTIONS")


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


def tree(root):
    kids = children_map()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(kids.get(pid, []))
    return out


def kill_tree(root):
    for pid in reversed(tree(root)):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def mounts_below(path):
    prefix = str(path)
    found = []
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        point = line.split()[4].replace("\\040", " ")
        if point == prefix or point.startswith(prefix + "/"):
            found.append(point)
    return found


def wait_request(probe, timeout=60.0):
    """(listening time, first request time, server pid) from the probe."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            seen = {}
            for line in probe.read_text().splitlines():
                parts = line.split()
                if len(parts) == 3:
                    seen.setdefault(parts[0], (float(parts[1]), int(parts[2])))
            if "request" in seen and "listening" in seen:
                return seen["listening"][0], seen["request"][0], seen["request"][1]
        except FileNotFoundError:
            pass
        time.sleep(0.002)
    raise RuntimeError(f"no page request within {timeout} s ({probe})")


def cpu_ms(pid):
    """CPU time of the process so far, its threads that have ended included:
    utime + stime of /proc/PID/stat, in clock ticks (10 ms on these kernels).
    The threads' own schedstat would be finer, but a read-ahead thread that
    is done has left /proc/PID/task, and its time with it."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return float("nan")
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def fuse_server_of(runtime_pid):
    """The runtime's child that runs the mount (and its read-ahead): the one
    that is the runtime's own program, not AppRun's."""
    try:
        own = os.readlink(f"/proc/{runtime_pid}/exe")
    except OSError:
        return None
    for pid in children_map().get(runtime_pid, []):
        try:
            if os.readlink(f"/proc/{pid}/exe") == own:
                return pid
        except OSError:
            pass
    return None


def shell_of(runtime_pid, server_pid):
    """The server's parent: the shell (AppRun execs it)."""
    stat = Path(f"/proc/{server_pid}/stat").read_text()
    return int(stat[stat.rindex(")") + 2:].split()[1])


class Bench:
    def __init__(self, build, work, appimage=None, baseline=None, baseline_shell=None):
        self.build = build
        self.work = work
        self.appimage = appimage or next((build / "packaging").glob("Tallyvox-*-x86_64.AppImage"))
        self.baseline = baseline
        self.appdir = build / "packaging" / "Tallyvox.AppDir"
        self.prefix = work / "prefix"
        self.baseline_shell = baseline_shell
        self.prefix_base = work / "prefix-base"
        self.cache = work / "cache"
        self.count = 0

    def install(self):
        subprocess.run(["cmake", "--install", str(self.build), "--component", "tallyvox",
                        "--prefix", str(self.prefix), "--strip"], check=True, stdout=subprocess.DEVNULL)
        node = self.prefix / "lib/Tallyvox/resources/bin/node"
        carried = self.appdir / "usr/lib/Tallyvox/resources/bin/node"
        # A system package links the system's Node.js; the AppDir carries a
        # copy of that very file.
        source = os.path.realpath(shutil.which("node"))
        if carried.is_file() and not carried.is_symlink():
            if Path(source).read_bytes() != carried.read_bytes():
                print(f"note: {carried} differs from {source}", file=sys.stderr)
        node.unlink(missing_ok=True)
        node.symlink_to(source)
        if self.baseline_shell:
            shutil.copytree(self.prefix, self.prefix_base, symlinks=True)
            (self.prefix_base / "bin/tallyvox").unlink()
            shutil.copy(self.baseline_shell, self.prefix_base / "bin/tallyvox")

    def start(self, case):
        self.count += 1
        run = self.work / f"run-{self.count}"
        (run / "home").mkdir(parents=True)
        (run / "tmp").mkdir()
        probe = run / "probe"
        env = {k: v for k, v in os.environ.items() if k not in STEERING}
        prefix = self.prefix_base if case.endswith("@base") else self.prefix
        image, case = (self.baseline, case[:-len("@base")]) if case.endswith("@base") else (self.appimage, case)
        cache = self.cache if image == self.appimage else self.work / "cache-base"
        env.update(HOME=str(run / "home"), TMPDIR=str(run / "tmp"), XDG_CACHE_HOME=str(cache),
                   NODE_OPTIONS=f"--import={PROBE}", BENCH_PROBE_FILE=str(probe),
                   WEBKIT_DISABLE_COMPOSITING_MODE="1")
        if case == "installed":
            argv = [str(prefix / "bin/tallyvox")]
        else:
            argv = [str(image)]
        if case.startswith("extract"):
            env["APPIMAGE_EXTRACT_AND_RUN"] = "1"
            if case == "extract/1":
                shutil.rmtree(cache, ignore_errors=True)
        t0 = time.time()
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL,
                                stderr=open(run / "stderr", "ab"), cwd=run / "home")
        try:
            listening, request, server = wait_request(probe)
        except RuntimeError:
            sys.stderr.write((run / "stderr").read_text())
            kill_tree(proc.pid)
            proc.wait()
            raise
        ms = ((request - t0) * 1000, (listening - t0) * 1000)
        if case == "fuse":
            # The mount's CPU time: at the page request, and once the
            # read-ahead has had two more seconds.
            fuse = fuse_server_of(proc.pid)
            at_request = cpu_ms(fuse) if fuse else float("nan")
            time.sleep(max(0.0, request + 2 - time.time()))
            ms += (at_request, cpu_ms(fuse) if fuse else float("nan"))
        # The shell's tree goes; an AppImage runtime then unmounts and ends.
        kill_tree(shell_of(proc.pid, server))
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            kill_tree(proc.pid)
            proc.wait()
        left = mounts_below(run)
        if left:
            print(f"warning: left mounted: {left}", file=sys.stderr)
            for point in left:
                subprocess.run(["umount", "-l", point])
        shutil.rmtree(run, ignore_errors=True)
        return ms

    def extract(self, case):
        """Milliseconds to write the whole tree into an empty directory."""
        self.count += 1
        target = self.work / f"extract-{self.count}"
        target.mkdir()
        if case == "unsquashfs":
            offset = subprocess.run([str(self.appimage), "--appimage-offset"], check=True,
                                    capture_output=True, text=True).stdout.strip()
            argv = ["unsquashfs", "-q", "-n", "-o", offset, "-d", str(target / "squashfs-root"), str(self.appimage)]
        else:
            image = self.baseline if case.endswith("@base") else self.appimage
            argv = [str(image), "--appimage-extract"]
        t0 = time.time()
        subprocess.run(argv, check=True, cwd=target, stdout=subprocess.DEVNULL)
        ms = (time.time() - t0) * 1000
        shutil.rmtree(target, ignore_errors=True)
        return ms


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cases", default="installed,fuse,extract/1,extract/2")
    parser.add_argument("--appimage", type=Path, help="another AppImage of the same build's AppDir "
                        "(say, packed with other mksquashfs settings)")
    parser.add_argument("--baseline", type=Path, help="an earlier AppImage of the same AppDir, measured "
                        "in the same rounds")
    parser.add_argument("--baseline-shell", type=Path, help="the earlier build's tallyvox, run as installed@base")
    parser.add_argument("--no-extract", action="store_true", help="skip the whole-image extraction rounds")
    args = parser.parse_args()
    cases = args.cases.split(",")
    if args.baseline:
        cases += [f"{case}@base" for case in cases if case != "installed" or args.baseline_shell]
    if not PROBE.is_file():
        sys.exit(f"no probe at {PROBE}")
    work = Path(tempfile.mkdtemp(prefix="tvx-appimage-e2e-bench-"))
    try:
        bench = Bench(args.build.resolve(), work, args.appimage.resolve() if args.appimage else None,
                      args.baseline.resolve() if args.baseline else None,
                      args.baseline_shell.resolve() if args.baseline_shell else None)
        print(f"load average at the start: {' '.join(Path('/proc/loadavg').read_text().split()[:3])}")
        bench.install()
        times = {case: [] for case in cases}
        listening = {case: [] for case in cases}
        fuse_cpu = {case: [] for case in cases}
        for round_no in range(args.runs + 1):
            for case in cases:
                ms, listen_ms, *cpu = bench.start(case)
                if round_no > 0:
                    times[case].append(ms)
                    listening[case].append(listen_ms)
                    if cpu:
                        fuse_cpu[case].append(cpu)
            if round_no > 0:
                print(f"round {round_no}/{args.runs} (load {Path('/proc/loadavg').read_text().split()[0]}): " +
                      ", ".join(f"{c} {times[c][-1]:.0f}" for c in cases) + " ms", file=sys.stderr)
        print(f"AppImage {bench.appimage.name} ({bench.appimage.stat().st_size / 2**20:.1f} MiB), "
              f"{args.runs} runs, median [min - max] ms to the first page request:")
        base = statistics.median(times["installed"]) if "installed" in times else None
        old_base = statistics.median(times["installed@base"]) if "installed@base" in times else base
        for case in cases:
            med = statistics.median(times[case])
            reference = old_base if case.endswith("@base") else base
            ratio = f"  {med / reference:.2f} x {'installed@base' if case.endswith('@base') and old_base != base else 'installed'}" if reference else ""
            print(f"  {case:15s} {med:8.1f}  [{min(times[case]):.1f} - {max(times[case]):.1f}]{ratio}"
                  f"   (server listening at {statistics.median(listening[case]):.1f})")
        for case in cases:
            if fuse_cpu[case]:
                print(f"  {case}: CPU time of the mount (read-ahead included), median ms: "
                      f"{statistics.median(c[0] for c in fuse_cpu[case]):.0f} at the page request, "
                      f"{statistics.median(c[1] for c in fuse_cpu[case]):.0f} two seconds later")
        if not args.no_extract:
            extract_cases = ["appimage-extract", "unsquashfs"] + (["appimage-extract@base"] if args.baseline else [])
            took = {case: [] for case in extract_cases}
            for round_no in range(args.runs + 1):
                for case in extract_cases:
                    ms = bench.extract(case)
                    if round_no > 0:
                        took[case].append(ms)
            print(f"whole image extracted into an empty directory, median [min - max] ms:")
            base = statistics.median(took["unsquashfs"])
            for case in extract_cases:
                med = statistics.median(took[case])
                print(f"  {case:22s} {med:8.1f}  [{min(took[case]):.1f} - {max(took[case]):.1f}]"
                      f"  {med / base:.2f} x unsquashfs")
        print(f"load average at the end: {' '.join(Path('/proc/loadavg').read_text().split()[:3])}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
