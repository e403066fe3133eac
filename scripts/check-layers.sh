#!/usr/bin/env bash
# Checks the layering of the product code: base <- config <- update <-
# platform_core <- platform <- shell <- app. A file may include project headers
# of its own layer and of the layers below it, never of a layer above; only
# platform/ may include GTK, GDK or WebKit headers, and only platform_core/ and
# platform/ GLib or GIO ones, so that the display-free half of the window shell
# and everything above the window shell stay testable without a display. Each
# break is printed as "file:line: include" with the rule it breaks; the script
# fails when there is any.
#
#   scripts/check-layers.sh [source-root]     (default: this checkout)
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"

layers=(base config update platform_core platform shell app)
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

# The toolkit's headers, as they are included: the display's <gtk/...>,
# <gdk/...>, <gdk-pixbuf/...>, <webkit2/...>, <JavaScriptCore/...>, <jsc/...>,
# <libsoup/...>, and GLib's <glib.h>, <glib/...>, <glib-object.h>,
# <gobject/...>, <gio/...>.
display='^(gtk|gdk|gdk-pixbuf|webkit2|webkit|JavaScriptCore|jsc|libsoup)(/|\.h$)'
glib='^(glib|gobject|gio)(/|\.h$|-object\.h$|-unix\.h$)'

failures=0
for layer in "${layers[@]}"; do
  [ -d "$layer" ] || continue
  while IFS= read -r -d '' file; do
    lineno=0
    while IFS= read -r line || [ -n "$line" ]; do
      lineno=$((lineno + 1))
      [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]+)[\"\>] ]] || continue
      header=${BASH_REMATCH[2]}
      if [ "${BASH_REMATCH[1]}" = '"' ]; then
        target=${header%%/*}
        if [ "$target" != "$header" ] && [ -n "${rank[$target]+x}" ] &&
           [ "${rank[$target]}" -gt "${rank[$layer]}" ]; then
          echo "$file:$lineno: #include \"$header\": $layer/ may not include a header of $target/, a higher layer"
          failures=$((failures + 1))
        fi
      elif [ "$layer" != platform ] && [[ $header =~ $display ]]; then
        echo "$file:$lineno: #include <$header>: only platform/ may include GTK, GDK or WebKit headers"
        failures=$((failures + 1))
      elif [ "$layer" != platform ] && [ "$layer" != platform_core ] && [[ $header =~ $glib ]]; then
        echo "$file:$lineno: #include <$header>: only platform_core/ and platform/ may include GLib or GIO headers"
        failures=$((failures + 1))
      fi
    done <"$file"
  done < <(find "$layer" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.in' \) -print0 | sort -z)
done

if [ "$failures" -gt 0 ]; then
  echo "check-layers: $failures include(s) break the layering (${layers[*]}, lowest first)" >&2
  exit 1
fi
echo "check-layers: every include of ${layers[*]} keeps to the layering"
