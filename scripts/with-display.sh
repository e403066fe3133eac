#!/usr/bin/env bash
# Runs a command with an X server: the one in DISPLAY when there is one, else a
# fresh Xvfb of its own (1280x1024, 24 bits, no TCP listener) on a free display
# number, which ends with the command. The command's exit status is returned.
#
#   scripts/with-display.sh <command> [argument...]
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 <command> [argument...]" >&2
  exit 2
fi
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$@"
