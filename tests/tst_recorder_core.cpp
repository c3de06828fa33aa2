// The recorder core as the window runs it: its own monitor thread, the timetable it arms, and its stop.
#include "recording/alarm.h"
#include "recording/recorder_core.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "support/fake_clock.h"
#include "support/held_launcher.h"
#include "support/stream_server.h"
#include "support/test_support.h"
#include "support/tsan_qt_suppressions.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::FakeClock;
using testsupport::localMoment;

namespace {

// Every line of the activity log, for the test thread to look at.
class Lines
{
public:
    explicit Lines(ActivityLog& log)
        : m_log(log)
        , m_id(log.subscribe([this](const LogEntry& entry) {
            std::lock_guard lock(m_guard);
            (entry.isLine() ? m_lines : m_summaries) << QString::fromStdString(entry.text);
        }))
    {
    }
    ~Lines() { m_log.unsubscribe(m_id); }

    QStringList all() const
    {
        std::lock_guard lock(m_guard);
        return m_lines;
    }
    // The entries that ask for a user's attention, by their heading.
    QStringList summaries() const
    {
        std::lock_guard lock(m_guard);
        return m_summaries;
    }
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const QString& line : all()) {
            n += line.startsWith(prefix) ? 1 : 0;
        }
        return n;
    }

private:
    ActivityLog& m_log;
    mutable std::mutex m_guard;
    QStringList m_lines;
    QStringList m_summaries;
    ActivityLog::Subscription m_id;
};

// The fake clock, moved by the test only while every thread that sleeps on one of its alarms sleeps there: the
// monitor, and the thread that looks at the station before a start, which wakes at every move of the clock too. A
// run never sees the clock move under it, as no second of real time passes during a stand-in FFmpeg's few
// milliseconds. Each step is seen by every sleeper before the next.
class SteppedClock final : public Clock
{
public:
    explicit SteppedClock(FakeClock& clock)
        : m_clock(clock)
    {
    }

    time_point now() const override { return m_clock.now(); }
    std::unique_ptr<Alarm> makeAlarm() const override
    {
        return std::make_unique<GatedAlarm>(*this, m_clock.makeAlarm());
    }

    // Moves the clock on if each alarm's thread sleeps and has slept since the previous step, that is after it read
    // the clock that step left; false (and the clock unmoved) while one of them is awake or has not slept since.
    // Counting one thread's sleeps for all would let a step pass the monitor while only the other thread slept.
    bool stepWhileAsleep(FakeClock::duration step)
    {
        std::lock_guard gate(m_gate);
        if (m_sleepers.empty()) {
            return false;
        }
        for (const auto& [alarm, sleeper] : m_sleepers) {
            if (!sleeper.asleep || sleeper.sleeps == sleeper.sleepsAtStep) {
                return false;
            }
        }
        for (auto& [alarm, sleeper] : m_sleepers) {
            sleeper.sleepsAtStep = sleeper.sleeps;
        }
        m_clock.advance(step);
        return true;
    }

private:
    struct Sleeper
    {
        bool asleep = false;
        long sleeps = 0;
        long sleepsAtStep = 0;
    };

    // Returns from a sleep only through the gate, so a step taken under it comes before its thread looks at the
    // clock again.
    class GatedAlarm final : public Alarm
    {
    public:
        GatedAlarm(const SteppedClock& clock, std::unique_ptr<Alarm> alarm)
            : m_owner(clock)
            , m_alarm(std::move(alarm))
        {
            std::lock_guard gate(m_owner.m_gate);
            m_owner.m_sleepers[this] = {};
        }
        ~GatedAlarm() override
        {
            std::lock_guard gate(m_owner.m_gate);
            m_owner.m_sleepers.erase(this);
        }
        void sleep(std::optional<Clock::time_point> moment,
                   std::optional<std::chrono::steady_clock::time_point> limit) override
        {
            {
                std::lock_guard gate(m_owner.m_gate);
                Sleeper& sleeper = m_owner.m_sleepers[this];
                sleeper.asleep = true;
                ++sleeper.sleeps;
            }
            m_alarm->sleep(moment, limit);
            std::lock_guard gate(m_owner.m_gate);
            m_owner.m_sleepers[this].asleep = false;
        }
        void ring() override { m_alarm->ring(); }

    private:
        const SteppedClock& m_owner;
        std::unique_ptr<Alarm> m_alarm;
    };

    FakeClock& m_clock;
    mutable std::mutex m_gate;
    mutable std::map<const Alarm*, Sleeper> m_sleepers;
};

// Takes the step as soon as every sleeper sleeps, unless `done` comes first; false only if neither happens for
// a very long time.
bool waitToStep(SteppedClock& clock, FakeClock::duration step, const std::function<bool()>& done)
{
    QElapsedTimer waited;
    waited.start();
    while (!clock.stepWhileAsleep(step) && !done()) {
        if (waited.elapsed() > 60000) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::set<QString> threadIds()
{
    const QStringList ids = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return {ids.begin(), ids.end()};
}

// Each sleep of the thread that ended counts one: the kernel's count of the times it gave up its core.
long voluntarySwitches(const QString& threadId)
{
    // /proc files claim a size of 0, which QFile believes.
    std::ifstream status("/proc/self/task/" + threadId.toStdString() + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

} // namespace

using testsupport::HeldLauncher;

class TestRecorderCore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void eachGridMomentRecordsOnce();
    void clockSetBackIsFollowedWithinOneInterval();
    void closedGateRecordsNothing();
    void destroyingDuringARecordingLeavesFfmpegRecording();
    void severalProgrammesEachRecord_data();
    void severalProgrammesEachRecord();
    void ownMomentsInsideItsRecordingArePassedOver();
    void recordNowBeforeTheBroadcast_data();
    void recordNowBeforeTheBroadcast();
    void dueTogetherNeitherWaitsForTheOther();
    void comingRecordingNamesTheSoonestReserved();
    void marksWaitWhileReserved();
    void idleMonitorSleepsUntilItIsNeeded_data();
    void idleMonitorSleepsUntilItIsNeeded();
    void marginBeforeMovesTheStartNotTheProgramme();
    void stationIsLookedAtBeforeTheStart_data();
    void stationIsLookedAtBeforeTheStart();
    void recordingDueDuringALookStartsOnTime();

private:
    // A programme slot: its week_table, stime and dulation.
    struct Slot
    {
        QByteArray weekTable;
        QByteArray startTime;
        QByteArray minutes;
    };
    RecorderSettings settingsOf(const QString& ffmpeg, const QList<Slot>& programmes) const;
    // Slot 1 daily at 10:05 for 15 minutes, recording from `url` with its own further lines.
    RecorderSettings dailyAt1005(const QByteArray& url, const QByteArray& ownLines) const;
    // The working files the stand-in FFmpeg was asked to write, in the order asked.
    QStringList partsAsked() const;
    RecorderSettings settings(const QString& ffmpeg, const QByteArray& weekTable, const QByteArray& minutes,
                              const QByteArray& startTime = "06:45") const;
    // On the fake clock; null: real child processes.
    RecorderCore::Parts parts(ProcessLauncher* launcher = nullptr)
    {
        RecorderCore::Parts parts;
        parts.clock = &m_clock;
        parts.launcher = launcher;
        return parts;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    FakeClock m_clock;
};

void TestRecorderCore::initTestCase()
{
    // Before any thread exists: tzset must not race with localtime_r.
    qputenv("TZ", "Asia/Tokyo");
    tzset();
}

void TestRecorderCore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    qputenv("FAKE_FFMPEG_ARGS", QFile::encodeName(m_dir->filePath(QStringLiteral("args.txt"))));
    qputenv("FAKE_FFMPEG_PID", QFile::encodeName(m_dir->filePath(QStringLiteral("pid.txt"))));
    m_clock.set(localMoment(2026, 12, 14, 10, 0)); // a Monday
}

RecorderSettings TestRecorderCore::settings(const QString& ffmpeg, const QByteArray& weekTable,
                                            const QByteArray& minutes, const QByteArray& startTime) const
{
    QByteArray text = "[SECTION1]\nffmpegdir = \"" + testsupport::dataPath(ffmpeg).toUtf8()
        + "\"\ndata4 = " + m_dir->path().toUtf8() + "/\nstreamurl = http://127.0.0.1:9/live\n";
    text += "[CH1]\nchannel = 番組\nback_color = x\nstime = " + startTime + "\ndulation = " + minutes
        + "\nfile_name = prog\nweek_table = " + weekTable + "\nweek_comment = 説明\n";
    Expected<IniFile, Failure> parsed = IniFile::parse(text.toStdString(), "settings_kelbaru.ini");
    if (!parsed) {
        qFatal("%s", parsed.error().text.c_str());
    }
    return readRecorderSettings(parsed.value());
}

RecorderSettings TestRecorderCore::settingsOf(const QString& ffmpeg, const QList<Slot>& programmes) const
{
    QByteArray text = "[SECTION1]\nffmpegdir = \"" + testsupport::dataPath(ffmpeg).toUtf8()
        + "\"\ndata4 = " + m_dir->path().toUtf8() + "/\nstreamurl = http://127.0.0.1:9/live\n";
    for (int i = 0; i < programmes.size(); ++i) {
        const QByteArray n = QByteArray::number(i + 1);
        text += "[CH" + n + "]\nchannel = 番組" + n + "\nback_color = x\nstime = " + programmes[i].startTime
            + "\ndulation = " + programmes[i].minutes + "\nfile_name = prog" + n
            + "\nweek_table = " + programmes[i].weekTable + "\nweek_comment = 説明\n";
    }
    Expected<IniFile, Failure> parsed = IniFile::parse(text.toStdString(), "settings_kelbaru.ini");
    if (!parsed) {
        qFatal("%s", parsed.error().text.c_str());
    }
    return readRecorderSettings(parsed.value());
}

RecorderSettings TestRecorderCore::dailyAt1005(const QByteArray& url, const QByteArray& ownLines) const
{
    const QByteArray text = "[SECTION1]\nffmpegdir = \""
        + testsupport::dataPath(QStringLiteral("fake_ffmpeg.sh")).toUtf8() + "\"\ndata4 = " + m_dir->path().toUtf8()
        + "/\nstreamurl = " + url
        + "\n[CH1]\nchannel = まいにち英会話\nback_color = x\nstime = 10:05\ndulation = 15\nfile_name = prog\n"
          "week_table = 0\nweek_comment = 説明\n"
        + ownLines;
    Expected<IniFile, Failure> parsed = IniFile::parse(text.toStdString(), "settings_kelbaru.ini");
    if (!parsed) {
        qFatal("%s", parsed.error().text.c_str());
    }
    return readRecorderSettings(parsed.value());
}

QStringList TestRecorderCore::partsAsked() const
{
    QFile file(m_dir->filePath(QStringLiteral("args.txt.parts")));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList parts;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        parts << line.section(QLatin1Char(' '), 1);
    }
    return parts;
}

void TestRecorderCore::eachGridMomentRecordsOnce()
{
    ActivityLog log;
    Lines lines(log);
    RecorderCore core(settings(QStringLiteral("fake_ffmpeg.sh"), "8", "1"), log, parts());
    const Clock::time_point armed = m_clock.now();
    core.openGate();
    core.start();

    for (int moment = 1; moment <= 3; ++moment) {
        m_clock.advance(70s);
        // The monitor sleeps until the moment; moving the clock is what wakes it, as setting the system clock does.
        QTRY_COMPARE(lines.count(QStringLiteral("録音中です")), moment);
        // The run is over once the core names the next recording; a moment reached before that would pass
        // during the run, and such moments are skipped.
        QTRY_COMPARE(lines.count(QStringLiteral("次の録音")), moment + 1);
    }
    // Nothing more without a new moment, and the next one keeps the grid.
    QTRY_COMPARE(core.timetable().nextDue(), std::optional(armed + 4 * 70s));
    QTest::qWait(200);
    QCOMPARE(lines.count(QStringLiteral("録音中です")), 3);
}

void TestRecorderCore::clockSetBackIsFollowedWithinOneInterval()
{
    ActivityLog log;
    Lines lines(log);
    SteppedClock clock(m_clock);
    RecorderCore::Parts steppedParts;
    steppedParts.clock = &clock;
    // Counted on the recording's thread before it can end: a recording that is over before the test looks, its
    // lines not yet delivered, is still seen, and no step is taken after it.
    std::atomic<int> started = 0;
    steppedParts.recordingStarted = [&started] { ++started; };
    RecorderCore core(settings(QStringLiteral("fake_ffmpeg.sh"), "8", "1"), log, std::move(steppedParts));
    core.openGate();
    core.start();
    m_clock.advance(70s);
    QTRY_COMPARE(lines.count(QStringLiteral("次の録音")), 2);
    QCOMPARE(started.load(), 1);

    // An hour back: the next grid moment was an hour and 70 s away. The clock then runs on a second at a time,
    // as a real one would, each step seen by the monitor before the next and none once a recording has begun:
    // the monitor sleeps again as soon as it has handed the recording its thread, before the recording's first
    // line, and a step then would make the recording late.
    const Clock::time_point setBack = m_clock.now() - 1h + 20s;
    m_clock.set(setBack);
    const auto recordedAgain = [&] { return !core.recordings().empty() || started.load() == 2; };
    // A step of nothing: the first second is taken only after the monitor has seen the clock set back.
    QVERIFY(waitToStep(clock, 0s, recordedAgain));
    while (!recordedAgain() && m_clock.now() - setBack < 80s) {
        QVERIFY(waitToStep(clock, 1s, recordedAgain));
    }
    QTRY_COMPARE(lines.count(QStringLiteral("録音終了")), 2);
    QVERIFY2(m_clock.now() - setBack <= 71s, qPrintable(lines.all().join(QLatin1Char('\n'))));
    // The second run recorded its whole minute in one part: no drop was taken from a moving clock.
    QCOMPARE(lines.count(QStringLiteral("配信が途切れました")), 0);
}

void TestRecorderCore::closedGateRecordsNothing()
{
    ActivityLog log;
    Lines lines(log);
    RecorderCore core(settings(QStringLiteral("fake_ffmpeg.sh"), "8", "1"), log, parts());
    core.start();
    m_clock.advance(70s);
    // The moment is used up all the same.
    QTRY_COMPARE(core.timetable().nextDue(), std::optional(m_clock.now() + 70s));
    QCOMPARE(lines.count(QStringLiteral("録音中です")), 0);
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("args.txt"))));
}

void TestRecorderCore::destroyingDuringARecordingLeavesFfmpegRecording()
{
    ActivityLog log;
    Lines lines(log);
    const QString pidFile = m_dir->filePath(QStringLiteral("pid.txt"));
    auto core =
        std::make_unique<RecorderCore>(settings(QStringLiteral("fake_ffmpeg_long.sh"), "0", "60"), log, parts());
    core->openGate();
    core->start();
    m_clock.set(localMoment(2026, 12, 15, 6, 45));
    QTRY_VERIFY(QFile::exists(pidFile));
    const auto ffmpeg = static_cast<pid_t>(testsupport::processIdIn(pidFile));
    QVERIFY(ffmpeg > 0);

    QElapsedTimer closing;
    closing.start();
    core.reset();
    // Not a speed check: without the stop the destructor would wait for the programme's hour.
    QVERIFY2(closing.elapsed() < 10000, qPrintable(QString::number(closing.elapsed())));
    qInfo("closed during a recording in %lld ms", static_cast<long long>(closing.elapsed()));

    // Neither waited for nor killed: it records on; its working files wait for the next start.
    QCOMPARE(::kill(ffmpeg, 0), 0);
    const QStringList hidden = QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden);
    QVERIFY2(hidden.filter(QStringLiteral(".owner")).size() == 1, qPrintable(hidden.join(QLatin1Char(' '))));
    QVERIFY(lines.all().last().contains(QStringLiteral("次の起動時に保存します")));
    ::kill(ffmpeg, SIGKILL);
}

void TestRecorderCore::severalProgrammesEachRecord_data()
{
    // Slot 1 and slot 3 are reserved (slot 2 is not); slot 3 starts `later` minutes after slot 1, while slot 1 still
    // records.
    QTest::addColumn<int>("later");

    QTest::newRow("due at the same moment") << 0;
    QTest::newRow("one starts while the other records") << 2;
}

void TestRecorderCore::severalProgrammesEachRecord()
{
    QFETCH(int, later);

    ActivityLog log;
    Lines lines(log);
    const QByteArray second = "10:0" + QByteArray::number(1 + later);
    RecorderCore core(settingsOf(QStringLiteral("fake_ffmpeg_live.sh"),
                                 {{"0", "10:01", "60"}, {"0", "10:01", "60"}, {"月", second, "30"}}),
                      log, parts());
    QVERIFY(core.mark(3, true));
    core.openGate();
    QCOMPARE(lines.all().last(), QStringLiteral("次の録音: 12月14日（月）10:01 から 60 分「番組1」"));
    core.start();

    m_clock.set(localMoment(2026, 12, 14, 10, 1));
    QTRY_COMPARE(partsAsked().size(), later == 0 ? 2 : 1);
    if (later > 0) {
        m_clock.set(localMoment(2026, 12, 14, 10, 1 + later));
        QTRY_COMPARE(partsAsked().size(), 2);
    }
    // Each its own FFmpeg and working files, named after its own programme; the slot not marked records nothing.
    QStringList asked = partsAsked();
    asked.sort();
    QCOMPARE(asked,
             (QStringList{m_dir->filePath(QStringLiteral(".prog1_20261214_1001.m4a.part1.mp4")),
                          m_dir->filePath(QStringLiteral(".prog3_20261214_100%1.m4a.part1.mp4").arg(1 + later))}));
    QTRY_COMPARE(core.recordings().size(), std::size_t(2));
    const std::vector<RecordingStatus> running = core.recordings();
    QCOMPARE(running.at(0).title, std::string("番組1"));
    QCOMPARE(running.at(0).length, std::chrono::seconds(3600));
    QCOMPARE(running.at(1).title, std::string("番組3"));
    QCOMPARE(running.at(1).length, std::chrono::seconds(1800));
    QCOMPARE(running.at(0).elapsed, std::chrono::seconds(60 * later));

    // Both hold audio before they are stopped, so that each has a file to save.
    for (const QString& part : partsAsked()) {
        QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(part).size() > 2000, qPrintable(lines.all().join(QLatin1Char('\n'))),
                                  20000);
    }
    for (const RecordingStatus& recording : running) {
        core.stopRecording(recording.id);
    }
    QTRY_COMPARE_WITH_TIMEOUT(lines.count(QStringLiteral("録音を途中で停止しました")), 2, 30000);
    QTRY_COMPARE(core.recordings().size(), std::size_t(0));
    for (const QString& name :
         {QStringLiteral("prog1_20261214_1001.m4a"), QStringLiteral("prog3_20261214_100%1.m4a").arg(1 + later)}) {
        QVERIFY2(QFileInfo(m_dir->filePath(name)).size() > 1000, qPrintable(lines.all().join(QLatin1Char('\n'))));
    }
    // Stopped by the user: nothing for a notification.
    QVERIFY2(lines.summaries().isEmpty(), qPrintable(lines.summaries().join(QLatin1Char('\n'))));
}

void TestRecorderCore::ownMomentsInsideItsRecordingArePassedOver()
{
    ActivityLog log;
    Lines lines(log);
    HeldLauncher launcher;
    // Every 70 s, three minutes long: the next two moments fall inside the first recording.
    RecorderCore core(settingsOf(QStringLiteral("fake_ffmpeg.sh"), {{"8", "06:45", "3"}}), log, parts(&launcher));
    core.openGate();
    core.start();
    m_clock.advance(70s);
    QTRY_COMPARE(launcher.outputs().size(), 1);
    for (int moment = 2; moment <= 3; ++moment) {
        m_clock.advance(70s);
        // The moment was taken and passed over: the entry waits for the next one.
        QTRY_COMPARE(core.timetable().nextDue(), std::optional(m_clock.now() + 70s));
    }
    QCOMPARE(launcher.outputs().size(), 1);
    QCOMPARE(core.recordings().size(), std::size_t(1));
    QCOMPARE(lines.count(QStringLiteral("録音中です")), 1);
    core.stopRecording(core.recordings().front().id);
    QTRY_COMPARE(core.recordings().size(), std::size_t(0));
    QCOMPARE(lines.count(QStringLiteral("録音を途中で停止しました")), 1);
}

void TestRecorderCore::recordNowBeforeTheBroadcast_data()
{
    QTest::addColumn<int>("secondsBefore");
    QTest::addColumn<int>("recordings");

    // It would end two minutes before the broadcast does: the broadcast gets its own recording.
    QTest::newRow("two minutes before") << 120 << 2;
    // Within what a start may be late and still be on time: it is the broadcast's recording.
    QTest::newRow("a second before") << 1 << 1;
}

void TestRecorderCore::recordNowBeforeTheBroadcast()
{
    QFETCH(int, secondsBefore);
    QFETCH(int, recordings);

    ActivityLog log;
    Lines lines(log);
    HeldLauncher launcher;
    const Clock::time_point broadcast = localMoment(2026, 12, 14, 6, 45);
    m_clock.set(broadcast - std::chrono::seconds(secondsBefore));
    RecorderCore core(settingsOf(QStringLiteral("fake_ffmpeg.sh"), {{"0", "06:45", "15"}}), log, parts(&launcher));
    core.openGate();
    core.start();
    QVERIFY(core.recordNow());
    QTRY_COMPARE(launcher.outputs().size(), 1);

    m_clock.set(broadcast);
    // The moment has been taken once the entry waits for tomorrow's.
    QTRY_COMPARE(core.timetable().nextDue(), std::optional(broadcast + 24h));
    // Decided before the entry moved on.
    QCOMPARE(int(core.recordings().size()), recordings);
    QTRY_COMPARE(launcher.outputs().size(), recordings);
    if (recordings == 2) {
        QVERIFY2(launcher.outputs().last().contains(QStringLiteral("_20261214_0645.m4a")),
                 qPrintable(launcher.outputs().last()));
    }
    // A click meanwhile still records nothing twice.
    QVERIFY(!core.recordNow());
    QCOMPARE(launcher.outputs().size(), recordings);
    for (const RecordingStatus& running : core.recordings()) {
        core.stopRecording(running.id);
    }
    QTRY_COMPARE(core.recordings().size(), std::size_t(0));
}

void TestRecorderCore::dueTogetherNeitherWaitsForTheOther()
{
    ActivityLog log;
    Lines lines(log);
    HeldLauncher launcher;
    auto core =
        std::make_unique<RecorderCore>(settingsOf(QStringLiteral("fake_ffmpeg.sh"),
                                                  {{"0", "10:01", "60"}, {"月水", "10:01", "30"}, {"0", "10:01", "5"}}),
                                       log, parts(&launcher));
    QVERIFY(core->mark(2, true));
    QVERIFY(core->mark(3, true));
    core->openGate();
    core->start();
    m_clock.set(localMoment(2026, 12, 14, 10, 1));
    // Three FFmpegs at once: none was started after another had ended.
    QTRY_COMPARE(launcher.outputs().size(), 3);
    QCOMPARE(launcher.mostAtOnce(), 3);
    QStringList outputs = launcher.outputs();
    outputs.sort();
    QCOMPARE(outputs,
             (QStringList{m_dir->filePath(QStringLiteral(".prog1_20261214_1001.m4a.part1.mp4")),
                          m_dir->filePath(QStringLiteral(".prog2_20261214_1001.m4a.part1.mp4")),
                          m_dir->filePath(QStringLiteral(".prog3_20261214_1001.m4a.part1.mp4"))}));
    QTRY_COMPARE(core->recordings().size(), std::size_t(3));
    // Closing lets go of all three within moments.
    core.reset();
    QCOMPARE(lines.count(QStringLiteral("終了するため録音から離れます")), 3);
}

void TestRecorderCore::comingRecordingNamesTheSoonestReserved()
{
    ActivityLog log;
    Lines lines(log);
    // Monday 10:00: slot 1 next on Wednesday, slot 2 on Tuesday, slot 3 (never marked) today.
    RecorderCore core(settingsOf(QStringLiteral("fake_ffmpeg.sh"),
                                 {{"水", "07:00", "15"}, {"火木", "21:30", "30"}, {"0", "11:00", "15"}}),
                      log, parts());
    QCOMPARE(core.comingRecordingLine("次の録音: "), std::string("次の録音: 12月16日（水）07:00 から 15 分「番組1」"));
    QVERIFY(core.mark(2, true));
    QCOMPARE(core.comingRecordingLine("次の録音: "), std::string("次の録音: 12月15日（火）21:30 から 30 分「番組2」"));
    QVERIFY(core.mark(2, false));
    QCOMPARE(core.timetable().entries().size(), std::size_t(1));
    // The chosen programme marked as well is armed once.
    QVERIFY(core.mark(1, true));
    QCOMPARE(core.timetable().entries().size(), std::size_t(1));
}

void TestRecorderCore::marksWaitWhileReserved()
{
    ActivityLog log;
    Lines lines(log);
    RecorderCore core(settingsOf(QStringLiteral("fake_ffmpeg.sh"), {{"0", "07:00", "15"}, {"0", "08:00", "15"}}), log,
                      parts());
    core.openGate();
    QVERIFY(!core.mark(2, true));
    QVERIFY(lines.all().last().startsWith(QStringLiteral("予約中は番組の印を変えられません")));
    QCOMPARE(core.markedSlots(), std::set<int>{});
    QCOMPARE(core.timetable().entries().size(), std::size_t(1));
    core.closeGate();
    QVERIFY(core.mark(2, true));
    QCOMPARE(core.timetable().entries().size(), std::size_t(2));
}

void TestRecorderCore::idleMonitorSleepsUntilItIsNeeded_data()
{
    // On the fake clock's alarm, which only the test moves: the system clock's alarm rightly wakes whenever anyone
    // on the machine sets the clock (the monitor tests do), so it could not tell a poll from a set.
    QTest::addColumn<bool>("gateOpen");

    QTest::newRow("reservation off") << false;
    QTest::newRow("reservation on") << true;
}

void TestRecorderCore::idleMonitorSleepsUntilItIsNeeded()
{
    QFETCH(bool, gateOpen);

    ActivityLog log;
    const std::set<QString> before = threadIds();
    // Every day at 13:00, three hours from the test's 10:00: nothing is due while the thread is watched.
    RecorderCore core(settings(QStringLiteral("fake_ffmpeg.sh"), "0", "15", "13:00"), log, parts());
    if (gateOpen) {
        core.openGate();
    }
    core.start();
    // Past its start-up and the look for a crash's leftovers: asleep on the timetable.
    QTRY_COMPARE(core.timetable().waitingThreads(), 1);
    // The monitor among the threads the core started (crash recovery has one of its own).
    QStringList started;
    for (const QString& id : threadIds()) {
        std::ifstream comm("/proc/self/task/" + id.toStdString() + "/comm");
        std::string name;
        std::getline(comm, name);
        if (!before.count(id) && name == "kelbaru-monitor") {
            started << id;
        }
    }
    QCOMPARE(started.size(), 1);
    const QString monitor = started.first();

    const long first = voluntarySwitches(monitor);
    QVERIFY(first >= 0);
    std::this_thread::sleep_for(2s);
    const long wakeUps = voluntarySwitches(monitor) - first;
    // A thread that looked at the clock even once a second would have woken twice.
    QVERIFY2(wakeUps <= 1, qPrintable(QStringLiteral("%1 wake-ups in 2 s").arg(wakeUps)));
    QCOMPARE(core.timetable().waitingThreads(), 1);
}

void TestRecorderCore::marginBeforeMovesTheStartNotTheProgramme()
{
    ActivityLog log;
    Lines lines(log);
    HeldLauncher launcher;
    // Monday 10:00.
    RecorderCore core(dailyAt1005("http://127.0.0.1:9/live", "margin_before = 30\nmargin_after = 60\n"), log,
                      parts(&launcher));
    const Clock::time_point programme = localMoment(2026, 12, 14, 10, 5);
    QCOMPARE(core.timetable().nextDue(), std::optional(programme - 30s));
    // Told by the programme's own start.
    QCOMPARE(core.comingRecordingLine("次の録音: "),
             std::string("次の録音: 12月14日（月）10:05 から 15 分「まいにち英会話」"));
    core.openGate();
    core.start();

    m_clock.set(programme - 30s);
    QTRY_COMPARE(launcher.outputs().size(), 1);
    QVERIFY2(launcher.outputs().first().endsWith(QStringLiteral("/.prog_20261214_1005.m4a.part1.mp4")),
             qPrintable(launcher.outputs().first()));
    QTRY_VERIFY2(lines.all().contains(QStringLiteral("録音中です 900 秒（前 30 秒・後 60 秒を含めて録音します）")),
                 qPrintable(lines.all().join(QLatin1Char('\n'))));
    // Tomorrow's, margin ahead as today's.
    QTRY_COMPARE(core.timetable().nextDue(), std::optional(programme + 24h - 30s));
    const std::vector<RecordingStatus> running = core.recordings();
    QCOMPARE(running.size(), std::size_t(1));
    QCOMPARE(running.front().elapsed, 0s); // the programme has not begun
    QCOMPARE(running.front().length, 15min);
    // A click meanwhile: the programme is being recorded.
    QVERIFY(!core.recordNow());
    QCOMPARE(launcher.outputs().size(), 1);
    core.stopRecording(running.front().id);
    QTRY_COMPARE(core.recordings().size(), std::size_t(0));
}

void TestRecorderCore::stationIsLookedAtBeforeTheStart_data()
{
    QTest::addColumn<QString>("answer"); // what the station's path answers
    QTest::addColumn<bool>("reserved");
    QTest::addColumn<QString>("reason"); // in the warning; empty: nothing is said

    QTest::newRow("404") << "404" << true << "404 Not Found";
    QTest::newRow("403") << "403" << true << "403 Forbidden (access denied)";
    QTest::newRow("503") << "503" << true << "5XX Server Error reply";
    QTest::newRow("refused") << "refused" << true << "Connection refused";
    QTest::newRow("web page") << "page" << true << "音声ではありません（text/html）";
    QTest::newRow("audio") << "audio" << true << QString();
    // Audio, behind a certificate nobody vouches for: the recording's FFmpeg would refuse it too.
    QTest::newRow("untrusted certificate") << "https" << true << "Input/output error";
    QTest::newRow("not reserved") << "404" << false << QString();
}

void TestRecorderCore::stationIsLookedAtBeforeTheStart()
{
    QFETCH(QString, answer);
    QFETCH(bool, reserved);
    QFETCH(QString, reason);

    testsupport::StreamServer server(answer == QLatin1String("https") ? testsupport::StreamServer::Scheme::Https
                                                                      : testsupport::StreamServer::Scheme::Http);
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    if (answer == QLatin1String("audio") || answer == QLatin1String("https")) {
        server.route(QStringLiteral("live"), testsupport::StreamServer::Response::endless());
    } else if (answer == QLatin1String("page")) {
        server.route(
            QStringLiteral("live"),
            testsupport::StreamServer::Response::document("text/html", "<html><body>お探しのページは</body></html>"));
    } else if (answer != QLatin1String("refused")) {
        server.route(QStringLiteral("live"), testsupport::StreamServer::Response::status(answer.toInt()));
    }
    const QString url = answer == QLatin1String("refused") ? QStringLiteral("http://127.0.0.1:9/live")
                                                           : server.url(QStringLiteral("live"));
    ActivityLog log;
    Lines lines(log);
    HeldLauncher launcher;
    RecorderCore core(dailyAt1005(url.toUtf8(), "margin_before = 30\n"), log, parts(&launcher));
    const Clock::time_point begins = localMoment(2026, 12, 14, 10, 5) - 30s;
    QCOMPARE(core.stationLooks().nextDue(), std::optional(begins - 3min));
    if (reserved) {
        core.openGate();
    }
    core.start();
    const QStringList before = lines.all();

    m_clock.set(begins - 3min);
    // The look is over once its entry waits for tomorrow's.
    QTRY_COMPARE(core.stationLooks().nextDue(), std::optional(begins - 3min + 24h));
    // Neither of the two gets as far as a request.
    if (answer != QLatin1String("refused") && answer != QLatin1String("https")) {
        QCOMPARE(server.requestCount(QStringLiteral("live")), reserved ? 1 : 0);
    }
    if (reason.isEmpty()) {
        QCOMPARE(lines.all(), before);
        QCOMPARE(lines.summaries(), QStringList());
    } else {
        const QString warning = QStringLiteral("3 分後の「まいにち英会話」: 放送局に接続できません（%1）。streamurl "
                                               "を確かめてください: %2")
                                    .arg(reason, url);
        QCOMPARE(lines.all(), before + QStringList{warning});
        QCOMPARE(lines.summaries(), QStringList{QStringLiteral("放送局に接続できません")});
    }
    // Nothing was recorded for it; the recording comes at its own time.
    QCOMPARE(launcher.outputs().size(), 0);
}

void TestRecorderCore::recordingDueDuringALookStartsOnTime()
{
    testsupport::StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("live"), testsupport::StreamServer::Response::silent());
    ActivityLog log;
    Lines lines(log);
    HeldLauncher launcher;
    RecorderCore::Parts withLook = parts(&launcher);
    withLook.stationLookTimeout = 3s;
    RecorderCore core(dailyAt1005(server.url(QStringLiteral("live")).toUtf8(), QByteArray()), log, std::move(withLook));
    const Clock::time_point begins = localMoment(2026, 12, 14, 10, 5);
    core.openGate();
    core.start();

    m_clock.set(begins - 3min);
    QTRY_COMPARE(server.requestCount(QStringLiteral("live")), 1);
    // The station keeps the look waiting; the recording starts all the same.
    m_clock.set(begins);
    QTRY_COMPARE(launcher.outputs().size(), 1);
    QTRY_VERIFY2(
        lines.all().contains(QStringLiteral("3 分後の「まいにち英会話」: 放送局に接続できません（3 秒以内に読めま"
                                            "せんでした）。streamurl を確かめてください: ")
                             + server.url(QStringLiteral("live"))),
        qPrintable(lines.all().join(QLatin1Char('\n'))));
    for (const RecordingStatus& running : core.recordings()) {
        core.stopRecording(running.id);
    }
    QTRY_COMPARE(core.recordings().size(), std::size_t(0));
}

QTEST_GUILESS_MAIN(TestRecorderCore)
#include "tst_recorder_core.moc"
