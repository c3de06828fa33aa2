#pragma once

#include <QString>

namespace testsupport {

// Absolute path of a fixture in tests/data.
QString dataPath(const QString& name);

// The process id a stand-in FFmpeg wrote to the file (FAKE_FFMPEG_PID), or 0 when there is none.
long processIdIn(const QString& file);

} // namespace testsupport
