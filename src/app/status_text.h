#pragma once

#include "recording/recorder_core.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <vector>

// What the recorder is doing, in the words the window's status line and the tray's tooltip share.
namespace status_text {

// 03:12, or 1:03:12 past an hour.
QString clock(std::chrono::seconds length);
// 録音中「まいにち英会話」 03:12 / 15:00
QString recording(const RecordingStatus& recording);
// When a recording records from, as HH:mm, or HH:mm:ss where another of the same programme began in the same minute
// (a click on record-now moments before its start time), so that the two can be told apart.
QString start(const RecordingStatus& recording, const std::vector<RecordingStatus>& all);
// One line per running recording, with its start where another of the same programme records too; otherwise the next
// recording while reserved, or that nothing is reserved. `reserved` as the asking view shows it: turning off, views
// change before the core's gate closes.
QStringList lines(const RecorderCore& core, bool reserved);

} // namespace status_text
