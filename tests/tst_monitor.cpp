#include "recording/timetable.h"
#include "recording/week_pattern.h"
#include "support/fake_clock.h"
#include "support/tsan_qt_suppressions.h"

#include <QTest>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testsupport::FakeClock;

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
    void monitorLoopRunsEachGridMomentOnce();
    void monitorLoopFollowsAClockSetBack();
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
    timetable.addWeekly(Weekday::Sunday, {23, 0, 0}, nothing);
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
        timetable.addEvery(70s, nothing);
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
    timetable.addEvery(70s, nothing);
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
    timetable.addEvery(50ms, nothing);
    QCOMPARE(timetable.waitForDue(0ms), Timetable::WaitResult::Woken);

    const auto maxWait = 60s;
    const auto start = std::chrono::steady_clock::now();
    QCOMPARE(timetable.waitForDue(maxWait), Timetable::WaitResult::Due);
    // Not a speed check: a wait that ignored the due moment would have lasted the full minute.
    QVERIFY(std::chrono::steady_clock::now() - start < maxWait);
    QVERIFY(clock.now() >= *timetable.nextDue());
}

void TestMonitor::monitorLoopRunsEachGridMomentOnce()
{
    SystemClock clock;
    Timetable timetable(clock);
    std::atomic<bool> running = true;
    std::mutex runsMutex;
    std::vector<DueRun> runs;
    const auto interval = 20ms;
    const Clock::time_point registered = clock.now();
    timetable.addEvery(interval, [&](const DueRun& run) {
        std::lock_guard lock(runsMutex);
        runs.push_back(run);
        if (runs.size() == 5) {
            running = false;
        }
    });

    // The window's monitor thread, as it will run.
    std::thread monitor([&] {
        while (running) {
            timetable.runDue();
            timetable.waitForDue(200ms);
        }
    });
    monitor.join();

    std::lock_guard lock(runsMutex);
    QCOMPARE(runs.size(), std::size_t{5});
    const Clock::time_point firstDue = runs.front().due;
    QVERIFY(firstDue - registered >= interval);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        QVERIFY(runs[i].found >= runs[i].due);
        QCOMPARE((runs[i].due - firstDue) % Clock::time_point::duration(interval), Clock::time_point::duration::zero());
        if (i > 0) {
            QVERIFY(runs[i].due > runs[i - 1].due);
        }
    }
}

void TestMonitor::monitorLoopFollowsAClockSetBack()
{
    FakeClock clock(mondayTen());
    Timetable timetable(clock);
    std::mutex runsMutex;
    std::vector<DueRun> runs;
    QVERIFY(!armWeekPattern(timetable, 8, "", [&](const DueRun& run) {
        std::lock_guard lock(runsMutex);
        runs.push_back(run);
    }));
    auto runCount = [&] {
        std::lock_guard lock(runsMutex);
        return runs.size();
    };

    // The window's monitor thread, as it will run, telling which clock reading its last finished runDue saw.
    std::atomic<bool> running = true;
    std::atomic<Clock::time_point::rep> lookedAt = std::numeric_limits<Clock::time_point::rep>::min();
    std::thread monitor([&] {
        while (running) {
            const Clock::time_point now = clock.now();
            timetable.runDue();
            lookedAt = now.time_since_epoch().count();
            timetable.waitForDue(200ms);
        }
    });
    // Sets the clock and lets the loop look at it once.
    auto setClock = [&](Clock::time_point moment) {
        clock.set(moment);
        timetable.wake();
        while (lookedAt.load() != moment.time_since_epoch().count()) {
            std::this_thread::yield();
        }
    };

    setClock(mondayTen() + 70s);
    QCOMPARE(runCount(), std::size_t{1});
    // An hour back: the next grid moment was 10:02:20, an hour and 70 s away.
    const Clock::time_point setBack = mondayTen() + 70s - 1h + 20s;
    setClock(setBack);
    QCOMPARE(runCount(), std::size_t{1});
    for (auto step = 10s; step <= 70s && runCount() < 2; step += 10s) {
        setClock(setBack + step);
    }
    running = false;
    timetable.wake();
    monitor.join();

    std::lock_guard lock(runsMutex);
    QCOMPARE(runs.size(), std::size_t{2});
    // Within 70 s of the new time, and on the old rhythm.
    QVERIFY(runs[1].due > setBack);
    QVERIFY(runs[1].due <= setBack + 70s);
    QCOMPARE((runs[0].due - runs[1].due) % Clock::time_point::duration(70s), Clock::time_point::duration::zero());
}

QTEST_APPLESS_MAIN(TestMonitor)
#include "tst_monitor.moc"
