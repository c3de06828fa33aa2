#!/bin/sh
# Stands in for FFmpeg in the recording tests. It takes the last argument as its output and writes there what a
# recording FFmpeg would: a fragmented MP4 file of real AAC audio, made by the real ffmpeg from a noise source.
#   FAKE_FFMPEG_SOURCE   AAC noise in an MP4 file to copy from; each run starts at another place in it, 937 s on per
#                        run modulo FAKE_FFMPEG_SOURCE_SPAN, so that parts up to 15 minutes long never hold the same
#                        audio. The source must be that span longer than the longest part. Unset: each run encodes
#                        fresh noise, which is slower.
#   FAKE_FFMPEG_SECONDS  seconds of audio each run writes, one word per run in order ("12 100.5": the first run 12,
#                        the second 100.5); runs past the list, or with it unset, write what -t asks
#   FAKE_FFMPEG_OUTPUT   audio (default); empty: an empty output file; garbage: bytes that are not media;
#                        none: no output file
#   FAKE_FFMPEG_STDERR   text written to stderr after the output, as FFmpeg's report (e.g. "[error] …")
#   FAKE_FFMPEG_CODEC    mp3: a run asked for the ADTS filter fails as FFmpeg 5.1 does with an MP3 station (its
#                        messages on stderr, exit 1, no output); the other settings apply to the runs without it
#   FAKE_FFMPEG_EXIT     exit status (default 0)
#   FAKE_FFMPEG_SIGNAL   end by this signal instead of exiting
#   FAKE_FFMPEG_ARGS     file that receives the last run's arguments, one per line, then "stdin=<what fd 0 is>";
#                        each run also adds "<-t value> <output>" to "$FAKE_FFMPEG_ARGS.parts"
# Those apply to every run; the runs are counted by the lines of "$FAKE_FFMPEG_ARGS.parts".
for output in "$@"; do :; done
asked=
previous=
for argument in "$@"; do
    [ "$previous" = "-t" ] && asked=$argument
    previous=$argument
done

run=0
if [ -n "$FAKE_FFMPEG_ARGS" ]; then
    [ -f "$FAKE_FFMPEG_ARGS.parts" ] && run=$(wc -l <"$FAKE_FFMPEG_ARGS.parts")
    printf '%s %s\n' "$asked" "$output" >>"$FAKE_FFMPEG_ARGS.parts"
    printf '%s\n' "$@" >"$FAKE_FFMPEG_ARGS"
    printf 'stdin=%s\n' "$(readlink /proc/$$/fd/0)" >>"$FAKE_FFMPEG_ARGS"
fi

if [ "$FAKE_FFMPEG_CODEC" = mp3 ]; then
    case " $* " in
    *" aac_adtstoasc "*)
        printf '%s\n' "[aac_adtstoasc @ 0x558469cd8b80] [error] Codec 'mp3' (86017) is not supported by the bitstream filter 'aac_adtstoasc'. Supported codecs are: aac (86018) " \
            '[error] Error initializing bitstream filter: aac_adtstoasc' '[error] Error initializing output stream 0:0 -- ' \
            '[error] ' >&2
        exit 1
        ;;
    esac
fi

# shellcheck disable=SC2086 # the list is split into its words on purpose
set -- $FAKE_FFMPEG_SECONDS
shift "$((run < $# ? run : $#))"
seconds=${1:-$asked}

# The real ffmpeg's own complaints would be taken for the report's lines, so they go elsewhere.
audio() {
    if [ -n "$FAKE_FFMPEG_SOURCE" ]; then
        offset=$((run * 937 % ${FAKE_FFMPEG_SOURCE_SPAN:-1}))
        ffmpeg -nostdin -v error -ss "$offset" -i "$FAKE_FFMPEG_SOURCE" -t "$seconds" -c copy \
            -f mp4 -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000 -y "$output" \
            2>"$output.fake-ffmpeg-error" || return 1
    else
        ffmpeg -nostdin -v error -f lavfi -i "anoisesrc=r=8000:a=0.1:d=$seconds" -c:a aac -b:a 8k \
            -f mp4 -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000 -y "$output" \
            2>"$output.fake-ffmpeg-error" || return 1
    fi
    rm -f "$output.fake-ffmpeg-error"
}

case "${FAKE_FFMPEG_OUTPUT:-audio}" in
audio) audio || exit 1 ;;
empty) : >"$output" || exit 1 ;;
garbage) printf 'not really audio, only words' >"$output" || exit 1 ;;
esac

[ -z "$FAKE_FFMPEG_STDERR" ] || printf '%s\n' "$FAKE_FFMPEG_STDERR" >&2
if [ -n "$FAKE_FFMPEG_SIGNAL" ]; then
    kill -s "$FAKE_FFMPEG_SIGNAL" $$
fi
exit "${FAKE_FFMPEG_EXIT:-0}"
