/*
 * Turns a reservation into the texts the ledger keeps, and those texts back into dated broadcasts.
 * entriesOf() is the hinge: reservedOf() uses it to prove that what is about to be kept reads
 * back, and both moment listings expand its entries through the recurrence functions. Their
 * results then pass through one sort that also drops repeats. Nothing is shared between calls, so
 * the functions can be called in any order.
 */
#include "ledger/moments.h"

#include "recording/next_recording.h"
#include "recording/week_pattern.h"
#include "settings/recorder_settings.h"
#include "settings/time_of_day.h"
#include "settings/week_table.h"

#include <algorithm>
#include <stdexcept>

namespace ledger {

std::optional<Reserved> reservedOf(const SlotSettings& slot)
{
    if (!slot.pattern || !slot.startTime || !slot.minutes || !slot.patternText || !slot.title) {
        return std::nullopt;
    }
    Reserved programme;
    programme.slot = slot.number;
    programme.programme = slot.title.shown();
    programme.minutes = slot.minutes.value();
    programme.weekTable = *slot.patternText;
    // The start time is kept only for a pattern that uses it; otherwise it stays at its default,
    // even if the slot has one.
    if (slot.pattern.value().usesStartTime() && slot.startText) {
        programme.startTime = *slot.startText;
    }
    // Set fields are not enough: the texts are read back as a later run will read them, and a slot
    // that yields no entry counts as unreserved.
    if (entriesOf(programme).empty()) {
        return std::nullopt;
    }
    return programme;
}

std::vector<EntrySpec> entriesOf(const Reserved& programme)
{
    const Expected<WeekPattern, Failure> pattern = parseWeekTable(programme.weekTable);
    if (!pattern) {
        return {};
    }
    const Expected<std::vector<EntrySpec>, Failure> entries =
        weekPatternEntries(pattern.value(), programme.startTime);
    if (!entries) {
        return {};
    }
    std::vector<EntrySpec> usable;
    for (const EntrySpec& entry : entries.value()) {
        // Each entry is checked by itself, so one that is refused leaves the programme's others in
        // the result.
        try {
            recurrence::check(entry);
            usable.push_back(entry);
        } catch (const std::invalid_argument&) {
            // A text that no longer reads as it did arms nothing, as the timetable would refuse it.
        }
    }
    return usable;
}

namespace {

void sortMoments(std::vector<Moment>& moments)
{
    // std::unique removes only neighbours, so the sort must order by the same two keys it
    // compares. Two slots at the same moment both stay.
    std::sort(moments.begin(), moments.end(),
              [](const Moment& a, const Moment& b) { return a.at != b.at ? a.at < b.at : a.slot < b.slot; });
    // Two entries of one programme at one moment (letters that repeat a day) are one broadcast.
    moments.erase(std::unique(moments.begin(), moments.end(),
                              [](const Moment& a, const Moment& b) { return a.at == b.at && a.slot == b.slot; }),
                  moments.end());
}

Moment momentOf(const Reserved& programme, Clock::time_point at)
{
    return Moment{at, programme.slot, programme.programme, programme.minutes};
}

} // namespace

std::vector<Moment> momentsBetween(const std::vector<Reserved>& programmes, Clock::time_point from,
                                   Clock::time_point to)
{
    std::vector<Moment> moments;
    if (to <= from) {
        return moments;
    }
    // The search starts strictly after `from`: with `from` at 06:45, a daily 06:45 entry first
    // appears the next day, while a moment equal to `to` is included.
    for (const Reserved& programme : programmes) {
        for (const EntrySpec& entry : entriesOf(programme)) {
            if (entry.kind == EntrySpec::Kind::Every) {
                continue;
            }
            // A daily entry has at most one moment a day: the bound is the span itself, never a runaway loop.
            for (Clock::time_point at = recurrence::firstMomentAfter(entry, from, from); at <= to;
                 at = recurrence::firstMomentAfter(entry, from, at)) {
                moments.push_back(momentOf(programme, at));
            }
        }
    }
    sortMoments(moments);
    return moments;
}

std::vector<Moment> weekAhead(const std::vector<Reserved>& programmes, Clock::time_point now, std::chrono::hours span,
                              std::size_t perEntryLimit)
{
    std::vector<Moment> moments;
    const Clock::time_point end = now + span;
    for (const Reserved& programme : programmes) {
        for (const EntrySpec& entry : entriesOf(programme)) {
            std::size_t count = 0;
            for (Clock::time_point at = recurrence::firstDue(entry, now); at <= end;
                 at = recurrence::firstMomentAfter(entry, now, at)) {
                // Only an every-N entry is counted, as the kind is tested first. With a limit of
                // 24 the 25th moment ends the loop before it is added.
                if (entry.kind == EntrySpec::Kind::Every && ++count > perEntryLimit) {
                    break;
                }
                moments.push_back(momentOf(programme, at));
            }
        }
    }
    sortMoments(moments);
    return moments;
}

std::string momentLine(const Moment& moment)
{
    return momentText(moment.at) + "「" + moment.programme + "」";
}

std::string missedSummary(const std::vector<Recording>& missed)
{
    if (missed.empty()) {
        return {};
    }
    const Recording& first = missed.front();
    std::string line = "前回の終了から録音できなかった番組があります: "
        + momentLine(Moment{first.startsAt, first.slot, first.programme, first.plannedSeconds / 60});
    // The first is already named in the line, so three missed recordings read as that one and "ほか
    // 2 件".
    if (missed.size() > 1) {
        line += "ほか " + std::to_string(missed.size() - 1) + " 件";
    }
    return line;
}

} // namespace ledger
