#pragma once

#include "recording/clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace testsupport {

// A clock that stands still until the test moves it; safe to read from other threads.
class FakeClock final : public Clock
{
public:
    using duration = time_point::duration;

    explicit FakeClock(time_point start = {})
        : m_ticks(start.time_since_epoch().count())
    {
    }

    time_point now() const override { return time_point{duration{m_ticks.load()}}; }
    void set(time_point moment) { m_ticks.store(moment.time_since_epoch().count()); }
    void advance(duration step) { m_ticks.fetch_add(step.count()); }

private:
    std::atomic<duration::rep> m_ticks;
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
