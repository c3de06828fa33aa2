#!/bin/sh
# ffprobe beside fake_ffmpeg_stubborn.sh.
exec "$(dirname "$0")/fake_ffprobe.sh" "$@"
