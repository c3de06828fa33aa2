/*
 * Chooses the alarm that waits on a clock; the system clock takes the steady one when the
 * real-time alarm is null.
 */
#include "recording/clock.h"

#include "recording/alarm.h"

std::unique_ptr<Alarm> Clock::makeAlarm() const
{
    return makeSteadyAlarm(*this);
}

std::unique_ptr<Alarm> SystemClock::makeAlarm() const
{
    if (std::unique_ptr<Alarm> alarm = makeRealTimeAlarm()) {
        return alarm;
    }
    return makeSteadyAlarm(*this);
}
