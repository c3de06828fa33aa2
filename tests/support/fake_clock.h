#pragma once

#include "recording/alarm.h"
#include "recording/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

namespace testsupport {

// A clock that stands still until the test moves it; safe to read from other threads. Moving it wakes whoever
// sleeps on one of its alarms, as setting the system clock wakes the monitor thread.
class FakeClock final : public Clock
{
public:
    using duration = time_point::duration;

    explicit FakeClock(time_point start = {})
        : m_ticks(start.time_since_epoch().count())
    {
    }

    time_point now() const override { return time_point{duration{m_ticks.load()}}; }
    // Moves with advance() only: setting the clock is not time passing.
    std::chrono::steady_clock::time_point steadyNow() const override
    {
        return std::chrono::steady_clock::time_point{
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration{m_steadyTicks.load()})};
    }
    void set(time_point moment)
    {
        m_ticks.store(moment.time_since_epoch().count());
        ringAlarms();
    }
    void advance(duration step)
    {
        m_ticks.fetch_add(step.count());
        m_steadyTicks.fetch_add(step.count());
        ringAlarms();
    }

    std::unique_ptr<Alarm> makeAlarm() const override { return std::make_unique<MovedAlarm>(*this); }

private:
    class MovedAlarm final : public Alarm
    {
    public:
        explicit MovedAlarm(const FakeClock& clock)
            : m_clock(clock)
            , m_steady(makeSteadyAlarm(clock))
        {
            std::lock_guard lock(m_clock.m_alarmsGuard);
            m_clock.m_alarms.push_back(this);
        }
        ~MovedAlarm() override
        {
            std::lock_guard lock(m_clock.m_alarmsGuard);
            std::erase(m_clock.m_alarms, this);
        }
        void sleep(std::optional<time_point> moment,
                   std::optional<std::chrono::steady_clock::time_point> limit) override
        {
            m_steady->sleep(moment, limit);
        }
        void ring() override { m_steady->ring(); }

    private:
        const FakeClock& m_clock;
        std::unique_ptr<Alarm> m_steady;
    };

    void ringAlarms() const
    {
        std::lock_guard lock(m_alarmsGuard);
        for (Alarm* alarm : m_alarms) {
            alarm->ring();
        }
    }

    std::atomic<duration::rep> m_ticks;
    std::atomic<duration::rep> m_steadyTicks{0};
    mutable std::mutex m_alarmsGuard;
    mutable std::vector<Alarm*> m_alarms;
};

// The instant at which the local clock (TZ in force) reads the given moment; for readings that occur once.
inline Clock::time_point localMoment(int year, int month, int day, int hour, int minute, int second = 0)
{
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

} // namespace testsupport
