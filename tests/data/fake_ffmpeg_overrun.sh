#!/bin/sh
# An FFmpeg that ignores its time limit (a stalled stream), but on SIGINT closes its output file and
# ends, as the real one does. FAKE_FFMPEG_INTERRUPTS says how many SIGINTs that takes (default 1).
# Gives up by itself after a minute so a broken test cannot hang.
# Finishing the recording at the end is left to the plain fake.
case " $* " in *" +faststart "*) exec "$(dirname "$0")/fake_ffmpeg.sh" "$@" ;; esac
for output in "$@"; do :; done
interrupts=0
on_interrupt() {
    interrupts=$((interrupts + 1))
    if [ "$interrupts" -ge "${FAKE_FFMPEG_INTERRUPTS:-1}" ]; then
        printf 'not really audio' >"$output"
        exit 255
    fi
}
trap on_interrupt INT
if [ -n "$FAKE_FFMPEG_ARGS" ]; then
    printf '%s\n' "$@" >"$FAKE_FFMPEG_ARGS"
fi
i=0
while [ $i -lt 600 ]; do
    sleep 0.1
    i=$((i + 1))
done
exit 0
