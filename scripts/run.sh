#!/usr/bin/env bash
# Installs what is missing, builds, and starts the recorder in the current directory.
# Without a settings_kelbaru.ini here, it starts a demo in ./kelbaru-demo instead: a local tone
# stream stands in for the station, and slot 1 records it every 70 seconds once the reservation is on.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
KELBARU_TARGETS="kelbaru-recorder kelbaru-check" "$root/scripts/build.sh" "$root/build"
recorder="$root/build/src/app/kelbaru-recorder"
checker="$root/build/src/app/kelbaru-check"

display_wrapper=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "画面がないため、見えない画面 (Xvfb) の中で起動します。"
    display_wrapper=(xvfb-run -a)
fi

if [ -f settings_kelbaru.ini ]; then
    "$checker" settings_kelbaru.ini || true
    exec "${display_wrapper[@]}" "$recorder"
fi

demo="$PWD/kelbaru-demo"
echo "このフォルダに settings_kelbaru.ini がないため、デモを $demo で始めます。"
echo "自分の設定で使うには、examples/settings_kelbaru.ini をこのフォルダに写して書き換えてください。"
mkdir -p "$demo/recordings"
if [ ! -s "$demo/tone.aac" ]; then
    ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=30" \
        -c:a aac -b:a 64k -f adts "$demo/tone.aac"
fi
rm -f "$demo/stream_url"
python3 "$root/scripts/demo_stream.py" "$demo/tone.aac" "$demo/stream_url" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    [ -s "$demo/stream_url" ] && break
    sleep 0.1
done
url="$(cat "$demo/stream_url")"

# The example file with the demo's stream and folder, and slot 1 recording one minute every 70 seconds.
python3 - "$root/examples/settings_kelbaru.ini" "$demo/settings_kelbaru.ini" "$url" "$demo/recordings/" <<'PY'
import re, sys
src, dst, url, folder = sys.argv[1:]
text = open(src, encoding="utf-8").read()
text = re.sub(r"(?m)^streamurl = .*$", "streamurl = " + url.replace("%", "%%"), text)
text = re.sub(r"(?m)^data4 = .*$", "data4 = " + folder.replace("%", "%%"), text)
ch1 = ("[CH1]\nchannel = デモ番組（70 秒ごと）\nback_color = background-color: #ffe4b5\nstime = 00:00\n"
       "dulation = 1\nfile_name = demo\nweek_table = 8\n"
       "week_comment = デモです。「録音予約する」を押すと、70 秒ごとに 1 分ずつ\n"
       "    ローカルの試験音を recordings フォルダに録音します。\n")
text = re.sub(r"(?s)\[CH1\]\n.*?(?=\n\[CH2\])", ch1, text)
open(dst, "w", encoding="utf-8").write(text)
PY
cd "$demo"
"$checker" settings_kelbaru.ini || true
"${display_wrapper[@]}" "$recorder"
