#!/usr/bin/env python3
"""Start-up with and without a slow release feed.

Both cases run the test variant of the shell (its feed is
https://127.0.0.1:31613/updates/latest.json) in development mode on the
tests' fixture server (tests/support/fixture-server.mjs), which notes the time
of every page request:

  slow feed  the feed accepts the request and answers 204 after 5 s;
  no feed    nothing listens on the feed's port: the check fails at once.

Reported: exec -> the fixture server's first page request (median, min, max),
and for the slow feed when its request arrived. Runs alternate between the
cases so that a drifting machine affects both alike.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
FEED_PORT = 31613
DELAY_MS = 5000


def wait_for(predicate, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value is not None:
            return value
        time.sleep(0.002)
    raise RuntimeError(f"no {what} within {timeout} s")


def record_events(file, kind):
    out = []
    try:
        for line in Path(file).read_text().splitlines():
            try:
                event = json.loads(line)
            except json.JSONDecodeError:
                continue  # being written
            if event.get("event") == kind:
                out.append(event)
    except FileNotFoundError:
        pass
    return out


def one_run(args, workdir, certs, feed_log):
    tmp = Path(tempfile.mkdtemp(prefix="run-", dir=workdir))
    record = tmp / "record.jsonl"
    runtime = tmp / "runtime"
    (runtime / "dist").mkdir(parents=True)
    shutil.copy(args.top / "tests/support/fixture-server.mjs", runtime / "dist/server.mjs")
    env = dict(os.environ)
    for name in ("NODE_BIN", "WHISPER_BIN", "FFMPEG_BIN", "AUDIO_CAPTURE_BIN", "APPDIR", "APPIMAGE",
                 "XDG_DATA_HOME"):
        env.pop(name, None)
    env.update(HOME=str(tmp / "home"), RUNTIME_DIR=str(runtime), FIXTURE_RECORD=str(record),
               SSL_CERT_FILE=str(certs / "ca.pem"), WEBKIT_DISABLE_COMPOSITING_MODE="1")
    feed_lines = len(feed_log.read_text().splitlines()) if feed_log else 0
    t0 = time.time()
    shell = subprocess.Popen([str(args.build / "target/debug/tallyvox-update-feed")], env=env,
                             stdout=subprocess.DEVNULL, stderr=open(tmp / "stderr", "wb"))
    try:
        request = wait_for(lambda: (record_events(record, "request") or [None])[0], 60, "page request")
        result = {"page_ms": request["time"] - t0 * 1000}
        if feed_log:
            line = wait_for(lambda: (feed_log.read_text().splitlines()[feed_lines:] or [None])[0], 30,
                            "feed request")
            result["feed_ms"] = int(line.split()[0]) - t0 * 1000
        return result
    finally:
        shell.send_signal(signal.SIGKILL)
        shell.wait()
        for start in record_events(record, "start"):
            try:
                os.kill(start["pid"], signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(tmp, ignore_errors=True)


def summary(values):
    return f"median {statistics.median(values):7.1f} ms   min {min(values):7.1f}   max {max(values):7.1f}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--top", type=Path, required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    workdir = Path(tempfile.mkdtemp(prefix="tvx-updatetask-bench-"))
    feed = None
    try:
        certs = workdir / "ca"
        subprocess.run(["bash", str(args.top / "tests/support/make-ca.sh"), str(certs)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        feed_log = workdir / "feed.log"
        slow, none = [], []
        # One warm-up run of each first, not counted (page cache, font cache).
        for i in range(args.runs + 1):
            feed = start_feed(certs, feed_log)
            a = one_run(args, workdir, certs, feed_log)
            stop_feed(feed)
            feed = None
            b = one_run(args, workdir, certs, None)
            if i > 0:
                slow.append(a)
                none.append(b)
        print(f"runs: {args.runs} of each, alternating, after one warm-up run of each")
        print(f"slow feed (answers after {DELAY_MS / 1000:.0f} s)  page request  "
              f"{summary([r['page_ms'] for r in slow])}")
        print(f"                              feed request  {summary([r['feed_ms'] for r in slow])}")
        print(f"no feed (port closed)         page request  {summary([r['page_ms'] for r in none])}")
    finally:
        if feed:
            stop_feed(feed)
        shutil.rmtree(workdir, ignore_errors=True)


def start_feed(certs, log):
    log.touch()
    feed = subprocess.Popen(["node", str(HERE / "slow-feed.mjs"), str(certs / "server.pem"),
                             str(certs / "server.key"), str(FEED_PORT), str(DELAY_MS), str(log)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    if not feed.stdout.readline().startswith(b"listening"):
        raise RuntimeError(f"the slow feed could not listen on port {FEED_PORT}")
    return feed


def stop_feed(feed):
    feed.kill()
    feed.wait()


if __name__ == "__main__":
    main()
