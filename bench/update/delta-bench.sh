#!/usr/bin/env bash
# The chunk path of AppImage updates on two successive builds of our AppImage
# that differ only in the shell's executable (the build's own and its update
# test variant, each stripped and marked as the packaging step does):
#   - the two builds of the same AppDir give the same image;
#   - how much of the new image the old one already holds;
#   - the update from the old to the new image over loopback HTTPS limited to
#     RATE bytes per second (default 10 MB/s), the chunk path against the whole
#     download, RUNS runs each, interleaved: bytes the server sent, times,
#     their ratio;
#   - cutting the installed image into chunks (with hashes), 20 runs.
#   bench/update/delta-bench.sh [BUILD_DIR]
# (needs the targets delta_bench, tallyvox-release, tallyvox-update-feed,
# tallyvox-marker and appdir, and the AppImage runtime)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$top/build}}
bin="$build/target/debug"
driver="$bin/delta_bench"
runtime="$build/packaging/appimage/tallyvox-appimage-runtime"
appdir="$build/packaging/Tallyvox.AppDir"
for f in "$driver" "$bin/tallyvox-release" "$bin/tallyvox-update-feed" "$bin/tallyvox-marker" "$runtime"; do
  [ -x "$f" ] || { echo "build $f first" >&2; exit 2; }
done
[ -d "$appdir" ] || { echo "build the appdir target first ($appdir)" >&2; exit 2; }
runs=${RUNS:-3}
rate=${RATE:-10000000}

work=$(mktemp -d "${TMPDIR:-/tmp}/tvx-delta-bench-XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
echo "load before: $(uptime)"

# Two AppDirs: the build's, and the same with the other executable.
cp -a "$appdir" "$work/old.AppDir"
cp -a "$appdir" "$work/new.AppDir"
cp "$bin/tallyvox-update-feed" "$work/new.AppDir/usr/bin/tallyvox"
strip "$work/new.AppDir/usr/bin/tallyvox"
"$bin/tallyvox-marker" "$work/new.AppDir/usr/bin/tallyvox" appimage >/dev/null
make=("$top/packaging/appimage/make-appimage.sh" --runtime "$runtime" --date 2026-12-20)
"${make[@]}" "$work/old.AppDir" "$work/old.AppImage"
# The same tree again, copied without its times: the same bytes.
cp -r "$work/old.AppDir" "$work/again.AppDir"
"${make[@]}" "$work/again.AppDir" "$work/again.AppImage"
if cmp -s "$work/old.AppImage" "$work/again.AppImage"; then same=yes; else same=NO; fi
"${make[@]}" "$work/new.AppDir" "$work/new.AppImage"
echo "executables: old $(stat -c %s "$work/old.AppDir/usr/bin/tallyvox") bytes, new $(stat -c %s "$work/new.AppDir/usr/bin/tallyvox") bytes," \
     "$(cmp -l "$work/old.AppDir/usr/bin/tallyvox" "$work/new.AppDir/usr/bin/tallyvox" 2>/dev/null | wc -l) bytes differ in the common length"
echo "images: old $(stat -c %s "$work/old.AppImage") bytes, new $(stat -c %s "$work/new.AppImage") bytes; two builds of the same tree identical: $same"

read -r _ new_bytes _ chunks _ missing _ missing_bytes _ map_bytes < <("$driver" share "$work/old.AppImage" "$work/new.AppImage")
echo "chunks of the new image: $chunks, of which the old one lacks $missing ($missing_bytes bytes," \
     "$(awk "BEGIN {printf \"%.1f\", 100 * $missing_bytes / $new_bytes}") %); block map $map_bytes bytes"

"$bin/tallyvox-release" blockmap --package "$work/new.AppImage" --output "$work/new.AppImage.blockmap"
"$top/tests/support/make-ca.sh" "$work/ca" >/dev/null
minisign -G -W -p "$work/minisign.pub" -s "$work/minisign.key" </dev/null >/dev/null
minisign -S -s "$work/minisign.key" -m "$work/new.AppImage" -x "$work/new.minisig" </dev/null >/dev/null
printf '{"/new.AppImage": {"bodyFile": "%s", "ranges": true}, "/new.AppImage.blockmap": {"bodyFile": "%s"}}' \
  "$work/new.AppImage" "$work/new.AppImage.blockmap" > "$work/routes.json"
node "$top/tests/support/https-server.mjs" --cert "$work/ca/server.pem" --key "$work/ca/server.key" \
  --routes "$work/routes.json" --sent-log "$work/sent.jsonl" --rate "$rate" > "$work/server.out" &
server_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$work/server.out" && break; sleep 0.1; done
port=$(awk '/^listening/ {print $2}' "$work/server.out")
[ -n "$port" ] || { echo "test server did not start" >&2; exit 1; }
export SSL_CERT_FILE="$work/ca/ca.pem"
url="https://127.0.0.1:$port/new.AppImage"

sent_so_far() { [ -f "$work/sent.jsonl" ] && node -e '
  let n = 0; for (const l of require("fs").readFileSync(process.argv[1], "utf8").split("\n")) if (l) n += JSON.parse(l).bytes;
  console.log(n)' "$work/sent.jsonl" || echo 0; }
run() {  # mode
  local before after out
  before=$(sent_so_far)
  out=$("$driver" update "$1" "$url" "$url.blockmap" "$work/new.minisig" "$work/minisign.pub" "$work/old.AppImage")
  sleep 0.2  # the server notes an answer once its last byte has gone out
  after=$(sent_so_far)
  seconds=$(awk '{for (i = 1; i < NF; i++) if ($i == "seconds") print $(i + 1)}' <<<"$out")
  echo "  $1: $seconds s, $((after - before)) bytes sent; $out"
  eval "${1}_times+=($seconds)"
  eval "${1}_bytes+=($((after - before)))"
}
full_times=() chunks_times=() full_bytes=() chunks_bytes=()
echo "update over loopback HTTPS at $rate bytes/s, $runs runs each, interleaved:"
for i in $(seq "$runs"); do
  if (( i % 2 )); then run full; run chunks; else run chunks; run full; fi
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ft=$(median "${full_times[@]}") ct=$(median "${chunks_times[@]}")
fb=$(median "${full_bytes[@]}") cb=$(median "${chunks_bytes[@]}")
printf 'whole download: median %.3f s, %d bytes\n' "$ft" "$fb"
printf 'chunk path:     median %.3f s, %d bytes (%.1f %% of the package; target <= 15 %%)\n' \
  "$ct" "$cb" "$(awk "BEGIN {print 100 * $cb / $new_bytes}")"
printf 'time ratio chunk path / whole download: %.3f (target <= 0.3)\n' "$(awk "BEGIN {print $ct / $ft}")"

# Cutting the installed image: it is in the page cache, as right after a start.
cat "$work/old.AppImage" > /dev/null
read -r _ image_bytes _ rest < <("$driver" chunk "$work/old.AppImage" 20 | head -1)
ms=$(tr ' ' '\n' <<<"$rest" | grep -v '^$')
printf 'chunking the installed image (%d bytes, with hashes): median %.1f ms, min %.1f ms over 20 runs (target <= 80 ms)\n' \
  "$image_bytes" "$(median $ms)" "$(sort -g <<<"$ms" | head -1)"
echo "load after: $(uptime)"
