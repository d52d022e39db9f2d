#!/usr/bin/env bash
# The web view in a real browser: installs playwright-core (npm, into the build tree) if missing,
# then runs browser_test.cjs against the system's chromium. Fails when chromium or npm is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${TORVI_SIM:?}" "${TILL:?}" "${TORVI:?}" "${DISPLAY_HOLD:?}" "${TORVI_WEB_NODE_DIR:?}" "${TORVI_WEB_OUT:?}"
for tool in chromium node npm convert; do
  command -v "$tool" >/dev/null || { echo "browser test: $tool is not installed (scripts/install-deps)" >&2; exit 1; }
done
if [ ! -f "$TORVI_WEB_NODE_DIR/node_modules/playwright-core/package.json" ] ||
   ! cmp -s "$here/package.json" "$TORVI_WEB_NODE_DIR/package.json"; then
  mkdir -p "$TORVI_WEB_NODE_DIR"
  cp "$here/package.json" "$TORVI_WEB_NODE_DIR/package.json"
  (cd "$TORVI_WEB_NODE_DIR" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --no-save \
      --loglevel=error) || { echo "browser test: npm could not install playwright-core" >&2; exit 1; }
fi
mkdir -p "$TORVI_WEB_OUT"
export NODE_PATH="$TORVI_WEB_NODE_DIR/node_modules"
exec node "$here/browser_test.cjs"
