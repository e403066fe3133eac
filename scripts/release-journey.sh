#!/usr/bin/env bash
# The release journey a team goes through, end to end, on this machine:
#
#   scripts/release-journey.sh --prepare BUILD_DIR   make a throwaway release key
#       (minisign -G -W, in BUILD_DIR/journey-key) and configure BUILD_DIR with it
#       and an https endpoint on 127.0.0.1 that is not the default one
#   scripts/release-journey.sh BUILD_DIR              the journey itself
#
# The journey builds the tree's own version A (its AppImage and packages) and
# keeps them, builds a later version B in the same tree (only the version
# changed, so the build is incremental), publishes B with
# `tallyvox-release publish` into a release folder, and runs the journey tests
# (ctest -L journey, tests/journey): nginx serves the folder over https with a
# test CA, A's AppImage installed in a temporary home updates itself to B
# through the prompt and B runs; the same for A's .deb through a stand-in
# pkexec (root with CI=true or TALLYVOX_SYSTEM_TESTS=1 only). Given a
# BUILD_DIR that does not exist yet, it prepares it first, so that a clean
# clone runs `scripts/release-journey.sh build-journey` alone. The tree is left
# configured as A. TALLYVOX_JOURNEY_KEEP=1 keeps its scratch directory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
port=31614  # below the kernel's ephemeral range, next to the test feed's 31613
endpoint="https://127.0.0.1:$port/tallyvox/updates/latest.json"
jobs=${TALLYVOX_JOBS:-$(nproc)}

prepare() {
  local build=$1 keys=$1/journey-key
  mkdir -p "$keys"
  if [ ! -f "$keys/release.key" ]; then
    rm -f "$keys/release.pub"
    minisign -G -W -p "$keys/release.pub" -s "$keys/release.key" >/dev/null
  fi
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTALLYVOX_WARNINGS_AS_ERRORS="${TALLYVOX_WARNINGS_AS_ERRORS:-OFF}" \
    -DTALLYVOX_UPDATE_ENDPOINT="$endpoint" \
    -DTALLYVOX_UPDATE_PUBKEY="$(base64 -w0 "$keys/release.pub")" >/dev/null
}

if [ "${1:-}" = --prepare ]; then
  prepare "${2:?usage: release-journey.sh --prepare BUILD_DIR}"
  exit 0
fi
build=${1:?usage: release-journey.sh [--prepare] BUILD_DIR}
if [ ! -f "$build/CMakeCache.txt" ]; then
  prepare "$build"
  cmake --build "$build" -j"$jobs"
fi
build=$(cd "$build" && pwd)
keys=$build/journey-key
tool=$build/target/debug/tallyvox-release

skip() { echo "release journey skipped: $*"; exit 0; }
[ -f "$keys/release.key" ] || skip "$build was not prepared with --prepare (no journey-key)"
grep -q "^TALLYVOX_UPDATE_ENDPOINT:STRING=$endpoint\$" "$build/CMakeCache.txt" ||
  skip "$build does not carry the journey's endpoint $endpoint"
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || skip "no nginx (nginx-light)"

# The versions: A is the tree's own, B the next patch release.
cmake "$build" -UTALLYVOX_VERSION >/dev/null
version_a=$(sed -n 's/^#define TALLYVOX_VERSION "\(.*\)"$/\1/p' "$build/generated/tallyvox/version.h")
IFS=. read -r major minor patch <<<"${version_a%%[-+]*}"
version_b="$major.$minor.$((patch + 1))"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tallyvox-journey.XXXXXX")
# TALLYVOX_JOURNEY_KEEP=1 keeps the scratch directory (packages, release, logs).
trap 'cmake "$build" -UTALLYVOX_VERSION >/dev/null || true; [ -n "${TALLYVOX_JOURNEY_KEEP:-}" ] || rm -rf "$scratch"' EXIT
# nginx's workers read the release folder as another user.
chmod 0755 "$scratch"

step() { printf '==== journey: %s (%d s)\n' "$1" "$SECONDS"; }

build_packages() {  # the AppImage, the .deb and .rpm, and the release tool
  cmake --build "$build" -j"$jobs" --target appimage packages tallyvox-release >"$scratch/build-$1.log" 2>&1 || {
    tail -50 "$scratch/build-$1.log"
    return 1
  }
}

step "building A ($version_a)"
build_packages a
mkdir -p "$scratch/a"
cp "$build/packaging/Tallyvox-${version_a%%[-+]*}-x86_64.AppImage" "$build"/packages/*.deb "$scratch/a/"

"$tool" publish --help >/dev/null 2>&1 || skip "this tallyvox-release has no publish command"

step "building B ($version_b), the version changed only"
cmake "$build" -DTALLYVOX_VERSION="$version_b" >/dev/null
build_packages b
mkdir -p "$scratch/b"
cp "$build/packaging/Tallyvox-$version_b-x86_64.AppImage" "$build"/packages/*.deb "$build"/packages/*.rpm "$scratch/b/"

step "publishing B"
echo "The journey's release $version_b." >"$scratch/notes.txt"
url_path=${endpoint#https://127.0.0.1:$port}
release_dir=$scratch/site${url_path%/latest.json}
mkdir -p "$(dirname "$release_dir")"
"$tool" publish --version "$version_b" --packages "$scratch/b" --secret-key "$keys/release.key" \
  --pubkey "$keys/release.pub" --base-url "${endpoint%/latest.json}" --output "$release_dir" \
  --notes-file "$scratch/notes.txt"
chmod -R a+rX "$scratch/site"
ls -l "$release_dir"

cat >"$scratch/journey.json" <<JSON
{
  "version_a": "$version_a",
  "version_b": "$version_b",
  "package_version_b": "$version_b",
  "port": $port,
  "endpoint_path": "$url_path",
  "site": "$scratch/site",
  "appimage_a": "$(ls "$scratch"/a/*.AppImage)",
  "deb_a": "$(ls "$scratch"/a/*.deb)",
  "appimage_b": "$(ls "$scratch"/b/*.AppImage)"
}
JSON

step "serving B and updating A to it"
TALLYVOX_JOURNEY=$scratch/journey.json "$top/scripts/with-display.sh" \
  ctest --test-dir "$build" -L journey --output-on-failure
step "done"
