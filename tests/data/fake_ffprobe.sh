#!/bin/sh
# Stands in for ffprobe beside the fake FFmpeg: writes an audio length to the file named by -o, for a file
# that exists and is not empty.
#   FAKE_FFPROBE_SECONDS  the length (default: a day, longer than any test's programme)
previous=
for argument in "$@"; do
    [ "$previous" = "-o" ] && answer=$argument
    previous=$argument
done
for input in "$@"; do :; done
[ -s "$input" ] || exit 1
printf '%s\n' "${FAKE_FFPROBE_SECONDS:-86400}" >"$answer"
