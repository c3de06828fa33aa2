#pragma once

#include "recording/clock.h"

#include <chrono>
#include <memory>
#include <optional>

// Puts the monitor thread to sleep until it has something to do.
class Alarm
{
public:
    virtual ~Alarm() = default;
    // Returns when the wall clock reaches `moment` (never, for nullopt), when `limit` on the steady clock has
    // passed (never, for nullopt), when ring() was called since the previous return (a ring while nobody sleeps
    // is kept), or when the wall clock was set (only alarms that can tell; see below). Spurious returns are
    // allowed: callers look at the clock again.
    virtual void sleep(std::optional<Clock::time_point> moment,
                       std::optional<std::chrono::steady_clock::time_point> limit) = 0;
    // Thread-safe, never blocks.
    virtual void ring() = 0;
};

// A timerfd on the real-time clock and an eventfd: sleeps without polling, and wakes when the clock is set (by
// hand, by NTP stepping it, on resume from suspend). Null when the system cannot make them; callers then fall
// back to the steady alarm.
std::unique_ptr<Alarm> makeRealTimeAlarm();
// A condition variable that reads `clock` and turns the distance to `moment` into a steady-clock wait; for clocks
// other than the system's (tests' fake clocks) and as the fallback. It cannot tell a clock set.
std::unique_ptr<Alarm> makeSteadyAlarm(const Clock& clock);
