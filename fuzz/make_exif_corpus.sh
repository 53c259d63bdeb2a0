#!/usr/bin/env bash
# Writes the seed corpus of the EXIF block harness (fuzz/corpus/exif/): small JPEGs made here,
# tagged by exiftool in several layouts, and the payload of their EXIF APP1 segment cut out.
# Each seed's first byte tells the harness whether the "Exif\0\0" prefix follows (odd: yes);
# the block is the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
out=fuzz/corpus/exif
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -size 16x12 gradient:red-blue "$work/base.jpg"
convert -size 160x120 plasma:fractal -seed 1 "$work/thumb.jpg" 2>/dev/null || convert -size 160x120 gradient:green-white "$work/thumb.jpg"
tag() { # name, exiftool arguments...
  local name=$1
  shift
  cp "$work/base.jpg" "$work/$name.jpg"
  exiftool -q -q -overwrite_original "$@" "$work/$name.jpg"
}
tag camera -Make=Canon -Model="EOS 5D" -Orientation#=6 -ExposureTime=0.008 -FNumber=5.6 -ISO=400 \
  -FocalLength=50 -DateTimeOriginal="2024:05:01 10:11:12" -ExifVersion=0230 -UserComment=abc
tag gps -Make=Nikon -GPSVersionID=2.2.0.0 -GPSLatitude=48.51 -GPSLatitudeRef=S -GPSLongitude=2.2946 \
  -GPSLongitudeRef=E -GPSAltitude=35.5 -GPSAltitudeRef=0 -GPSTimeStamp=10:11:12 -GPSDateStamp=2024:05:01
tag bigendian -ExifByteOrder=MM -Make=Pentax -Orientation#=8 -SubjectArea="10 20 30 40" -ISO=100 \
  -BrightnessValue=-1.5 -ExposureCompensation=-0.7 -InteropIndex=R98
tag withthumb -Make=Sony -Orientation#=3 "-ThumbnailImage<=$work/thumb.jpg"
tag xp -XPTitle="Titel" -XPComment="Kommentar" -Artist=Ann -Copyright=Ann -Rating=3 -LensModel=EF50 \
  -SubjectLocation="5 6" -WhitePoint="0.3127 0.329" -ReferenceBlackWhite="0 255 128 255 128 255"
i=0
for f in "$work"/*.jpg; do
  n=$(basename "$f" .jpg)
  [ "$n" = base ] || [ "$n" = thumb ] && continue
  exiftool -q -b -EXIF "$f" >"$work/$n.tiff"
  # One seed without the prefix, one with it.
  { printf '\000'; cat "$work/$n.tiff"; } >"$out/$n-tiff"
  { printf '\001Exif\000\000'; cat "$work/$n.tiff"; } >"$out/$n-app1"
  i=$((i + 1))
done
echo "$((i * 2)) seeds in $out"
