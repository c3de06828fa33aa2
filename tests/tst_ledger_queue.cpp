// The ledger's own thread, on a real SQLite file: the order its jobs run in, and an end that does not wait for ever
// for a file that does not answer (a job that waits on the test's latch stands in for the hung server).
#include "ledger/ledger.h"
#include "ledger/ledger_queue.h"
#include "support/fake_clock.h"

#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ledger::Ledger;
using ledger::LedgerQueue;
using ledger::Recording;
using testsupport::localMoment;

namespace {

Recording rowAt(int minute)
{
    Recording row;
    row.slot = 1;
    row.programme = "まいにち英会話";
    row.startsAt = localMoment(2027, 1, 5, 6, minute);
    row.plannedSeconds = 900;
    row.state = ledger::State::Missed;
    return row;
}

// Opened by the test; jobs wait on it until then.
class Latch
{
public:
    void open()
    {
        std::lock_guard lock(m_guard);
        m_open = true;
        m_changed.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(m_guard);
        m_changed.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_guard;
    std::condition_variable m_changed;
    bool m_open = false;
};

} // namespace

class TestLedgerQueue : public QObject
{
    Q_OBJECT

private slots:
    void jobsRunInTheOrderPostedOnTheQueuesThread();
    void finishGivesUpOnAJobThatDoesNotEnd();
};

void TestLedgerQueue::jobsRunInTheOrderPostedOnTheQueuesThread()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("state/recordings.sqlite3")).toStdString();
    std::promise<std::vector<int>> read;
    std::atomic<bool> otherThread{true};
    {
        LedgerQueue queue(path, "/s.ini", {});
        QCOMPARE(queue.path(), path);
        // Each row is written before the next job, which sees it; the last reads them all.
        for (int minute = 0; minute < 20; ++minute) {
            queue.post([minute, &otherThread, main = std::this_thread::get_id()](Ledger& book) {
                if (std::this_thread::get_id() == main || book.recent(100).size() != static_cast<std::size_t>(minute)) {
                    otherThread = false;
                }
                book.write(rowAt(minute));
            });
        }
        queue.post([&read](Ledger& book) {
            std::vector<int> minutes;
            for (const Recording& row : book.recent(100)) {
                minutes.push_back(static_cast<int>(
                    std::chrono::duration_cast<std::chrono::minutes>(row.startsAt - rowAt(0).startsAt).count()));
            }
            read.set_value(minutes);
        });
        // A bound far above what twenty writes take, even on a busy machine: only a job that never ends misses it.
        QVERIFY(queue.finish(1min));
    }
    std::future<std::vector<int>> minutes = read.get_future();
    QVERIFY(minutes.wait_for(0s) == std::future_status::ready);
    std::vector<int> expected;
    for (int minute = 19; minute >= 0; --minute) {
        expected.push_back(minute);
    }
    QCOMPARE(minutes.get(), expected);
    QVERIFY(otherThread);
    // Written to the file, not kept in memory.
    QCOMPARE(Ledger(path, "/s.ini", {}).recent(100).size(), std::size_t{20});
}

void TestLedgerQueue::finishGivesUpOnAJobThatDoesNotEnd()
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("recordings.sqlite3")).toStdString();
    auto latch = std::make_shared<Latch>();
    auto wrote = std::make_shared<std::promise<void>>();
    auto queue = std::make_unique<LedgerQueue>(path, "/s.ini", Ledger::LogSink{});
    queue->post([latch](Ledger&) { latch->wait(); });
    // Posted before the end: still written by the thread left behind, once the file answers.
    queue->post([wrote](Ledger& book) {
        book.write(rowAt(0));
        wrote->set_value();
    });
    QVERIFY(!queue->finish(50ms));
    // Taken no more: the job is let go at once, with what it holds.
    const auto token = std::make_shared<int>(0);
    queue->post([token](Ledger&) { ++*token; });
    QCOMPARE(token.use_count(), 1L);
    queue.reset();

    latch->open();
    QVERIFY(wrote->get_future().wait_for(30s) == std::future_status::ready);
    QTRY_COMPARE(Ledger(path, "/s.ini", {}).recent(10).size(), std::size_t{1});
    QCOMPARE(*token, 0);
}

QTEST_GUILESS_MAIN(TestLedgerQueue)
#include "tst_ledger_queue.moc"
