#pragma once

#include "recording/recorder_core.h"

#include <QString>
#include <chrono>
#include <vector>

// What the recorder is doing, in the words the window's status line and the tray's tooltip share.
namespace status_text {

// 03:12, or 1:03:12 past an hour.
QString clock(std::chrono::seconds length);
// 録音中「まいにち英会話」 03:12 / 15:00, or 録音中「まいにち英会話」 再接続中 12 秒 while the stream is away
QString recording(const RecordingStatus& recording);
// What a reservation ended now would not record: 「まいにち英会話」（1月5日（月）06:45）など, the soonest of the
// coming recordings; empty when nothing is to come.
QString notRecorded(const std::vector<ComingRecording>& coming, const RecorderSettings& settings);
// When a recording records from, as HH:mm, or HH:mm:ss where another of the same programme began in the same minute
// (a click on record-now moments before its start time), so that the two can be told apart.
QString start(const RecordingStatus& recording, const std::vector<RecordingStatus>& all);

} // namespace status_text
