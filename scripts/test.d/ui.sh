#!/usr/bin/env bash
# Front-end tests: Vitest, then the browser tests that drive Debian's
# chromium against a real `tarnquill --serve` (screenshots in <build>/ui-screenshots).
# Ends with "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD:-$root/build}}
build=$(cd "$build" 2>/dev/null && pwd || echo "$build")
ui="$root/ui"
work=$(mktemp -d /tmp/tq-ui-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

if [ ! -d "$ui/node_modules" ]; then
  echo "[ui] ui/node_modules is missing: run scripts/setup" >&2
  echo "0 passed, 1 failed"
  exit 1
fi
passed=0; failed=0

# Unit tests.
(cd "$ui" && npx --no-install vitest run --reporter=default --reporter=json --outputFile="$work/vitest.json")
if [ -s "$work/vitest.json" ]; then
  read -r p f < <(node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const broken = r.testResults.filter((t) => t.status === "failed" && t.assertionResults.length === 0).length;
    console.log(r.numPassedTests, r.numFailedTests + broken);' "$work/vitest.json")
else
  echo "[ui] vitest wrote no results" >&2
  p=0; f=1
fi
echo "[ui] vitest: $p passed, $f failed" >&2
passed=$((passed + p)); failed=$((failed + f))

# Browser tests.
if [ ! -x "$build/src/app/tarnquill" ]; then
  echo "[ui] $build/src/app/tarnquill is not built" >&2
  p=0; f=1
elif [ ! -x "${TQ_CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "[ui] no chromium at ${TQ_CHROMIUM:-/usr/bin/chromium}" >&2
  p=0; f=1
else
  (cd "$ui" && BUILD="$build" node --test --test-concurrency=1 --test-reporter=tap e2e/*.test.mjs) | tee "$work/e2e.tap" >&2
  p=$(grep -E '^# pass [0-9]+' "$work/e2e.tap" | tail -n1 | awk '{print $3}')
  f=$(grep -E '^# fail [0-9]+' "$work/e2e.tap" | tail -n1 | awk '{print $3}')
  c=$(grep -E '^# cancelled [0-9]+' "$work/e2e.tap" | tail -n1 | awk '{print $3}')
  if [ -z "$p" ]; then p=0; f=1; fi
  f=$(( ${f:-0} + ${c:-0} ))
fi
echo "[ui] browser: $p passed, $f failed (screenshots: $build/ui-screenshots)" >&2
passed=$((passed + p)); failed=$((failed + f))

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
