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
token=recording

# serve <port>: starts the server on 127.0.0.1:<port>, and lets it end once it
# has served the page; false when it did not listen.
serve() {
  rm -f -- "$work/in" "$work/err"
  mkfifo "$work/in"
  (cd "$resources/runtime" &&
    PORT=$1 AUTH_TOKEN=$token APP_DATA=$work/data SHELL_MANAGED=1 \
      WHISPER_BIN=$resources/bin/whisper-cli FFMPEG_BIN=$resources/bin/ffmpeg \
      AUDIO_CAPTURE_BIN=$resources/bin/audio-capture \
      exec "$resources/bin/node" server.mjs <"$work/in" 2>"$work/err") &
  server=$!
  # Held open until the page is served: the server ends when its input does.
  exec 3>"$work/in"
  listening=
  for _ in $(seq 200); do
    if grep -q 'listening on' "$work/err" 2>/dev/null; then listening=1; break; fi
    kill -0 "$server" 2>/dev/null || break
    sleep 0.05
  done
  if [ -n "$listening" ] && command -v curl >/dev/null; then
    curl -s -o /dev/null "http://127.0.0.1:$1/?token=$token" || true
  fi
  exec 3>&-
  wait "$server" || true
  [ -n "$listening" ]
}

# A port another program holds is tried again elsewhere.
for attempt in 1 2 3 4 5; do
  serve $((40000 + ($$ * 7 + attempt * 4099) % 20000)) && exit 0
done
cat -- "$work/err" >&2
echo "record-start: the server did not listen" >&2
exit 1
