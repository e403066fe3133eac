#!/usr/bin/env bash
# Draws the Tallyvox icons: a rounded teal square with five tally bars rising and
# falling like a sound wave. Drawn once at 1024 px and scaled down, so every size has
# the same artwork. Needs ImageMagick 6 (Debian's `imagemagick`).
set -euo pipefail
cd "$(dirname "$0")"
big=$(mktemp --suffix=.png)
trap 'rm -f "$big"' EXIT

bars=""
x=232
for h in 260 460 640 460 260; do
  top=$((512 - h / 2)); bottom=$((512 + h / 2))
  bars+=" roundrectangle $x,$top $((x + 88)),$bottom 44,44"
  x=$((x + 120))
done

convert -size 1024x1024 gradient:'#19a39a-#0b5f7a' \
  \( -size 1024x1024 xc:black -fill white -draw "roundrectangle 48,48 975,975 200,200" \) \
  -alpha off -compose CopyOpacity -composite -compose Over \
  -fill 'rgba(255,255,255,0.96)' -draw "$bars" \
  PNG32:"$big"

for size in 32 128 256; do
  convert "$big" -filter Lanczos -resize ${size}x${size} -strip PNG32:"$size.tmp.png"
done
mv 32.tmp.png 32x32.png
mv 128.tmp.png 128x128.png
cp 256.tmp.png 128x128@2x.png
mv 256.tmp.png 256x256.png
