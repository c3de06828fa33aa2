#!/usr/bin/env bash
# Configures and builds the program into build/ (or the directory given as $1) with warnings as errors.
# Further arguments go to CMake; KELBARU_TARGETS, when set, names the targets to build instead of all.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELBARU_WERROR=ON "$@" >/dev/null
targets=()
for t in ${KELBARU_TARGETS:-}; do
    targets+=(--target "$t")
done
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
