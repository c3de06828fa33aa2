#pragma once

#include <chrono>
#include <memory>

class Alarm;

// Every "now" of the timetable and the recording job goes through this, so tests can stand at any moment.
class Clock
{
public:
    using time_point = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
    // For lengths of time (a recording's end, a back-off): never set back, whatever now() does.
    virtual std::chrono::steady_clock::time_point steadyNow() const { return std::chrono::steady_clock::now(); }
    // What the monitor thread sleeps on until a moment of this clock. This one reads now() and cannot tell that
    // the clock was set; a clock that moves only when a test moves it needs no more.
    virtual std::unique_ptr<Alarm> makeAlarm() const;
};

class SystemClock final : public Clock
{
public:
    time_point now() const override { return std::chrono::system_clock::now(); }
    // Wakes when the system clock is set or the machine resumes; a steady alarm where the system has no timerfd.
    std::unique_ptr<Alarm> makeAlarm() const override;
};
