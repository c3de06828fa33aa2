// The activity log that every part of the recorder writes to and the window shows.
#include "recording/activity_log.h"
#include "support/tsan_qt_suppressions.h"

#include <QTest>
#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Checks, by calling it directly from several threads, the promises the log makes to its
// subscribers: order, one call at a time, re-entrant writing, unsubscribing and replay of recent
// lines. Each test builds its own log, subscribes a lambda that records what it is given, appends
// numbered or fixed lines, and compares the record with what was written. The numbers in the lines
// let a lost, repeated or reordered entry show up. Records are compared as soon as the appending
// calls or their threads are done, with no waiting, so delivery has to be finished by then.
class TestActivityLog : public QObject
{
    Q_OBJECT

private slots:
    void linesFromManyThreadsKeepEachWritersOrder();
    void everySubscriberSeesTheSameOrder();
    void subscriberMayWriteALineItself();
    void unsubscribedIsNeverCalledAgain();
    void lateSubscriberStartsFromRecentEntries_data();
    void lateSubscriberStartsFromRecentEntries();
    void recentEntriesMeetLiveOnesWithoutGapOrRepeat();
};

namespace {

// "writer:number" back into its parts.
std::pair<int, int> parsed(const std::string& line)
{
    // "3:1999" gives {3, 1999}. The colon is required: without one, npos + 1 wraps to 0 and both
    // parts would be read from the whole line.
    const std::size_t colon = line.find(':');
    return {std::stoi(line.substr(0, colon)), std::stoi(line.substr(colon + 1))};
}

} // namespace

void TestActivityLog::linesFromManyThreadsKeepEachWritersOrder()
{
    ActivityLog log;
    std::mutex guard;
    std::vector<std::string> seen;
    log.subscribe([&](const LogEntry& entry) {
        const std::string& line = entry.text;
        std::lock_guard lock(guard);
        seen.push_back(line);
    });

    const int writers = 4;
    const int lines = 2000;
    // Holds each writer until all four are running, so that their appends overlap instead of one
    // thread finishing before the next starts.
    std::latch go(writers);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            go.arrive_and_wait();
            for (int i = 0; i < lines; ++i) {
                log.append(std::to_string(w) + ":" + std::to_string(i));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    std::lock_guard lock(guard);
    QCOMPARE(int(seen.size()), writers * lines);
    // A writer not met yet starts at 0 through operator[]. The order 0:0, 1:0, 0:1 passes, as
    // writers may interleave, but 0:1 ahead of 0:0 fails.
    std::map<int, int> next;
    for (const std::string& line : seen) {
        const auto [writer, number] = parsed(line);
        QCOMPARE(number, next[writer]);
        ++next[writer];
    }
}

void TestActivityLog::everySubscriberSeesTheSameOrder()
{
    ActivityLog log;
    std::vector<std::string> first;
    std::vector<std::string> second;
    // Each subscriber is called by one deliverer at a time, so no lock is needed here; TSan checks that.
    log.subscribe([&](const LogEntry& entry) { first.push_back(entry.text); });
    log.subscribe([&](const LogEntry& entry) { second.push_back(entry.text); });

    std::thread a([&] {
        for (int i = 0; i < 500; ++i) {
            log.append("0:" + std::to_string(i));
        }
    });
    std::thread b([&] {
        for (int i = 0; i < 500; ++i) {
            log.append("1:" + std::to_string(i));
        }
    });
    a.join();
    b.join();
    QCOMPARE(first.size(), std::size_t(1000));
    // How the two writers interleave differs from run to run, so the records are compared with
    // each other and not with a fixed list.
    QVERIFY(first == second);
}

void TestActivityLog::subscriberMayWriteALineItself()
{
    // A log file that cannot be written says so in the log: a line written from inside a delivery.
    ActivityLog log;
    std::vector<std::string> seen;
    log.subscribe([&](const LogEntry& entry) {
        const std::string& line = entry.text;
        seen.push_back(line);
        // Only this text triggers the inner append, so the inner line's own delivery does not
        // write yet another one.
        if (line == "録音中です") {
            log.append("ログファイルに書けません");
        }
    });
    log.append("録音中です");
    log.append("録音終了");
    // The inner line has to come after the one that caused it and before the next line appended
    // from outside.
    QCOMPARE(seen, (std::vector<std::string>{"録音中です", "ログファイルに書けません", "録音終了"}));
}

void TestActivityLog::unsubscribedIsNeverCalledAgain()
{
    ActivityLog log;
    std::atomic<bool> gone = false;
    std::atomic<int> callsAfter = 0;
    std::atomic<bool> inside = false;
    std::atomic<bool> release = false;
    const ActivityLog::Subscription id = log.subscribe([&](const LogEntry&) {
        // The flag is set only after unsubscribe() has returned, so a call that sees it came too
        // late.
        if (gone) {
            ++callsAfter;
        }
        inside = true;
        while (!release) {
            std::this_thread::yield();
        }
    });

    std::thread writer([&] { log.append("一行目"); });
    // The delivery must already be inside the subscriber; otherwise unsubscribe() could run first
    // and have nothing to wait for.
    while (!inside) {
        std::this_thread::yield();
    }
    // Unsubscribing waits for the delivery that is calling the subscriber now.
    std::thread remover([&] {
        log.unsubscribe(id);
        gone = true;
    });
    // Gives the remover time to get through if unsubscribe() did not wait; the flag would then be
    // set while the subscriber is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QVERIFY(!gone);
    // Must come before the joins: the writer is held in the subscriber until then, and the remover
    // waits for the writer.
    release = true;
    remover.join();
    writer.join();
    log.append("二行目");
    QCOMPARE(callsAfter.load(), 0);
}

void TestActivityLog::lateSubscriberStartsFromRecentEntries_data()
{
    QTest::addColumn<int>("before"); // lines written before it subscribes
    QTest::addColumn<bool>("recent"); // whether it starts from the recent ones
    QTest::addColumn<int>("firstSeen"); // the first line it gets; `before` means the first written after

    const int kept = static_cast<int>(ActivityLog::recentLimit);
    QTest::newRow("nothing written yet") << 0 << true << 0;
    QTest::newRow("a few written") << 5 << true << 0;
    QTest::newRow("exactly as many as kept") << kept << true << 0;
    QTest::newRow("more than are kept") << kept + 30 << true << 30;
    QTest::newRow("from now") << 5 << false << 5;
}

void TestActivityLog::lateSubscriberStartsFromRecentEntries()
{
    QFETCH(int, before);
    QFETCH(bool, recent);
    QFETCH(int, firstSeen);

    ActivityLog log;
    for (int i = 0; i < before; ++i) {
        log.append(std::to_string(i));
    }
    std::vector<int> seen;
    log.subscribe([&](const LogEntry& entry) { seen.push_back(std::stoi(entry.text)); },
                  recent ? ActivityLog::From::Recent : ActivityLog::From::Now);
    // Three live lines follow the replay, so each row also checks the join between the two. "from
    // now" expects 5, 6, 7; "a few written" expects 0 to 7.
    for (int i = before; i < before + 3; ++i) {
        log.append(std::to_string(i));
    }
    std::vector<int> expected;
    for (int i = firstSeen; i < before + 3; ++i) {
        expected.push_back(i);
    }
    QCOMPARE(seen, expected);
}

void TestActivityLog::recentEntriesMeetLiveOnesWithoutGapOrRepeat()
{
    // Subscribing while another thread delivers: the kept lines and the live ones join up, each line once.
    ActivityLog log;
    const int lines = 20000;
    std::atomic<int> written = 0;
    std::thread writer([&] {
        for (int i = 0; i < lines; ++i) {
            log.append(std::to_string(i));
            ++written;
        }
    });
    // Subscribes after 5000 of the 20000 lines, so that there is a history to replay while the
    // writer still has lines to deliver.
    while (written < lines / 4) {
        std::this_thread::yield();
    }
    std::mutex guard;
    std::vector<int> seen;
    log.subscribe(
        [&](const LogEntry& entry) {
            std::lock_guard lock(guard);
            seen.push_back(std::stoi(entry.text));
        },
        ActivityLog::From::Recent);
    writer.join();
    std::lock_guard lock(guard);
    QVERIFY(!seen.empty());
    QCOMPARE(seen.back(), lines - 1);
    // The first number depends on when the subscription took hold, so only the steps are checked:
    // after 5203 only 5204 passes, since 5203 again is a repeat and 5205 a gap.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        QVERIFY2(seen[i] == seen[i - 1] + 1, qPrintable(QStringLiteral("%1 after %2").arg(seen[i]).arg(seen[i - 1])));
    }
    // It got no fewer than were kept when it came.
    QVERIFY(seen.size() >= ActivityLog::recentLimit);
}

// Runs without an application object, so no event loop takes part in the deliveries.
QTEST_APPLESS_MAIN(TestActivityLog)
#include "tst_activity_log.moc"
