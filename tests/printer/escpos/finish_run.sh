#!/usr/bin/env bash
# torvi-sim lets the receipt printer print everything the command sent before the terminal goes
# down: a job of many small commands that ends in a cut leaves its PNG, and a job whose last
# command is incomplete says on standard error what was dropped.
#   finish_run.sh TORVI_SIM TORVI
set -euo pipefail
sim=$1 torvi=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 4,000 one-dot feeds (ESC J 1) and 200 lines of text, then a full cut.
{
  for _ in $(seq 4000); do printf '\033J\001'; done
  for i in $(seq 200); do printf 'line %d\n' "$i"; done
  printf '\035V\000'
} >"$work/job.bin"
for run in 1 2 3; do
  mkdir "$work/out$run"
  "$sim" --device "receipt-printer=576:$work/out$run" -- "$torvi" printer escpos "$work/job.bin" >/dev/null
  [ -f "$work/out$run/receipt-1.png" ] || { echo "run $run: no receipt saved"; exit 1; }
  rows=$(identify -format '%h' "$work/out$run/receipt-1.png")
  [ "$rows" = $((4000 + 200 * 30)) ] || { echo "run $run: receipt of $rows rows"; exit 1; }
done
# A raster header without its rows at the end: dropped, and said so.
printf 'text\n\035v0\000\110\000' >"$work/cut-short.bin"
mkdir "$work/short"
"$sim" --device "receipt-printer=576:$work/short" -- "$torvi" printer escpos "$work/cut-short.bin" \
  >/dev/null 2>"$work/err"
grep -q "dropped the last 6 bytes" "$work/err" || { echo "no word of the dropped bytes:"; cat "$work/err"; exit 1; }
echo "3 runs printed every row; an incomplete last command was reported"
