#!/bin/sh
# ffprobe beside fake_ffmpeg_overrun.sh.
exec "$(dirname "$0")/fake_ffprobe.sh" "$@"
