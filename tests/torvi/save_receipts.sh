#!/usr/bin/env bash
# torvi-sim --save-receipts: a picture printed and cut by torvi inside torvi-sim is saved as a PNG
# of the paper's width.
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
