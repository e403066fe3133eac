#!/bin/sh
# Packs an AppDir into an AppImage: the runtime, then a SquashFS image of the
# AppDir (zstd by default), written under a temporary name and renamed, so
# that the output is either the old file or the whole new one.
#
#   make-appimage.sh --runtime <runtime> [--comp zstd|gzip] [--date YYYY-MM-DD]
#                    [--last <path in AppDir>]... [--record-start <program>] <AppDir> <output>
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
#
# With --record-start <program>, the image packed first is mounted by the
# runtime itself with no read-ahead at all, and <program> run with APPDIR set
# to the mount, twice: the blocks its runs read make the image's start
# profile, which the runtime reads ahead at every start instead of the whole
# image. The profile goes into the image as the file .start-profile at its
# root, and the image is packed again. A profile is shipped only when both
# recordings agree, so that the image stays the same at every build; where
# none can be made (no FUSE here, a program that fails, recordings that
# differ) the image is packed without one, and its runtime reads ahead the
# whole image as before. Which of the two happened is said on standard error.
# A .start-profile that the AppDir carries itself is packed as it is, unless a
# recorded one replaces it.
set -eu

usage() {
  echo "usage: $0 --runtime <runtime> [--comp zstd|gzip] [--date YYYY-MM-DD] [--last <path>]... [--record-start <program>] <AppDir> <output>" >&2
  exit 2
}

runtime=
comp=zstd
date=
last=
last_given=
record=
while [ $# -gt 0 ]; do
  case $1 in
    --runtime) [ $# -ge 2 ] || usage; runtime=$2; shift 2 ;;
    --comp) [ $# -ge 2 ] || usage; comp=$2; shift 2 ;;
    --date) [ $# -ge 2 ] || usage; date=$2; shift 2 ;;
    --record-start) [ $# -ge 2 ] || usage; record=$2; shift 2 ;;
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
profile=$(mktemp "$outdir/.appimage-profile.XXXXXX")
again=$(mktemp "$outdir/.appimage-profile.XXXXXX")
stage=
cleanup() {
  rm -f -- "$image" "$partial" "$sort_file" "$profile" "$again"
  if [ -n "$stage" ]; then
    # Only the copy's own directories: its files are the AppDir's, linked.
    find "$stage" -type d -exec chmod u+rwx {} + 2>/dev/null || true
    rm -rf -- "$stage"
  fi
}
trap cleanup EXIT INT TERM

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
# pack <tree>: into "$partial".
pack() {
  # shellcheck disable=SC2086
  env -u SOURCE_DATE_EPOCH mksquashfs "$1" "$image" -noappend -reproducible -comp "$comp" $level -b 131072 \
    -all-root -no-xattrs -mkfs-time "$epoch" -all-time "$epoch" -sort "$sort_file" \
    -quiet -no-progress >/dev/null
  cat -- "$runtime" "$image" >"$partial"
  # The type-2 AppImage mark, "AI" and 2, in the ELF identification's padding,
  # which the kernel does not read: updaters take nothing else for an AppImage.
  printf 'AI\002' | dd of="$partial" bs=1 seek=8 conv=notrunc status=none
  chmod 0755 -- "$partial"
}

# record <file>: the start profile of "$partial" into <file>.
record() {
  TALLYVOX_APPIMAGE_RECORD_START=$1 "$partial" "$record" </dev/null >/dev/null
}

pack "$appdir"
if [ -n "$record" ]; then
  if ! [ -e /dev/fuse ]; then
    echo "$0: start profile: none (no /dev/fuse here); the image is read ahead whole" >&2
  elif ! record "$profile" || ! record "$again"; then
    echo "$0: start profile: none (the recording failed); the image is read ahead whole" >&2
  elif ! cmp -s -- "$profile" "$again"; then
    echo "$0: start profile: none (two recordings differ); the image is read ahead whole" >&2
  else
    echo "$0: start profile: $(($(wc -l <"$profile") - 1)) ranges," \
      "$(awk 'NR > 1 { n += $2 } END { printf "%.1f", n / 1048576 }' "$profile") MiB" >&2
    # The AppDir with the profile beside its files, as links to them where
    # the file system allows (mksquashfs cannot add a file of its own to a
    # tree whose files it sorts), and a copy elsewhere.
    stage=$(mktemp -d "$outdir/.appimage-stage.XXXXXX")
    cp -al -- "$appdir/." "$stage/" 2>/dev/null || cp -a -- "$appdir/." "$stage/"
    chmod --reference="$appdir" -- "$stage"
    # Never written through: the AppDir's own file may be the same inode.
    rm -f -- "$stage/.start-profile"
    cp -- "$profile" "$stage/.start-profile"
    chmod 0644 -- "$stage/.start-profile"
    pack "$stage"
  fi
fi
mv -f -- "$partial" "$output"
