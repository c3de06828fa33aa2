#include "app/status_text.h"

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
    // The programme's clock runs on while the stream is away, but nothing is being recorded.
    if (recording.reconnecting) {
        return QStringLiteral("録音中「%1」 再接続中 %2 秒")
            .arg(QString::fromStdString(recording.title))
            .arg(recording.reconnecting->count());
    }
    return QStringLiteral("録音中「%1」 %2 / %3")
        .arg(QString::fromStdString(recording.title), clock(recording.elapsed), clock(recording.length));
}

QStringList lines(const RecorderCore& core, bool reserved)
{
    QStringList lines;
    for (const RecordingStatus& each : core.recordings()) {
        lines << recording(each);
    }
    if (lines.isEmpty()) {
        lines << (reserved ? QString::fromStdString(core.comingRecordingLine("次の録音: "))
                           : QStringLiteral("予約していません"));
    }
    return lines;
}

} // namespace status_text
