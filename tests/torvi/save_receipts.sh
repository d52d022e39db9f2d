#!/usr/bin/env bash
# torvi-sim --save-receipts: a picture printed and cut by torvi inside torvi-sim is saved as a PNG
# of the paper's width, and a label printed by the label scale board as a PNG of its texts.
#   save_receipts.sh TORVI_SIM TORVI
set -euo pipefail
sim=$1 torvi=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -size 300x80 xc:black "$work/bar.png"
"$sim" --device receipt-printer --save-receipts "$work/out" -- "$torvi" printer print "$work/bar.png" --cut
[ -f "$work/out/receipt-1.png" ] || { echo "no receipt saved"; ls -l "$work/out"; exit 1; }
size=$(identify -format '%w %h' "$work/out/receipt-1.png")
[ "${size%% *}" = 576 ] || { echo "receipt is $size"; exit 1; }
echo "saved receipt of $size dots"

# Format 5 of one item, type 1 index 1: the 40-byte head ("42" its number text) and one 24-byte item.
head -c 64 /dev/zero >"$work/f5.fmt"
printf '42' | dd of="$work/f5.fmt" bs=1 seek=1 conv=notrunc status=none
printf '9' | dd of="$work/f5.fmt" bs=1 seek=15 conv=notrunc status=none
printf '\005' | dd of="$work/f5.fmt" bs=1 seek=18 conv=notrunc status=none
printf '\001' | dd of="$work/f5.fmt" bs=1 seek=23 conv=notrunc status=none
printf '\001\001' | dd of="$work/f5.fmt" bs=1 seek=40 conv=notrunc status=none
"$sim" --device label-printer --save-receipts "$work/labels" -- \
  "$torvi" label print --device /dev/ttyS2 --load "$work/f5.fmt" 5 "Apples 100%"
[ -f "$work/labels/label-1.png" ] || { echo "no label saved"; ls -l "$work/labels"; exit 1; }
size=$(identify -format '%w %h' "$work/labels/label-1.png")
[ "${size%% *}" = 384 ] || { echo "label is $size"; exit 1; }
# Some of the text is dark on the white label.
mean=$(convert "$work/labels/label-1.png" -format '%[fx:mean]' info:)
awk -v m="$mean" 'BEGIN { exit !(m > 0.5 && m < 0.995) }' || { echo "label mean $mean"; exit 1; }
echo "saved label of $size dots"
