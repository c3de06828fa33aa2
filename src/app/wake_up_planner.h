#pragma once

#include "recording/clock.h"
#include "settings/failure.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// One way of having the machine woken from sleep at a moment.
class WakeWay
{
public:
    using Done = std::function<void(const std::optional<Failure>& problem)>;

    virtual ~WakeWay() = default;
    // How the log and the settings checker name it.
    virtual QString name() const = 0;
    // Arms one wake-up at `moment`, replacing the one this way armed before. `done` comes once, on the GUI thread,
    // with nullopt when it is armed or with why not; never from inside the call. Never blocks.
    virtual void arm(Clock::time_point moment, Done done) = 0;
    // Takes back the wake-up armed, if any. Never blocks.
    virtual void disarm() = 0;
    // Whether this way can wake this machine: nullopt, or why not. Blocks up to a time limit; for the checker.
    virtual std::optional<Failure> whyUnusable() = 0;
};

// Has the machine woken a little before the next recording, by the first of its ways that works here, and keeps
// that wake-up in step with the plan: each new moment re-arms it, none takes it back.
//
// Lives on the GUI thread.
class WakeUpPlanner : public QObject
{
    Q_OBJECT

public:
    // `ways` in the order they are tried; `lead`, how long before a recording's start the machine is woken.
    WakeUpPlanner(std::vector<std::unique_ptr<WakeWay>> ways, const Clock& clock, std::chrono::seconds lead,
                  QObject* parent = nullptr);
    ~WakeUpPlanner() override;

    // The start of the next recording, or none.
    void setNextRecording(std::optional<Clock::time_point> start);
    // The moment armed now, if any, and the way that holds it.
    std::optional<Clock::time_point> armedFor() const { return m_armed ? m_planned : std::nullopt; }
    QString armedWay() const { return m_armed ? m_ways[*m_armed]->name() : QString(); }

    // The line the log and the checker use when no way can wake the machine.
    static QString cannotWakeLine(const QString& reasons);

signals:
    // A wake-up is armed for armedFor(), by this way.
    void armed(const QString& way);
    // No way could arm the wake-up; said once until one can again.
    void problem(const QString& line);

private:
    void tryWay(std::size_t index, QStringList reasons);
    void disarmAll();

    std::vector<std::unique_ptr<WakeWay>> m_ways;
    const Clock& m_clock;
    std::chrono::seconds m_lead;
    std::optional<Clock::time_point> m_planned;
    std::optional<std::size_t> m_armed;
    std::uint64_t m_generation = 0;
    bool m_problemSaid = false;
};
