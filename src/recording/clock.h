#pragma once

#include <chrono>

// Every "now" of the timetable and the recording job goes through this, so tests can stand at any moment.
class Clock
{
public:
    using time_point = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    virtual time_point now() const = 0;
};

class SystemClock final : public Clock
{
public:
    time_point now() const override { return std::chrono::system_clock::now(); }
};
