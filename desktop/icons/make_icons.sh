#!/bin/sh
# Draws the application's icon set with ImageMagick: a blue rounded square with a white "K" on a
# transparent background, in the sizes the build and the packaging use. Run it from this folder
# when the picture changes; the PNG, ICO and ICNS files it writes are kept in the tree.
set -eu
convert=/usr/bin/convert
[ -x "$convert" ] || convert=convert

draw() { # draw SIZE OUT
  s=$1
  r=$((s * 22 / 100))
  m=$((s / 16))
  w=$((s * 13 / 100))
  "$convert" -size "${s}x${s}" xc:none \
    -fill '#2f6fe0' -draw "roundrectangle $m,$m $((s - m - 1)),$((s - m - 1)) $r,$r" \
    -stroke white -strokewidth "$w" -fill none -draw "stroke-linecap round line $((s * 36 / 100)),$((s * 27 / 100)) $((s * 36 / 100)),$((s * 73 / 100))" \
    -draw "stroke-linejoin round stroke-linecap round polyline $((s * 68 / 100)),$((s * 27 / 100)) $((s * 40 / 100)),$((s * 50 / 100)) $((s * 68 / 100)),$((s * 73 / 100))" \
    -define png:color-type=6 "PNG32:$2"
}

draw 32 32x32.png
draw 128 128x128.png
draw 256 128x128@2x.png
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for s in 16 48 64 512 1024; do draw "$s" "$tmp/$s.png"; done
"$convert" "$tmp/16.png" 32x32.png "$tmp/48.png" 128x128@2x.png icon.ico

# ICNS: the "icns" header and one PNG entry per size (type code, length including the 8-byte
# entry header, data), all lengths big-endian.
python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
entries = [(b"ic07", "128x128.png"), (b"ic08", "128x128@2x.png"), (b"ic09", tmp + "/512.png"),
           (b"ic10", tmp + "/1024.png")]
body = b""
for code, path in entries:
    data = open(path, "rb").read()
    body += code + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
