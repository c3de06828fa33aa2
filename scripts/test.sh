#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
#  1. the normal build with warnings as errors,
#  2. the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
#  3. the threaded recording tests under ThreadSanitizer,
#  4. the settings reader's fuzz target (clang, libFuzzer) for a bounded time,
#  5. the desktop entry, the AppStream data and the .deb, installed programs run from the package.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
jobs="$(nproc)"

run_ctest() {
    local dir="$1"
    shift
    (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@")
}

echo "== build and test"
"$root/scripts/build.sh" "$root/build"
run_ctest "$root/build"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
"$root/scripts/build.sh" "$root/build-asan" -DKELBARU_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
# Qt and libVLC keep process-lifetime allocations that LeakSanitizer would report as leaks;
# the fuzz run below checks the settings reader for leaks on its own.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest "$root/build-asan" -LE "no-asan"

echo "== ThreadSanitizer"
# Only the threaded tests run here, so only they are built.
KELBARU_TARGETS="kelbaru-check" "$root/scripts/build.sh" "$root/build-tsan" -DKELBARU_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
threaded="$(cd "$root/build-tsan" && ctest -N -L threads | awk '/Test +#/ {print $3}')"
KELBARU_TARGETS="$threaded" "$root/scripts/build.sh" "$root/build-tsan" -DKELBARU_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest "$root/build-tsan" -L threads

echo "== fuzzing the settings reader"
CXX=clang++-14 "$root/scripts/build.sh" "$root/build-fuzz" -DKELBARU_BUILD_GUI=OFF -DKELBARU_FUZZ=ON
run_ctest "$root/build-fuzz" -L fuzz

echo "== desktop files and the package"
"$root/scripts/check-package.sh" "$root/build-package"
