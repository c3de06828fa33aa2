#include "recording/recurrence.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

using namespace std::chrono;

namespace {

constexpr std::int64_t secondsPerDay = 86400;

// The local calendar and clock come from localtime_r alone, so the rules of the TZ in force apply. A "wall
// second" counts local readings as if the local clock never jumped; subtracting the real instant gives the
// UTC offset in force at that instant.
std::int64_t wallSecondsAt(std::time_t instant)
{
    std::tm local{};
    localtime_r(&instant, &local);
    const sys_days date = year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)}
        / day{static_cast<unsigned>(local.tm_mday)};
    return std::int64_t{date.time_since_epoch().count()} * secondsPerDay + local.tm_hour * 3600 + local.tm_min * 60
        + local.tm_sec;
}

std::int64_t utcOffsetAt(std::time_t instant)
{
    return wallSecondsAt(instant) - instant;
}

std::time_t toTimeT(Clock::time_point moment)
{
    return static_cast<std::time_t>(floor<seconds>(moment).time_since_epoch().count());
}

Clock::time_point fromTimeT(std::time_t instant)
{
    return Clock::time_point{seconds{instant}};
}

std::int64_t localDayOf(Clock::time_point moment)
{
    const std::int64_t wall = wallSecondsAt(toTimeT(moment));
    return wall >= 0 ? wall / secondsPerDay : -((-wall + secondsPerDay - 1) / secondsPerDay);
}

Weekday weekdayOfLocalDay(std::int64_t localDay)
{
    const weekday wd{sys_days{days{localDay}}};
    return static_cast<Weekday>(wd.iso_encoding() - 1);
}

// The instant at which the local clock of `localDay` reaches `time`. Offsets are probed a day either side,
// which brackets any one change of offset (no zone changes twice within two days).
std::time_t momentOnLocalDay(std::int64_t localDay, TimeOfDay time)
{
    const std::int64_t wall = localDay * secondsPerDay + time.secondsSinceMidnight();
    const std::int64_t offsetBefore = utcOffsetAt(static_cast<std::time_t>(wall - secondsPerDay));
    const std::int64_t offsetAfter = utcOffsetAt(static_cast<std::time_t>(wall + secondsPerDay));
    const auto early = static_cast<std::time_t>(wall - std::max(offsetBefore, offsetAfter));
    const auto late = static_cast<std::time_t>(wall - std::min(offsetBefore, offsetAfter));
    // On a fall-back day both are real readings; the first occurrence wins.
    if (wallSecondsAt(early) == wall) {
        return early;
    }
    if (wallSecondsAt(late) == wall) {
        return late;
    }
    if (offsetBefore == offsetAfter) {
        return early; // two changes within two days: no zone does that
    }
    // The reading falls into a spring-forward gap: the clock reaches it at the instant the gap ends.
    auto lo = static_cast<std::time_t>(wall - secondsPerDay);
    auto hi = static_cast<std::time_t>(wall + secondsPerDay);
    while (hi - lo > 1) {
        const std::time_t mid = lo + (hi - lo) / 2;
        if (utcOffsetAt(mid) == offsetAfter) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return hi;
}

bool fallsOn(const EntrySpec& recurrence, std::int64_t localDay)
{
    return recurrence.kind != EntrySpec::Kind::Weekly || weekdayOfLocalDay(localDay) == recurrence.weekday;
}

// A due moment of a daily or weekly entry, with the local day whose reading it stands for (a gap may push the
// moment itself past midnight).
struct WallClockMoment
{
    Clock::time_point moment;
    std::int64_t localDay;
};

WallClockMoment firstWallClockMomentAfter(const EntrySpec& recurrence, Clock::time_point after)
{
    // Starting a day early covers a reading of the previous local day that a gap pushes past midnight.
    const std::int64_t firstDay = localDayOf(after) - 1;
    for (std::int64_t localDay = firstDay; localDay <= firstDay + 9; ++localDay) {
        if (!fallsOn(recurrence, localDay)) {
            continue;
        }
        const Clock::time_point moment = fromTimeT(momentOnLocalDay(localDay, recurrence.time));
        if (moment > after) {
            return {moment, localDay};
        }
    }
    throw std::logic_error("no local moment within ten days");
}

// The mirror of firstWallClockMomentAfter, by the same momentOnLocalDay, so gaps and repeated hours are read
// alike both ways. A moment of a later local day is never before that day began, so none can be at or before
// `atOrBefore`.
WallClockMoment lastWallClockMomentAtOrBefore(const EntrySpec& recurrence, Clock::time_point atOrBefore)
{
    const std::int64_t lastDay = localDayOf(atOrBefore);
    for (std::int64_t localDay = lastDay; localDay >= lastDay - 9; --localDay) {
        if (!fallsOn(recurrence, localDay)) {
            continue;
        }
        const Clock::time_point moment = fromTimeT(momentOnLocalDay(localDay, recurrence.time));
        if (moment <= atOrBefore) {
            return {moment, localDay};
        }
    }
    throw std::logic_error("no local moment within ten days");
}

// The local day a due moment stands for: its own, or the day before when a gap pushed it past midnight.
std::int64_t localDayOfMoment(const EntrySpec& recurrence, Clock::time_point moment)
{
    const std::int64_t day = localDayOf(moment);
    if (fallsOn(recurrence, day - 1) && fromTimeT(momentOnLocalDay(day - 1, recurrence.time)) == moment) {
        return day - 1;
    }
    return day;
}

// The rules below reckon with the moments at which the local clock reaches an entry's time; an entry with a lead
// is due that much earlier, so its moments are shifted by it on the way in and out.

Clock::time_point firstDueAtTime(const EntrySpec& recurrence, Clock::time_point registeredAt)
{
    if (recurrence.kind == EntrySpec::Kind::Every) {
        return registeredAt + Clock::time_point::duration{recurrence.interval};
    }
    return firstWallClockMomentAfter(recurrence, registeredAt).moment;
}

Clock::time_point firstMomentAfterAtTime(const EntrySpec& recurrence, Clock::time_point onGrid, Clock::time_point now)
{
    if (recurrence.kind != EntrySpec::Kind::Every) {
        return firstWallClockMomentAfter(recurrence, now).moment;
    }
    const Clock::time_point::duration step = recurrence.interval;
    if (onGrid > now) {
        return onGrid - step * ((onGrid - now - Clock::time_point::duration{1}) / step);
    }
    return onGrid + step * ((now - onGrid) / step + 1);
}

recurrence::CaughtUp catchUpAtTime(const EntrySpec& recurrence, Clock::time_point next, Clock::time_point now)
{
    if (recurrence.kind == EntrySpec::Kind::Every) {
        const Clock::time_point::duration step = recurrence.interval;
        const std::int64_t steps = (now - next) / step;
        return {next + step * steps, steps};
    }
    const WallClockMoment latest = lastWallClockMomentAtOrBefore(recurrence, now);
    if (latest.moment <= next) {
        return {next, 0}; // the zone's rules changed under us; run the moment we had
    }
    const std::int64_t days = latest.localDay - localDayOfMoment(recurrence, next);
    const std::int64_t passed = recurrence.kind == EntrySpec::Kind::Weekly ? days / 7 : days;
    return {latest.moment, std::max<std::int64_t>(passed, 0)};
}

// Lengths of local days vary by at most a few hours, so a stored moment less than a period minus that far ahead
// cannot have an earlier one after `now`.
Clock::time_point nextDueAtTime(const EntrySpec& recurrence, Clock::time_point stored, Clock::time_point now)
{
    if (stored <= now) {
        return stored;
    }
    const Clock::time_point::duration ahead = stored - now;
    switch (recurrence.kind) {
    case EntrySpec::Kind::Every:
        return ahead > recurrence.interval ? firstMomentAfterAtTime(recurrence, stored, now) : stored;
    case EntrySpec::Kind::Daily:
        if (ahead <= hours{24 - 4}) {
            return stored;
        }
        break;
    case EntrySpec::Kind::Weekly:
        if (ahead <= hours{7 * 24 - 4}) {
            return stored;
        }
        break;
    }
    return std::min(stored, firstWallClockMomentAfter(recurrence, now).moment);
}

Clock::time_point::duration leadOf(const EntrySpec& recurrence)
{
    return recurrence.kind == EntrySpec::Kind::Every ? Clock::time_point::duration::zero() : recurrence.lead;
}

} // namespace

namespace recurrence {

void check(const EntrySpec& recurrence)
{
    if (recurrence.kind == EntrySpec::Kind::Every) {
        if (recurrence.interval < milliseconds{1}) {
            throw std::invalid_argument("every-N interval below one millisecond");
        }
    } else if (recurrence.time.hour < 0 || recurrence.time.hour > 23 || recurrence.time.minute < 0
               || recurrence.time.minute > 59 || recurrence.time.second < 0 || recurrence.time.second > 59) {
        throw std::invalid_argument("time of day out of range");
    }
}

Clock::time_point firstDue(const EntrySpec& recurrence, Clock::time_point registeredAt)
{
    const auto lead = leadOf(recurrence);
    return firstDueAtTime(recurrence, registeredAt + lead) - lead;
}

Clock::time_point firstMomentAfter(const EntrySpec& recurrence, Clock::time_point onGrid, Clock::time_point now)
{
    const auto lead = leadOf(recurrence);
    return firstMomentAfterAtTime(recurrence, onGrid + lead, now + lead) - lead;
}

CaughtUp catchUp(const EntrySpec& recurrence, Clock::time_point next, Clock::time_point now)
{
    const auto lead = leadOf(recurrence);
    CaughtUp caught = catchUpAtTime(recurrence, next + lead, now + lead);
    caught.latest -= lead;
    return caught;
}

Clock::time_point nextDueAt(const EntrySpec& recurrence, Clock::time_point stored, Clock::time_point now)
{
    const auto lead = leadOf(recurrence);
    return nextDueAtTime(recurrence, stored + lead, now + lead) - lead;
}

} // namespace recurrence
