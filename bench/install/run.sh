#!/usr/bin/env bash
# Installer benchmark: a 256 MiB package installed over an AppImage, against the
# same bytes put there by the usual tools, medians of RUNS runs (default 5).
#   plain AppImage:  install_package            vs  cp FILE DEST && sync
#   gzip tar:        install_package            vs  tar xzf ARCHIVE -C DIR && sync
# and the peak resident memory of the gzip tar path (target: package + 40 MiB).
# Usage: bench/install/run.sh [BUILD_DIR]   (WORK_DIR= picks the file system)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$top/build}}
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-256}
driver="$build/bench/install/tvx-bench-install"
[ -x "$driver" ] || cmake --build "$build" --target tvx-bench-install >/dev/null
work=${WORK_DIR:-$build/bench-install-work}
rm -rf "$work"
mkdir -p "$work/tmp" "$work/app" "$work/src"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"

dest="$work/app/Tallyvox.AppImage"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/old.AppImage"
# The new file must have the form of an AppImage for the installer to take it:
# an ELF header with the type-2 mark, then a SquashFS superblock whose image
# spans the rest (random bytes here).
appimage_head() {
  python3 -c '
import struct, sys
size = int(sys.argv[1])
ident = b"\x7fELF\x02\x01\x01\x00AI\x02" + bytes(5)
elf = ident + struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0, 0, 0, 0, 64, 56, 0, 64, 0, 0)
superblock = bytearray(96)
superblock[0:4] = b"hsqs"
struct.pack_into("<H", superblock, 28, 4)
struct.pack_into("<Q", superblock, 40, size - len(elf))
sys.stdout.buffer.write(elf + bytes(superblock))' "$1"
}
{ appimage_head $((size_mib * 1024 * 1024)); head -c $((size_mib * 1024 * 1024 - 160)) /dev/urandom; } > "$work/src/Tallyvox.AppImage"
chmod 755 "$work/old.AppImage" "$work/src/Tallyvox.AppImage"
tar czf "$work/package.tar.gz" -C "$work/src" Tallyvox.AppImage
new="$work/src/Tallyvox.AppImage"
pkg="$work/package.tar.gz"

reset() { cp "$work/old.AppImage" "$dest"; sync; }
now() { date +%s.%N; }
elapsed() { local start=$1; local t; t=$(now); echo "$t - $start" | bc -l; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

plain=() cp_sync=() tar_ours=() tar_sync=() rss=()
for i in $(seq "$runs"); do
  reset; plain+=("$("$driver" "$dest" "$new" | sed -n 's/^seconds=\([^ ]*\).*/\1/p')")
  cmp -s "$dest" "$new"
  reset; s=$(now); cp "$new" "$dest"; sync; cp_sync+=("$(elapsed "$s")")
  reset; line=$("$driver" "$dest" "$pkg")
  tar_ours+=("$(sed -n 's/^seconds=\([^ ]*\).*/\1/p' <<<"$line")")
  rss+=("$(sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")")
  cmp -s "$dest" "$new"
  reset; s=$(now); tar xzf "$pkg" -C "$work/app"; sync; tar_sync+=("$(elapsed "$s")")
done

echo "runs, seconds: install ${plain[*]} | cp+sync ${cp_sync[*]}"
echo "runs, seconds: install from tar ${tar_ours[*]} | tar xzf+sync ${tar_sync[*]}"
m_plain=$(median "${plain[@]}"); m_cp=$(median "${cp_sync[@]}")
m_tar=$(median "${tar_ours[@]}"); m_tarsync=$(median "${tar_sync[@]}")
m_rss=$(median "${rss[@]}")
pkg_kib=$(( $(stat -c %s "$pkg") / 1024 ))
printf 'package: %d MiB AppImage, gzip tar %d KiB; %d runs on %s\n' "$size_mib" "$pkg_kib" "$runs" "$(df --output=fstype "$work" | tail -1)"
printf 'plain AppImage:  install %.3f s   cp+sync %.3f s   ratio %.2f (target <= 1.15)\n' "$m_plain" "$m_cp" "$(echo "$m_plain / $m_cp" | bc -l)"
printf 'gzip tar:        install %.3f s   tar xzf+sync %.3f s   ratio %.2f (target <= 1.15)\n' "$m_tar" "$m_tarsync" "$(echo "$m_tar / $m_tarsync" | bc -l)"
printf 'gzip tar peak RSS: %d KiB = package + %.1f MiB (target <= package + 40 MiB)\n' "$m_rss" "$(echo "($m_rss - $pkg_kib) / 1024" | bc -l)"
