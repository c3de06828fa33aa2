#!/usr/bin/env bash
# Remakes docs/screenshot.png: the recorder of the build tree ($1, by default build/) on the example settings file,
# in Japanese (ja_JP.UTF-8), on a private X server without a window manager, so that the picture shows the window
# alone and is the same on every machine. Nothing of the user's is read or changed: the settings, the log, the
# lock and the recordings live in a scratch folder that is removed at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
recorder="$build/src/app/kelbaru-recorder"
out="$root/docs/screenshot.png"
if [ ! -x "$recorder" ]; then
    echo "録音機がありません: $recorder（先に ./scripts/build.sh で作ってください）" >&2
    exit 1
fi
for tool in Xvfb xdotool import localedef; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool がありません（./scripts/install-deps.sh で入ります）" >&2
        exit 1
    fi
done

work="$(mktemp -d)"
xvfb=""
app=""
cleanup() {
    [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null || true
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# ja_JP.UTF-8 made from the system's locale sources into the scratch folder: the machine's own locales stay as
# they are, and the machine needs no ja_JP of its own.
mkdir -p "$work/locale" "$work/home" "$work/run" "$work/recordings"
chmod 700 "$work/run"
localedef -i ja_JP -f UTF-8 "$work/locale/ja_JP.UTF-8" 2>/dev/null || true
if [ ! -d "$work/locale/ja_JP.UTF-8" ]; then
    echo "ja_JP.UTF-8 のロケールを作れません（locales パッケージが要ります）" >&2
    exit 1
fi

# The example as a user starts from it, with a folder that exists and a station address of the user's own: the
# example's stand-in address would fill the log with the finding that asks to replace it.
sed -e "s|^data4 = .*|data4 = $work/recordings/|" \
    -e "s|^streamurl = .*|streamurl = http://127.0.0.1:8000/live.aac|" \
    "$root/examples/settings_kelbaru.ini" >"$work/settings_kelbaru.ini"

# A display number of Xvfb's own choosing, told on a pipe once it listens.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
if [ ! -s "$work/display" ]; then
    echo "Xvfb が起動しませんでした" >&2
    exit 1
fi
display=":$(head -n1 "$work/display")"

# No session bus, so that no notification or tray reaches a desktop; OpenGL kept out, as in the tests.
(cd "$work/home" && exec env -u DBUS_SESSION_BUS_ADDRESS DISPLAY="$display" HOME="$work/home" \
    XDG_CONFIG_HOME="$work/home/.config" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run" \
    LOCPATH="$work/locale" LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8 LANGUAGE=ja QT_XCB_GL_INTEGRATION=none \
    "$recorder" --settings "$work/settings_kelbaru.ini") >"$work/recorder.out" 2>&1 &
app=$!

window=""
for _ in $(seq 300); do
    window="$(DISPLAY="$display" xdotool search --onlyvisible --name 'ケルバRecorder' 2>/dev/null | head -n1 || true)"
    [ -n "$window" ] && break
    if ! kill -0 "$app" 2>/dev/null; then
        cat "$work/recorder.out" >&2
        echo "録音機が終了しました" >&2
        exit 1
    fi
    sleep 0.1
done
if [ -z "$window" ]; then
    cat "$work/recorder.out" >&2
    echo "録音機のウィンドウが 30 秒たっても現れませんでした" >&2
    exit 1
fi
# Mapped is not yet painted: the first frames come a moment later.
sleep 2
DISPLAY="$display" import -window "$window" "$out"
echo "$out を作りました"
