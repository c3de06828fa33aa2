#!/bin/sh
# Stands in for FFmpeg recording a live stream: writes what -t asks of noise into the last argument, as a fragmented
# MP4 file, in real time, and ends as FFmpeg does on SIGINT, with its file whole. Made by the real ffmpeg.
#   FAKE_FFMPEG_ARGS  each run adds "<-t value> <output>" to "$FAKE_FFMPEG_ARGS.parts"
for output in "$@"; do :; done
asked=
previous=
for argument in "$@"; do
    [ "$previous" = "-t" ] && asked=$argument
    previous=$argument
done
[ -z "$FAKE_FFMPEG_ARGS" ] || printf '%s %s\n' "$asked" "$output" >>"$FAKE_FFMPEG_ARGS.parts"
exec ffmpeg -nostdin -v error -re -f lavfi -i "anoisesrc=r=8000:a=0.1:d=$asked" -c:a aac -b:a 8k \
    -f mp4 -movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 1000000 -flush_packets 1 -n "$output"
