#!/usr/bin/env bash
# Installs the ESC/POS encoder from npm into DIR/npm (no install scripts) and writes its receipts
# into DIR/receipts. A registry that cannot be reached fails the run.
#   make_receipts.sh DIR
set -euo pipefail
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
package=@point-of-sale/receipt-printer-encoder@4.0.1
mkdir -p "$dir/npm" "$dir/receipts"
command -v node >/dev/null || { echo "node is missing (scripts/install-deps installs it)"; exit 1; }
npm install --prefix "$dir/npm" --ignore-scripts --no-audit --no-fund --no-save --no-package-lock \
  --loglevel=error "$package"
node "$here/receipts.mjs" "$dir/receipts" "$dir/npm"
echo "receipts of $package: $(ls "$dir/receipts" | wc -l) files"
