/*
 * Checks a timetable of recurring entries against a clock that moves only when a test moves it.
 * The usual path is to register entries at a chosen moment, set the clock forward or back, call
 * runDue(), and compare what ran and what is due next as local-time text. That text and the due
 * moments depend on the process-wide TZ setting, so a test that needs another zone sets it before
 * it reads a moment or builds a timetable. Rows in the data functions carry the daylight-saving,
 * calendar and late-wake cases, and some rows serve several tests.
 */
#include "recording/next_recording.h"
#include "recording/timetable.h"
#include "recording/week_pattern.h"
#include "support/fake_clock.h"
#include "support/timetable_arming.h"
#include "support/tsan_qt_suppressions.h"

#include <QStringList>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>

using testsupport::armWeekPattern;
using namespace std::chrono_literals;
using testsupport::FakeClock;

namespace {

// Sets TZ for one scope. Only for single-threaded tests: tzset races with localtime_r on other threads.
class TzScope
{
public:
    // Remembers the old TZ value, then switches the zone for the whole process, so anything that
    // depends on the zone has to be built after this object.
    explicit TzScope(const QString& zone)
    {
        if (const char* old = std::getenv("TZ")) {
            // Copied into a string because the setenv below may invalidate the pointer that getenv
            // returned.
            m_old = old;
            m_hadOld = true;
        }
        setenv("TZ", zone.toUtf8().constData(), 1);
        // localtime_r is not required to look at TZ again by itself, so the C library is told to
        // reread it.
        tzset();
    }
    // Puts the old zone back, also when a failed QVERIFY or QCOMPARE leaves the test early.
    // Without this a failing row would pass its zone on to the tests after it.
    ~TzScope()
    {
        if (m_hadOld) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // A copy would restore the zone when the first of the two objects dies, while the other still
    // counts on it.
    TzScope(const TzScope&) = delete;
    TzScope& operator=(const TzScope&) = delete;

private:
    std::string m_old;
    // Tells a TZ that was unset from one that was set to an empty text; the two have to be
    // restored differently.
    bool m_hadOld = false;
};

// "2024-03-04 10:00:00" on the local clock; the reading must occur once that day. With a trailing Z it is UTC,
// for a reading in a repeated hour.
Clock::time_point at(const QString& text)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // Six numbers must be read: "2024-03-04" alone yields three and aborts the test program
    // instead of passing a wrong moment on. The format ends at the seconds, so a trailing Z stays
    // unread here and is looked at below.
    if (std::sscanf(text.toUtf8().constData(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) {
        qFatal("bad moment in test: %s", qPrintable(text));
    }
    if (text.endsWith(QLatin1Char('Z'))) {
        using namespace std::chrono;
        // Built from the UTC calendar, so TZ plays no part: "2024-10-27 01:40:00Z" is 02:40 CET in
        // Berlin, the second time that the clock there reads 02:40 that day.
        return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
    }
    // Read in the zone that TZ names at the time of the call, so a TzScope has to exist first.
    return testsupport::localMoment(y, mo, d, h, mi, s);
}

// The local reading with weekday and zone abbreviation, so a failure shows which side of a DST change it is on.
QString stamp(Clock::time_point moment)
{
    // The text holds whole seconds, so two moments less than a second apart can look the same.
    // Tests that need the exact moment compare the time points themselves.
    const std::time_t t = Clock::time_point::clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    // %a follows the C locale, in which a program starts, and so gives the English day names used
    // in the expected texts. The longest text here, such as "2024-03-31 Sun 03:00:00 CEST", takes
    // 28 characters plus the terminator.
    std::strftime(text, sizeof text, "%Y-%m-%d %a %H:%M:%S %Z", &local);
    return QString::fromUtf8(text);
}

// Keeps the order in which the timetable lists its entries, which is not sorted by time: a Tuesday
// entry due next week can stand before a Thursday entry due tomorrow.
QStringList stamps(const std::vector<Timetable::EntryInfo>& entries)
{
    QStringList result;
    for (const auto& entry : entries) {
        result << stamp(entry.nextDue);
    }
    return result;
}

// Gives a spec one text form, with just the fields that its kind uses, so that lists of specs can
// be compared and a mismatch can be read in the test output.
QString describe(const EntrySpec& recurrence)
{
    // Indexed by the numeric value of Weekday, so the names must follow the enum: Monday is 0 and
    // Sunday is 6.
    static const char* const names[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    const QString time =
        QString::asprintf("%02d:%02d:%02d", recurrence.time.hour, recurrence.time.minute, recurrence.time.second);
    // Without a default label a compiler can warn here when a new kind is added to the enum.
    switch (recurrence.kind) {
    case EntrySpec::Kind::Daily:
        return QStringLiteral("daily ") + time;
    case EntrySpec::Kind::Weekly:
        return QString::fromUtf8(names[static_cast<int>(recurrence.weekday)]) + QLatin1Char(' ') + time;
    case EntrySpec::Kind::Every:
        // The interval is counted in milliseconds, so 70 s reads "every 70000 ms".
        return QStringLiteral("every %1 ms").arg(recurrence.interval.count());
    }
    // Reached only with a kind outside the three above; the empty text then fails the comparison.
    return {};
}

QStringList describe(const std::vector<EntrySpec>& recurrences)
{
    QStringList result;
    for (const auto& recurrence : recurrences) {
        result << describe(recurrence);
    }
    return result;
}

// Reads the specs back out of a timetable, in the same form as the overload for plain specs, so
// one expected list can check both the conversion of a pattern and the arming of it.
QStringList describe(const std::vector<Timetable::EntryInfo>& entries)
{
    QStringList result;
    for (const auto& entry : entries) {
        result << describe(entry.recurrence);
    }
    return result;
}

// The moment a run stands for, and the earlier ones it was told went by unrun.
QString describe(const DueRun& run)
{
    // A run with nothing skipped is just its stamp. With skipped moments it reads like "2024-03-05
    // Tue 07:00:00 CET after 1 from 2024-03-04 Mon 07:00:00 CET", where the count leaves out the
    // moment the run stands for.
    QString text = stamp(run.due);
    // firstSkipped is looked at only when something was skipped.
    if (run.skipped > 0) {
        text += QStringLiteral(" after %1 from %2").arg(run.skipped).arg(stamp(run.firstSkipped));
    }
    return text;
}

// For tests that look at the moments and not at the runs.
void nothing(const DueRun&) { }

// A run as its action saw it: the clock's reading when the action started, which is when the timetable judged the
// entry due.
struct SeenRun : DueRun
{
    // Has to be read at the start of the action. An action that advances the clock to imitate a
    // recording would otherwise record its own end.
    Clock::time_point found;

    // Zero when the run was found exactly at its moment, and two hours when a 07:00 entry is found
    // at 09:00.
    Clock::time_point::duration lateness() const { return found - due; }
};

// Moves the clock from one announced moment to the next, `count` times: each must fire exactly then and not a
// nanosecond before, as the very moment announced, on time. What ran goes to `reported`, in the order it ran.
// The caller looks at QTest::currentTestFailed() after it.
void stepThroughAnnouncedMoments(FakeClock& clock, Timetable& timetable, const std::vector<SeenRun>& runs,
                                 qsizetype count, QStringList& reported)
{
    for (qsizetype i = 0; i < count; ++i) {
        // Asked again on each turn, because the run in the turn before has moved the entry on.
        const std::optional<Clock::time_point> announced = timetable.nextDue();
        // On failure these macros return from this helper alone and the calling test would carry
        // on, hence the check the caller has to make.
        QVERIFY(announced);
        clock.set(*announced - 1ns);
        QCOMPARE(timetable.runDue(), 0);
        clock.set(*announced);
        // Exactly one run is expected, so entries that are stepped through here must not share a
        // moment.
        QCOMPARE(timetable.runDue(), 1);
        QCOMPARE(runs.back().due, *announced);
        QCOMPARE(runs.back().skipped, std::int64_t{0});
        // Holds because the clock stands still between being set and the action reading it.
        QCOMPARE(runs.back().lateness(), Clock::time_point::duration::zero());
        reported << stamp(runs.back().due);
    }
}

} // namespace

// Qt Test calls the private slots in the order of their declaration, after initTestCase(). A slot
// whose name ends in _data fills the table for the slot of the same name without the ending, which
// then runs once per row.
class TestTimetable : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void patternEntries_data();
    void patternEntries();
    void patternRejectsUnusableStartTime_data();
    void patternRejectsUnusableStartTime();
    void rearmKeepsOnlyTheLastCall_data();
    void rearmKeepsOnlyTheLastCall();

    void firstDueMoments_data();
    void firstDueMoments();
    void leadComesDueAheadOfItsMoments_data();
    void leadComesDueAheadOfItsMoments();
    void weekdayLettersComeDueOnTheirDays_data();
    void weekdayLettersComeDueOnTheirDays();
    void firstDueMomentIsTheArmedTimetablesNextDue_data();
    void firstDueMomentIsTheArmedTimetablesNextDue();
    void firstDueMomentOfAPatternThatRecordsNothing();
    void nextDueAfterRun_data();
    void nextDueAfterRun();
    void dueExactlyAtItsMoment();
    void fallBackHourRunsOnce();
    void sleepAcrossSeveralDueMomentsRunsEachEntryOnce();
    void lateEntryRunsForItsMostRecentMoment_data();
    void lateEntryRunsForItsMostRecentMoment();
    void nextDueIsTheMomentRunDueReports_data();
    void nextDueIsTheMomentRunDueReports();
    void clockSetBackBringsTheNextMomentBack_data();
    void clockSetBackBringsTheNextMomentBack();
    void severalDueEntriesRunOldestMomentFirst();
    void entryRemovedBeforeItsTurnDoesNotRun();
    void addKeepsOtherEntries();
    void failingActionStillAdvancesEveryEntry();
    void rejectsUnusableSpecs();
};

// Makes Berlin the zone for the whole run. Tests without a TzScope rely on it, since their
// expected texts say CET or CEST, and a TzScope returns to it when it ends.
void TestTimetable::initTestCase()
{
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
}

// Ties each pattern number to the entries it stands for: 0 is a daily entry, 1 to 7 are sets of
// weekdays, 8 is an interval, and numbers outside that range give no entries at all.
void TestTimetable::patternEntries_data()
{
    QTest::addColumn<qint64>("pattern");
    QTest::addColumn<QString>("stime");
    QTest::addColumn<QStringList>("expected");

    // The start times are given as "06:45"; the missing seconds are read as zero.
    const QString t = QStringLiteral("06:45:00");
    // Lists one weekly entry per day, in the order given. The comparison is by position, so the
    // names have to run from Monday on.
    auto days = [&](std::initializer_list<const char*> names) {
        QStringList list;
        for (const char* name : names) {
            list << QString::fromUtf8(name) + QLatin1Char(' ') + t;
        }
        return list;
    };
    // One daily entry and not seven weekly ones. The difference shows after a long sleep, when
    // each entry that is due runs once.
    QTest::newRow("0 every day") << qint64(0) << QStringLiteral("06:45") << QStringList{QStringLiteral("daily ") + t};
    QTest::newRow("1 weekdays") << qint64(1) << QStringLiteral("06:45") << days({"Mon", "Tue", "Wed", "Thu", "Fri"});
    QTest::newRow("2 Mon-Wed") << qint64(2) << QStringLiteral("06:45") << days({"Mon", "Tue", "Wed"});
    QTest::newRow("3 Mon Tue") << qint64(3) << QStringLiteral("06:45") << days({"Mon", "Tue"});
    QTest::newRow("4 Thu Fri") << qint64(4) << QStringLiteral("06:45") << days({"Thu", "Fri"});
    QTest::newRow("5 weekend") << qint64(5) << QStringLiteral("06:45") << days({"Sat", "Sun"});
    QTest::newRow("6 Sat") << qint64(6) << QStringLiteral("06:45") << days({"Sat"});
    QTest::newRow("7 Sun") << qint64(7) << QStringLiteral("06:45") << days({"Sun"});
    QTest::newRow("seconds kept") << qint64(7) << QStringLiteral("23:30:15")
                                  << QStringList{QStringLiteral("Sun 23:30:15")};
    QTest::newRow("8 every 70 s") << qint64(8) << QStringLiteral("06:45")
                                  << QStringList{QStringLiteral("every 70000 ms")};
    // The interval has no use for a start time, so an unreadable one is no failure here, while
    // patterns 0 to 7 refuse it.
    QTest::newRow("8 ignores stime") << qint64(8) << QStringLiteral("not a time")
                                     << QStringList{QStringLiteral("every 70000 ms")};
    // A number outside 0 to 8 counts as a valid pattern with an empty list, not as an error.
    QTest::newRow("9 none") << qint64(9) << QStringLiteral("06:45") << QStringList{};
    QTest::newRow("-1 none") << qint64(-1) << QStringLiteral("06:45") << QStringList{};
    QTest::newRow("9 ignores stime") << qint64(9) << QStringLiteral("??") << QStringList{};
    QTest::newRow("largest none") << std::numeric_limits<qint64>::max() << QStringLiteral("06:45") << QStringList{};
    // The low 32 bits of this value are all zero, so narrowing it to an int would turn it into
    // pattern 0 and arm a daily entry. The row holds the code to comparing the full 64 bits.
    QTest::newRow("smallest none") << std::numeric_limits<qint64>::min() << QStringLiteral("06:45") << QStringList{};
}

void TestTimetable::patternEntries()
{
    QFETCH(qint64, pattern);
    QFETCH(QString, stime);
    QFETCH(QStringList, expected);

    const auto recurrences = weekPatternEntries(pattern, stime.toStdString());
    // The message may be evaluated even when the check passes, so error() is reached only when
    // there is an error to read.
    QVERIFY2(recurrences.ok(), recurrences.ok() ? "" : recurrences.error().text.c_str());
    QCOMPARE(describe(recurrences.value()), expected);

    // Armed into a timetable that held something else, exactly these remain.
    FakeClock clock(at(QStringLiteral("2024-03-04 10:00:00")));
    Timetable timetable(clock);
    // Two entries of other kinds go in first, so the comparison below fails if arming adds to the
    // timetable instead of replacing what it holds.
    testsupport::addDaily(timetable, {1, 2, 3}, nothing);
    testsupport::addEvery(timetable, 5s, nothing);
    // armWeekPattern() returns the reason for a failure, so an empty result means the pattern was
    // armed.
    QVERIFY(!armWeekPattern(timetable, pattern, stime.toStdString(), nothing));
    QCOMPARE(describe(timetable.entries()), expected);
    // A timetable has a next moment exactly when it has an entry; the patterns that record nothing
    // must leave it without one.
    QCOMPARE(timetable.nextDue().has_value(), !expected.isEmpty());
}

// Start times that must be refused. Just patterns 0 to 7 appear, because the others do not read
// the start time.
void TestTimetable::patternRejectsUnusableStartTime_data()
{
    QTest::addColumn<qint64>("pattern");
    QTest::addColumn<QString>("stime");

    // An empty start time is tried with each pattern that needs one, so that none of them falls
    // back to midnight or to some other default.
    for (qint64 pattern = 0; pattern <= 7; ++pattern) {
        QTest::addRow("%lld empty", static_cast<long long>(pattern)) << pattern << QString();
    }
    QTest::newRow("hour 24") << qint64(0) << QStringLiteral("24:00");
    QTest::newRow("minute 60") << qint64(1) << QStringLiteral("06:60");
    QTest::newRow("words") << qint64(5) << QStringLiteral("morning");
    // Begins like a usable time. Reading 6:45 and dropping the rest would record twelve hours too
    // early.
    QTest::newRow("am/pm") << qint64(6) << QStringLiteral("6:45 PM");
}

void TestTimetable::patternRejectsUnusableStartTime()
{
    QFETCH(qint64, pattern);
    QFETCH(QString, stime);

    const auto recurrences = weekPatternEntries(pattern, stime.toStdString());
    QVERIFY(!recurrences.ok());
    // The text is what the user gets to see, so a failure without words is a failure of its own.
    QVERIFY(!recurrences.error().text.empty());

    // The previous programme's entries must not survive: recording at the old times would be a surprise.
    FakeClock clock(at(QStringLiteral("2024-03-04 10:00:00")));
    Timetable timetable(clock);
    // Something has to be armed first, or the check for an empty timetable below would prove
    // nothing. Pattern 8 accepts the empty start time.
    QVERIFY(!armWeekPattern(timetable, 8, "", nothing));
    const auto reason = armWeekPattern(timetable, pattern, stime.toStdString(), nothing);
    QVERIFY(reason.has_value());
    // The reason may have more words around it, but it has to contain the text that the conversion
    // itself gave.
    QVERIFY2(reason->find(recurrences.error().text) != std::string::npos, reason->c_str());
    QVERIFY(timetable.entries().empty());
    QVERIFY(!timetable.nextDue());
}

// Pairs of patterns armed one after the other, with 21:00 as the start time for both calls.
void TestTimetable::rearmKeepsOnlyTheLastCall_data()
{
    QTest::addColumn<qint64>("firstPattern");
    QTest::addColumn<qint64>("secondPattern");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("weekdays then every 70 s")
        << qint64(1) << qint64(8) << QStringList{QStringLiteral("every 70000 ms")};
    QTest::newRow("every 70 s then Sun") << qint64(8) << qint64(7) << QStringList{QStringLiteral("Sun 21:00:00")};
    // Arming the same pattern again must leave two entries and not four, since doubled entries
    // would record the same broadcast twice.
    QTest::newRow("same pattern twice") << qint64(3) << qint64(3)
                                        << QStringList{QStringLiteral("Mon 21:00:00"), QStringLiteral("Tue 21:00:00")};
    QTest::newRow("every day then none") << qint64(0) << qint64(9) << QStringList{};
}

// Gives the two calls separate counters, so a leftover entry of the first call shows up twice: in
// the list of entries and as a run of the wrong action.
void TestTimetable::rearmKeepsOnlyTheLastCall()
{
    QFETCH(qint64, firstPattern);
    QFETCH(qint64, secondPattern);
    QFETCH(QStringList, expected);

    FakeClock clock(at(QStringLiteral("2024-03-04 10:00:00")));
    Timetable timetable(clock);
    int firstRuns = 0;
    int secondRuns = 0;
    QVERIFY(!armWeekPattern(timetable, firstPattern, "21:00", [&](const DueRun&) { ++firstRuns; }));
    QVERIFY(!armWeekPattern(timetable, secondPattern, "21:00", [&](const DueRun&) { ++secondRuns; }));
    QCOMPARE(describe(timetable.entries()), expected);

    // A week later only the second call's action runs, once per entry.
    clock.advance(std::chrono::hours(24 * 7));
    QCOMPARE(timetable.runDue(), int(expected.size()));
    QCOMPARE(firstRuns, 0);
    QCOMPARE(secondRuns, int(expected.size()));
}

// Two other tests call this function for their rows, which sets rules for a new one. It needs at
// least one entry, no two entries may fall on the same moment, and no entry may come round again
// before the others have had their first turn. The expected list follows the order of the entries,
// Monday first, and not the order in time.
void TestTimetable::firstDueMoments_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("registeredAt");
    QTest::addColumn<qint64>("pattern");
    QTest::addColumn<QString>("stime");
    QTest::addColumn<QStringList>("expected");

    const QString berlin = QStringLiteral("Europe/Berlin");
    const QString newYork = QStringLiteral("America/New_York");
    // 2024-03-04 is a Monday.
    QTest::newRow("8: 70 s after registration")
        << berlin << QStringLiteral("2024-03-04 10:00:00") << qint64(8) << QStringLiteral("06:45")
        << QStringList{QStringLiteral("2024-03-04 Mon 10:01:10 CET")};
    QTest::newRow("1: today while still ahead")
        << berlin << QStringLiteral("2024-03-04 06:44:59") << qint64(1) << QStringLiteral("06:45")
        << QStringList{QStringLiteral("2024-03-04 Mon 06:45:00 CET"), QStringLiteral("2024-03-05 Tue 06:45:00 CET"),
                       QStringLiteral("2024-03-06 Wed 06:45:00 CET"), QStringLiteral("2024-03-07 Thu 06:45:00 CET"),
                       QStringLiteral("2024-03-08 Fri 06:45:00 CET")};
    // A moment that equals the time of registration counts as passed, so Monday's entry starts a
    // week later, although it still stands first in the list.
    QTest::newRow("1: at the very moment means next week")
        << berlin << QStringLiteral("2024-03-04 06:45:00") << qint64(1) << QStringLiteral("06:45")
        << QStringList{QStringLiteral("2024-03-11 Mon 06:45:00 CET"), QStringLiteral("2024-03-05 Tue 06:45:00 CET"),
                       QStringLiteral("2024-03-06 Wed 06:45:00 CET"), QStringLiteral("2024-03-07 Thu 06:45:00 CET"),
                       QStringLiteral("2024-03-08 Fri 06:45:00 CET")};
    QTest::newRow("0: passed today, so tomorrow")
        << berlin << QStringLiteral("2024-03-04 07:00:00") << qint64(0) << QStringLiteral("06:45")
        << QStringList{QStringLiteral("2024-03-05 Tue 06:45:00 CET")};
    QTest::newRow("6: from Sunday to Saturday")
        << berlin << QStringLiteral("2024-03-10 12:00:00") << qint64(6) << QStringLiteral("06:45")
        << QStringList{QStringLiteral("2024-03-16 Sat 06:45:00 CET")};
    QTest::newRow("0: month end") << berlin << QStringLiteral("2024-01-31 23:55:00") << qint64(0)
                                  << QStringLiteral("23:50")
                                  << QStringList{QStringLiteral("2024-02-01 Thu 23:50:00 CET")};
    QTest::newRow("0: year end") << berlin << QStringLiteral("2024-12-31 23:55:00") << qint64(0)
                                 << QStringLiteral("00:10")
                                 << QStringList{QStringLiteral("2025-01-01 Wed 00:10:00 CET")};
    QTest::newRow("4: leap day") << berlin << QStringLiteral("2024-02-28 12:00:00") << qint64(4)
                                 << QStringLiteral("08:00")
                                 << QStringList{QStringLiteral("2024-02-29 Thu 08:00:00 CET"),
                                                QStringLiteral("2024-03-01 Fri 08:00:00 CET")};
    // From noon CET to noon CEST is 23 hours. Adding a fixed 24 hours would give 13:00.
    QTest::newRow("0: across spring-forward, 23 h ahead")
        << berlin << QStringLiteral("2024-03-30 12:00:00") << qint64(0) << QStringLiteral("12:00")
        << QStringList{QStringLiteral("2024-03-31 Sun 12:00:00 CEST")};
    // The clock jumps from 02:00 to 03:00, so 02:30 does not occur. The entry is due at the end of
    // the gap, 03:00, and not at 03:30, and the day is not left out.
    QTest::newRow("0: skipped time runs when the gap ends")
        << berlin << QStringLiteral("2024-03-31 01:00:00") << qint64(0) << QStringLiteral("02:30")
        << QStringList{QStringLiteral("2024-03-31 Sun 03:00:00 CEST")};
    // 02:00 is the first reading that is missing, so it belongs to the gap, while 01:59:59 in the
    // next row still exists.
    QTest::newRow("7: skipped time on the weekday")
        << berlin << QStringLiteral("2024-03-30 12:00:00") << qint64(7) << QStringLiteral("02:00")
        << QStringList{QStringLiteral("2024-03-31 Sun 03:00:00 CEST")};
    QTest::newRow("0: last second before the gap")
        << berlin << QStringLiteral("2024-03-31 01:00:00") << qint64(0) << QStringLiteral("01:59:59")
        << QStringList{QStringLiteral("2024-03-31 Sun 01:59:59 CET")};
    QTest::newRow("0: first second after the gap")
        << berlin << QStringLiteral("2024-03-31 01:00:00") << qint64(0) << QStringLiteral("03:00")
        << QStringList{QStringLiteral("2024-03-31 Sun 03:00:00 CEST")};
    // The moment of this day was 03:00, ten minutes before registration, so the next one is the
    // real 02:30 of the day after.
    QTest::newRow("0: registered after the gap, so tomorrow")
        << berlin << QStringLiteral("2024-03-31 03:10:00") << qint64(0) << QStringLiteral("02:30")
        << QStringList{QStringLiteral("2024-04-01 Mon 02:30:00 CEST")};
    // 02:30 comes twice on this day, at 00:30 UTC as CEST and at 01:30 UTC as CET. The first one
    // is taken.
    QTest::newRow("0: repeated hour, first occurrence")
        << berlin << QStringLiteral("2024-10-27 00:00:00") << qint64(0) << QStringLiteral("02:30")
        << QStringList{QStringLiteral("2024-10-27 Sun 02:30:00 CEST")};
    QTest::newRow("0: New York spring-forward")
        << newYork << QStringLiteral("2024-03-09 20:00:00") << qint64(0) << QStringLiteral("02:30")
        << QStringList{QStringLiteral("2024-03-10 Sun 03:00:00 EDT")};
    QTest::newRow("7: New York repeated hour")
        << newYork << QStringLiteral("2024-11-02 20:00:00") << qint64(7) << QStringLiteral("01:30")
        << QStringList{QStringLiteral("2024-11-03 Sun 01:30:00 EDT")};
    // The clock moves by half an hour here, from 02:00 to 02:30. Code that assumes gaps of a full
    // hour would give 03:00.
    QTest::newRow("0: half-hour shift on Lord Howe")
        << QStringLiteral("Australia/Lord_Howe") << QStringLiteral("2024-10-05 12:00:00") << qint64(0)
        << QStringLiteral("02:15") << QStringList{QStringLiteral("2024-10-06 Sun 02:30:00 +11")};
    // The gap starts at midnight, so the day itself begins at 01:00. Reckoning that starts from
    // local midnight would have no such reading to start from.
    QTest::newRow("0: midnight gap in Santiago")
        << QStringLiteral("America/Santiago") << QStringLiteral("2024-09-07 12:00:00") << qint64(0)
        << QStringLiteral("00:30") << QStringList{QStringLiteral("2024-09-08 Sun 01:00:00 -03")};
    // Midnight falls back to 23:00 of the same date, so 23:30 occurs twice on Saturday; the offset
    // -03 marks the first.
    QTest::newRow("0: repeated hour before midnight in Santiago")
        << QStringLiteral("America/Santiago") << QStringLiteral("2024-04-06 12:00:00") << qint64(0)
        << QStringLiteral("23:30") << QStringList{QStringLiteral("2024-04-06 Sat 23:30:00 -03")};
}

void TestTimetable::firstDueMoments()
{
    QFETCH(QString, zone);
    QFETCH(QString, registeredAt);
    QFETCH(qint64, pattern);
    QFETCH(QString, stime);
    QFETCH(QStringList, expected);

    // Declared first, so the zone is in force before at() reads the registration time, and it is
    // restored after the timetable is gone.
    TzScope tz(zone);
    FakeClock clock(at(registeredAt));
    Timetable timetable(clock);
    QVERIFY(!armWeekPattern(timetable, pattern, stime.toStdString(), nothing));
    QCOMPARE(stamps(timetable.entries()), expected);
}

// An entry with a lead is due that many seconds before its own moment: 06:45:00 with 90 s comes
// due at 06:43:30.
void TestTimetable::leadComesDueAheadOfItsMoments_data()
{
    QTest::addColumn<QString>("registeredAt");
    QTest::addColumn<QString>("recurrence"); // "daily 06:45:00", "Mon 00:00:10" or "every 70000" (ms)
    QTest::addColumn<int>("lead"); // seconds
    QTest::addColumn<QStringList>("expected"); // the first due moment, and the one after it has run

    // 2024-03-04 is a Monday; Berlin springs forward on Sunday 2024-03-31 at 02:00.
    QTest::newRow("daily") << QStringLiteral("2024-03-04 10:00:00") << QStringLiteral("daily 06:45:00") << 90
                           << QStringList{QStringLiteral("2024-03-05 Tue 06:43:30 CET"),
                                          QStringLiteral("2024-03-06 Wed 06:43:30 CET")};
    // At 06:44:00 the broadcast is still ahead, but its due moment, 06:43:30, has passed, so the
    // entry waits for the next day.
    QTest::newRow("registered within the lead")
        << QStringLiteral("2024-03-04 06:44:00") << QStringLiteral("daily 06:45:00") << 90
        << QStringList{QStringLiteral("2024-03-05 Tue 06:43:30 CET"), QStringLiteral("2024-03-06 Wed 06:43:30 CET")};
    // Thirty seconds before Monday 00:00:10 is Sunday 23:59:40, so the due moment falls on another
    // weekday than the one in the spec.
    QTest::newRow("weekly, into the day before")
        << QStringLiteral("2024-03-04 10:00:00") << QStringLiteral("Mon 00:00:10") << 30
        << QStringList{QStringLiteral("2024-03-10 Sun 23:59:40 CET"), QStringLiteral("2024-03-17 Sun 23:59:40 CET")};
    // A minute before the local clock reads 03:00:30, which on the spring-forward day is 01:59:30 CET.
    QTest::newRow("across the spring-forward gap")
        << QStringLiteral("2024-03-30 12:00:00") << QStringLiteral("daily 03:00:30") << 60
        << QStringList{QStringLiteral("2024-03-31 Sun 01:59:30 CET"), QStringLiteral("2024-04-01 Mon 02:59:30 CEST")};
    // With an interval the lead changes nothing: 70 s after 10:00:00 is still 10:01:10, and the
    // next moment follows 70 s later.
    QTest::newRow("every-N keeps its grid")
        << QStringLiteral("2024-03-04 10:00:00") << QStringLiteral("every 70000") << 30
        << QStringList{QStringLiteral("2024-03-04 Mon 10:01:10 CET"), QStringLiteral("2024-03-04 Mon 10:02:20 CET")};
}

void TestTimetable::leadComesDueAheadOfItsMoments()
{
    QFETCH(QString, registeredAt);
    QFETCH(QString, recurrence);
    QFETCH(int, lead);
    QFETCH(QStringList, expected);

    const QStringList words = recurrence.split(QLatin1Char(' '));
    const QStringList hms = words.value(1).split(QLatin1Char(':'));
    // value() returns an empty text for a missing part, which converts to 0. For "every 70000"
    // this gives a time of day without meaning, which is not used.
    const TimeOfDay time{hms.value(0).toInt(), hms.value(1).toInt(), hms.value(2).toInt()};
    // Monday is the one weekday in the rows, so a first word other than daily or every is taken as
    // Monday.
    EntrySpec entry = words.first() == QLatin1String("daily") ? EntrySpec::daily(time)
        : words.first() == QLatin1String("every")
        ? EntrySpec::every(std::chrono::milliseconds(words.value(1).toLongLong()))
        : EntrySpec::weekly(Weekday::Monday, time);
    FakeClock clock(at(registeredAt));
    Timetable timetable(clock);
    QStringList ran;
    timetable.add(entry.ahead(std::chrono::seconds(lead)), [&ran](const DueRun& run) { ran << stamp(run.due); });
    // Kept from before the run, because the entry's next moment changes once it has run.
    const std::vector<Timetable::EntryInfo> first = timetable.entries();
    QCOMPARE(stamps(first), QStringList{expected.value(0)});

    // Just before the due moment nothing may run, which shows that the lead is applied in full and
    // not a little more.
    clock.set(first.front().nextDue - 1ms);
    QCOMPARE(timetable.runDue(), 0);
    clock.set(first.front().nextDue);
    QCOMPARE(timetable.runDue(), 1);
    QCOMPARE(ran, QStringList{expected.value(0)});
    // After the run the same entry announces its following moment, again with the lead taken off.
    QCOMPARE(stamps(timetable.entries()), QStringList{expected.value(1)});
}

// Covers patterns written as Japanese weekday letters, from 月 for Monday to 日 for Sunday. The rows
// also have separators and longer forms such as 日曜 and 土曜日. They follow the same rules as the
// other first-moment table: Monday first, and no two entries at one moment.
void TestTimetable::weekdayLettersComeDueOnTheirDays_data()
{
    QTest::addColumn<QString>("registeredAt");
    QTest::addColumn<QString>("weekTable");
    QTest::addColumn<QString>("stime");
    QTest::addColumn<QStringList>("expected"); // the entries' first moments, Monday's entry first

    // 2024-03-04 is a Monday; Berlin springs forward on Sunday 2024-03-31.
    QTest::newRow("水 from Monday") << QStringLiteral("2024-03-04 10:00:00") << QStringLiteral("水")
                                    << QStringLiteral("06:45")
                                    << QStringList{QStringLiteral("2024-03-06 Wed 06:45:00 CET")};
    // From Wednesday noon, Thursday is the nearer day, but Tuesday's entry keeps its earlier place
    // in the list.
    QTest::newRow("火木 from Wednesday") << QStringLiteral("2024-03-06 12:00:00") << QStringLiteral("火木")
                                         << QStringLiteral("21:00")
                                         << QStringList{QStringLiteral("2024-03-12 Tue 21:00:00 CET"),
                                                        QStringLiteral("2024-03-07 Thu 21:00:00 CET")};
    QTest::newRow("月水金 today while still ahead")
        << QStringLiteral("2024-03-04 06:44:59") << QStringLiteral("月・水・金") << QStringLiteral("06:45")
        << QStringList{QStringLiteral("2024-03-04 Mon 06:45:00 CET"), QStringLiteral("2024-03-06 Wed 06:45:00 CET"),
                       QStringLiteral("2024-03-08 Fri 06:45:00 CET")};
    QTest::newRow("土日 after Saturday's start")
        << QStringLiteral("2024-03-09 07:00:00") << QStringLiteral("土曜日 日曜日") << QStringLiteral("06:45")
        << QStringList{QStringLiteral("2024-03-16 Sat 06:45:00 CET"), QStringLiteral("2024-03-10 Sun 06:45:00 CET")};
    QTest::newRow("日 in the spring-forward gap")
        << QStringLiteral("2024-03-30 12:00:00") << QStringLiteral("日曜") << QStringLiteral("02:30")
        << QStringList{QStringLiteral("2024-03-31 Sun 03:00:00 CEST")};
    // Seven letters give a single daily entry, hence one expected moment. It is Tuesday's, because
    // Monday's 06:45 passed a quarter of an hour before registration.
    QTest::newRow("all seven letters, every day")
        << QStringLiteral("2024-03-04 07:00:00") << QStringLiteral("月火水木金土日") << QStringLiteral("06:45")
        << QStringList{QStringLiteral("2024-03-05 Tue 06:45:00 CET")};
}

// Follows a written week table all the way: parsing, arming, the moment calculated without a
// timetable, and the runs as the clock reaches them.
void TestTimetable::weekdayLettersComeDueOnTheirDays()
{
    QFETCH(QString, registeredAt);
    QFETCH(QString, weekTable);
    QFETCH(QString, stime);
    QFETCH(QStringList, expected);

    const Expected<WeekPattern, Failure> pattern = parseWeekTable(weekTable.toStdString());
    QVERIFY2(pattern.ok(), pattern.ok() ? "" : pattern.error().text.c_str());
    const Expected<TimeOfDay, Failure> start = parseTimeOfDay(stime.toStdString());
    // value() is called on this result further down, so a start time that cannot be read has to
    // stop the test here.
    QVERIFY(start.ok());

    FakeClock clock(at(registeredAt));
    Timetable timetable(clock);
    std::vector<SeenRun> runs;
    QVERIFY(!armWeekPattern(timetable, pattern.value(), stime.toStdString(), [&](const DueRun& run) {
        runs.push_back({run, clock.now()});
    }));
    QCOMPARE(stamps(timetable.entries()), expected);
    // Calculated from the pattern and the clock alone. It has to agree with what the armed
    // timetable announces, or a moment shown to the user would differ from the one that records.
    const std::optional<Clock::time_point> first = firstDueMoment(pattern.value(), start.value(), clock);
    QVERIFY(first && timetable.nextDue());
    QCOMPARE(stamp(*first), stamp(*timetable.nextDue()));

    // Through a week: each announced moment fires then and no earlier, on the days armed.
    QStringList reported;
    // One step per entry, so each armed day is reached once and no second week begins.
    stepThroughAnnouncedMoments(clock, timetable, runs, expected.size(), reported);
    // A failure inside the helper does not end this function; without the return a second,
    // misleading mismatch would be added to it.
    if (QTest::currentTestFailed()) {
        return;
    }
    QStringList sorted = expected;
    // The expected list is in the order of the entries and the reported one in the order of time.
    // The texts begin with year, month and day, so sorting them as text puts them in the order of
    // time.
    sorted.sort();
    QCOMPARE(reported, sorted);
}

// Takes the rows of the first-moment table, so each zone and gap case there is also checked for
// the calculation that works without a timetable.
void TestTimetable::firstDueMomentIsTheArmedTimetablesNextDue_data()
{
    firstDueMoments_data();
}

void TestTimetable::firstDueMomentIsTheArmedTimetablesNextDue()
{
    QFETCH(QString, zone);
    QFETCH(QString, registeredAt);
    QFETCH(qint64, pattern);
    QFETCH(QString, stime);

    TzScope tz(zone);
    FakeClock clock(at(registeredAt));
    Timetable timetable(clock);
    QVERIFY(!armWeekPattern(timetable, pattern, stime.toStdString(), nothing));
    const WeekPattern week(pattern);
    // The start time is parsed only for patterns that use it. Its value() is taken unchecked, so
    // the rows must hold readable times.
    const std::optional<TimeOfDay> start =
        week.usesStartTime() ? std::optional(parseTimeOfDay(stime.toStdString()).value()) : std::nullopt;

    const std::optional<Clock::time_point> first = firstDueMoment(week, start, clock);
    QVERIFY(first && timetable.nextDue());
    // Compared as text first, so a mismatch can be read as local time. The comparison after it
    // catches differences below one second.
    QCOMPARE(stamp(*first), stamp(*timetable.nextDue()));
    QCOMPARE(*first, *timetable.nextDue());
}

// No moment is an ordinary answer here, given both for patterns without entries and for patterns
// whose start time is missing.
void TestTimetable::firstDueMomentOfAPatternThatRecordsNothing()
{
    FakeClock clock(at(QStringLiteral("2024-03-04 10:00:00")));
    QVERIFY(!firstDueMoment(9, TimeOfDay{6, 45, 0}, clock));
    QVERIFY(!firstDueMoment(-1, TimeOfDay{6, 45, 0}, clock));
    // A pattern that needs a start time has none without it; the interval needs none.
    QVERIFY(!firstDueMoment(1, std::nullopt, clock));
    QVERIFY(!firstDueMoment(parseWeekTable("水").value(), std::nullopt, clock));
    // Seventy seconds after 10:00:00, found without a start time.
    QCOMPARE(firstDueMoment(8, std::nullopt, clock), std::optional(at(QStringLiteral("2024-03-04 10:01:10"))));
}

// runAt is when the timetable looks, and runSeconds is how long the action then keeps the clock
// moving. The expected list is what the entries announce afterwards.
void TestTimetable::nextDueAfterRun_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("registeredAt");
    QTest::addColumn<qint64>("pattern");
    QTest::addColumn<QString>("stime");
    QTest::addColumn<QString>("runAt");
    QTest::addColumn<int>("runSeconds");
    QTest::addColumn<int>("expectedRuns");
    QTest::addColumn<QStringList>("expected");

    const QString berlin = QStringLiteral("Europe/Berlin");
    // The recording ends at 00:10 on the 5th. Taking "tomorrow" from that end would give the 6th
    // and lose the broadcast at 23:50 on the 5th.
    QTest::newRow("0: 23:50 with a 20-minute recording")
        << berlin << QStringLiteral("2024-03-04 12:00:00") << qint64(0) << QStringLiteral("23:50")
        << QStringLiteral("2024-03-04 23:50:00") << 20 * 60 << 1
        << QStringList{QStringLiteral("2024-03-05 Tue 23:50:00 CET")};
    QTest::newRow("0: 23:50 on New Year's Eve")
        << berlin << QStringLiteral("2024-12-31 12:00:00") << qint64(0) << QStringLiteral("23:50")
        << QStringLiteral("2024-12-31 23:50:00") << 20 * 60 << 1
        << QStringList{QStringLiteral("2025-01-01 Wed 23:50:00 CET")};
    QTest::newRow("3: Tuesday 31 Dec to the next Tuesday")
        << berlin << QStringLiteral("2024-12-31 12:00:00") << qint64(3) << QStringLiteral("23:50")
        << QStringLiteral("2024-12-31 23:50:00") << 20 * 60 << 1
        << QStringList{QStringLiteral("2025-01-06 Mon 23:50:00 CET"), QStringLiteral("2025-01-07 Tue 23:50:00 CET")};
    // The gate was closed, so the run returned at once; the Monday moment is used up all the same.
    QTest::newRow("2: Monday 07:00 used up")
        << berlin << QStringLiteral("2024-03-03 12:00:00") << qint64(2) << QStringLiteral("07:00")
        << QStringLiteral("2024-03-04 07:00:00") << 0 << 1
        << QStringList{QStringLiteral("2024-03-11 Mon 07:00:00 CET"), QStringLiteral("2024-03-05 Tue 07:00:00 CET"),
                       QStringLiteral("2024-03-06 Wed 07:00:00 CET")};
    // The next moment is counted from the grid, 10:01:10 plus 70 s. Counting from the end of the
    // run would give 10:02:25 and drift further each time.
    QTest::newRow("8: short run keeps the grid") << berlin << QStringLiteral("2024-03-04 10:00:00") << qint64(8)
                                                 << QString() << QStringLiteral("2024-03-04 10:01:10") << 5 << 1
                                                 << QStringList{QStringLiteral("2024-03-04 Mon 10:02:20 CET")};
    // Looked at 40 s late, the entry still goes on to 10:02:20 and not to 10:03:00.
    QTest::newRow("8: found late, still on the grid") << berlin << QStringLiteral("2024-03-04 10:00:00") << qint64(8)
                                                      << QString() << QStringLiteral("2024-03-04 10:01:50") << 0 << 1
                                                      << QStringList{QStringLiteral("2024-03-04 Mon 10:02:20 CET")};
    // The run ends at 10:21:10. Eighteen steps of 70 s after 10:01:10 make 10:22:10, the first
    // grid moment after that end.
    QTest::newRow("8: 20-minute run skips passed grid moments")
        << berlin << QStringLiteral("2024-03-04 10:00:00") << qint64(8) << QString()
        << QStringLiteral("2024-03-04 10:01:10") << 20 * 60 << 1
        << QStringList{QStringLiteral("2024-03-04 Mon 10:22:10 CET")};
    // The run ends at 10:03:30, which is two steps on and exactly a grid moment. That moment
    // counts as passed, so the next is 10:04:40.
    QTest::newRow("8: run ending on a grid moment") << berlin << QStringLiteral("2024-03-04 10:00:00") << qint64(8)
                                                    << QString() << QStringLiteral("2024-03-04 10:01:10") << 140 << 1
                                                    << QStringList{QStringLiteral("2024-03-04 Mon 10:04:40 CET")};
    // Moments that pass during the entry's own run are skipped, not made up, however long the run.
    QTest::newRow("0: a 2-day recording on a daily pattern")
        << berlin << QStringLiteral("2024-03-04 12:00:00") << qint64(0) << QStringLiteral("23:50")
        << QStringLiteral("2024-03-04 23:50:00") << 2 * 24 * 3600 << 1
        << QStringList{QStringLiteral("2024-03-07 Thu 23:50:00 CET")};
    QTest::newRow("0: gap day, then the real 02:30")
        << berlin << QStringLiteral("2024-03-31 00:00:00") << qint64(0) << QStringLiteral("02:30")
        << QStringLiteral("2024-03-31 03:00:00") << 60 << 1
        << QStringList{QStringLiteral("2024-04-01 Mon 02:30:00 CEST")};
    // One second early nothing runs, and the moment stays announced instead of being used up.
    QTest::newRow("0: not yet due") << berlin << QStringLiteral("2024-03-04 12:00:00") << qint64(0)
                                    << QStringLiteral("23:50") << QStringLiteral("2024-03-04 23:49:59") << 0 << 0
                                    << QStringList{QStringLiteral("2024-03-04 Mon 23:50:00 CET")};
}

// Runs one entry whose action takes time, then checks that the next moment is reckoned from after
// the action and that nothing is made up for the time it took.
void TestTimetable::nextDueAfterRun()
{
    QFETCH(QString, zone);
    QFETCH(QString, registeredAt);
    QFETCH(qint64, pattern);
    QFETCH(QString, stime);
    QFETCH(QString, runAt);
    QFETCH(int, runSeconds);
    QFETCH(int, expectedRuns);
    QFETCH(QStringList, expected);

    TzScope tz(zone);
    FakeClock clock(at(registeredAt));
    Timetable timetable(clock);
    std::vector<SeenRun> runs;
    // The action stands for the recording: the clock moves on while it runs.
    QVERIFY(!armWeekPattern(timetable, pattern, stime.toStdString(), [&](const DueRun& run) {
        runs.push_back({run, clock.now()});
        clock.advance(std::chrono::seconds(runSeconds));
    }));
    // The moments announced before the clock moves. A run has to stand for one of them, so a row
    // must not let an entry pass more than one moment before runAt.
    const std::vector<Timetable::EntryInfo> before = timetable.entries();
    clock.set(at(runAt));

    QCOMPARE(timetable.runDue(), expectedRuns);
    QCOMPARE(int(runs.size()), expectedRuns);
    for (const SeenRun& run : runs) {
        // The action moves the clock on, so a second run in the same row would be found later than
        // runAt. The rows expect at most one run.
        QCOMPARE(run.found, at(runAt));
        QVERIFY(run.due <= run.found);
        QVERIFY(std::any_of(before.begin(), before.end(), [&](const auto& e) { return e.nextDue == run.due; }));
    }
    QCOMPARE(stamps(timetable.entries()), expected);
    // Moments that went by during the action, such as the two evenings of the two-day recording,
    // must not run now.
    QCOMPARE(timetable.runDue(), 0);
}

// Pins the boundary of "due": one nanosecond before the moment nothing runs, and at the moment
// itself the entry does.
void TestTimetable::dueExactlyAtItsMoment()
{
    FakeClock clock(at(QStringLiteral("2024-03-04 10:00:00")));
    Timetable timetable(clock);
    int runs = 0;
    testsupport::addDaily(timetable, {10, 30, 0}, [&](const DueRun&) { ++runs; });
    const Clock::time_point due = at(QStringLiteral("2024-03-04 10:30:00"));
    QCOMPARE(timetable.nextDue(), std::optional(due));

    clock.set(due - 1ns);
    QCOMPARE(timetable.runDue(), 0);
    clock.set(due);
    QCOMPARE(timetable.runDue(), 1);
    QCOMPARE(runs, 1);
}

void TestTimetable::fallBackHourRunsOnce()
{
    TzScope tz(QStringLiteral("Europe/Berlin"));
    FakeClock clock(at(QStringLiteral("2024-10-27 00:00:00")));
    Timetable timetable(clock);
    int runs = 0;
    testsupport::addDaily(timetable, {2, 30, 0}, [&](const DueRun&) { ++runs; });

    // 02:30 CEST is 00:30 UTC; 02:30 CET, an hour later, must not run again.
    const Clock::time_point firstReading = std::chrono::sys_days{std::chrono::year{2024} / 10 / 27} + 30min;
    clock.set(firstReading);
    QCOMPARE(timetable.runDue(), 1);
    clock.set(firstReading + 1h);
    // Confirms that the clock really shows 02:30 for the second time; otherwise the next check
    // could pass without testing anything.
    QCOMPARE(stamp(clock.now()), QStringLiteral("2024-10-27 Sun 02:30:00 CET"));
    QCOMPARE(timetable.runDue(), 0);
    QCOMPARE(runs, 1);
    QCOMPARE(stamps(timetable.entries()), QStringList{QStringLiteral("2024-10-28 Mon 02:30:00 CET")});
}

// A daily, a weekly and an interval entry sleep through the same long stretch. Each must run once,
// for its latest moment, and know how many it missed.
void TestTimetable::sleepAcrossSeveralDueMomentsRunsEachEntryOnce()
{
    const Clock::time_point registered = at(QStringLiteral("2024-03-04 06:00:00"));
    FakeClock clock(registered);
    Timetable timetable(clock);
    std::vector<SeenRun> daily, weekly, every;
    testsupport::addDaily(timetable, {7, 0, 0}, [&](const DueRun& run) { daily.push_back({run, clock.now()}); });
    testsupport::addWeekly(timetable, Weekday::Monday, {7, 0, 0}, [&](const DueRun& run) {
        weekly.push_back({run, clock.now()});
    });
    testsupport::addEvery(timetable, 70s, [&](const DueRun& run) { every.push_back({run, clock.now()}); });

    // Asleep for over two weeks: fifteen daily moments, two weekly ones, hundreds on the 70-second grid.
    const Clock::time_point wakeUp = at(QStringLiteral("2024-03-19 09:00:00"));
    clock.set(wakeUp);
    // Three runs, one per entry, however many moments went by. The second call shows that nothing
    // was left over.
    QCOMPARE(timetable.runDue(), 3);
    QCOMPARE(timetable.runDue(), 0);

    QCOMPARE(daily.size(), std::size_t{1});
    QCOMPARE(weekly.size(), std::size_t{1});
    QCOMPARE(every.size(), std::size_t{1});
    // Each action stands for its most recent moment, learns how late it is, and which moments went by before.
    QCOMPARE(describe(daily[0]),
             QStringLiteral("2024-03-19 Tue 07:00:00 CET after 15 from 2024-03-04 Mon 07:00:00 CET"));
    // The Mondays are the 4th, 11th and 18th, so two are skipped and the third runs, one day
    // before the machine wakes.
    QCOMPARE(describe(weekly[0]),
             QStringLiteral("2024-03-18 Mon 07:00:00 CET after 2 from 2024-03-04 Mon 07:00:00 CET"));
    QCOMPARE(daily[0].found, wakeUp);
    QCOMPARE(daily[0].lateness(), Clock::time_point::duration(2h));
    const Clock::time_point firstOnGrid = registered + 70s;
    // The exact moment follows from the numbers: 1,306,800 s have passed since registration, and
    // 18,668 steps of 70 s make 1,306,760. The run stands for 08:59:20 and is 40 s late.
    QVERIFY(every[0].due <= wakeUp);
    QVERIFY(wakeUp - every[0].due < 70s);
    QCOMPARE((every[0].due - firstOnGrid) % Clock::time_point::duration(70s), Clock::time_point::duration::zero());
    // The steps from the first moment to the due one, which count the first and leave out the due
    // one: 18,667 here.
    QCOMPARE(every[0].skipped, std::int64_t((every[0].due - firstOnGrid) / Clock::time_point::duration(70s)));
    QCOMPARE(every[0].firstSkipped, firstOnGrid);
    QCOMPARE(every[0].lateness(), wakeUp - every[0].due);

    const auto entries = timetable.entries();
    // Entries keep the order in which they were added: daily, weekly, interval.
    QCOMPARE(stamp(entries[0].nextDue), QStringLiteral("2024-03-20 Wed 07:00:00 CET"));
    QCOMPARE(stamp(entries[1].nextDue), QStringLiteral("2024-03-25 Mon 07:00:00 CET"));
    const Clock::time_point::duration sinceFirst = entries[2].nextDue - (registered + 70s);
    // The next moment lies after the wake-up and at most one step on, here 09:00:30, and the
    // remainder below shows that it is still on the original grid.
    QVERIFY(entries[2].nextDue > wakeUp);
    QVERIFY(entries[2].nextDue <= wakeUp + 70s);
    QCOMPARE(sinceFirst % Clock::time_point::duration(70s), Clock::time_point::duration::zero());
}

// The clock jumps straight from registration to wakeAt. The runs are listed in the order they
// happen, oldest moment first, and the next moments in the order of the entries.
void TestTimetable::lateEntryRunsForItsMostRecentMoment_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("registeredAt");
    QTest::addColumn<qint64>("pattern");
    QTest::addColumn<QString>("stime");
    QTest::addColumn<QString>("wakeAt");
    QTest::addColumn<QStringList>("runs"); // in the order they ran
    QTest::addColumn<QStringList>("next");

    const QString berlin = QStringLiteral("Europe/Berlin");
    const QString newYork = QStringLiteral("America/New_York");
    const QString santiago = QStringLiteral("America/Santiago");
    // 2024-03-04 is a Monday.
    QTest::newRow("0: asleep into tomorrow's broadcast")
        << berlin << QStringLiteral("2024-03-04 06:00:00") << qint64(0) << QStringLiteral("07:00")
        << QStringLiteral("2024-03-05 07:03:00")
        << QStringList{QStringLiteral("2024-03-05 Tue 07:00:00 CET after 1 from 2024-03-04 Mon 07:00:00 CET")}
        << QStringList{QStringLiteral("2024-03-06 Wed 07:00:00 CET")};
    QTest::newRow("0: late the same day, nothing skipped")
        << berlin << QStringLiteral("2024-03-04 06:00:00") << qint64(0) << QStringLiteral("07:00")
        << QStringLiteral("2024-03-04 07:03:00") << QStringList{QStringLiteral("2024-03-04 Mon 07:00:00 CET")}
        << QStringList{QStringLiteral("2024-03-05 Tue 07:00:00 CET")};
    // The latest moment is almost a day old and the next is one second away. The late run must not
    // use up the one that is about to come.
    QTest::newRow("0: woken just before the next start")
        << berlin << QStringLiteral("2024-03-04 06:00:00") << qint64(0) << QStringLiteral("07:00")
        << QStringLiteral("2024-03-06 06:59:59")
        << QStringList{QStringLiteral("2024-03-05 Tue 07:00:00 CET after 1 from 2024-03-04 Mon 07:00:00 CET")}
        << QStringList{QStringLiteral("2024-03-06 Wed 07:00:00 CET")};
    QTest::newRow("7: three Sundays asleep")
        << berlin << QStringLiteral("2024-03-02 12:00:00") << qint64(7) << QStringLiteral("07:00")
        << QStringLiteral("2024-03-17 07:03:00")
        << QStringList{QStringLiteral("2024-03-17 Sun 07:00:00 CET after 2 from 2024-03-03 Sun 07:00:00 CET")}
        << QStringList{QStringLiteral("2024-03-24 Sun 07:00:00 CET")};
    // Each weekday entry stands for its own day; the broadcast on air (Wednesday) runs last.
    QTest::newRow("1: over a week asleep, woken on Wednesday")
        << berlin << QStringLiteral("2024-03-03 12:00:00") << qint64(1) << QStringLiteral("07:00")
        << QStringLiteral("2024-03-13 07:03:00")
        << QStringList{QStringLiteral("2024-03-07 Thu 07:00:00 CET"), QStringLiteral("2024-03-08 Fri 07:00:00 CET"),
                       QStringLiteral("2024-03-11 Mon 07:00:00 CET after 1 from 2024-03-04 Mon 07:00:00 CET"),
                       QStringLiteral("2024-03-12 Tue 07:00:00 CET after 1 from 2024-03-05 Tue 07:00:00 CET"),
                       QStringLiteral("2024-03-13 Wed 07:00:00 CET after 1 from 2024-03-06 Wed 07:00:00 CET")}
        << QStringList{QStringLiteral("2024-03-18 Mon 07:00:00 CET"), QStringLiteral("2024-03-19 Tue 07:00:00 CET"),
                       QStringLiteral("2024-03-20 Wed 07:00:00 CET"), QStringLiteral("2024-03-14 Thu 07:00:00 CET"),
                       QStringLiteral("2024-03-15 Fri 07:00:00 CET")};
    // Ten minutes hold eight steps of 70 s, which make 560 s. The eighth moment, 10:09:20, runs,
    // and the seven before it are skipped.
    QTest::newRow("8: the grid moment before waking")
        << berlin << QStringLiteral("2024-03-04 10:00:00") << qint64(8) << QString()
        << QStringLiteral("2024-03-04 10:10:00")
        << QStringList{QStringLiteral("2024-03-04 Mon 10:09:20 CET after 7 from 2024-03-04 Mon 10:01:10 CET")}
        << QStringList{QStringLiteral("2024-03-04 Mon 10:10:30 CET")};
    // 10:03:30 is exactly the third moment, so it belongs to this run and is not left for a second
    // one.
    QTest::newRow("8: woken on a grid moment")
        << berlin << QStringLiteral("2024-03-04 10:00:00") << qint64(8) << QString()
        << QStringLiteral("2024-03-04 10:03:30")
        << QStringList{QStringLiteral("2024-03-04 Mon 10:03:30 CET after 2 from 2024-03-04 Mon 10:01:10 CET")}
        << QStringList{QStringLiteral("2024-03-04 Mon 10:04:40 CET")};
    // Local-time rules as the forward reckoning reads them: a skipped time counts when its gap ends, a repeated
    // one at its first occurrence.
    QTest::newRow("0: woken after a spring-forward gap")
        << berlin << QStringLiteral("2024-03-29 00:00:00") << qint64(0) << QStringLiteral("02:30")
        << QStringLiteral("2024-03-31 03:10:00")
        << QStringList{QStringLiteral("2024-03-31 Sun 03:00:00 CEST after 2 from 2024-03-29 Fri 02:30:00 CET")}
        << QStringList{QStringLiteral("2024-04-01 Mon 02:30:00 CEST")};
    // 01:40 UTC is 02:40 CET, in the second pass through the hour. The run belongs to the first
    // 02:30, and the second one is neither run nor counted as skipped.
    QTest::newRow("0: woken in the repeated hour")
        << berlin << QStringLiteral("2024-10-25 12:00:00") << qint64(0) << QStringLiteral("02:30")
        << QStringLiteral("2024-10-27 01:40:00Z")
        << QStringList{QStringLiteral("2024-10-27 Sun 02:30:00 CEST after 1 from 2024-10-26 Sat 02:30:00 CEST")}
        << QStringList{QStringLiteral("2024-10-28 Mon 02:30:00 CET")};
    // 01:00 UTC is when the clock falls back to 02:00, so it reads earlier than the start although
    // 02:30 CEST passed half an hour before. Comparing wall-clock readings would miss the run.
    QTest::newRow("0: woken between the two readings of the start")
        << berlin << QStringLiteral("2024-10-25 12:00:00") << qint64(0) << QStringLiteral("02:30")
        << QStringLiteral("2024-10-27 01:00:00Z")
        << QStringList{QStringLiteral("2024-10-27 Sun 02:30:00 CEST after 1 from 2024-10-26 Sat 02:30:00 CEST")}
        << QStringList{QStringLiteral("2024-10-28 Mon 02:30:00 CET")};
    // 06:45 UTC is 01:45 EST, after both readings of 01:30. The run is for the earlier one, and
    // the next moment a week later is in EST.
    QTest::newRow("7: New York, a week asleep into the repeated hour")
        << newYork << QStringLiteral("2024-10-26 12:00:00") << qint64(7) << QStringLiteral("01:30")
        << QStringLiteral("2024-11-03 06:45:00Z")
        << QStringList{QStringLiteral("2024-11-03 Sun 01:30:00 EDT after 1 from 2024-10-27 Sun 01:30:00 EDT")}
        << QStringList{QStringLiteral("2024-11-10 Sun 01:30:00 EST")};
    QTest::newRow("0: Lord Howe, woken after the half-hour gap")
        << QStringLiteral("Australia/Lord_Howe") << QStringLiteral("2024-10-04 12:00:00") << qint64(0)
        << QStringLiteral("02:15") << QStringLiteral("2024-10-06 02:40:00")
        << QStringList{QStringLiteral("2024-10-06 Sun 02:30:00 +11 after 1 from 2024-10-05 Sat 02:15:00 +1030")}
        << QStringList{QStringLiteral("2024-10-07 Mon 02:15:00 +11")};
    QTest::newRow("0: Santiago, woken after the midnight gap")
        << santiago << QStringLiteral("2024-09-06 12:00:00") << qint64(0) << QStringLiteral("00:30")
        << QStringLiteral("2024-09-08 01:10:00")
        << QStringList{QStringLiteral("2024-09-08 Sun 01:00:00 -03 after 1 from 2024-09-07 Sat 00:30:00 -04")}
        << QStringList{QStringLiteral("2024-09-09 Mon 00:30:00 -03")};
    // 03:45 UTC is 23:45 on the 6th at offset -04. The starts on the 4th and 5th are skipped, and
    // the first 23:30 of the 6th runs.
    QTest::newRow("0: Santiago, woken in the repeated hour before midnight")
        << santiago << QStringLiteral("2024-04-04 12:00:00") << qint64(0) << QStringLiteral("23:30")
        << QStringLiteral("2024-04-07 03:45:00Z")
        << QStringList{QStringLiteral("2024-04-06 Sat 23:30:00 -03 after 2 from 2024-04-04 Thu 23:30:00 -03")}
        << QStringList{QStringLiteral("2024-04-07 Sun 23:30:00 -04")};
}

// Wakes the timetable once and compares the full account of each run: its moment, the number
// skipped and the first of them.
void TestTimetable::lateEntryRunsForItsMostRecentMoment()
{
    QFETCH(QString, zone);
    QFETCH(QString, registeredAt);
    QFETCH(qint64, pattern);
    QFETCH(QString, stime);
    QFETCH(QString, wakeAt);
    QFETCH(QStringList, runs);
    QFETCH(QStringList, next);

    TzScope tz(zone);
    FakeClock clock(at(registeredAt));
    Timetable timetable(clock);
    std::vector<SeenRun> seen;
    QVERIFY(!armWeekPattern(timetable, pattern, stime.toStdString(), [&](const DueRun& run) {
        seen.push_back({run, clock.now()});
    }));
    // Converted while the row's zone is in force; rows with a Z do not depend on it.
    const Clock::time_point wakeUp = at(wakeAt);
    clock.set(wakeUp);

    QCOMPARE(timetable.runDue(), int(runs.size()));
    QStringList described;
    for (const SeenRun& run : seen) {
        described << describe(run);
        // These actions leave the clock alone, so each run in the row is found at the wake-up
        // itself.
        QCOMPARE(run.found, wakeUp);
        QVERIFY(run.due <= wakeUp);
        QVERIFY(run.skipped == 0 || run.firstSkipped < run.due);
    }
    QCOMPARE(described, runs);
    QCOMPARE(stamps(timetable.entries()), next);
    QCOMPARE(timetable.runDue(), 0);
}

// The same rows again, this time stepped through instead of only read.
void TestTimetable::nextDueIsTheMomentRunDueReports_data()
{
    firstDueMoments_data();
}

// Holds nextDue() and runDue() to one answer: what is announced is what fires, at that very
// moment, in each zone and around each clock change in the rows.
void TestTimetable::nextDueIsTheMomentRunDueReports()
{
    QFETCH(QString, zone);
    QFETCH(QString, registeredAt);
    QFETCH(qint64, pattern);
    QFETCH(QString, stime);
    QFETCH(QStringList, expected);

    TzScope tz(zone);
    FakeClock clock(at(registeredAt));
    Timetable timetable(clock);
    std::vector<SeenRun> runs;
    QVERIFY(!armWeekPattern(timetable, pattern, stime.toStdString(), [&](const DueRun& run) {
        runs.push_back({run, clock.now()});
    }));

    // Step from one announced moment to the next: each fires exactly then, as the very moment announced.
    QStringList reported;
    stepThroughAnnouncedMoments(clock, timetable, runs, expected.size(), reported);
    if (QTest::currentTestFailed()) {
        return;
    }
    reported.sort();
    QStringList sorted = expected;
    sorted.sort();
    QCOMPARE(reported, sorted);
}

// The clock is set to clockReads, then back to setBackTo. The next moment has to be the first one
// after the earlier time, even when that moment has run before.
void TestTimetable::clockSetBackBringsTheNextMomentBack_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("registeredAt");
    QTest::addColumn<qint64>("pattern");
    QTest::addColumn<QString>("stime");
    QTest::addColumn<QString>("clockReads"); // the clock before it is set back; runs whatever is due there
    QTest::addColumn<QString>("setBackTo");
    QTest::addColumn<QString>("expected");

    const QString berlin = QStringLiteral("Europe/Berlin");
    // The grid runs through 10:01:10 in steps of 70 s: 09:01:40 is the first grid moment after 09:01:30.
    QTest::newRow("8: an hour back keeps the rhythm")
        << berlin << QStringLiteral("2024-03-04 10:00:00") << qint64(8) << QString()
        << QStringLiteral("2024-03-04 10:01:10") << QStringLiteral("2024-03-04 09:01:30")
        << QStringLiteral("2024-03-04 Mon 09:01:40 CET");
    QTest::newRow("8: a day back") << berlin << QStringLiteral("2024-03-04 10:00:00") << qint64(8) << QString()
                                   << QStringLiteral("2024-03-04 10:01:10") << QStringLiteral("2024-03-03 10:01:15")
                                   << QStringLiteral("2024-03-03 Sun 10:01:30 CET");
    // Counted back from 10:01:10 the grid also holds 10:00:00, the time of registration, which was
    // not a moment when the entry was added but is due now.
    QTest::newRow("8: back before the first moment")
        << berlin << QStringLiteral("2024-03-04 10:00:00") << qint64(8) << QString()
        << QStringLiteral("2024-03-04 10:00:50") << QStringLiteral("2024-03-04 09:59:30")
        << QStringLiteral("2024-03-04 Mon 10:00:00 CET");
    QTest::newRow("8: back less than an interval changes nothing")
        << berlin << QStringLiteral("2024-03-04 10:00:00") << qint64(8) << QString()
        << QStringLiteral("2024-03-04 10:00:30") << QStringLiteral("2024-03-04 10:00:20")
        << QStringLiteral("2024-03-04 Mon 10:01:10 CET");
    // The 07:00 run has already happened once. With the clock back at 06:00 the same moment lies
    // ahead again and runs again.
    QTest::newRow("0: an hour back before today's start")
        << berlin << QStringLiteral("2024-03-04 06:00:00") << qint64(0) << QStringLiteral("07:00")
        << QStringLiteral("2024-03-04 07:00:00") << QStringLiteral("2024-03-04 06:00:00")
        << QStringLiteral("2024-03-04 Mon 07:00:00 CET");
    // Both 12:00 and 11:00 are after the start, so tomorrow's moment stays.
    QTest::newRow("0: an hour back after today's start changes nothing")
        << berlin << QStringLiteral("2024-03-04 06:00:00") << qint64(0) << QStringLiteral("07:00")
        << QStringLiteral("2024-03-04 12:00:00") << QStringLiteral("2024-03-04 11:00:00")
        << QStringLiteral("2024-03-05 Tue 07:00:00 CET");
    // After the run on the 10th the entry would wait until the 17th. Set back to the 9th, it
    // returns to the 10th.
    QTest::newRow("7: a week back") << berlin << QStringLiteral("2024-03-09 12:00:00") << qint64(7)
                                    << QStringLiteral("07:00") << QStringLiteral("2024-03-10 07:00:00")
                                    << QStringLiteral("2024-03-09 12:00:00")
                                    << QStringLiteral("2024-03-10 Sun 07:00:00 CET");
    QTest::newRow("0: back onto a spring-forward day")
        << berlin << QStringLiteral("2024-03-31 04:00:00") << qint64(0) << QStringLiteral("02:30")
        << QStringLiteral("2024-03-31 04:00:00") << QStringLiteral("2024-03-31 01:00:00")
        << QStringLiteral("2024-03-31 Sun 03:00:00 CEST");
}

void TestTimetable::clockSetBackBringsTheNextMomentBack()
{
    QFETCH(QString, zone);
    QFETCH(QString, registeredAt);
    QFETCH(qint64, pattern);
    QFETCH(QString, stime);
    QFETCH(QString, clockReads);
    QFETCH(QString, setBackTo);
    QFETCH(QString, expected);

    TzScope tz(zone);
    FakeClock clock(at(registeredAt));
    Timetable timetable(clock);
    std::vector<DueRun> runs;
    QVERIFY(!armWeekPattern(timetable, pattern, stime.toStdString(), [&](const DueRun& run) { runs.push_back(run); }));
    clock.set(at(clockReads));
    // The result is not checked, because some rows have nothing due at this reading.
    timetable.runDue();
    // Drops that first run, so the checks at the end see the run after the clock was set back.
    runs.clear();

    clock.set(at(setBackTo));
    // What the window shows is already the moment that will fire, before the monitor has looked.
    const std::optional<Clock::time_point> announced = timetable.nextDue();
    QVERIFY(announced);
    QCOMPARE(stamp(*announced), expected);
    QCOMPARE(stamps(timetable.entries()), QStringList{expected});
    // With a wait of 0 ms the call only looks. Results other than Due are accepted, as long as it
    // does not claim that something is due.
    QVERIFY(timetable.waitForDue(0ms) != Timetable::WaitResult::Due);
    QCOMPARE(timetable.runDue(), 0);

    // The moment brought back obeys the usual boundary, and waitForDue() and runDue() have to
    // agree on it.
    clock.set(*announced - 1ns);
    QCOMPARE(timetable.runDue(), 0);
    clock.set(*announced);
    QCOMPARE(timetable.waitForDue(0ms), Timetable::WaitResult::Due);
    QCOMPARE(timetable.runDue(), 1);
    QCOMPARE(int(runs.size()), 1);
    QCOMPARE(runs[0].due, *announced);
    // Setting the clock back must not make the moments before it look missed.
    QCOMPARE(runs[0].skipped, std::int64_t{0});
}

// The entries are added in the reverse of the expected order, so running them as registered would
// fail.
void TestTimetable::severalDueEntriesRunOldestMomentFirst()
{
    FakeClock clock(at(QStringLiteral("2024-03-04 06:00:00")));
    Timetable timetable(clock);
    QStringList order;
    // By 09:10:00 the latest moment of this entry is 09:09:00, 162 steps after 06:00:00, which
    // puts it last. Its first missed moment, 06:01:10, would put it first, so the order goes by
    // the latest moment.
    testsupport::addEvery(timetable, 70s, [&](const DueRun&) { order << QStringLiteral("every"); });
    testsupport::addDaily(timetable, {9, 0, 0}, [&](const DueRun&) {
        order << QStringLiteral("09:00");
        // Moving the clock during a run must not make another entry run twice or drop out; the
        // count below stays at three.
        clock.advance(30min); // a recording
    });
    testsupport::addDaily(timetable, {7, 0, 0}, [&](const DueRun&) { order << QStringLiteral("07:00"); });

    // The 07:00 broadcast is long over: its line must not wait behind the recording of the one on air.
    clock.set(at(QStringLiteral("2024-03-04 09:10:00")));
    QCOMPARE(timetable.runDue(), 3);
    QCOMPARE(order, (QStringList{QStringLiteral("07:00"), QStringLiteral("09:00"), QStringLiteral("every")}));
}

// The first action replaces the entries while runDue() is still working through them, so the
// timetable must stay usable when an action changes it and must look again before it starts the
// next entry.
void TestTimetable::entryRemovedBeforeItsTurnDoesNotRun()
{
    FakeClock clock(at(QStringLiteral("2024-03-04 06:00:00")));
    Timetable timetable(clock);
    int laterRuns = 0;
    // The user chose another programme while the first recording ran; the old entry must not record it.
    testsupport::addDaily(timetable, {7, 0, 0},
                          [&](const DueRun&) { QVERIFY(!armWeekPattern(timetable, 9, "", nothing)); });
    testsupport::addDaily(timetable, {8, 0, 0}, [&](const DueRun&) { ++laterRuns; });
    clock.set(at(QStringLiteral("2024-03-04 08:10:00")));

    // Both entries were due when the call began, but the removed one is neither run nor counted.
    QCOMPARE(timetable.runDue(), 1);
    QCOMPARE(laterRuns, 0);
    QVERIFY(timetable.entries().empty());
}

// Adding single entries leaves the others in place, unlike arming a pattern, which replaces them.
// Each entry gets an identifier of its own.
void TestTimetable::addKeepsOtherEntries()
{
    FakeClock clock(at(QStringLiteral("2024-03-04 10:00:00")));
    Timetable timetable(clock);
    const auto a = testsupport::addWeekly(timetable, Weekday::Friday, {18, 0, 0}, nothing);
    const auto b = testsupport::addEvery(timetable, 90s, nothing);
    const auto c = timetable.add(EntrySpec::daily({9, 0, 0}), nothing);
    QVERIFY(a != b && b != c && a != c);

    const auto entries = timetable.entries();
    QCOMPARE(describe(entries),
             (QStringList{QStringLiteral("Fri 18:00:00"), QStringLiteral("every 90000 ms"),
                          QStringLiteral("daily 09:00:00")}));
    QCOMPARE(stamps(entries),
             (QStringList{QStringLiteral("2024-03-08 Fri 18:00:00 CET"), QStringLiteral("2024-03-04 Mon 10:01:30 CET"),
                          QStringLiteral("2024-03-05 Tue 09:00:00 CET")}));
    // The earliest moment among the entries, here that of the second one added.
    QCOMPARE(timetable.nextDue(), std::optional(at(QStringLiteral("2024-03-04 10:01:30"))));

    timetable.clear();
    QVERIFY(timetable.entries().empty());
    QVERIFY(!timetable.nextDue());
}

// An exception from one action must neither keep the other entry from running nor leave the
// failing entry due.
void TestTimetable::failingActionStillAdvancesEveryEntry()
{
    FakeClock clock(at(QStringLiteral("2024-03-04 10:00:00")));
    Timetable timetable(clock);
    int laterRuns = 0;
    testsupport::addEvery(timetable, 70s, [](const DueRun&) { throw std::runtime_error("FFmpeg を起動できません"); });
    testsupport::addEvery(timetable, 70s, [&](const DueRun&) { ++laterRuns; });
    clock.advance(70s);

    // The exception does reach the caller, but by then the other entry, due at the same moment,
    // has had its run as well.
    QVERIFY_EXCEPTION_THROWN(timetable.runDue(), std::runtime_error);
    QCOMPARE(laterRuns, 1);
    // Had the failing entry stayed due, the monitor loop would retry it on every poll.
    QCOMPARE(timetable.runDue(), 0);
    // Both entries have gone on by one step, from 10:01:10 to 10:02:20, whether their action
    // failed or not.
    QCOMPARE(
        stamps(timetable.entries()),
        (QStringList{QStringLiteral("2024-03-04 Mon 10:02:20 CET"), QStringLiteral("2024-03-04 Mon 10:02:20 CET")}));
}

// Specs that cannot work are refused with an exception at registration, before they can affect the
// entries already there.
void TestTimetable::rejectsUnusableSpecs()
{
    FakeClock clock(at(QStringLiteral("2024-03-04 10:00:00")));
    Timetable timetable(clock);
    testsupport::addDaily(timetable, {9, 0, 0}, nothing);
    // A grid with steps of zero has no next moment to go on to.
    QVERIFY_EXCEPTION_THROWN(testsupport::addEvery(timetable, 0ms, nothing), std::invalid_argument);
    // Hours run from 0 to 23; 24:00 is not taken as midnight of the next day.
    QVERIFY_EXCEPTION_THROWN(testsupport::addWeekly(timetable, Weekday::Monday, {24, 0, 0}, nothing),
                             std::invalid_argument);
    // Nothing of a rejected set is registered, and the old entries stay.
    QVERIFY_EXCEPTION_THROWN(
        testsupport::replaceAll(timetable, {EntrySpec::daily({7, 0, 0}), EntrySpec::every(-5s)}, nothing),
        std::invalid_argument);
    QCOMPARE(describe(timetable.entries()), QStringList{QStringLiteral("daily 09:00:00")});
}

// Starts the tests without a QCoreApplication, since they need no event loop: time comes from the
// fake clock. The moc output has to be included below, because the class with Q_OBJECT is defined
// in this source file and not in a header.
QTEST_APPLESS_MAIN(TestTimetable)
#include "tst_timetable.moc"
