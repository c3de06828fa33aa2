#!/usr/bin/env bash
# Builds the recorder as it ships (no tests), validates its desktop entry and AppStream data, makes
# the .deb with CPack, lists it, and runs the installed programs from an unpacked copy of it.
# Given a directory that holds a configured build already (CI's normal build), it packs from that tree,
# building only what ships; otherwise it configures a Release build of its own there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build-package}"
if [ -f "$dir/CMakeCache.txt" ]; then
    # Nothing but the shipped programs and icons is installed, so the tests in the tree do not reach the package.
    cmake --build "$dir" -j"$(nproc)" --target kelbaru-recorder kelbaru-check kelbaru_icons
else
    "$root/scripts/build.sh" "$dir" -DKELBARU_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$dir" --prefix "$work/stage" >/dev/null
desktop-file-validate "$work"/stage/share/applications/*.desktop
appstreamcli validate --no-net --pedantic "$work"/stage/share/metainfo/*.metainfo.xml

(cd "$dir" && cpack -G DEB >/dev/null)
deb="$(ls -t "$dir"/kelbaru-recorder_*.deb | head -n 1)"
dpkg-deb --info "$deb"
dpkg-deb --contents "$deb"

dpkg-deb -x "$deb" "$work/root"
bin="$work/root/usr/bin"
"$bin/kelbaru-recorder" --version
"$bin/kelbaru-check" --version

# The installed recorder starts on the example settings and stays up until it is told to stop.
mkdir -p "$work/home/recordings" "$work/run"
sed "s|^data4 = .*|data4 = $work/home/recordings/|" "$root/examples/settings_kelbaru.ini" >"$work/home/settings_kelbaru.ini"
(cd "$work/home" && HOME="$work/home" XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=offscreen \
    exec "$bin/kelbaru-recorder") >"$work/recorder.out" 2>&1 &
recorder=$!
sleep 3
if ! kill -0 "$recorder" 2>/dev/null; then
    cat "$work/recorder.out"
    echo "the installed recorder did not stay up" >&2
    exit 1
fi
kill "$recorder"
wait "$recorder" || true
test -s "$work/home/.local/state/kelbaru-recorder/kelbaru-recorder.log"
echo "package ok: $deb"
