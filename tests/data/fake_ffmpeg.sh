#!/bin/sh
# Stands in for FFmpeg in the recording job's tests.
#   FAKE_FFMPEG_ARGS    file that receives the arguments, one per line, then "stdin=<what fd 0 is>"
#   FAKE_FFMPEG_OUTPUT  audio (default): a few bytes into the output file (the last argument);
#                       empty: an empty output file; none: no output file
#   FAKE_FFMPEG_EXIT    exit status (default 0)
#   FAKE_FFMPEG_SIGNAL  end by this signal instead of exiting
# Those apply to the recording runs. A run that finishes a recording (+faststart) adds its arguments to
# FAKE_FFMPEG_ARGS, writes them and the concat list it was given, if any, to "$FAKE_FFMPEG_ARGS.join", a
# few bytes to its output, and succeeds. Each recording run
# adds "<-t value> <output>" to "$FAKE_FFMPEG_ARGS.parts".
for output in "$@"; do :; done
previous=
for argument in "$@"; do
    if [ "$argument" = +faststart ]; then
        if [ -n "$FAKE_FFMPEG_ARGS" ]; then
            printf '%s\n' "$@" >"$FAKE_FFMPEG_ARGS.join"
            list=
            for a in "$@"; do
                [ "$previous" = "-i" ] && case "$a" in *.txt) list=$a ;; esac
                previous=$a
            done
            [ -z "$list" ] || cat "$list" >>"$FAKE_FFMPEG_ARGS.join"
            printf '%s\n' "$@" >>"$FAKE_FFMPEG_ARGS"
        fi
        printf 'joined audio' >"$output" || exit 1
        exit 0
    fi
    previous=$argument
done
if [ -n "$FAKE_FFMPEG_ARGS" ]; then
    seconds=
    previous=
    for argument in "$@"; do
        [ "$previous" = "-t" ] && seconds=$argument
        previous=$argument
    done
    printf '%s %s\n' "$seconds" "$output" >>"$FAKE_FFMPEG_ARGS.parts"
    : >"$FAKE_FFMPEG_ARGS"
    for argument in "$@"; do
        printf '%s\n' "$argument" >>"$FAKE_FFMPEG_ARGS"
    done
    printf 'stdin=%s\n' "$(readlink /proc/$$/fd/0)" >>"$FAKE_FFMPEG_ARGS"
fi

case "${FAKE_FFMPEG_OUTPUT:-audio}" in
audio) printf 'not really audio' >"$output" || exit 1 ;;
empty) : >"$output" || exit 1 ;;
esac

if [ -n "$FAKE_FFMPEG_SIGNAL" ]; then
    kill -s "$FAKE_FFMPEG_SIGNAL" $$
fi
exit "${FAKE_FFMPEG_EXIT:-0}"
