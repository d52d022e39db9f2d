#!/usr/bin/env bash
# torvi-demo shows every family under one header form, ends with one line that says it succeeded and
# where its pictures are, and keeps them in the folder it was given.
#   demo_output.sh TORVI_DEMO
set -euo pipefail
demo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$demo" "$work/pictures" >"$work/out" 2>&1 || { echo "the demo failed:"; cat "$work/out"; exit 1; }
for family in "customer display" "terminal board" "receipt printer" "RFID reader" \
  "iButton and magnetic card readers" "label scale" "label printer"; do
  grep -qx "==== $family ====" "$work/out" || { echo "no header for the $family"; cat "$work/out"; exit 1; }
done
# Every header: a blank line (or the start) before it, one blank line after it, then text.
awk '/^==== .* ====$/ { if (NR > 1 && prev != "") bad = 1; getline a; getline b; if (a != "" || b == "") bad = 1 }
     { prev = $0 } END { exit bad }' "$work/out" || { echo "a header out of form"; cat "$work/out"; exit 1; }
last=$(tail -n 1 "$work/out")
prefix="their pictures are in $work/pictures/ ("
case "$last" in
  "demo: all "*" steps succeeded; $prefix"*")") ;;
  *) echo "closing line: $last"; exit 1 ;;
esac
files=${last#*"$prefix"}
files=${files%)}
IFS=', ' read -r -a names <<<"$files"
for name in display-thanks.bmp receipt-1.png label-1.png; do
  [[ " ${names[*]} " == *" $name "* ]] || { echo "$name is not named: $last"; exit 1; }
done
for name in "${names[@]}"; do
  [ -s "$work/pictures/$name" ] || { echo "$name is named but not there"; ls -l "$work/pictures"; exit 1; }
done
echo "$last"
