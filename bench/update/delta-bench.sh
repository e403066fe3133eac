#!/usr/bin/env bash
# The chunk path of AppImage updates, on two updates of our AppImage:
#   exe:      a build that differs only in the shell's executable (the build's
#             own and its update test variant, each stripped and marked as the
#             packaging step does);
#   exe+mjs:  the same, plus every .mjs file of the runtime and an icon changed;
#   spread:   the same as exe, plus three bytes changed at twelve places spread
#             over the runtime's executable, so that the missing chunks make
#             more ranges than go in flight at once (and a host of one range a
#             request is first asked for several).
# It shows:
#   - that two builds of the same AppDir give the same image;
#   - how much of each new image the old one already holds;
#   - bytes on the wire, side by side through one nginx: our chunk path with a
#     map of format 2 carrying the file deltas against the old image, without
#     them, and of format 1 (including the map), and zsync 0.6.2 (`zsyncmake`,
#     then `zsync -i OLD`, including its control file);
#   - the update over loopback HTTPS at RATE bytes per second (default
#     10 MB/s) with DELAY ms added before every answer (default 50), against a
#     host that answers several ranges in one multipart answer, one that
#     answers them with the whole body (200) and one that answers 416: the
#     chunk path against the whole download, RUNS runs each, interleaved;
#   - cutting the installed image into chunks (with hashes), 20 runs.
#   bench/update/delta-bench.sh [BUILD_DIR]
# (needs the targets delta_bench, tallyvox-release, tallyvox-update-feed,
# tallyvox-marker and appdir, the AppImage runtime, nginx and zsync)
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
for tool in nginx zsync zsyncmake; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/deps)" >&2; exit 2; }
done
runs=${RUNS:-3}
rate=${RATE:-10000000}
delay=${DELAY:-50}

work=$(mktemp -d "${TMPDIR:-/tmp}/tvx-delta-bench-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
echo "load before: $(uptime)"

# The AppDirs: the build's, the same with the other executable, and that with
# the runtime's scripts and an icon changed too.
cp -a "$appdir" "$work/old.AppDir"
cp -a "$appdir" "$work/exe.AppDir"
cp "$bin/tallyvox-update-feed" "$work/exe.AppDir/usr/bin/tallyvox"
strip "$work/exe.AppDir/usr/bin/tallyvox"
"$bin/tallyvox-marker" "$work/exe.AppDir/usr/bin/tallyvox" appimage >/dev/null
cp -a "$work/exe.AppDir" "$work/mjs.AppDir"
find "$work/mjs.AppDir" -name '*.mjs' -exec sh -c 'printf "\n// 0.2.6\n" >> "$1"' _ {} \;
icon=$(find "$work/mjs.AppDir/usr/share/icons" -name '*.png' | sort | tail -1)
printf 'tallyvox 0.2.6' >> "$icon"
cp -a "$work/exe.AppDir" "$work/spread.AppDir"
node_bin="$work/spread.AppDir/usr/lib/Tallyvox/resources/bin/node"
node_size=$(stat -c %s "$node_bin")
for i in $(seq 0 11); do
  printf 'tvx' | dd of="$node_bin" bs=1 seek=$(( (2 * i + 1) * node_size / 24 )) conv=notrunc status=none
done
make=("$top/packaging/appimage/make-appimage.sh" --runtime "$runtime" --date 2026-12-20)
"${make[@]}" "$work/old.AppDir" "$work/old.AppImage"
# The same tree again, copied without its times: the same bytes.
cp -r "$work/old.AppDir" "$work/again.AppDir"
"${make[@]}" "$work/again.AppDir" "$work/again.AppImage"
if cmp -s "$work/old.AppImage" "$work/again.AppImage"; then same=yes; else same=NO; fi
scenarios=(exe mjs spread)
declare -A label=([exe]="exe" [mjs]="exe+mjs" [spread]="spread")
for s in "${scenarios[@]}"; do "${make[@]}" "$work/$s.AppDir" "$work/$s.AppImage"; done
echo "executables: old $(stat -c %s "$work/old.AppDir/usr/bin/tallyvox") bytes, new $(stat -c %s "$work/exe.AppDir/usr/bin/tallyvox") bytes"
echo "images: old $(stat -c %s "$work/old.AppImage") bytes; two builds of the same tree identical: $same"

"$top/tests/support/make-ca.sh" "$work/ca" >/dev/null
minisign -G -W -p "$work/minisign.pub" -s "$work/minisign.key" </dev/null >/dev/null
mkdir -p "$work/www"
for s in "${scenarios[@]}"; do
  ln "$work/$s.AppImage" "$work/www/$s.AppImage"
  "$bin/tallyvox-release" blockmap --package "$work/$s.AppImage" --output "$work/www/$s.AppImage.blockmap" \
    --delta-from "$work/old.AppImage" | sed "s|^$work/||"
  "$bin/tallyvox-release" blockmap --package "$work/$s.AppImage" --output "$work/www/$s.AppImage.nodelta.blockmap"
  "$driver" map 1 "$work/$s.AppImage" "$work/www/$s.AppImage.v1.blockmap"
  minisign -S -s "$work/minisign.key" -m "$work/$s.AppImage" -x "$work/$s.minisig" </dev/null >/dev/null
  read -r _ new_bytes _ chunks _ missing _ missing_bytes _ map_bytes < <("$driver" share "$work/old.AppImage" "$work/$s.AppImage")
  echo "${label[$s]}: $chunks chunks, of which the old image lacks $missing ($missing_bytes bytes," \
       "$(awk "BEGIN {printf \"%.2f\", 100 * $missing_bytes / $new_bytes}") %); map $map_bytes bytes" \
       "(with the file deltas: $(stat -c %s "$work/www/$s.AppImage.blockmap") bytes;" \
       "format 1: $(stat -c %s "$work/www/$s.AppImage.v1.blockmap") bytes)"
done
export SSL_CERT_FILE="$work/ca/ca.pem"

# Bytes on the wire through nginx, heads included: zsync over http (all it
# speaks), our chunk path over https; both logged by the same server.
free_port() { node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })'; }
http_port=$(free_port) https_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
# nginx's workers run as an unprivileged user: they must reach the files.
chmod 0755 "$work" "$work/www"
chmod 0644 "$work/www"/*
cat > "$work/nginx/nginx.conf" <<EOF
worker_processes 1;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  client_body_temp_path $work/nginx/tmp;
  log_format sent '\$request_uri \$status \$bytes_sent';
  access_log $work/nginx/logs/sent.log sent;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/ca/server.pem;
    ssl_certificate_key $work/ca/server.key;
    root $work/www;
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx/" -e "$work/nginx/logs/error.log"
for _ in $(seq 50); do [ -s "$work/nginx/nginx.pid" ] && break; sleep 0.1; done
nginx_sent() { awk '{n += $3} END {print n + 0}' "$work/nginx/logs/sent.log"; }
through_nginx() {  # command...: the bytes nginx sent while it ran
  local before
  before=$(nginx_sent)
  "$@" >/dev/null
  sleep 0.2
  echo $(( $(nginx_sent) - before ))
}
declare -A ours ours_plain ours_v1 theirs
for s in "${scenarios[@]}"; do
  zsyncmake -u "http://127.0.0.1:$http_port/$s.AppImage" -o "$work/www/$s.zsync" "$work/$s.AppImage"
  rm -f "$work/zsync-out"
  theirs[$s]=$(cd "$work" && through_nginx zsync -q -i "$work/old.AppImage" -o "$work/zsync-out" \
                 "http://127.0.0.1:$http_port/$s.zsync")
  cmp -s "$work/zsync-out" "$work/$s.AppImage" || { echo "zsync did not rebuild $s" >&2; exit 1; }
  url="https://127.0.0.1:$https_port/$s.AppImage"
  ours[$s]=$(through_nginx "$driver" update chunks "$url" "$url.blockmap" "$work/$s.minisig" "$work/minisign.pub" "$work/old.AppImage")
  ours_plain[$s]=$(through_nginx "$driver" update chunks "$url" "$url.nodelta.blockmap" "$work/$s.minisig" "$work/minisign.pub" "$work/old.AppImage")
  ours_v1[$s]=$(through_nginx "$driver" update chunks "$url" "$url.v1.blockmap" "$work/$s.minisig" "$work/minisign.pub" "$work/old.AppImage")
done
echo "bytes on the wire through nginx (heads, map or control file included):"
for s in "${scenarios[@]}"; do
  printf '  %-8s chunk path %d (without file deltas: %d; format 1 map: %d), zsync %d: ratio %.3f (target <= 0.7; without file deltas: %.3f; format 1: %.3f)\n' \
    "${label[$s]}" "${ours[$s]}" "${ours_plain[$s]}" "${ours_v1[$s]}" "${theirs[$s]}" \
    "$(awk "BEGIN {print ${ours[$s]} / ${theirs[$s]}}")" "$(awk "BEGIN {print ${ours_plain[$s]} / ${theirs[$s]}}")" \
    "$(awk "BEGIN {print ${ours_v1[$s]} / ${theirs[$s]}}")"
done

# The three kinds of host, each paced at RATE with DELAY before every answer.
printf '{' > "$work/routes.json"
for s in "${scenarios[@]}"; do
  printf '"/%s.AppImage": {"bodyFile": "%s", "ranges": true, "oneRange": "ONE_RANGE"}, "/%s.AppImage.blockmap": {"bodyFile": "%s"},' \
    "$s" "$work/$s.AppImage" "$s" "$work/www/$s.AppImage.blockmap" >> "$work/routes.json"
done
sed -i 's/,$/}/' "$work/routes.json"
hosts=(multipart whole 416)
declare -A host_port
for h in "${hosts[@]}"; do
  sed "s/ONE_RANGE/$h/g" "$work/routes.json" > "$work/routes-$h.json"
  node "$top/tests/support/https-server.mjs" --cert "$work/ca/server.pem" --key "$work/ca/server.key" \
    --routes "$work/routes-$h.json" --sent-log "$work/sent-$h.jsonl" --rate "$rate" --delay "$delay" > "$work/server-$h.out" &
  pids+=($!)
done
for h in "${hosts[@]}"; do
  for _ in $(seq 100); do grep -q '^listening' "$work/server-$h.out" && break; sleep 0.1; done
  host_port[$h]=$(awk '/^listening/ {print $2}' "$work/server-$h.out")
  [ -n "${host_port[$h]}" ] || { echo "test server $h did not start" >&2; exit 1; }
done

sent_so_far() {  # host: body and head bytes of every answer so far, broken-off ones too
  [ -f "$work/sent-$1.jsonl" ] && node -e '
    let n = 0; for (const l of require("fs").readFileSync(process.argv[1], "utf8").split("\n"))
      if (l) { const e = JSON.parse(l); n += e.bytes + (e.headBytes ?? 0); }
    console.log(n)' "$work/sent-$1.jsonl" || echo 0
}
declare -A times bytes
run() {  # scenario host mode
  local s=$1 h=$2 mode=$3 before after out url seconds
  url="https://127.0.0.1:${host_port[$h]}/$s.AppImage"
  before=$(sent_so_far "$h")
  out=$("$driver" update "$mode" "$url" "$url.blockmap" "$work/$s.minisig" "$work/minisign.pub" "$work/old.AppImage")
  sleep 0.3  # the server notes an answer once its last byte has gone out
  after=$(sent_so_far "$h")
  seconds=$(awk '{for (i = 1; i < NF; i++) if ($i == "seconds") print $(i + 1)}' <<<"$out")
  echo "  ${label[$s]} $h $mode: $seconds s, $((after - before)) bytes sent; $out"
  times[$s,$h,$mode]+="$seconds "
  bytes[$s,$h,$mode]+="$((after - before)) "
}
echo "update over loopback HTTPS at $rate bytes/s, $delay ms before each answer, $runs runs each, interleaved:"
for i in $(seq "$runs"); do
  for s in "${scenarios[@]}"; do
    if (( i % 2 )); then run "$s" multipart full; fi
    for h in "${hosts[@]}"; do run "$s" "$h" chunks; done
    if (( i % 2 == 0 )); then run "$s" multipart full; fi
  done
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
for s in "${scenarios[@]}"; do
  # shellcheck disable=SC2086
  ft=$(median ${times[$s,multipart,full]})
  # shellcheck disable=SC2086
  mb=$(median ${bytes[$s,multipart,chunks]})
  printf '%s: whole download median %.3f s\n' "${label[$s]}" "$ft"
  for h in "${hosts[@]}"; do
    # shellcheck disable=SC2086
    ct=$(median ${times[$s,$h,chunks]})
    # shellcheck disable=SC2086
    cb=$(median ${bytes[$s,$h,chunks]})
    printf '  %-9s chunk path median %.3f s (%.3f of the whole download; target <= 0.3), %d bytes (%.3f of multipart; target <= 1.10)\n' \
      "$h:" "$ct" "$(awk "BEGIN {print $ct / $ft}")" "$cb" "$(awk "BEGIN {print $cb / $mb}")"
  done
done

# Cutting the installed image: it is in the page cache, as right after a start.
cat "$work/old.AppImage" > /dev/null
read -r _ image_bytes _ rest < <("$driver" chunk "$work/old.AppImage" 20 | head -1)
ms=$(tr ' ' '\n' <<<"$rest" | grep -v '^$')
# shellcheck disable=SC2086
printf 'chunking the installed image (%d bytes, with hashes): median %.1f ms, min %.1f ms over 20 runs (target <= 80 ms)\n' \
  "$image_bytes" "$(median $ms)" "$(sort -g <<<"$ms" | head -1)"
echo "load after: $(uptime)"
