#!/usr/bin/env bash
# Builds the recorder as it ships (no tests), validates its desktop entry and AppStream data, makes
# the .deb with CPack, lists it, unpacks it into a scratch root, finds its example settings file and its
# documentation there (manual pages in English and Japanese, found by man for their locale and rendered without a
# warning), and runs the installed programs from it.
# Given a directory that holds a configured build already (CI's normal build), it packs from that tree,
# building only what ships; otherwise it configures a Release build of its own there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$root/build-package}"
if [ -f "$dir/CMakeCache.txt" ]; then
    # Nothing but the shipped programs and icons is installed, so the tests in the tree do not reach the package.
    cmake --build "$dir" -j"$(nproc)" --target kelbaru-recorder kelbaru-check kelbaru-wake-alarm kelbaru_icons kelbaru_docs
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
"$bin/kelbaru-recorder" --help >/dev/null
"$bin/kelbaru-check" --help >/dev/null
# The wake-alarm helper, and the postinst that gives it its capability.
test -x "$work/root/usr/libexec/kelbaru-recorder/kelbaru-wake-alarm"
dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | grep -qx './postinst'

# What a user who has only the package needs: the example to start from, and the documentation.
example="$work/root/usr/share/kelbaru-recorder/settings_kelbaru.ini"
doc="$work/root/usr/share/doc/kelbaru-recorder"
man="$work/root/usr/share/man"
man1="$man/man1"
manja="$man/ja/man1"
for file in "$example" "$doc/README.md.gz" "$doc/copyright" "$doc/changelog.gz" \
    "$man1/kelbaru-recorder.1.gz" "$man1/kelbaru-check.1.gz" "$manja/kelbaru-recorder.1.gz" \
    "$manja/kelbaru-check.1.gz"; do
    if [ ! -s "$file" ]; then
        echo "the package lacks ${file#"$work/root"}" >&2
        exit 1
    fi
done
cmp "$example" "$root/examples/settings_kelbaru.ini"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright"
changelog="$(zcat "$doc/changelog.gz")"
grep -q "^kelbaru-recorder ($(dpkg-deb -f "$deb" Version)) " <<<"${changelog%%$'\n'*}"
if ! command -v man >/dev/null; then
    echo "man is missing (./scripts/install-deps.sh installs it)" >&2
    exit 1
fi
for page in "$man1"/kelbaru-recorder.1.gz "$man1"/kelbaru-check.1.gz; do
    warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
    if [ -n "$warnings" ]; then
        echo "$page: $warnings" >&2
        exit 1
    fi
    rendered="$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page")"
    grep -q '^EXIT STATUS' <<<"$rendered"
done
# The Japanese pages, read in ja_JP.UTF-8, made from the system's locale sources into the scratch folder as the
# screenshot does: the machine needs no ja_JP of its own.
mkdir -p "$work/locale"
localedef -i ja_JP -f UTF-8 "$work/locale/ja_JP.UTF-8" 2>/dev/null || true
if [ ! -d "$work/locale/ja_JP.UTF-8" ]; then
    echo "cannot make the ja_JP.UTF-8 locale (it needs the locales package)" >&2
    exit 1
fi
japanese=(env LOCPATH="$work/locale" LC_ALL=ja_JP.UTF-8 LANG=ja_JP.UTF-8 LANGUAGE=ja)
for name in kelbaru-recorder kelbaru-check; do
    # man finds the Japanese page in a Japanese locale and the English one in any other.
    found="$("${japanese[@]}" MANPATH="$man" man -w "$name" 2>&1 || true)"
    if [ "$found" != "$manja/$name.1.gz" ]; then
        echo "man $name in ja_JP.UTF-8 opens ${found#"$work/root"}, not the Japanese page" >&2
        exit 1
    fi
    found="$(LC_ALL=C.UTF-8 MANPATH="$man" man -w "$name" 2>&1 || true)"
    if [ "$found" != "$man1/$name.1.gz" ]; then
        echo "man $name in C.UTF-8 opens ${found#"$work/root"}, not the English page" >&2
        exit 1
    fi
    page="$manja/$name.1.gz"
    warnings="$("${japanese[@]}" MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
    if [ -n "$warnings" ]; then
        echo "$page: $warnings" >&2
        exit 1
    fi
    rendered="$("${japanese[@]}" MANWIDTH=80 man -l "$page")"
    if ! grep -q '^終了ステータス' <<<"$rendered"; then
        echo "$page has no 終了ステータス section" >&2
        exit 1
    fi
    # whatis and apropos take the page's one line from under 名前.
    said="$(lexgrog "$page" || true)"
    if ! grep -qF ": \"$name - " <<<"$said"; then
        echo "$page has no 名前 line for whatis" >&2
        exit 1
    fi
    # A Japanese line may break between any two characters but a few, groff 1.22 keeps only some of those
    # exceptions, and a newline in the source shows as a blank. So at every width a terminal is likely to have:
    # no line ends with an opening bracket or begins with a closing mark, no blank follows 、 or 。, no warning.
    for width in $(seq 64 120); do
        rendered="$("${japanese[@]}" MANWIDTH="$width" man --warnings -l "$page" 2>&1)"
        if bad="$(LC_ALL=C.UTF-8 grep -E '[「『（【〔［｛]$|^ *[、。，．・：；？！」』）】〕］｝ー]|[、。] |warning' <<<"$rendered")"; then
            echo "$page breaks its lines wrongly at MANWIDTH=$width:" >&2
            echo "$bad" >&2
            exit 1
        fi
    done
done
# kelbaru-check, installed, points a user without settings at the installed example.
mkdir -p "$work/empty"
said="$(cd "$work/empty" && HOME="$work/empty" XDG_CONFIG_HOME="$work/empty/config" "$bin/kelbaru-check" || true)"
grep -qF "見本の設定ファイル $example " <<<"$said"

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
