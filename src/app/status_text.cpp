#include "app/status_text.h"

#include <QDateTime>
#include <algorithm>

namespace status_text {

QString clock(std::chrono::seconds length)
{
    const auto total = length.count();
    const QString minutesAndSeconds = QStringLiteral("%1:%2")
                                          .arg((total / 60) % 60, 2, 10, QLatin1Char('0'))
                                          .arg(total % 60, 2, 10, QLatin1Char('0'));
    return total >= 3600 ? QStringLiteral("%1:%2").arg(total / 3600).arg(minutesAndSeconds) : minutesAndSeconds;
}

QString recording(const RecordingStatus& recording)
{
    return QStringLiteral("録音中「%1」 %2 / %3")
        .arg(QString::fromStdString(recording.title), clock(recording.elapsed), clock(recording.length));
}

QString start(const RecordingStatus& recording, const std::vector<RecordingStatus>& all)
{
    const QDateTime from = QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(recording.start));
    const bool minuteShared = std::any_of(all.begin(), all.end(), [&](const RecordingStatus& other) {
        return other.id != recording.id && other.slot == recording.slot
            && QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(other.start))
                   .toString(QStringLiteral("yyyyMMddHHmm"))
            == from.toString(QStringLiteral("yyyyMMddHHmm"));
    });
    return from.toString(minuteShared ? QStringLiteral("HH:mm:ss") : QStringLiteral("HH:mm"));
}

QStringList lines(const RecorderCore& core, bool reserved)
{
    QStringList lines;
    const std::vector<RecordingStatus> recordings = core.recordings();
    for (const RecordingStatus& each : recordings) {
        const bool twice = std::count_if(recordings.begin(), recordings.end(),
                                         [&each](const RecordingStatus& other) { return other.slot == each.slot; })
            > 1;
        lines << (twice ? recording(each) + QStringLiteral("（%1 から）").arg(start(each, recordings))
                        : recording(each));
    }
    if (lines.isEmpty()) {
        lines << (reserved ? QString::fromStdString(core.comingRecordingLine("次の録音: "))
                           : QStringLiteral("予約していません"));
    }
    return lines;
}

} // namespace status_text
