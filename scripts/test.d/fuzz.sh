#!/usr/bin/env bash
# The fuzz smoke of CI: every target for a few seconds after its seeds (scripts/fuzz runs
# them long). Ends with "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD:-$root/build}}
BUILD="$build" exec bash "$root/scripts/fuzz" "${TQ_FUZZ_SECONDS:-10}"
