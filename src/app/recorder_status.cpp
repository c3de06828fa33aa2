/*
 * Answers the views by asking the core afresh on each call; the reservation flag is the one answer
 * kept here. Both setReserved() and refresh() end in changed, and the ticker repeats that signal
 * between them so that running times are read again.
 */
#include "app/recorder_status.h"

#include "app/status_text.h"

#include <QTimer>
#include <algorithm>

// Takes the core's gate as the first value of the flag; after that only setReserved() moves it.
// The core is held by reference and must outlive this object.
RecorderStatus::RecorderStatus(const RecorderCore& core, QObject* parent)
    : QObject(parent)
    , m_core(core)
    , m_reserved(core.gateOpen())
    , m_ticker(new QTimer(this))
{
    m_ticker->setObjectName(QStringLiteral("statusTicker"));
    m_ticker->setInterval(1000);
    connect(m_ticker, &QTimer::timeout, this, &RecorderStatus::changed);
}

int RecorderStatus::chosenSlot() const
{
    return m_core.currentSlot();
}

std::set<int> RecorderStatus::markedSlots() const
{
    return m_core.markedSlots();
}

std::vector<int> RecorderStatus::reservedSlots() const
{
    const int chosen = chosenSlot();
    std::vector<int> programmes{chosen};
    for (const int slot : markedSlots()) {
        // The chosen slot already leads the list, so a mark on it is skipped: chosen 3 with marks
        // 1, 3 and 5 gives 3, 1, 5.
        if (slot != chosen) {
            programmes.push_back(slot);
        }
    }
    return programmes;
}

std::vector<RecordingStatus> RecorderStatus::recordings() const
{
    return m_core.recordings();
}

std::vector<ComingRecording> RecorderStatus::coming() const
{
    return m_core.comingRecordings();
}

QStringList RecorderStatus::lines() const
{
    QStringList lines;
    // One snapshot serves the whole loop, so the count of equal slots and the start text are
    // worked out from the same recordings.
    const std::vector<RecordingStatus> running = recordings();
    for (const RecordingStatus& each : running) {
        // With its start where another of the same programme records too, so that the two can be told apart.
        const bool twice = std::count_if(running.begin(), running.end(),
                                         [&each](const RecordingStatus& other) { return other.slot == each.slot; })
            > 1;
        lines << (twice ? status_text::recording(each) + QStringLiteral("（%1 から）").arg(status_text::start(each, running))
                        : status_text::recording(each));
    }
    if (lines.isEmpty()) {
        lines << (m_reserved ? QString::fromStdString(m_core.comingRecordingLine("次の録音: "))
                             : QStringLiteral("予約していません"));
    }
    return lines;
}

bool RecorderStatus::ticking() const
{
    return m_ticker->isActive();
}

void RecorderStatus::setReserved(bool on)
{
    if (on != m_reserved) {
        m_reserved = on;
        emit changed();
    }
}

void RecorderStatus::refresh()
{
    if (!recording()) {
        m_ticker->stop();
    } else if (!m_ticker->isActive()) {
        // Started only when idle, because start() on a running QTimer begins its interval again,
        // and refreshes less than a second apart would keep putting off the tick.
        m_ticker->start();
    }
    emit changed();
}
