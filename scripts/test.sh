#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
#  1. the normal build with warnings as errors, and every test that needs neither the real FFmpeg nor libVLC,
#  2. every test under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer; the tests of the real
#     FFmpeg and of libVLC run here and only here,
#  3. the threaded tests under ThreadSanitizer (libVLC cannot run under it; the real FFmpeg ran in 2),
#  4. the settings reader's fuzz targets (clang, libFuzzer), for a bounded time each,
#  5. the desktop entry, the AppStream data and the .deb, packed from the normal build's tree; the installed
#     programs are run from the package.
# Each stage says how long it took. The sanitized tests of 2 run while 3 and 4 build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
cores="$(nproc)"
# Most tests wait on real time (FFmpeg recording a stream, a player, a monitor thread), so more of them run at
# once than there are cores; each is steady on a loaded machine.
waiting="$((cores * 3))"
real_parts="real-ffmpeg|libvlc"

run_ctest() {
    local dir="$1"
    shift
    (cd "$dir" && ctest --output-on-failure --no-tests=error "$@")
}

stage_began=$SECONDS
stage() {
    if [ -n "${stage_name:-}" ]; then
        echo "== $stage_name: $((SECONDS - stage_began)) s"
    fi
    stage_name="$1"
    stage_began=$SECONDS
    echo "== $stage_name"
}

stage "build and test"
"$root/scripts/build.sh" "$root/build"
run_ctest "$root/build" -j"$waiting" -LE "$real_parts"

stage "AddressSanitizer + UndefinedBehaviorSanitizer + LeakSanitizer: the build"
# The sanitizers' options, LeakSanitizer's suppressions among them, come with each test (tests/CMakeLists.txt).
"$root/scripts/build.sh" "$root/build-asan" -DKELBARU_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug \
    -DKELBARU_BUILD_BENCHMARKS=OFF
# These tests mostly wait on real time (FFmpeg, libVLC, the recorder's processes): the next stages build meanwhile,
# and their output follows once they are over.
asan_log="$root/build-asan/ctest.log"
(cd "$root/build-asan" && exec ctest --output-on-failure --no-tests=error -j"$waiting") >"$asan_log" 2>&1 &
asan_tests=$!
trap 'kill "$asan_tests" 2>/dev/null || true' EXIT

stage "ThreadSanitizer and fuzzing builds, beside the sanitized tests"
# Only the threaded tests run under ThreadSanitizer, so only they are built.
KELBARU_TARGETS="kelbaru_threaded_tests" "$root/scripts/build.sh" "$root/build-tsan" -DKELBARU_SANITIZE=thread \
    -DCMAKE_BUILD_TYPE=Debug -DKELBARU_BUILD_BENCHMARKS=OFF
CXX=clang++-14 "$root/scripts/build.sh" "$root/build-fuzz" -DKELBARU_BUILD_GUI=OFF -DKELBARU_FUZZ=ON

stage "AddressSanitizer + UndefinedBehaviorSanitizer + LeakSanitizer: the tests"
asan_status=0
wait "$asan_tests" || asan_status=$?
trap - EXIT
cat "$asan_log"
if [ "$asan_status" -ne 0 ]; then
    echo "the sanitized tests failed" >&2
    exit "$asan_status"
fi

stage "ThreadSanitizer: the tests"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest "$root/build-tsan" -j"$waiting" -L threads \
    -LE "$real_parts"

stage "fuzzing the settings reader"
run_ctest "$root/build-fuzz" -j"$cores" -L fuzz

stage "desktop files and the package"
"$root/scripts/check-package.sh" "$root/build"
stage "done"
