#!/bin/sh
# What a start reads from the AppImage, for its start profile: run by
# make-appimage.sh with APPDIR set to the freshly packed image's mount. The
# runtime server is started from it as the shell starts it, until it listens
# and has served the page the window loads. The shell's executable is read by
# the kernel as it starts, which needs a display; it is small beside the
# server's runtime, and its reads are listed by reading it whole.
set -eu
resources=$APPDIR/usr/lib/Tallyvox/resources
cat -- "$APPDIR/AppRun" "$APPDIR/usr/bin/tallyvox" >/dev/null
for library in "$APPDIR"/usr/lib/Tallyvox/lib/*; do
  [ -f "$library" ] && cat -- "$library" >/dev/null
done
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT INT TERM
mkfifo "$work/in"
token=recording
port=$((40000 + $$ % 20000))
cd "$resources/runtime"
PORT=$port AUTH_TOKEN=$token APP_DATA=$work/data SHELL_MANAGED=1 \
  WHISPER_BIN=$resources/bin/whisper-cli FFMPEG_BIN=$resources/bin/ffmpeg AUDIO_CAPTURE_BIN=$resources/bin/audio-capture \
  "$resources/bin/node" server.mjs <"$work/in" 2>"$work/err" &
server=$!
# Held open until the end: the server ends when its input does.
exec 3>"$work/in"
for _ in $(seq 200); do
  grep -q 'listening on' "$work/err" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
  sleep 0.05
done
grep -q 'listening on' "$work/err" || { echo "record-start: the server did not listen" >&2; kill "$server"; exit 1; }
if command -v curl >/dev/null; then
  curl -s -o /dev/null "http://127.0.0.1:$port/?token=$token" || true
fi
exec 3>&-
wait "$server" || true
