#!/bin/sh
# Stands in for FFmpeg in the recording job's tests.
#   FAKE_FFMPEG_ARGS    file that receives the arguments, one per line, then "stdin=<what fd 0 is>"
#   FAKE_FFMPEG_OUTPUT  audio (default): a few bytes into the output file (the last argument);
#                       empty: an empty output file; none: no output file
#   FAKE_FFMPEG_EXIT    exit status (default 0)
#   FAKE_FFMPEG_SIGNAL  end by this signal instead of exiting
if [ -n "$FAKE_FFMPEG_ARGS" ]; then
    : >"$FAKE_FFMPEG_ARGS"
    for argument in "$@"; do
        printf '%s\n' "$argument" >>"$FAKE_FFMPEG_ARGS"
    done
    printf 'stdin=%s\n' "$(readlink /proc/$$/fd/0)" >>"$FAKE_FFMPEG_ARGS"
fi
for output in "$@"; do :; done

case "${FAKE_FFMPEG_OUTPUT:-audio}" in
audio) printf 'not really audio' >"$output" || exit 1 ;;
empty) : >"$output" || exit 1 ;;
esac

if [ -n "$FAKE_FFMPEG_SIGNAL" ]; then
    kill -s "$FAKE_FFMPEG_SIGNAL" $$
fi
exit "${FAKE_FFMPEG_EXIT:-0}"
