#!/usr/bin/env bash
# The fuzz smoke of CI: every target for 20 s after its seeds, several at a time (scripts/fuzz runs
# them long). Ends with "N passed, N failed". A hang here is an input running 10 s: with the
# other tests loading the machine, a 1 s limit catches stalls that are not the input's.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD:-$root/build}}
BUILD="$build" TQ_FUZZ_TIMEOUT=${TQ_FUZZ_TIMEOUT:-10} exec bash "$root/scripts/fuzz" "${TQ_FUZZ_SECONDS:-20}"
