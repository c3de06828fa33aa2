#pragma once

#include "recording/recorder_core.h"

#include <QString>
#include <QStringList>
#include <chrono>

// What the recorder is doing, in the words the window's status line and the tray's tooltip share.
namespace status_text {

// 03:12, or 1:03:12 past an hour.
QString clock(std::chrono::seconds length);
// 録音中「まいにち英会話」 03:12 / 15:00, or 録音中「まいにち英会話」 再接続中 12 秒 while the stream is away
QString recording(const RecordingStatus& recording);
// One line per running recording; otherwise the next recording while reserved, or that nothing is reserved.
// `reserved` as the asking view shows it: turning off, views change before the core's gate closes.
QStringList lines(const RecorderCore& core, bool reserved);

} // namespace status_text
