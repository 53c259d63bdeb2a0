#!/usr/bin/env bash
# Regenerates the sample pictures of this folder (ImageMagick's convert) in formats the
# engine reads and writes: JPEG, PNG and BMP. Run from anywhere.
set -euo pipefail
cd "$(dirname "$0")"
size=320x240
# The reference picture: a bird-like silhouette over a sky gradient.
convert -size $size gradient:'#5b8fd6'-'#f4d9a6' \
  -fill '#3b2a1a' -draw "ellipse 160,120 70,22 0,360" \
  -fill '#3b2a1a' -draw "polygon 100,118 20,70 60,122" -draw "polygon 220,118 300,70 260,122" \
  -fill white -draw "circle 222,112 236,112" -fill '#e0a020' -draw "polygon 236,108 252,114 236,118" \
  -quality 90 Eagle.jpg
convert -size $size plasma:'#204080'-'#80c0ff' -seed 7 -quality 85 Lake.jpg
convert -size $size radial-gradient:'#ffe070'-'#c03010' -depth 8 PNG24:Sun.png
convert -size $size pattern:checkerboard -fill '#2060a0' -colorize 40 BMP3:Checker.bmp
convert -size $size gradient:'#203040'-'#d0e0f0' -fill '#f0f0f0' -draw "rectangle 0,100 320,140" PNG24:Stripes.png
