#!/bin/sh
# Stands in for FFmpeg in the middle of a long recording: notes its process id, then runs for a minute.
#   FAKE_FFMPEG_PID  file that receives the process id
printf '%s\n' $$ >"$FAKE_FFMPEG_PID.tmp" && mv "$FAKE_FFMPEG_PID.tmp" "$FAKE_FFMPEG_PID"
exec sleep 60
