/*
 * Turns recording states and times into short texts for display, without keeping any state.
 * Lengths become clock readings, a recording becomes one line that depends on whether its stream
 * is away, and start times gain seconds only where two would look alike.
 */
#include "app/status_text.h"

#include "recording/next_recording.h"
#include "settings/recorder_settings.h"

#include <QDateTime>
#include <algorithm>

namespace status_text {

QString clock(std::chrono::seconds length)
{
    // 3792 seconds give 63 minutes, of which 63 % 60 = 3 remain, and 12 seconds: 03:12, with 3792
    // / 3600 = 1 put in front as 1:03:12. At 3599 it is still 59:59.
    const auto total = length.count();
    const QString minutesAndSeconds = QStringLiteral("%1:%2")
                                          .arg((total / 60) % 60, 2, 10, QLatin1Char('0'))
                                          .arg(total % 60, 2, 10, QLatin1Char('0'));
    return total >= 3600 ? QStringLiteral("%1:%2").arg(total / 3600).arg(minutesAndSeconds) : minutesAndSeconds;
}

QString recording(const RecordingStatus& recording)
{
    // The programme's clock runs on while the stream is away, but nothing is being recorded.
    if (recording.reconnecting) {
        return QStringLiteral("録音中「%1」 再接続中 %2 秒")
            .arg(QString::fromStdString(recording.title))
            .arg(recording.reconnecting->count());
    }
    return QStringLiteral("録音中「%1」 %2 / %3")
        .arg(QString::fromStdString(recording.title), clock(recording.elapsed), clock(recording.length));
}

QString start(const RecordingStatus& recording, const std::vector<RecordingStatus>& all)
{
    const QDateTime from = QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(recording.start));
    // The date is part of the comparison, so the same minute on another day does not count. The id
    // check lets the list include the recording itself. Starts at 06:45:03 and 06:45:40 both show
    // seconds; 06:44:58 and 06:45:00 do not.
    const bool minuteShared = std::any_of(all.begin(), all.end(), [&](const RecordingStatus& other) {
        return other.id != recording.id && other.slot == recording.slot
            && QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(other.start))
                   .toString(QStringLiteral("yyyyMMddHHmm"))
            == from.toString(QStringLiteral("yyyyMMddHHmm"));
    });
    return from.toString(minuteShared ? QStringLiteral("HH:mm:ss") : QStringLiteral("HH:mm"));
}

QString notRecorded(const std::vector<ComingRecording>& coming, const RecorderSettings& settings)
{
    // The tray's quit takes an empty text as nothing to lose and skips its question.
    if (coming.empty()) {
        return {};
    }
    // Relies on the caller's order: the first entry must be the one due soonest, as nothing is
    // sorted here.
    const ComingRecording& soonest = coming.front();
    // など: a reservation records every week, so the soonest is never the only one lost.
    return QStringLiteral("「%1」（%2）など")
        .arg(QString::fromStdString(settings.slot(soonest.slot).title.shown()),
             QString::fromStdString(momentText(soonest.due)));
}

} // namespace status_text
