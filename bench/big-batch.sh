#!/usr/bin/env bash
# Usage: bench/big-batch.sh [COUNT] [WIDTH] [HEIGHT] [-- CLI OPTIONS]
# Peak memory of one `quillmark-cli negative` over COUNT copies of a WIDTH x HEIGHT RGB PNG
# (default 8 of 30000 x 20000), with the default -j unless options say otherwise, beside the
# CLI's memory budget. Needs the build in build/ (scripts/build) and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-8}
width=${2:-30000}
height=${3:-20000}
shift $(($# < 3 ? $# : 3))
[ "${1:-}" = "--" ] && shift
cli=build/quillmark-cli
[ -x "$cli" ] || { echo "build first: scripts/build" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-big-batch.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 - "$work/big.png" "$width" "$height" <<'PY'
import struct, sys, zlib
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
row = bytes(((x * 7) & 255 for x in range(3 * w)))
z = zlib.compressobj(1)
with open(path, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
    out = []
    for y in range(h):
        out.append(z.compress(b"\x00" + row))
        if len(out) > 256:
            f.write(chunk(b"IDAT", b"".join(out))); out = []
    out.append(z.flush())
    f.write(chunk(b"IDAT", b"".join(out)) + chunk(b"IEND", b""))
PY
for i in $(seq 2 "$count"); do cp "$work/big.png" "$work/big$i.png"; done
echo "$count x ${width}x${height} PNG ($(du -h "$work/big.png" | cut -f1) each), $(nproc) cores"
/usr/bin/time -v "$cli" negative "$@" "$work" 2> "$work/time.txt" || true
grep -E "Maximum resident|Elapsed|Exit status" "$work/time.txt"
grep -v -E "^\s" "$work/time.txt" | head -5 || true
