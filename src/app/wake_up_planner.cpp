#include "app/wake_up_planner.h"

#include <QStringList>
#include <utility>

WakeUpPlanner::WakeUpPlanner(std::vector<std::unique_ptr<WakeWay>> ways, const Clock& clock, std::chrono::seconds lead,
                             QObject* parent)
    : QObject(parent)
    , m_ways(std::move(ways))
    , m_clock(clock)
    , m_lead(lead)
{
}

WakeUpPlanner::~WakeUpPlanner()
{
    disarmAll();
}

QString WakeUpPlanner::cannotWakeLine(const QString& reasons)
{
    return QStringLiteral(
               "この機械は録音のためにスリープから起こせません（%1）。スリープしない設定にするか、"
               "録音の時刻には起きているようにしてください（どうすれば起こせるかは kelbaru-check で確かめられます）")
        .arg(reasons);
}

void WakeUpPlanner::setNextRecording(std::optional<Clock::time_point> start)
{
    std::optional<Clock::time_point> wake;
    if (start) {
        wake = *start - m_lead;
        // Awake now and due within the lead: there is nothing to wake for, and a moment past is refused anyway.
        if (*wake <= m_clock.now()) {
            wake.reset();
        }
    }
    if (wake == m_planned) {
        return;
    }
    m_planned = wake;
    ++m_generation;
    disarmAll();
    if (wake) {
        tryWay(0, {});
    }
}

void WakeUpPlanner::tryWay(std::size_t index, QStringList reasons)
{
    if (index == m_ways.size()) {
        if (!std::exchange(m_problemSaid, true)) {
            emit problem(cannotWakeLine(reasons.join(QStringLiteral("。"))));
        }
        return;
    }
    const std::uint64_t generation = m_generation;
    m_ways[index]->arm(*m_planned, [this, index, generation, reasons](const std::optional<Failure>& problem) mutable {
        if (generation != m_generation) {
            return; // the plan changed meanwhile; the way was told to let go of it
        }
        if (problem) {
            reasons << m_ways[index]->name() + QStringLiteral(": ") + QString::fromStdString(problem->text);
            tryWay(index + 1, reasons);
            return;
        }
        m_armed = index;
        m_problemSaid = false;
        emit armed(m_ways[index]->name());
    });
}

void WakeUpPlanner::disarmAll()
{
    // Every way, not only the one that armed: a way still asked may arm after all, and must let go then.
    for (const std::unique_ptr<WakeWay>& way : m_ways) {
        way->disarm();
    }
    m_armed.reset();
}
