#pragma once

#include "ledger/ledger.h"
#include "recording/clock.h"
#include "recording/recurrence.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct SlotSettings;

namespace ledger {

// The reservation of a slot as the ledger keeps it; none when the slot arms nothing.
std::optional<Reserved> reservedOf(const SlotSettings& slot);
// The entries a reserved programme arms, read again from its texts by the timetable's own rules; none when they no
// longer read.
std::vector<EntrySpec> entriesOf(const Reserved& programme);

// One broadcast of a reserved programme.
struct Moment
{
    Clock::time_point at;
    int slot = 0;
    std::string programme;
    std::int64_t minutes = 0;

    friend bool operator==(const Moment&, const Moment&) = default;
};

// Every moment of the programmes' daily and weekly entries in (from, to], oldest first (by slot at the same moment).
// An every-N entry keeps to the grid of the run that armed it, which no later run knows: it has none here.
std::vector<Moment> momentsBetween(const std::vector<Reserved>& programmes, Clock::time_point from,
                                   Clock::time_point to);

// The coming week: every moment of each programme in (now, now + span], soonest first. An every-N entry's grid
// runs from now, as a timetable armed now would keep it, and gives at most perEntryLimit moments.
std::vector<Moment> weekAhead(const std::vector<Reserved>& programmes, Clock::time_point now,
                              std::chrono::hours span = std::chrono::hours(24 * 7), std::size_t perEntryLimit = 24);

// 「1月5日（月）06:45「まいにち英会話」」 for a line about a moment.
std::string momentLine(const Moment& moment);
// The line said once at a start about the moments that were missed: the first of them and how many more.
std::string missedSummary(const std::vector<Recording>& missed);

} // namespace ledger
