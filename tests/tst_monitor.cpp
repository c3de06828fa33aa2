#include "recording/alarm.h"
#include "recording/timetable.h"
#include "recording/week_pattern.h"
#include "support/fake_clock.h"
#include "support/timetable_arming.h"
#include "support/tsan_qt_suppressions.h"

#include <QTest>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <latch>
#include <limits>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

using testsupport::armWeekPattern;
using namespace std::chrono_literals;
using testsupport::FakeClock;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

Clock::time_point mondayTen()
{
    return testsupport::localMoment(2024, 3, 4, 10, 0, 0);
}

void nothing(const DueRun&) { }

void waitUntilSomeoneWaits(const Timetable& timetable)
{
    while (timetable.waitingThreads() == 0) {
        std::this_thread::yield();
    }
}

// For a waiter that may also return: one that returned at once must fail its test, not hang it.
template <typename Returned>
void waitUntilWaitingOrReturned(const Timetable& timetable, const Returned& returned)
{
    while (timetable.waitingThreads() == 0 && !returned()) {
        std::this_thread::yield();
    }
}

void addAlarmColumn()
{
    QTest::addColumn<QString>("alarm");
}

void addAlarmRows()
{
    addAlarmColumn();
    QTest::newRow("real-time") << QStringLiteral("real-time");
    QTest::newRow("steady") << QStringLiteral("steady");
}

std::unique_ptr<Alarm> makeAlarmOfKind(const QString& kind, const Clock& clock)
{
    return kind == QLatin1String("real-time") ? makeRealTimeAlarm() : makeSteadyAlarm(clock);
}

// An alarm that keeps its word returns once, or again after a stray set of the clock; one that returned early
// would have its caller spin.
constexpr int fewSleeps = 3;

// Sleeps on another thread as a caller does, again after each return until the moment or the limit (measured
// from the start of the first sleep) has come. How many sleeps that took; nullopt when it was not over after
// 30 s (the alarm is rung free then).
std::optional<int> sleepsUntilDue(Alarm& alarm, const Clock& clock, std::optional<Clock::time_point> moment,
                                  std::optional<std::chrono::microseconds> limitAfter)
{
    std::atomic<bool> givenUp = false;
    auto sleeping = std::async(std::launch::async, [&] {
        std::optional<SteadyTime> limit;
        if (limitAfter) {
            limit = std::chrono::steady_clock::now() + *limitAfter;
        }
        const auto due = [&] {
            return (moment && clock.now() >= *moment) || (limit && std::chrono::steady_clock::now() >= *limit);
        };
        int sleeps = 0;
        do {
            alarm.sleep(moment, limit);
            ++sleeps;
        } while (!due() && !givenUp);
        return sleeps;
    });
    if (sleeping.wait_for(30s) == std::future_status::ready) {
        return sleeping.get();
    }
    givenUp = true;
    alarm.ring();
    sleeping.wait();
    return std::nullopt;
}

// Steps the system clock to where it is, which every timer cancelled on a set notices; 0 or the errno.
int setSystemClockToItsReading()
{
    timespec reading{};
    clock_gettime(CLOCK_REALTIME, &reading);
    return clock_settime(CLOCK_REALTIME, &reading) == 0 ? 0 : errno;
}

// Each sleep of a thread is one voluntary switch, so this counts how often a waiter woke up, not how long it took.
long voluntarySwitchesOfThisThread()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

} // namespace

class TestMonitor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void rearmDuringRunTakesEffectAtOnce_data();
    void rearmDuringRunTakesEffectAtOnce();
    void waitWakesOnChange_data();
    void waitWakesOnChange();
    void waitKeepsAChangeMadeBeforeIt();
    void waitReturnsAtOnceWhenDue();
    void waitEndsAtTheDueMomentNotAtMaxWait();

    void alarmReturnsAtTheMoment_data();
    void alarmReturnsAtTheMoment();
    void alarmTakesAMomentGoneByAsDue_data();
    void alarmTakesAMomentGoneByAsDue();
    void alarmReturnsOnARingFromAnotherThread_data();
    void alarmReturnsOnARingFromAnotherThread();
    void alarmKeepsARingMadeBeforeTheSleep_data();
    void alarmKeepsARingMadeBeforeTheSleep();
    void alarmReturnsAtTheLimit_data();
    void alarmReturnsAtTheLimit();
    void realTimeAlarmReturnsWhenTheClockIsSet();
    void waitWithoutLimitWakesOnChange_data();
    void waitWithoutLimitWakesOnChange();
    void waitWithoutLimitSleepsUntilNeeded();
    void waitTakesAClockSetForNoWakeUp();
    void waitTakesAnyMaxWait();
};

void TestMonitor::initTestCase()
{
    // Before any thread exists: tzset must not race with localtime_r.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
}

void TestMonitor::rearmDuringRunTakesEffectAtOnce_data()
{
    QTest::addColumn<qint64>("pattern");
    QTest::addColumn<int>("expectedEntries");

    QTest::newRow("to weekdays") << qint64(1) << 5;
    QTest::newRow("to the same 70-second pattern") << qint64(8) << 1;
    QTest::newRow("to nothing") << qint64(9) << 0;
}

void TestMonitor::rearmDuringRunTakesEffectAtOnce()
{
    QFETCH(qint64, pattern);
    QFETCH(int, expectedEntries);

    FakeClock clock(mondayTen());
    Timetable timetable(clock);
    std::latch started(1);
    std::latch release(1);
    std::atomic<int> oldRuns = 0;
    QVERIFY(!armWeekPattern(timetable, 8, "", [&](const DueRun&) {
        ++oldRuns;
        started.count_down();
        release.wait();
    }));
    const Timetable::EntryId oldId = timetable.entries().at(0).id;
    clock.advance(70s);

    int ran = -1;
    std::thread monitor([&] { ran = timetable.runDue(); });
    started.wait();

    // The recording is still going; re-arming must neither wait for it nor be undone by its end.
    clock.advance(5min);
    std::atomic<int> newRuns = 0;
    QVERIFY(!armWeekPattern(timetable, pattern, "06:45", [&](const DueRun&) { ++newRuns; }));
    const std::vector<Timetable::EntryInfo> rearmed = timetable.entries();
    QCOMPARE(int(rearmed.size()), expectedEntries);
    for (const auto& entry : rearmed) {
        QVERIFY(entry.id != oldId);
    }
    if (pattern == 8) {
        QCOMPARE(rearmed.at(0).nextDue, clock.now() + 70s);
    }

    clock.advance(15min);
    release.count_down();
    monitor.join();
    QCOMPARE(ran, 1);
    QCOMPARE(oldRuns.load(), 1);

    const std::vector<Timetable::EntryInfo> after = timetable.entries();
    QCOMPARE(after.size(), rearmed.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        QCOMPARE(after[i].id, rearmed[i].id);
        QVERIFY(after[i].nextDue == rearmed[i].nextDue);
    }
    // The new 70-second entry, registered 15 minutes ago, is due now and is the only one that runs.
    QCOMPARE(timetable.runDue(), pattern == 8 ? 1 : 0);
    QCOMPARE(newRuns.load(), pattern == 8 ? 1 : 0);
    QCOMPARE(oldRuns.load(), 1);
}

void TestMonitor::waitWakesOnChange_data()
{
    QTest::addColumn<QString>("change");

    QTest::newRow("re-arm") << QStringLiteral("rearm");
    QTest::newRow("clear") << QStringLiteral("clear");
    QTest::newRow("add") << QStringLiteral("add");
    QTest::newRow("wake") << QStringLiteral("wake");
}

void TestMonitor::waitWakesOnChange()
{
    QFETCH(QString, change);

    FakeClock clock(mondayTen());
    Timetable timetable(clock);
    // Far ahead, so only the change can end the wait.
    testsupport::addWeekly(timetable, Weekday::Sunday, {23, 0, 0}, nothing);
    QCOMPARE(timetable.waitForDue(0ms), Timetable::WaitResult::Woken);

    // A change that only marked itself, without waking the sleeper, would show as a wait of the full minute.
    const auto maxWait = 60s;
    const auto start = std::chrono::steady_clock::now();
    Timetable::WaitResult result = Timetable::WaitResult::Due;
    std::thread waiter([&] { result = timetable.waitForDue(maxWait); });
    waitUntilSomeoneWaits(timetable);
    if (change == QLatin1String("rearm")) {
        QVERIFY(!armWeekPattern(timetable, 1, "06:45", nothing));
    } else if (change == QLatin1String("clear")) {
        timetable.clear();
    } else if (change == QLatin1String("add")) {
        testsupport::addEvery(timetable, 70s, nothing);
    } else {
        timetable.wake();
    }
    waiter.join();
    QCOMPARE(result, Timetable::WaitResult::Woken);
    QVERIFY(std::chrono::steady_clock::now() - start < maxWait);
    QCOMPARE(timetable.waitingThreads(), 0);
}

void TestMonitor::waitKeepsAChangeMadeBeforeIt()
{
    FakeClock clock(mondayTen());
    Timetable timetable(clock);
    QCOMPARE(timetable.waitForDue(0ms), Timetable::WaitResult::TimedOut);

    // A re-arm between runDue and the wait of the monitor loop must still cut the wait short.
    QVERIFY(!armWeekPattern(timetable, 0, "23:00", nothing));
    QCOMPARE(timetable.waitForDue(10min), Timetable::WaitResult::Woken);
    QCOMPARE(timetable.waitForDue(1ms), Timetable::WaitResult::TimedOut);
}

void TestMonitor::waitReturnsAtOnceWhenDue()
{
    FakeClock clock(mondayTen());
    Timetable timetable(clock);
    testsupport::addEvery(timetable, 70s, nothing);
    QCOMPARE(timetable.waitForDue(0ms), Timetable::WaitResult::Woken);
    clock.advance(70s);
    QCOMPARE(timetable.waitForDue(10min), Timetable::WaitResult::Due);
    QCOMPARE(timetable.runDue(), 1);
    QCOMPARE(timetable.waitForDue(1ms), Timetable::WaitResult::TimedOut);
}

void TestMonitor::waitEndsAtTheDueMomentNotAtMaxWait()
{
    SystemClock clock;
    Timetable timetable(clock);
    testsupport::addEvery(timetable, 50ms, nothing);
    QCOMPARE(timetable.waitForDue(0ms), Timetable::WaitResult::Woken);

    const auto maxWait = 60s;
    const auto start = std::chrono::steady_clock::now();
    QCOMPARE(timetable.waitForDue(maxWait), Timetable::WaitResult::Due);
    // Not a speed check: a wait that ignored the due moment would have lasted the full minute.
    QVERIFY(std::chrono::steady_clock::now() - start < maxWait);
    QVERIFY(clock.now() >= *timetable.nextDue());
}

void TestMonitor::alarmReturnsAtTheMoment_data()
{
    addAlarmRows();
}

void TestMonitor::alarmReturnsAtTheMoment()
{
    QFETCH(QString, alarm);

    const SystemClock clock;
    const std::unique_ptr<Alarm> sleeper = makeAlarmOfKind(alarm, clock);
    QVERIFY(sleeper);
    const std::optional<int> sleeps = sleepsUntilDue(*sleeper, clock, clock.now() + 50ms, std::nullopt);
    QVERIFY2(sleeps, "slept on past its moment");
    QVERIFY(*sleeps <= fewSleeps);
}

void TestMonitor::alarmTakesAMomentGoneByAsDue_data()
{
    addAlarmColumn();
    QTest::addColumn<bool>("fromNow"); // else from the epoch
    QTest::addColumn<qint64>("seconds");

    for (const QString& alarm : {QStringLiteral("real-time"), QStringLiteral("steady")}) {
        const QByteArray tag = alarm.toUtf8();
        const char* name = tag.constData();
        QTest::addRow("%s, a second ago", name) << alarm << true << qint64(-1);
        // A zero time disarms a timerfd rather than firing it.
        QTest::addRow("%s, the epoch", name) << alarm << false << qint64(0);
        // The kernel refuses it.
        QTest::addRow("%s, before 1970", name) << alarm << false << qint64(-86400);
    }
}

void TestMonitor::alarmTakesAMomentGoneByAsDue()
{
    QFETCH(QString, alarm);
    QFETCH(bool, fromNow);
    QFETCH(qint64, seconds);

    const SystemClock clock;
    const std::unique_ptr<Alarm> sleeper = makeAlarmOfKind(alarm, clock);
    QVERIFY(sleeper);
    const Clock::time_point moment = (fromNow ? clock.now() : Clock::time_point{}) + std::chrono::seconds{seconds};
    QCOMPARE(sleepsUntilDue(*sleeper, clock, moment, std::nullopt), std::optional(1));
    // And it still sleeps for a moment ahead afterwards.
    const std::optional<int> sleeps = sleepsUntilDue(*sleeper, clock, clock.now() + 1h, 100ms);
    QVERIFY(sleeps);
    QVERIFY(*sleeps <= fewSleeps);
}

void TestMonitor::alarmReturnsOnARingFromAnotherThread_data()
{
    addAlarmRows();
}

void TestMonitor::alarmReturnsOnARingFromAnotherThread()
{
    QFETCH(QString, alarm);

    const SystemClock clock;
    const std::unique_ptr<Alarm> sleeper = makeAlarmOfKind(alarm, clock);
    QVERIFY(sleeper);
    const SteadyTime limit = std::chrono::steady_clock::now() + 30s;
    std::atomic<SteadyTime::rep> returnedAt = 0;
    std::thread sleeping([&] {
        sleeper->sleep(clock.now() + 1h, limit);
        returnedAt = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    // Most likely asleep by now; a ring before the sleep must work as well (next test).
    std::this_thread::sleep_for(100ms);
    sleeper->ring();
    sleeping.join();
    // Not a speed check: an alarm deaf to the ring would have slept until the limit.
    QVERIFY(returnedAt.load() < limit.time_since_epoch().count());
}

void TestMonitor::alarmKeepsARingMadeBeforeTheSleep_data()
{
    addAlarmRows();
}

void TestMonitor::alarmKeepsARingMadeBeforeTheSleep()
{
    QFETCH(QString, alarm);

    const SystemClock clock;
    const std::unique_ptr<Alarm> sleeper = makeAlarmOfKind(alarm, clock);
    QVERIFY(sleeper);
    sleeper->ring();
    sleeper->ring();
    const SteadyTime limit = std::chrono::steady_clock::now() + 30s;
    sleeper->sleep(clock.now() + 1h, limit);
    // Not a speed check: an alarm that lost the ring would have slept until the limit.
    QVERIFY(std::chrono::steady_clock::now() < limit);

    // The return used up both rings: one left behind would keep the monitor loop busy.
    const std::optional<int> sleeps = sleepsUntilDue(*sleeper, clock, clock.now() + 1h, 100ms);
    QVERIFY(sleeps);
    QVERIFY(*sleeps <= fewSleeps);
}

void TestMonitor::alarmReturnsAtTheLimit_data()
{
    addAlarmRows();
}

void TestMonitor::alarmReturnsAtTheLimit()
{
    QFETCH(QString, alarm);

    const SystemClock clock;
    const std::unique_ptr<Alarm> sleeper = makeAlarmOfKind(alarm, clock);
    QVERIFY(sleeper);
    // Never before it, or a caller that looks at the limit again would spin until it passes. Just short of a whole
    // millisecond past one, where a timeout rounded down ends the sleep early.
    for (const std::optional<Clock::time_point> moment :
         {std::optional(clock.now() + 1h), std::optional<Clock::time_point>()}) {
        const std::optional<int> sleeps = sleepsUntilDue(*sleeper, clock, moment, 50ms + 900us);
        QVERIFY2(sleeps, "slept on past the limit");
        QVERIFY2(*sleeps <= fewSleeps, qPrintable(QStringLiteral("%1 sleeps").arg(*sleeps)));
    }
}

void TestMonitor::realTimeAlarmReturnsWhenTheClockIsSet()
{
    const SystemClock clock;
    const std::unique_ptr<Alarm> sleeper = makeRealTimeAlarm();
    QVERIFY(sleeper);
    const SteadyTime limit = std::chrono::steady_clock::now() + 30s;
    std::atomic<bool> returned = false;
    std::atomic<SteadyTime::rep> returnedAt = 0;
    std::thread sleeping([&] {
        sleeper->sleep(clock.now() + 1h, limit);
        returnedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        returned = true;
    });
    // A set before the sleeper armed its timer is none for it, so the clock is set until it returns.
    int error = 0;
    while (!returned && std::chrono::steady_clock::now() < limit && error == 0) {
        error = setSystemClockToItsReading();
        std::this_thread::sleep_for(100ms);
    }
    if (error != 0) {
        sleeper->ring();
    }
    sleeping.join();
    if (error == EPERM) {
        QSKIP("the system clock cannot be set here (no CAP_SYS_TIME)");
    }
    QVERIFY2(error == 0, std::strerror(error));
    // Not a speed check: an alarm deaf to the set would have slept until the limit.
    QVERIFY(returnedAt.load() < limit.time_since_epoch().count());
}

void TestMonitor::waitWithoutLimitWakesOnChange_data()
{
    QTest::addColumn<bool>("systemClock");
    QTest::addColumn<QString>("change");

    for (const bool systemClock : {true, false}) {
        const char* name = systemClock ? "system clock, " : "fake clock, ";
        QTest::addRow("%sadd", name) << systemClock << QStringLiteral("add");
        QTest::addRow("%sclear", name) << systemClock << QStringLiteral("clear");
        QTest::addRow("%swake", name) << systemClock << QStringLiteral("wake");
    }
}

void TestMonitor::waitWithoutLimitWakesOnChange()
{
    QFETCH(bool, systemClock);
    QFETCH(QString, change);

    const SystemClock system;
    const FakeClock fake(mondayTen());
    Timetable timetable(systemClock ? static_cast<const Clock&>(system) : fake);
    // An hour ahead, so only the change can end the wait.
    testsupport::addEvery(timetable, 1h, nothing);
    QCOMPARE(timetable.waitForDue(0ms), Timetable::WaitResult::Woken);

    auto waiter = std::async(std::launch::async, [&] { return timetable.waitForDue(); });
    waitUntilWaitingOrReturned(timetable, [&] { return waiter.wait_for(0s) == std::future_status::ready; });
    if (change == QLatin1String("add")) {
        testsupport::addEvery(timetable, 2h, nothing);
    } else if (change == QLatin1String("clear")) {
        timetable.clear();
    } else {
        timetable.wake();
    }
    if (waiter.wait_for(30s) != std::future_status::ready) {
        timetable.wake();
        waiter.wait();
        QFAIL("the change did not end the wait");
    }
    QCOMPARE(waiter.get(), Timetable::WaitResult::Woken);
    QCOMPARE(timetable.waitingThreads(), 0);
}

void TestMonitor::waitWithoutLimitSleepsUntilNeeded()
{
    const SystemClock clock;
    Timetable timetable(clock);
    testsupport::addEvery(timetable, 1h, nothing);
    QCOMPARE(timetable.waitForDue(0ms), Timetable::WaitResult::Woken);

    std::atomic<bool> returned = false;
    Timetable::WaitResult result = Timetable::WaitResult::Due;
    long switches = -1;
    std::thread waiter([&] {
        const long before = voluntarySwitchesOfThisThread();
        result = timetable.waitForDue();
        switches = voluntarySwitchesOfThisThread() - before;
        returned = true;
    });
    waitUntilWaitingOrReturned(timetable, [&] { return returned.load(); });
    std::this_thread::sleep_for(2s);
    const bool returnedEarly = returned;
    const int waiting = timetable.waitingThreads();
    timetable.wake();
    waiter.join();

    QVERIFY(!returnedEarly);
    QCOMPARE(waiting, 1);
    QCOMPARE(result, Timetable::WaitResult::Woken);
    // One sleep, and perhaps a wait for the lock that wake() held: a waiter woken five times a second would
    // show ten.
    QVERIFY2(switches < 5, qPrintable(QStringLiteral("the waiter slept %1 times").arg(switches)));
}

void TestMonitor::waitTakesAClockSetForNoWakeUp()
{
    const SystemClock clock;
    Timetable timetable(clock);
    testsupport::addEvery(timetable, 1h, nothing);
    QCOMPARE(timetable.waitForDue(0ms), Timetable::WaitResult::Woken);

    std::atomic<bool> returned = false;
    Timetable::WaitResult result = Timetable::WaitResult::Due;
    std::thread waiter([&] {
        result = timetable.waitForDue();
        returned = true;
    });
    waitUntilWaitingOrReturned(timetable, [&] { return returned.load(); });
    int error = 0;
    for (int i = 0; i < 10 && error == 0; ++i) {
        error = setSystemClockToItsReading();
        std::this_thread::sleep_for(50ms);
    }
    // The alarm returned for each set; the wait looked at the clock, found nothing due and slept again.
    const bool returnedEarly = returned;
    const int waiting = timetable.waitingThreads();
    timetable.wake();
    waiter.join();
    if (error == EPERM) {
        QSKIP("the system clock cannot be set here (no CAP_SYS_TIME)");
    }
    QVERIFY2(error == 0, std::strerror(error));
    QVERIFY(!returnedEarly);
    QCOMPARE(waiting, 1);
    QCOMPARE(result, Timetable::WaitResult::Woken);
}

void TestMonitor::waitTakesAnyMaxWait()
{
    FakeClock clock(mondayTen());
    Timetable timetable(clock);
    testsupport::addEvery(timetable, 70s, nothing);
    // Neither may overflow on the way to the steady clock's unit (UndefinedBehaviorSanitizer sees it).
    QCOMPARE(timetable.waitForDue(std::chrono::milliseconds::max()), Timetable::WaitResult::Woken);
    QCOMPARE(timetable.waitForDue(std::chrono::milliseconds::min()), Timetable::WaitResult::TimedOut);
    clock.advance(70s);
    QCOMPARE(timetable.waitForDue(std::chrono::milliseconds::max()), Timetable::WaitResult::Due);
}

QTEST_APPLESS_MAIN(TestMonitor)
#include "tst_monitor.moc"
