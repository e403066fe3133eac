#!/bin/sh
# Packs an AppDir into an AppImage: the runtime, then a SquashFS image of the
# AppDir (zstd by default), written under a temporary name and renamed, so
# that the output is either the old file or the whole new one.
#
#   make-appimage.sh --runtime <runtime> [--comp zstd|gzip] [--date YYYY-MM-DD]
#                    [--last <path in AppDir>]... <AppDir> <output>
#
# The image is reproducible: the same AppDir (contents, modes, links) gives the
# same bytes, whenever and by whomever it is packed. Every file is owned by
# root, every time (the image's own included) is SOURCE_DATE_EPOCH when set,
# else midnight UTC of --date, else 0; extended attributes are left out; the
# compressor settings are fixed here; and mksquashfs lays the entries out
# sorted and, in its default reproducible mode, in the same order whatever
# the number of processors. An unchanged file thus gives unchanged bytes,
# which is what lets an installed AppImage fetch only the changed chunks of
# the next one. The files given with --last (by default the shell's
# executable, usr/bin/tallyvox, which changes with every release while the
# rest rarely does) have their data placed after everything else, so that a
# change in their length moves no other file's data.
set -eu

usage() {
  echo "usage: $0 --runtime <runtime> [--comp zstd|gzip] [--date YYYY-MM-DD] [--last <path>]... <AppDir> <output>" >&2
  exit 2
}

runtime=
comp=zstd
date=
last=
last_given=
while [ $# -gt 0 ]; do
  case $1 in
    --runtime) [ $# -ge 2 ] || usage; runtime=$2; shift 2 ;;
    --comp) [ $# -ge 2 ] || usage; comp=$2; shift 2 ;;
    --date) [ $# -ge 2 ] || usage; date=$2; shift 2 ;;
    --last) [ $# -ge 2 ] || usage; last="$last
$2"; last_given=1; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 2 ] && [ -n "$runtime" ] || usage
appdir=$1
output=$2
[ -n "$last_given" ] || last=usr/bin/tallyvox

case $comp in
  zstd|gzip) ;;
  *) echo "$0: the runtime reads only zstd and gzip images, not $comp" >&2; exit 2 ;;
esac
[ -f "$runtime" ] || { echo "$0: no runtime at $runtime" >&2; exit 1; }
[ -d "$appdir" ] || { echo "$0: no AppDir at $appdir" >&2; exit 1; }
[ -x "$appdir/AppRun" ] || { echo "$0: $appdir/AppRun is missing or not executable" >&2; exit 1; }

if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  epoch=$SOURCE_DATE_EPOCH
elif [ -n "$date" ]; then
  epoch=$(date -u -d "$date" +%s) || { echo "$0: --date $date is not a date" >&2; exit 2; }
else
  epoch=0
fi
case $epoch in
  ''|*[!0-9]*) echo "$0: SOURCE_DATE_EPOCH must be a number of seconds, not $epoch" >&2; exit 2 ;;
esac

outdir=$(dirname -- "$output")
mkdir -p -- "$outdir"
image=$(mktemp "$outdir/.appimage-image.XXXXXX")
partial=$(mktemp "$outdir/.appimage-partial.XXXXXX")
sort_file=$(mktemp "$outdir/.appimage-sort.XXXXXX")
trap 'rm -f -- "$image" "$partial" "$sort_file"' EXIT INT TERM

# mksquashfs writes higher priorities first; everything unnamed has 0.
printf '%s\n' "$last" | while IFS= read -r path; do
  [ -n "$path" ] || continue
  if [ -e "$appdir/$path" ]; then printf '%s -32768\n' "$path"; fi
done >"$sort_file"

# The compressor level and block size are written out rather than left to
# mksquashfs's defaults, which a newer version might change.
case $comp in
  zstd) level="-Xcompression-level 15" ;;
  gzip) level="-Xcompression-level 9" ;;
esac
# mksquashfs itself refuses SOURCE_DATE_EPOCH beside the time options, which
# say the same here.
# shellcheck disable=SC2086
env -u SOURCE_DATE_EPOCH mksquashfs "$appdir" "$image" -noappend -reproducible -comp "$comp" $level -b 131072 \
  -all-root -no-xattrs -mkfs-time "$epoch" -all-time "$epoch" -sort "$sort_file" \
  -quiet -no-progress >/dev/null
cat -- "$runtime" "$image" >"$partial"
# The type-2 AppImage mark, "AI" and 2, in the ELF identification's padding,
# which the kernel does not read: updaters take nothing else for an AppImage.
printf 'AI\002' | dd of="$partial" bs=1 seek=8 conv=notrunc status=none
chmod 0755 -- "$partial"
mv -f -- "$partial" "$output"
