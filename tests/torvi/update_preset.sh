#!/usr/bin/env bash
# torvi-sim's label scale board on USB ("label-printer-usb") takes a firmware update from torvi as
# the board does: it leaves for its update mode, comes back as the update device, takes the image
# and returns.
#   update_preset.sh TORVI_SIM TORVI
set -euo pipefail
sim=$1 torvi=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The 8192-byte header and a 9400-byte image whose tag at file offset 17492 is the board's ("M3").
head -c 17592 /dev/zero | tr '\0' '\125' >"$work/fw.bin"
printf 'M3' | dd of="$work/fw.bin" bs=1 seek=17492 conv=notrunc status=none
out=$("$sim" --device label-printer-usb -- "$torvi" update scale "$work/fw.bin" 2>"$work/err")
expected="label scale board firmware updated from $work/fw.bin"
[ "$out" = "$expected" ] || { echo "torvi said: $out"; cat "$work/err"; exit 1; }
grep -x "progress 100%" "$work/err" >/dev/null || { echo "no progress to 100%"; cat "$work/err"; exit 1; }
echo "$out"
