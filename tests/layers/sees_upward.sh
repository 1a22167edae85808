#!/usr/bin/env bash
# check-layers over a scratch tree with the project's library order: a core file that
# includes a speech header must fail and name the file; includes that point down must pass.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
cp "$root/CMakeLists.txt" "$tmp/"
mkdir -p "$tmp/src/core" "$tmp/src/audio"
printf '#include "util/json.hpp"\n#include "core/db.hpp"\n' >"$tmp/src/core/low.cpp"
printf '#include "speakers/diarizer.hpp"\n#include "tracks/wav_writer.hpp"\n' >"$tmp/src/audio/high.cpp"
"$root/scripts/check-layers" "$tmp" >/dev/null

printf '#include <vector>\n\n  #include "audio/transcriber.hpp"\n' >"$tmp/src/core/probe.hpp"
if out=$("$root/scripts/check-layers" "$tmp" 2>&1); then
  echo "an upward include passed: $out" >&2; exit 1
fi
grep -q 'src/core/probe.hpp:3: core includes "audio/transcriber.hpp"' <<<"$out" ||
  { echo "unexpected report: $out" >&2; exit 1; }
echo ok
