#!/bin/sh
# An FFmpeg that ignores both its time limit and SIGINT; only SIGKILL ends it. Writes no output.
# Gives up by itself after a minute so a broken test cannot hang.
# Finishing the recording at the end is left to the plain fake.
case " $* " in *" +faststart "*) exec "$(dirname "$0")/fake_ffmpeg.sh" "$@" ;; esac
trap '' INT
if [ -n "$FAKE_FFMPEG_ARGS" ]; then
    printf '%s\n' "$@" >"$FAKE_FFMPEG_ARGS"
fi
i=0
while [ $i -lt 600 ]; do
    sleep 0.1
    i=$((i + 1))
done
exit 0
