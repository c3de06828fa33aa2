#!/bin/sh
# ffprobe beside fake_ffmpeg_long.sh.
exec "$(dirname "$0")/fake_ffprobe.sh" "$@"
