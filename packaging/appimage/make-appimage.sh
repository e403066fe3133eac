#!/bin/sh
# Packs an AppDir into an AppImage: the runtime, then a SquashFS image of the
# AppDir (files owned by root, zstd by default), written under a temporary name
# and renamed, so that the output is either the old file or the whole new one.
#
#   make-appimage.sh --runtime <runtime> [--comp zstd|gzip] <AppDir> <output>
set -eu

usage() {
  echo "usage: $0 --runtime <runtime> [--comp zstd|gzip] <AppDir> <output>" >&2
  exit 2
}

runtime=
comp=zstd
while [ $# -gt 0 ]; do
  case $1 in
    --runtime) [ $# -ge 2 ] || usage; runtime=$2; shift 2 ;;
    --comp) [ $# -ge 2 ] || usage; comp=$2; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] && [ -n "$runtime" ] || usage
appdir=$1
output=$2

case $comp in
  zstd|gzip) ;;
  *) echo "$0: the runtime reads only zstd and gzip images, not $comp" >&2; exit 2 ;;
esac
[ -f "$runtime" ] || { echo "$0: no runtime at $runtime" >&2; exit 1; }
[ -d "$appdir" ] || { echo "$0: no AppDir at $appdir" >&2; exit 1; }
[ -x "$appdir/AppRun" ] || { echo "$0: $appdir/AppRun is missing or not executable" >&2; exit 1; }

outdir=$(dirname -- "$output")
mkdir -p -- "$outdir"
image=$(mktemp "$outdir/.appimage-image.XXXXXX")
partial=$(mktemp "$outdir/.appimage-partial.XXXXXX")
trap 'rm -f -- "$image" "$partial"' EXIT INT TERM

# -all-time/-mkfs-time are left alone: the image records the AppDir's own times.
mksquashfs "$appdir" "$image" -root-owned -noappend -comp "$comp" -quiet -no-progress >/dev/null
cat -- "$runtime" "$image" >"$partial"
# The type-2 AppImage mark, "AI" and 2, in the ELF identification's padding,
# which the kernel does not read: updaters take nothing else for an AppImage.
printf 'AI\002' | dd of="$partial" bs=1 seek=8 conv=notrunc status=none
chmod 0755 -- "$partial"
mv -f -- "$partial" "$output"
