#!/usr/bin/env bash
# quillmark-cli side by side with ImageMagick, GraphicsMagick, libvips and the bare
# libjpeg-turbo tools, on fresh copies of one folder of JPEG photos.
# Usage: bench/peers.sh [PHOTO_DIR] [RUNS]
#   PHOTO_DIR defaults to a folder built by scripts/make-photo-folder; RUNS defaults to 3.
# Prints, per command and thread setting, the median wall time of each tool and its ratio to
# quillmark-cli measured in the same run (above 1: slower than quillmark-cli), then how
# quillmark-cli --lossless (ours-lossless) compares with the djpeg | cjpeg floor and whether each
# of its outputs stays within its input's size plus 1 %. The floor keeps each file's coding: it
# writes progressive output for progressive inputs.
# "1 thread": one process, libraries limited to one thread. "all cores": quillmark-cli with
# -j N; the peers run one single-threaded process per file, N at a time (xargs -P).
# PEERS_TOOLS="quillmark ours-lossless floor" limits the runs to those tools (quillmark, and for
# the closing note floor and ours-lossless, are always wanted).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
photos=${1:-}
runs=${2:-3}
cores=$(nproc)
work=$(mktemp -d -t qm-peers.XXXXXX)
trap 'rm -rf "$work"' EXIT

need=(imagemagick graphicsmagick libvips-tools libjpeg-turbo-progs)
missing=()
for p in "${need[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ -z "$photos" ]; then
  photos="$work/photos"
  "$root/scripts/make-photo-folder" "$photos" >/dev/null
fi
qm=${QM_CLI:-}
if [ -z "$qm" ]; then
  cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_TESTS=OFF -DQM_BUILD_GUI=OFF >/dev/null
  cmake --build "$root/build-bench" --target quillmark-cli >/dev/null
  qm="$root/build-bench/quillmark-cli"
fi

export MAGICK_THREAD_LIMIT=1 OMP_NUM_THREADS=1 VIPS_CONCURRENCY=1

# One file, one tool, in place. $1 tool, $2 command (negative|gray), $3 file. The peers'
# warnings about the photos' metadata are dropped; a failing peer still shows in its time.
one() {
  local t=$1 c=$2 f=$3
  exec 2>/dev/null
  case "$t/$c" in
    imagemagick/negative) mogrify -negate -quality 80 "$f" ;;
    imagemagick/gray) mogrify -colorspace gray -quality 80 "$f" ;;
    graphicsmagick/negative) gm mogrify -negate -quality 80 "$f" ;;
    graphicsmagick/gray) gm mogrify -colorspace gray -quality 80 "$f" ;;
    libvips/negative) vips invert "$f" "$f.v.jpg[Q=80]" && mv "$f.v.jpg" "$f" ;;
    libvips/gray) vips colourspace "$f" "$f.v.jpg[Q=80]" b-w && mv "$f.v.jpg" "$f" ;;
    floor/negative) djpeg "$f" | cjpeg -quality 80 $(prog "$f") >"$f.f.jpg" && mv "$f.f.jpg" "$f" ;;
    floor/gray) djpeg -grayscale "$f" | cjpeg -quality 80 $(prog "$f") >"$f.f.jpg" && mv "$f.f.jpg" "$f" ;;
  esac
}
# -progressive for a file whose source was progressive (listed before any run is timed).
prog() { if grep -qxF "$(basename "$1")" "$progressive"; then echo -progressive; fi; }
export -f one prog

# Seconds for one run on a fresh copy. $1 tool, $2 command, $3 jobs.
run_once() {
  local t=$1 c=$2 j=$3 d="$work/run"
  rm -rf "$d"
  cp -r "$photos" "$d"
  local s e
  s=$(date +%s.%N)
  if [ "$t" = quillmark ]; then
    "$qm" "$c" -j "$j" --quiet "$d"
  elif [ "$t" = ours-lossless ]; then
    "$qm" "$c" --lossless -j "$j" --quiet "$d"
  elif [ "$j" = 1 ]; then
    for f in "$d"/*; do (one "$t" "$c" "$f"); done
  else
    find "$d" -maxdepth 1 -type f -print0 | xargs -0 -P "$j" -n 1 bash -c 'one "$0" "$1" "$2"' "$t" "$c"
  fi
  e=$(date +%s.%N)
  echo "$e - $s" | bc
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

export progressive="$work/progressive.list"
: >"$progressive"
for f in "$photos"/*; do
  if [ "$(djpeg -verbose -verbose -outfile /dev/null "$f" 2>&1 | grep -c 'Start Of Frame 0xc2')" -gt 0 ]; then
    basename "$f" >>"$progressive"
  fi
done

# Outputs of the last run larger than their input plus 1 %.
oversized() {
  local n=0 f
  for f in "$photos"/*; do
    local in out
    in=$(stat -c %s "$f")
    out=$(stat -c %s "$work/run/$(basename "$f")")
    [ $((out * 100)) -gt $((in * 101)) ] && n=$((n + 1))
  done
  echo "$n"
}

read -r -a tools <<<"${PEERS_TOOLS:-quillmark ours-lossless floor imagemagick graphicsmagick libvips}"
count=$(find "$photos" -maxdepth 1 -type f | wc -l)
echo "folder: $count files ($(wc -l <"$progressive") progressive), $(du -sh "$photos" | cut -f1); $runs runs per cell; $cores cores"
notes=()
for c in negative gray; do
  for j in 1 "$cores"; do
    label=$([ "$j" = 1 ] && echo "1 thread" || echo "all cores ($j)")
    declare -A med=() times=()
    # Round by round, every tool once per round: a slow spell of the machine falls on all alike.
    for r in $(seq "$runs"); do
      for t in "${tools[@]}"; do
        times[$t]+="$(run_once "$t" "$c" "$j") "
        [ "$t" = ours-lossless ] && big=$(oversized)
      done
    done
    for t in "${tools[@]}"; do med[$t]=$(printf '%s\n' ${times[$t]} | median); done
    printf '%-9s %-16s' "$c" "$label"
    for t in "${tools[@]}"; do
      printf '  %s %.2fs (%.2fx)' "$t" "${med[$t]}" "$(echo "${med[$t]} / ${med[quillmark]}" | bc -l)"
    done
    echo
    notes+=("$(printf '%-9s %-16s ours-lossless %.2fx faster than the djpeg | cjpeg floor; %s of %s outputs over input + 1 %%' \
      "$c" "$label" "$(echo "${med[floor]} / ${med[ours-lossless]}" | bc -l)" "$big" "$count")")
    unset med times
  done
done
echo
printf '%s\n' "${notes[@]}"
