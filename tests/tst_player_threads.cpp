// The player's threads and its shared status, without libVLC, so that ThreadSanitizer can watch them.

#include "player/audio_output_check.h"
#include "player/playback_status.h"
#include "player/player_threads.h"
#include "support/tsan_qt_suppressions.h"

#include <QTest>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Answer = PlaybackStatus::StartRequest::Answer;

namespace {

// Holds back whoever waits on it until it is opened; stands in for a libVLC call stuck on the network.
class Gate
{
public:
    // Testing the flag lets a caller pass straight through if the gate is already open, and sends
    // it back to sleep after a spurious wake-up.
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_open; });
    }
    // There is no way to close it again, so later waiters pass as well.
    void open()
    {
        {
            // Setting the flag under the mutex keeps a waiter from missing the notification
            // between its test and its sleep. The lock is gone before notify_all(), so woken
            // threads need not wait for it.
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex.
    bool m_open = false;
};

// Long enough never to be reached on a loaded machine, so that meeting it means something hangs.
constexpr auto kGenerous = 20s;

} // namespace

// Lets QCOMPARE name the answers it compares.
char* toString(const Answer& answer)
{
    // QTest frees the text with delete[], hence the qstrdup() copies.
    switch (answer) {
    case Answer::NoMedia:
        return qstrdup("NoMedia");
    case Answer::Repeat:
        return qstrdup("Repeat");
    case Answer::Started:
        return qstrdup("Started");
    }
    return qstrdup("?");
}

// Jobs that block on a Gate exercise CommandThread and DisposalThreads, turns from requestStart()
// exercise PlaybackStatus, and lists of log lines exercise AudioOutputCheck. Each test builds its
// own objects, so none depends on the order of the others.
class TestPlayerThreads : public QObject
{
    Q_OBJECT

private slots:
    void commandsRunInOrderOnTheirOwnThread();
    void stuckCommandHoldsUpNoPoster();
    void finishLetsAStuckCommandGo();
    void throwingCommandEndsNothing();
    void stuckDisposalHoldsUpNoOther();
    void disposalFinishLetsStuckTasksGo();

    void startNeedsAnAddress();
    void repeatedStartStartsNothingNew();
    void reportsOfAnEarlierTurnAreIgnored_data();
    void reportsOfAnEarlierTurnAreIgnored();
    void endedStartKeepsWhetherItPlayed();
    void newAddressEndsWhatPlays();
    void stopFromAnyThreadWinsOverReports();
    void missingAudioOutputCountsForTheStartUnderWay();

    void audioOutputCheckReadsLibVlcsLog_data();
    void audioOutputCheckReadsLibVlcsLog();
};

// Order is promised per poster only: commands of different posters may interleave, but each
// poster's 0 to 199 must arrive in sequence.
void TestPlayerThreads::commandsRunInOrderOnTheirOwnThread()
{
    constexpr int posters = 4;
    constexpr int perPoster = 200;
    std::vector<std::vector<int>> seen(posters); // touched by the command thread only, until finish()
    std::vector<std::thread::id> runners;
    // Declared after the vectors its commands refer to, so it is destroyed before them.
    CommandThread commands;

    std::vector<std::thread> threads;
    for (int poster = 0; poster < posters; ++poster) {
        threads.emplace_back([&, poster] {
            for (int i = 0; i < perPoster; ++i) {
                // The poster and i are copied because the command may run after the loop has moved
                // on.
                commands.post([&, poster, i] {
                    seen[static_cast<std::size_t>(poster)].push_back(i);
                    runners.push_back(std::this_thread::get_id());
                });
            }
        });
    }
    // Joined first, so that all 4 * 200 = 800 commands are posted before finish() is called.
    for (std::thread& thread : threads)
        thread.join();
    // True means that the queued commands have run, after which this thread may read the vectors
    // without a lock.
    QVERIFY(commands.finish(kGenerous));

    for (const std::vector<int>& sequence : seen) {
        QCOMPARE(static_cast<int>(sequence.size()), perPoster);
        for (int i = 0; i < perPoster; ++i)
            QCOMPARE(sequence[static_cast<std::size_t>(i)], i);
    }
    QCOMPARE(static_cast<int>(runners.size()), posters * perPoster);
    for (std::thread::id runner : runners) {
        QCOMPARE(runner, runners.front());
        QVERIFY(runner != std::this_thread::get_id());
    }
}

void TestPlayerThreads::stuckCommandHoldsUpNoPoster()
{
    Gate gate;
    // Atomic because it is read here while the command thread may be changing it.
    std::atomic<int> ran{0};
    CommandThread commands;
    commands.post([&] {
        gate.wait();
        ++ran;
    });

    // A poster on another thread (the recording job's) is not held up either.
    std::thread([&] { commands.post([&] { ++ran; }); }).join();
    commands.post([&] { ++ran; });
    // Posting returned although the first command is stuck, and the other two wait behind it
    // instead of overtaking it.
    QCOMPARE(ran.load(), 0);

    gate.open();
    // The gate has to be open by now, or finish() would sit out its whole limit. It then lets the
    // queue drain, which gives 1 + 2 = 3.
    QVERIFY(commands.finish(kGenerous));
    QCOMPARE(ran.load(), 3);
}

void TestPlayerThreads::finishLetsAStuckCommandGo()
{
    // Shared ownership, because the stuck thread outlives the CommandThread and may outlive this
    // function. A reference to a local would dangle.
    auto gate = std::make_shared<Gate>();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    auto ranAfterFinish = std::make_shared<std::atomic<bool>>(false);
    {
        CommandThread commands;
        commands.post([gate, returned] {
            gate->wait();
            *returned = true;
        });
        const auto before = std::chrono::steady_clock::now();
        // False reports that the limit passed with a command still running.
        QVERIFY(!commands.finish(100ms));
        QVERIFY(std::chrono::steady_clock::now() - before < kGenerous);
        // Posted after finish() has given up, so this must not run, not even once the stuck
        // command returns.
        commands.post([ranAfterFinish] { *ranAfterFinish = true; });
        // Destroyed here, with its thread still stuck.
    }
    // Leaving the block did not wait for the command, which is still at the gate.
    QVERIFY(!*returned);

    gate->open();
    // The abandoned thread still carries on with its own copies of the pointers once the gate
    // opens.
    QTRY_VERIFY(*returned);
    // That something does not happen cannot be polled for, so a late command gets 100 ms to show
    // itself.
    QTest::qWait(100);
    QVERIFY(!*ranAfterFinish);
}

void TestPlayerThreads::throwingCommandEndsNothing()
{
    bool ranAfter = false;
    CommandThread commands;
    // An exception that left the thread's function would end the whole process through
    // std::terminate, so it has to be caught around each command.
    commands.post([] { throw std::runtime_error("boom"); });
    commands.post([&] { ranAfter = true; });
    // A plain bool is enough for ranAfter, as it is read only after finish() has succeeded.
    QVERIFY(commands.finish(kGenerous));
    QVERIFY(ranAfter);
}

void TestPlayerThreads::stuckDisposalHoldsUpNoOther()
{
    Gate gate;
    std::atomic<bool> quickDone{false};
    DisposalThreads disposals;
    // Captures the gate by reference, so this task has to be over before the test returns. The
    // finish() at the end sees to that.
    disposals.run([&] { gate.wait(); });
    disposals.run([&] { quickDone = true; });

    QTRY_VERIFY(quickDone);
    // Polled, since the quick task sets its flag before it has ended and may still be counted for
    // a moment.
    QTRY_COMPARE(disposals.running(), 1);
    // Another thread may ask how many are left.
    int seenElsewhere = -1;
    std::thread([&] { seenElsewhere = disposals.running(); }).join();
    QCOMPARE(seenElsewhere, 1);

    gate.open();
    QTRY_COMPARE(disposals.running(), 0);
    QVERIFY(disposals.finish(kGenerous));
}

// Giving up on a stuck task must neither lose count of it nor close the object to new ones.
void TestPlayerThreads::disposalFinishLetsStuckTasksGo()
{
    auto gate = std::make_shared<Gate>();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> laterRan{false};
    DisposalThreads disposals;
    disposals.run([gate, returned] {
        gate->wait();
        *returned = true;
    });
    // Ends by itself, so that only the stuck task is left when finish() gives up and the count is
    // 1, not 2.
    disposals.run([] {});

    QVERIFY(!disposals.finish(100ms));
    // A task that finish() stopped waiting for still counts as running until it really returns.
    QCOMPARE(disposals.running(), 1);

    // Still usable for new tasks.
    disposals.run([&] { laterRan = true; });
    QTRY_VERIFY(laterRan);

    gate->open();
    QTRY_VERIFY(*returned);
    QTRY_COMPARE(disposals.running(), 0);
    // With nothing left to wait for, the same call that failed before now succeeds.
    QVERIFY(disposals.finish(kGenerous));
}

void TestPlayerThreads::startNeedsAnAddress()
{
    PlaybackStatus status;
    QCOMPARE(status.requestStart().answer, Answer::NoMedia);
    // The result tells whether a start under way was ended, not whether the address was accepted.
    // It is false here and for the real address below, and an empty address leaves requestStart()
    // at NoMedia.
    QVERIFY(!status.setUrl(""));
    QCOMPARE(status.requestStart().answer, Answer::NoMedia);

    QVERIFY(!status.setUrl("http://127.0.0.1:9/live"));
    const PlaybackStatus::StartRequest request = status.requestStart();
    QCOMPARE(request.answer, Answer::Started);
    QCOMPARE(request.url, std::string("http://127.0.0.1:9/live"));
    QVERIFY(status.isCurrent(request.turn));
    // A granted start is current at once but counts as playing only after reportPlaying().
    QVERIFY(!status.isPlaying());
}

void TestPlayerThreads::repeatedStartStartsNothingNew()
{
    PlaybackStatus status;
    status.setUrl("http://127.0.0.1:9/live");
    const PlaybackStatus::StartRequest first = status.requestStart();
    status.reportPlaying(first.turn);

    // The address is unchanged and the first start is still under way, so the same turn comes back
    // and its playing state is kept.
    const PlaybackStatus::StartRequest again = status.requestStart();

    QCOMPARE(again.answer, Answer::Repeat);
    QCOMPARE(again.turn, first.turn);
    QVERIFY(status.isCurrent(first.turn));
    QVERIFY(status.isPlaying());
}

void TestPlayerThreads::reportsOfAnEarlierTurnAreIgnored_data()
{
    QTest::addColumn<bool>("startAgain");
    QTest::newRow("after a stop") << false;
    QTest::newRow("after a stop and a new start") << true;
}

void TestPlayerThreads::reportsOfAnEarlierTurnAreIgnored()
{
    QFETCH(bool, startAgain);
    PlaybackStatus status;
    status.setUrl("http://127.0.0.1:9/live");
    // Keeps the turn past its stop, as a slow player would, to report with it later.
    const PlaybackStatus::Turn stuck = status.requestStart().turn;
    // A stop retires the turn at once, without waiting for any report from the player.
    status.requestStop();
    QVERIFY(!status.isCurrent(stuck));
    if (startAgain)
        QCOMPARE(status.requestStart().answer, Answer::Started);

    // What a player stuck in its stop may still report.
    status.reportPlaying(stuck);
    // Neither report may touch the status, whether nothing is under way or a newer turn is.
    status.reportPlayable(stuck);
    QVERIFY(!status.isPlaying());
    QVERIFY(!status.hasPlayedSinceStart());
    // Taken for the new start, this end would make the next request answer Started instead of
    // Repeat.
    status.reportEnded(stuck);
    // An end of the earlier turn does not end a new start.
    QCOMPARE(status.requestStart().answer, startAgain ? Answer::Repeat : Answer::Started);
}

// isPlaying() falls when the turn ends, while hasPlayedSinceStart() outlasts both the end and a
// stop and is cleared by the next start.
void TestPlayerThreads::endedStartKeepsWhetherItPlayed()
{
    PlaybackStatus status;
    status.setUrl("http://127.0.0.1:9/live");

    const PlaybackStatus::Turn unplayable = status.requestStart().turn;
    status.reportPlaying(unplayable); // libVLC does so even for a web page
    status.reportEnded(unplayable);
    QVERIFY(!status.isPlaying());
    // reportPlaying() alone does not count as having played; that takes reportPlayable() too, as
    // in the second start below.
    QVERIFY(!status.hasPlayedSinceStart());

    const PlaybackStatus::StartRequest next = status.requestStart();
    // The end closed the first start, so this one is new and not a Repeat, although no stop was
    // requested.
    QCOMPARE(next.answer, Answer::Started);
    status.reportPlaying(next.turn);
    status.reportPlayable(next.turn);
    QVERIFY(status.isPlaying());
    QVERIFY(status.hasPlayedSinceStart());
    status.reportEnded(next.turn);
    QVERIFY(!status.isPlaying());
    QVERIFY(status.hasPlayedSinceStart());
    // Stopped after it ended: still a start that played.
    status.requestStop();
    QVERIFY(status.hasPlayedSinceStart());

    // Each start begins afresh.
    QCOMPARE(status.requestStart().answer, Answer::Started);
    QVERIFY(!status.hasPlayedSinceStart());
}

void TestPlayerThreads::newAddressEndsWhatPlays()
{
    PlaybackStatus status;
    QVERIFY(!status.setUrl("http://127.0.0.1:9/a"));
    const PlaybackStatus::Turn first = status.requestStart().turn;
    status.reportPlaying(first);

    // True because a start was under way: changing the address ends it just as a stop would.
    QVERIFY(status.setUrl("http://127.0.0.1:9/b"));
    QVERIFY(!status.isPlaying());
    QVERIFY(!status.isCurrent(first));
    QCOMPARE(status.url(), std::string("http://127.0.0.1:9/b"));
    // Nothing under way any more.
    QVERIFY(!status.setUrl("http://127.0.0.1:9/c"));
    const PlaybackStatus::StartRequest next = status.requestStart();
    QCOMPARE(next.answer, Answer::Started);
    // The start takes the latest address. The one set in between was never started.
    QCOMPARE(next.url, std::string("http://127.0.0.1:9/c"));
}

void TestPlayerThreads::stopFromAnyThreadWinsOverReports()
{
    PlaybackStatus status;
    status.setUrl("http://127.0.0.1:9/live");
    const PlaybackStatus::Turn turn = status.requestStart().turn;
    std::atomic<bool> stopped{false};

    // libVLC's event threads report while the monitor thread stops.
    std::vector<std::thread> reporters;
    for (int i = 0; i < 3; ++i) {
        reporters.emplace_back([&] {
            // Reports race with the stop for as long as the flag is down, so some may land just
            // before it and some just after.
            while (!stopped) {
                status.reportPlaying(turn);
                status.reportPlayable(turn);
            }
            // The flag goes up only after requestStop() has returned, so these 1000 reports all
            // come after the stop and must all be ignored.
            for (int more = 0; more < 1000; ++more)
                status.reportPlaying(turn);
        });
    }
    // Waits until a report has got through, so that the stop really has something playing to end.
    QTRY_VERIFY(status.isPlaying());
    std::thread monitor([&] {
        status.requestStop();
        stopped = true;
    });
    monitor.join();
    // Joined before the checks, so that no report is still to come that could change the result.
    for (std::thread& reporter : reporters)
        reporter.join();

    QVERIFY(!status.isPlaying());
    QVERIFY(!status.isCurrent(turn));
}

void TestPlayerThreads::missingAudioOutputCountsForTheStartUnderWay()
{
    PlaybackStatus status;
    status.setUrl("http://127.0.0.1:9/live");
    // Nothing under way: what a player stuck in its stop may still log.
    status.reportNoAudioOutput("alsa: early");
    // Without a start to belong to, the message is dropped and does not turn up in the next start
    // either.
    QVERIFY(status.noAudioOutput().empty());

    const PlaybackStatus::Turn turn = status.requestStart().turn;
    QVERIFY(status.noAudioOutput().empty());
    status.reportNoAudioOutput("alsa: first");
    // libVLC tries again for each block of sound, and says so again.
    status.reportNoAudioOutput("alsa: again");
    // The first reason of a start is kept and later ones do not replace it.
    QCOMPARE(status.noAudioOutput(), std::string("alsa: first"));
    // It stays said for the start once it has ended or been stopped.
    status.reportEnded(turn);
    QCOMPARE(status.noAudioOutput(), std::string("alsa: first"));
    status.requestStop();
    status.reportNoAudioOutput("alsa: late");
    QCOMPARE(status.noAudioOutput(), std::string("alsa: first"));

    QCOMPARE(status.requestStart().answer, Answer::Started);
    // A new start clears the reason, so an old failure is not held against it.
    QVERIFY(status.noAudioOutput().empty());
}

using LogMessages = QList<QStringList>; // each: object type, module, text, as libVLC logs them

// Each row is a log in order of arrival, and its reason is the answer expected for the last line
// only.
void TestPlayerThreads::audioOutputCheckReadsLibVlcsLog_data()
{
    QTest::addColumn<LogMessages>("messages");
    // What the last message makes of it: why the sound found no output; empty when it does not say so.
    QTest::addColumn<QString>("reason");

    // The line that triggers an answer. Lines from the audio output before it only supply the
    // words for the reason.
    const QStringList failed{QStringLiteral("decoder"), QStringLiteral("main"),
                             QStringLiteral("failed to create audio output")};
    // As libVLC 3.0 logs them on a machine without a sound card.
    const QStringList pulseRefused{QStringLiteral("audio output"), QStringLiteral("vlcpulse"),
                                   QStringLiteral("PulseAudio server connection failure: Connection refused")};
    // The expected reason is the first of these lines, although three from "main" follow: words
    // from a named module outrank the core's.
    const LogMessages alsaDefault{
        {QStringLiteral("audio output"), QStringLiteral("alsa"),
         QStringLiteral("cannot open ALSA device \"default\": No such file or directory")},
        {QStringLiteral("audio output"), QStringLiteral("main"), QStringLiteral("Audio output failed")},
        {QStringLiteral("audio output"), QStringLiteral("main"),
         QStringLiteral("The audio device \"default\" could not be used:\nNo such file or directory.")},
        {QStringLiteral("audio output"), QStringLiteral("main"), QStringLiteral("module not functional")},
    };
    // A module's words are prefixed with its name, while those from "main" are given without a
    // prefix.
    const QString alsaReason = QStringLiteral("alsa: cannot open ALSA device \"default\": No such file or directory");
    const QStringList noModule{QStringLiteral("audio output"), QStringLiteral("main"),
                               QStringLiteral("no suitable audio output module")};

    QTest::newRow("device that cannot be opened") << LogMessages{alsaDefault} + LogMessages{failed} << alsaReason;
    // Between two modules the later one wins, so the old refusal by vlcpulse does not hide the
    // failure of alsa.
    QTest::newRow("server refused when the player was made, then the device")
        << LogMessages{pulseRefused} + alsaDefault + LogMessages{failed} << alsaReason;
    QTest::newRow("no module at all") << LogMessages{noModule, failed}
                                      << QStringLiteral("no suitable audio output module");
    // The module's refusal is kept although the core speaks after it.
    QTest::newRow("module refused, none left")
        << LogMessages{pulseRefused, noModule, failed}
        << QStringLiteral("vlcpulse: PulseAudio server connection failure: Connection refused");
    // The line break inside the message becomes a space, so the reason fits on one line.
    QTest::newRow("core's words broken over lines")
        << LogMessages{alsaDefault.at(2), failed}
        << QStringLiteral("The audio device \"default\" could not be used: No such file or directory.");
    // With nothing remembered, the triggering line's own text serves as the reason.
    QTest::newRow("no words before") << LogMessages{failed} << QStringLiteral("failed to create audio output");
    // The first failure uses up the remembered refusal, so the second has only its own words left.
    QTest::newRow("words of an earlier attempt are not reused")
        << LogMessages{pulseRefused, failed, failed} << QStringLiteral("failed to create audio output");
    // However many output errors are logged, there is no answer until the decoder reports its
    // failure.
    QTest::newRow("output errors alone") << LogMessages{alsaDefault} << QString();
    // The decoder as sender is not enough; the text has to match as well.
    QTest::newRow("other decoder error") << LogMessages{alsaDefault.at(0),
                                                        {QStringLiteral("decoder"), QStringLiteral("main"),
                                                         QStringLiteral("buffer deadlock prevented")}}
                                         << QString();
}

void TestPlayerThreads::audioOutputCheckReadsLibVlcsLog()
{
    QFETCH(LogMessages, messages);
    QFETCH(QString, reason);
    AudioOutputCheck check;

    std::optional<std::string> last;
    for (const QStringList& message : messages) {
        // One check reads the whole list because it remembers earlier lines. Each answer
        // overwrites the one before, so the last remains.
        last = check.readError(message.at(0).toStdString(), message.at(1).toStdString(), message.at(2).toStdString());
    }

    // An empty reason in the table stands for no answer at all, not for an answer with empty text.
    QCOMPARE(last.has_value(), !reason.isEmpty());
    if (last)
        QCOMPARE(QString::fromStdString(*last), reason);
}

// No test here opens a window, so a QCoreApplication without a display is enough for the polling
// macros.
QTEST_GUILESS_MAIN(TestPlayerThreads)
#include "tst_player_threads.moc"
