#!/usr/bin/env bash
# download_package against `curl -s -o FILE URL` + `minisign -Vm FILE` on the same
# 256 MiB package over loopback HTTPS, 5 runs each, interleaved; medians and the
# driver's peak resident memory.
#   bench/update/download-bench.sh [BUILD_DIR]   (default: build/; needs target download_bench)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$top/build}}
driver="$build/target/debug/download_bench"
[ -x "$driver" ] || { echo "build the download_bench target first ($driver)" >&2; exit 2; }
size_mib=${PACKAGE_MIB:-256}
runs=${RUNS:-5}

work=$(mktemp -d "${TMPDIR:-/tmp}/tvx-download-bench-XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$top/tests/support/make-ca.sh" "$work/ca" >/dev/null
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/package"
minisign -G -W -p "$work/minisign.pub" -s "$work/minisign.key" </dev/null >/dev/null
# Bound as releases are, so that the check of the binding is part of the run.
minisign -S -s "$work/minisign.key" -m "$work/package" -x "$work/package.minisig" \
  -t "Tallyvox 0.3.0 Tallyvox-0.3.0-x86_64.AppImage" </dev/null >/dev/null
printf '{"/package": {"bodyFile": "%s"}}' "$work/package" > "$work/routes.json"

node "$top/tests/support/https-server.mjs" --cert "$work/ca/server.pem" --key "$work/ca/server.key" \
  --routes "$work/routes.json" > "$work/server.out" &
server_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$work/server.out" && break; sleep 0.1; done
port=$(awk '/^listening/ {print $2}' "$work/server.out")
[ -n "$port" ] || { echo "test server did not start" >&2; exit 1; }
url="https://127.0.0.1:$port/package"
# Debian's curl tool reads CURL_CA_BUNDLE, not SSL_CERT_FILE.
export SSL_CERT_FILE="$work/ca/ca.pem" CURL_CA_BUNDLE="$work/ca/ca.pem"

now() { date +%s.%N; }
run_driver() {
  local t0 t1
  t0=$(now)
  /usr/bin/time -f '%M' -o "$work/rss" "$driver" "$url" "$work/package.minisig" "$work/minisign.pub" 0.3.0 > "$work/driver.out"
  t1=$(now)
  driver_times+=("$(awk "BEGIN {print $t1 - $t0}")")
  rss+=("$(cat "$work/rss")")
}
run_pair() {
  local t0 t1
  t0=$(now)
  curl -s -o "$work/fetched" "$url"
  minisign -Vm "$work/fetched" -x "$work/package.minisig" -p "$work/minisign.pub" -q
  t1=$(now)
  rm -f "$work/fetched"
  pair_times+=("$(awk "BEGIN {print $t1 - $t0}")")
}
driver_times=() pair_times=() rss=()
for i in $(seq "$runs"); do
  # Alternating the order keeps the pair's write-back of its file from always
  # landing on the same side.
  if (( i % 2 )); then run_driver; run_pair; else run_pair; run_driver; fi
  echo "run $i: download_package $(printf '%.3f' "${driver_times[-1]}") s (peak RSS $(( ${rss[-1]} / 1024 )) MiB)," \
       "curl+minisign $(printf '%.3f' "${pair_times[-1]}") s"
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
d=$(median "${driver_times[@]}")
p=$(median "${pair_times[@]}")
r=$(median "${rss[@]}")
rmax=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
limit_kib=$(( (size_mib * 1024 * 1024 * 110 / 100 + 40 * 1024 * 1024) / 1024 ))
echo
echo "package: $size_mib MiB, $runs runs"
printf 'download_package: median %.3f s\n' "$d"
printf 'curl + minisign:  median %.3f s\n' "$p"
printf 'ratio: %.3f (target <= 1.10)\n' "$(awk "BEGIN {print $d / $p}")"
echo "peak RSS: median $((r / 1024)) MiB, max $((rmax / 1024)) MiB (target <= $((limit_kib / 1024)) MiB)"
