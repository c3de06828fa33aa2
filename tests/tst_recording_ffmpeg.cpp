#include "ledger/keep_newest.h"
#include "ledger/ledger.h"
#include "ledger/rows.h"
#include "recording/parted_recording.h"
#include "recording/recording_job.h"
#include "recording/recovery.h"
#include "recording/stop_signal.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "support/recovery_lines.h"
#include "support/stream_server.h"
#include "support/test_audio.h"
#include "support/tone_check.h"
#include "support/tsan_qt_suppressions.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <ctime>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using testsupport::decodingErrors;
using testsupport::heardSeconds;
using testsupport::missingSeconds;
using testsupport::recoverInterruptedRecordings;
using testsupport::repeatedSeconds;
using testsupport::StreamServer;
using Response = StreamServer::Response;
using Outcome = RecordingResult::Outcome;
using namespace std::chrono_literals;

// Lets an Outcome be a column of a test table, as failuresLeaveNoFile_data() uses it. Mishap and
// StopMoment are not registered and travel through their tables as int.
Q_DECLARE_METATYPE(Outcome)

namespace {

// The system clock, remembering its first reading: the start moment the job stamps everything with.
class WatchedClock final : public Clock
{
public:
    time_point now() const override
    {
        const time_point reading = std::chrono::system_clock::now();
        // Later readings leave the first one alone. A recording that starts at 06:45:58 and ends
        // at 06:46:20 is therefore still expected under the name and the log stamp of 0645.
        if (!m_first) {
            m_first = reading;
        }
        return reading;
    }

    // Gives the epoch when the clock was never read. Tests with a recording thread call this only
    // after joining it, since the value has no lock.
    time_point first() const { return m_first.value_or(time_point{}); }

private:
    // Mutable because now() is const in the Clock interface and still has to note the reading.
    mutable std::optional<time_point> m_first;
};

// Formats a moment in local time with a strftime pattern: 06:45 on 6 May 2024 with
// "_%Y%m%d_%H%M.m4a" gives "_20240506_0645.m4a".
QString stamp(Clock::time_point moment, const char* pattern)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
    std::tm local{};
    localtime_r(&seconds, &local);
    // strftime returns 0 when the text does not fit, which would make the result an empty string.
    // The patterns used here need fewer than 20 characters.
    char buffer[64];
    return QString::fromUtf8(buffer, static_cast<int>(std::strftime(buffer, sizeof buffer, pattern, &local)));
}

// ffprobe's view of a file's container: duration, tags, format name.
QJsonObject probeFormat(const QString& path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_format"), QStringLiteral("-of"),
                 QStringLiteral("json"), path});
    // A time-out, a crash and an error status all give an empty object. Its missing fields then
    // read as empty strings and 0, so the caller's comparison fails instead of the helper.
    if (!probe.waitForFinished(60000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
        return {};
    }
    return QJsonDocument::fromJson(probe.readAllStandardOutput()).object().value(QStringLiteral("format")).toObject();
}

double probedSeconds(const QString& path)
{
    return probeFormat(path).value(QStringLiteral("duration")).toString().toDouble();
}

// Files whose name starts with a dot: the working files of a recording.
QStringList hiddenFiles(const QString& directory)
{
    QStringList found;
    // Without QDir::Hidden the iterator would leave out the very names looked for. It does not
    // descend into subdirectories.
    QDirIterator it(directory, QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).fileName().startsWith(QLatin1Char('.'))) {
            found << path;
        }
    }
    // The iterator promises no order, and the result is compared with fixed lists.
    found.sort();
    return found;
}

// The process whose command line holds `text`, or 0.
pid_t processWith(const QString& text)
{
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool number = false;
        // Entries of /proc that are not processes, such as "sys", fail the conversion and leave
        // `number` false.
        const pid_t pid = it.fileName().toInt(&number);
        QFile commandLine(it.filePath() + QStringLiteral("/cmdline"));
        // The kernel separates arguments with NUL bytes; turned into spaces they make one
        // searchable text. A process that ended since the listing cannot be opened and is passed
        // over, and one that is dead but not yet reaped has an empty command line, so it does not
        // match. Callers search for paths below their own temporary directory, which keeps FFmpeg
        // processes of other runs out.
        if (number && commandLine.open(QIODevice::ReadOnly)
            && QString::fromUtf8(commandLine.readAll().replace('\0', ' ')).contains(text)) {
            return pid;
        }
    }
    return 0;
}

// A PartedRecording's record() on a thread of its own. However the test ends, the stop is requested and the
// thread joined, so a failed check cannot leave it running.
class RecordingThread
{
public:
    // Keeps references to both arguments, so the recording and the signal must outlive this
    // object. The tests declare it after them, and it is therefore destroyed first.
    RecordingThread(PartedRecording& recording, StopSignal& stop)
        : m_stop(stop)
        , m_thread([this, &recording] { m_summary = recording.record(); })
    {
    }
    ~RecordingThread()
    {
        // The request has to come before the join, which would otherwise wait until the recording
        // ends by itself.
        m_stop.request();
        join();
    }
    // The running lambda holds `this`, so the object must stay where it was built. Deleting the
    // copy operations also keeps the compiler from supplying moves.
    RecordingThread(const RecordingThread&) = delete;
    RecordingThread& operator=(const RecordingThread&) = delete;

    // May be called again: after the first join the thread is no longer joinable and the stored
    // summary is returned. That is also why the destructor can follow an explicit join.
    const PartedRecording::Summary& join()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_summary;
    }

private:
    StopSignal& m_stop;
    PartedRecording::Summary m_summary;
    // Declared last because members are built in this order: the thread starts at once and writes
    // m_summary, which must exist by then.
    std::thread m_thread;
};

// Where a stop finds a recording that has no FFmpeg running.
enum StopMoment
{
    // The stop is already requested when record() begins, so not a single request may reach the
    // server.
    BeforeFirstPart,
    InPauseHook, // the policy's stand-in for the back-off
    // No pause hook is set here; the test's own thread asks for the stop once the log shows that
    // the stream was lost.
    InBackOffSleep,
};

// What befalls a station while a recording of it runs.
enum class Mishap
{
    None,
    Cut, // every connection closed for a moment
    Unavailable, // 503 for longer than a reconnect's backlog reaches back
    Stall, // the audio stops on open connections
    Kill, // FFmpeg killed from outside
};

// The codec of a file's first audio stream, as ffprobe names it.
QString audioCodec(const QString& path)
{
    QProcess probe;
    // These output options strip section names and keys, leaving just a word such as "aac" and a
    // line end, which is trimmed below. If ffprobe fails it prints no codec, and the empty result
    // matches no expected one.
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                 QStringLiteral("a:0"), QStringLiteral("-show_entries"), QStringLiteral("stream=codec_name"),
                 QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1:nokey=1"), path});
    if (!probe.waitForFinished(60000)) {
        return {};
    }
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
}

// The audio a file's first stream holds, by its packets: AAC frames of 1024 samples each, as the stations send.
double packetSeconds(const QString& path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                 QStringLiteral("a:0"), QStringLiteral("-count_packets"), QStringLiteral("-show_entries"),
                 QStringLiteral("stream=nb_read_packets,sample_rate"), QStringLiteral("-of"), QStringLiteral("json"),
                 path});
    if (!probe.waitForFinished(60000) || probe.exitCode() != 0) {
        return -1;
    }
    const QJsonObject stream = QJsonDocument::fromJson(probe.readAllStandardOutput())
                                   .object()
                                   .value(QStringLiteral("streams"))
                                   .toArray()
                                   .at(0)
                                   .toObject();
    const double rate = stream.value(QStringLiteral("sample_rate")).toString().toDouble();
    return rate > 0 ? stream.value(QStringLiteral("nb_read_packets")).toString().toDouble() * 1024 / rate : -1;
}

// What befalls an HLS station's segments while a recording of it runs.
enum class SegmentFault
{
    Missing, // every n-th answers 404
    Slow, // served slower than real time
    Frozen, // the playlist stands still, then jumps to the live end
};

// A failed QCOMPARE returns from this helper only: the test is marked as failed but runs on. Tags
// of a file that could not be probed are empty and fail on the title.
void checkTags(const QJsonObject& format, const QString& title)
{
    const QJsonObject tags = format.value(QStringLiteral("tags")).toObject();
    QCOMPARE(tags.value(QStringLiteral("title")).toString(), title);
    QCOMPARE(tags.value(QStringLiteral("artist")).toString(), QStringLiteral("NHK"));
    QCOMPARE(tags.value(QStringLiteral("album")).toString(), QStringLiteral("NHK"));
}

} // namespace

class TestRecordingFfmpeg : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void liveStationRecordsEachSecondOnce_data();
    void liveStationRecordsEachSecondOnce();
    void missingAudioIsReportedAsGaps_data();
    void missingAudioIsReportedAsGaps();
    void broadcasterStationIsRecordedFromItsBestVariant_data();
    void broadcasterStationIsRecordedFromItsBestVariant();
    void untrustedStationIsRefused();
    void hopelessStationEndsWithOneLine_data();
    void hopelessStationEndsWithOneLine();
    void playlistLinkRecordsTheStreamItNames_data();
    void playlistLinkRecordsTheStreamItNames();
    void lateStartRecordsTheRestTagged();
    void fullMinuteRecording();
    void failuresLeaveNoFile_data();
    void failuresLeaveNoFile();
    void stalledStreamIsBrokenOff();
    void readTimeoutEndsStalledRecordingPlayable();
    void interruptFinalisesRecording();
    void droppedStreamIsReported();
    void outageIsBridgedIntoOneFile();
    void formatChangeAtAReconnectKeepsBoth();
    void unwritableFinishIsLeftForTheNextStart();
    void stalledStreamResumes();
    void killedFfmpegIsResumed();
    void crashLeftoversAreRecovered();
    void stopLeavesFfmpegRecording();
    void stopWithoutFfmpegStartsNoPart_data();
    void stopWithoutFfmpegStartsNoPart();
    void stopWhileReadingAPlaylistReturnsAtOnce_data();
    void stopWhileReadingAPlaylistReturnsAtOnce();

private:
    // record() on a thread of its own, so that the test can play the server meanwhile.
    std::thread recordInBackground(const QString& data4, const QString& url, std::chrono::seconds late,
                                   RecordingResult& result);
    // Guards m_log, which the log callback fills from the thread the recording runs on.
    std::mutex m_logMutex;

    RecordingResult record(const QString& data4, const QString& url, std::chrono::seconds late,
                           const QString& ffmpegdir = QStringLiteral("ffmpeg -hide_banner -loglevel error"),
                           ReconnectState* reconnect = nullptr);
    // A recording of the live route (or of `path`) into finalPath with the test's clock, launcher, log and policy.
    std::unique_ptr<PartedRecording> partedRecording(const QString& finalPath, std::chrono::seconds length,
                                                     const StopSignal& stop,
                                                     const QString& path = QStringLiteral("live.aac"));
    QStringList loggedLines();

    std::unique_ptr<StreamServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    WatchedClock m_clock;
    PosixProcessLauncher m_launcher;
    ProgrammeFields m_programme;
    // Back to its defaults before each test. A test changes it before it creates the recording
    // that is to follow it.
    RecordingPolicy m_policy;
    QStringList m_log;
    // When the programme was due in the latest record() call. The distance from here to
    // m_clock.first() is the lateness that the log should tell.
    Clock::time_point m_due;
};

// When a check in here fails Qt Test runs none of the tests, so a machine without FFmpeg gives one
// clear message rather than a row of odd failures.
void TestRecordingFfmpeg::initTestCase()
{
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty(), "ffmpeg is not in PATH");
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty(), "ffprobe is not in PATH");
}

void TestRecordingFfmpeg::init()
{
    // A new server starts without routes and with request counts of zero, on which the tests'
    // exact counts rely.
    m_server = std::make_unique<StreamServer>();
    QVERIFY2(m_server->isListening(), qPrintable(m_server->errorString()));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The clock must forget its first reading, or stamps would be compared with the start of the
    // previous test.
    m_clock = WatchedClock();
    // The programme lasts one minute. Tests get shorter recordings by pretending it was due
    // earlier: 40 s ago leaves about 20 s to record.
    const auto programmes =
        IniFile::parse("[CH1]\nchannel = Programme A\nfile_name = lesson\ndulation = 1\n", "settings_kelbaru.ini");
    QVERIFY(programmes.ok());
    // Slot 1 is the section [CH1] parsed above.
    m_programme = programmeFieldsOf(readRecorderSettings(programmes.value()).slot(1));
    m_policy = RecordingPolicy{};
    m_log.clear();
}

// Records the current programme as if its start had been due `late` ago, with the real FFmpeg.
RecordingResult TestRecordingFfmpeg::record(const QString& data4, const QString& url, std::chrono::seconds late,
                                            const QString& ffmpegdir, ReconnectState* reconnect)
{
    const QString text =
        QStringLiteral("[SECTION1]\nffmpegdir = %1\ndata4 = %2\nstreamurl = %3\n").arg(ffmpegdir, data4, url);
    const auto settings = IniFile::parse(text.toStdString(), "settings_kelbaru.ini");
    if (!settings) {
        qFatal("test settings do not load: %s", settings.error().text.c_str());
    }
    RecordingJob job(
        stationFrom(readRecorderSettings(settings.value()).station), m_clock, m_launcher,
        [this](const std::string& line) {
            const std::lock_guard<std::mutex> lock(m_logMutex);
            m_log << QString::fromStdString(line);
        },
        [this] { return m_programme; }, {}, m_policy, nullptr, reconnect);
    m_due = std::chrono::system_clock::now() - late;
    return job.run(m_due);
}

void TestRecordingFfmpeg::liveStationRecordsEachSecondOnce_data()
{
    QTest::addColumn<QString>("station"); // hls, mp3 or aac
    QTest::addColumn<int>("mishapRow");
    QTest::addColumn<int>("mishapSeconds"); // how long it lasts
    QTest::addColumn<QString>("codec");

    QTest::newRow("HLS, healthy") << QStringLiteral("hls") << int(Mishap::None) << 0 << QStringLiteral("aac");
    QTest::newRow("HLS, connections cut") << QStringLiteral("hls") << int(Mishap::Cut) << 1 << QStringLiteral("aac");
    // A reconnect begins 6 s behind the live edge, three segments of 2 s. Of 12 s away it can
    // bring back about half, so seconds are lost for good; the cut of 1 s in the row above lies
    // well within its reach.
    QTest::newRow("HLS, 503 for 12 s") << QStringLiteral("hls") << int(Mishap::Unavailable) << 12
                                       << QStringLiteral("aac");
    QTest::newRow("HLS, stalled for 8 s") << QStringLiteral("hls") << int(Mishap::Stall) << 8 << QStringLiteral("aac");
    QTest::newRow("HLS, FFmpeg killed") << QStringLiteral("hls") << int(Mishap::Kill) << 0 << QStringLiteral("aac");
    QTest::newRow("MP3, healthy") << QStringLiteral("mp3") << int(Mishap::None) << 0 << QStringLiteral("mp3");
    // A direct stream is cut by closing its connections once, which needs no duration: the server
    // accepts the next connection straight away.
    QTest::newRow("MP3, connection cut") << QStringLiteral("mp3") << int(Mishap::Cut) << 0 << QStringLiteral("mp3");
    QTest::newRow("raw AAC, connection cut") << QStringLiteral("aac") << int(Mishap::Cut) << 0 << QStringLiteral("aac");
}

// Compares three independent accounts of one recording: the tone steps heard in the file, the gap
// told in the log and the duration ffprobe reports. The mishap is played from the test's thread
// while the recording runs on another.
void TestRecordingFfmpeg::liveStationRecordsEachSecondOnce()
{
    QFETCH(QString, station);
    QFETCH(int, mishapRow);
    const auto mishap = static_cast<Mishap>(mishapRow);
    QFETCH(int, mishapSeconds);
    QFETCH(QString, codec);

    // 24 s of a one-minute programme, on a station that behaves as broadcasters' do.
    constexpr int kLength = 24;
    QString url;
    if (station == QStringLiteral("hls")) {
        QString error;
        // 2 s segments, five listed: FFmpeg starts three from the end, 6 s behind the live edge.
        const QString playlist = m_server->addHlsStation(QStringLiteral("radio"), 2.0, 5, &error);
        QVERIFY2(!playlist.isEmpty(), qPrintable(error));
        url = m_server->url(playlist);
    } else {
        // The stepped audio carries the tone steps that heardSeconds() reads back below; they are
        // what makes a repeated or a missing second show.
        m_server->route(QStringLiteral("live"),
                        Response::endless(station == QStringLiteral("mp3") ? StreamServer::Audio::SteppedMp3
                                                                           : StreamServer::Audio::SteppedAac));
        url = m_server->url(QStringLiteral("live"));
    }
    // Longer than the 2 s between two HLS segments, so a healthy station does not count as
    // stalled, and shorter than the 8 s of the stall row, so that stall is noticed while it lasts.
    m_policy.stallAfter = 3s;
    RecordingResult result;
    // Due 60 - 24 = 36 s ago, the one-minute programme has 24 s left.
    std::thread recording = std::thread(
        [&] { result = record(m_dir->path() + QLatin1Char('/'), url, std::chrono::seconds(60 - kLength)); });
    // A failed check returns from the test at once, and destroying a thread that is still joinable
    // would end the whole process. The guard first brings the station back and then waits for the
    // recording.
    auto joinRecording = qScopeGuard([&] {
        m_server->setOutage(QStringLiteral("radio"), StreamServer::Outage::None);
        recording.join();
    });

    if (mishap != Mishap::None) {
        // A few seconds into the recording.
        pid_t ffmpeg = 0;
        // The condition also stores the process id, which the kill row needs. FFmpeg is recognised
        // by its hidden working file, whose name starts with ".lesson".
        QTRY_VERIFY_WITH_TIMEOUT((ffmpeg = processWith(m_dir->path() + QStringLiteral("/.lesson"))) != 0, 30000);
        // Leaves sound on both sides of the mishap: in the longest row 6 s pass before it and 12 s
        // during it, so about 6 of the 24 s remain for the return.
        QTest::qWait(6000);
        switch (mishap) {
        case Mishap::Kill:
            // A result other than 0 means that no signal was delivered, for instance because
            // FFmpeg had already ended.
            QCOMPARE(::kill(ffmpeg, SIGKILL), 0);
            break;
        case Mishap::Cut:
            // On the HLS station the cut is a state that lasts until the outage is set back to
            // None, here after a second. On a direct stream it is a single event.
            if (station == QStringLiteral("hls")) {
                m_server->setOutage(QStringLiteral("radio"), StreamServer::Outage::Cut);
            } else {
                m_server->disconnectAll();
            }
            break;
        case Mishap::Unavailable:
            m_server->setOutage(QStringLiteral("radio"), StreamServer::Outage::Unavailable);
            break;
        case Mishap::Stall:
            m_server->setOutage(QStringLiteral("radio"), StreamServer::Outage::Stall);
            break;
        case Mishap::None:
            break;
        }
        // Waits with the event loop running. Rows with 0 seconds go straight on.
        QTest::qWait(mishapSeconds * 1000);
        m_server->setOutage(QStringLiteral("radio"), StreamServer::Outage::None);
    }
    // From here the thread is joined by hand. If the guard stayed armed it would join a second
    // time, which throws for a thread that is no longer joinable.
    joinRecording.dismiss();
    recording.join();

    const QString log = loggedLines().join(QLatin1Char('\n'));
    const QString output = QString::fromStdString(result.outputPath);
    QVERIFY2(QFile::exists(output), qPrintable(log));
    QCOMPARE(decodingErrors(output), QString());
    QCOMPARE(audioCodec(output), codec);
    checkTags(probeFormat(output), QStringLiteral("Programme A") + stamp(m_clock.first(), " %Y%m%d"));
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());

    // Each second the station sent is there once; what is missing is what the log says is.
    const testsupport::HeardSeconds heard = heardSeconds(output);
    QVERIFY2(heard.error.isEmpty(), qPrintable(heard.error));
    // The steps as one line of numbers, for the failure messages below.
    const QString steps = [&] {
        QStringList list;
        for (const int step : heard.steps) {
            list << QString::number(step);
        }
        return list.join(QLatin1Char(' '));
    }();
    QVERIFY2(repeatedSeconds(heard.steps) == 0, qPrintable(steps + QLatin1Char('\n') + log));
    const int missing = missingSeconds(heard.steps);
    const double seconds = probedSeconds(output);
    // Captures the number of lost seconds: the line "録音を再開しました（欠落 7 秒）" gives 7.
    const QRegularExpression resumed(QStringLiteral("^録音を再開しました（欠落 ([0-9]+) 秒）$"));
    const QStringList resumes = loggedLines().filter(resumed);
    if (mishap == Mishap::None) {
        // One run of FFmpeg, the programme's length, nothing to report.
        QCOMPARE(result.parts, 1);
        QCOMPARE(result.outcome, Outcome::Recorded);
        // The three lines are the late start, the seconds being recorded and the end, as
        // lateStartRecordsTheRestTagged() spells them out. A drop or a warning would add to them.
        QVERIFY2(loggedLines().size() == 3, qPrintable(log));
        QVERIFY2(missing == 0, qPrintable(steps));
        QVERIFY2(std::abs(seconds - kLength) < 0.5, qPrintable(QString::number(seconds)));
        return;
    }
    // One mishap leads to one return, however many attempts failed in between.
    QVERIFY2(resumes.size() == 1, qPrintable(log));
    const int gap = resumed.match(resumes.front()).captured(1).toInt();
    // The tone tells whole seconds; the log rounds.
    QVERIFY2(
        std::abs(gap - missing) <= 1,
        qPrintable(QStringLiteral("gap %1, missing %2\n").arg(gap).arg(missing) + steps + QLatin1Char('\n') + log));
    // Catches a backlog that was appended without removing the overlap: 6 s recorded twice would
    // make the file 30 s long.
    QVERIFY2(seconds <= kLength + 0.5, qPrintable(QString::number(seconds)));
    // The direct streams and the stalled HLS row get no check beyond this point: how much they
    // lose is left open, as long as the log and the tone agree on it.
    if (mishap == Mishap::Unavailable) {
        // Longer than the backlog a reconnect brings: seconds were really missed, and the file says so.
        QVERIFY2(missing >= 3, qPrintable(steps + QLatin1Char('\n') + log));
        QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
    } else if (station == QStringLiteral("hls") && mishap != Mishap::Stall) {
        // A reconnect's backlog reaches back over the moment the stream was away.
        QVERIFY2(missing == 0, qPrintable(steps + QLatin1Char('\n') + log));
        QVERIFY2(std::abs(seconds - kLength) < 0.5, qPrintable(QString::number(seconds)));
    }
}

void TestRecordingFfmpeg::missingAudioIsReportedAsGaps_data()
{
    QTest::addColumn<int>("faultRow");
    QTest::addColumn<double>("degree"); // every how many segments, the pace, or 0
    QTest::addColumn<int>("length"); // of the recording, in seconds
    QTest::addColumn<bool>("shortOfIt"); // short by more than the margin: said at the end

    QTest::newRow("every 7th segment answers 404") << int(SegmentFault::Missing) << 7.0 << 24 << false;
    QTest::newRow("every 3rd segment answers 404") << int(SegmentFault::Missing) << 3.0 << 30 << true;
    // FFmpeg fetches two segments at once: 0.7 times real time in all.
    QTest::newRow("segments at 0.35 times real time") << int(SegmentFault::Slow) << 0.35 << 30 << true;
    QTest::newRow("playlist frozen, then at its live end") << int(SegmentFault::Frozen) << 0.0 << 45 << true;
}

void TestRecordingFfmpeg::missingAudioIsReportedAsGaps()
{
    QFETCH(int, faultRow);
    const auto fault = static_cast<SegmentFault>(faultRow);
    QFETCH(double, degree);
    QFETCH(int, length);
    QFETCH(bool, shortOfIt);

    const QString station = QStringLiteral("radio");
    QString error;
    // Segments of a second, three listed: FFmpeg starts at the oldest, 3 s behind the live end.
    const QString playlist = m_server->addHlsStation(station, 1.0, 3, &error);
    QVERIFY2(!playlist.isEmpty(), qPrintable(error));
    if (fault == SegmentFault::Missing) {
        m_server->setMissingSegments(station, static_cast<int>(degree));
    } else if (fault == SegmentFault::Slow) {
        m_server->setSegmentPace(station, degree);
    }
    // The frozen playlist is to be noticed within the test's time. The others must never look stalled: a slow
    // segment takes three seconds to come, longer on a loaded machine, and FFmpeg writes nothing meanwhile.
    m_policy.stallAfter = fault == SegmentFault::Frozen ? 3s : 20s;
    RecordingResult result;
    std::thread recording = recordInBackground(m_dir->path() + QLatin1Char('/'), m_server->url(playlist),
                                               std::chrono::seconds(60 - length), result);
    auto joinRecording = qScopeGuard([&] {
        m_server->setOutage(station, StreamServer::Outage::None);
        recording.join();
    });
    if (fault == SegmentFault::Frozen) {
        QTRY_VERIFY_WITH_TIMEOUT(processWith(m_dir->path() + QStringLiteral("/.lesson")) != 0, 30000);
        QTest::qWait(6000);
        m_server->setOutage(station, StreamServer::Outage::Frozen);
        // Each FFmpeg is stopped as stalled once it has the frozen playlist's segments again. The playlist jumps
        // while the fourth one waits for more; one that has been stopped meanwhile leaves it to the next.
        const QRegularExpression stalled(QStringLiteral("^配信が [0-9]+ 秒止まっているため FFmpeg を終了します"));
        QTRY_VERIFY_WITH_TIMEOUT(loggedLines().filter(stalled).size() >= 3, 60000);
        const auto segmentRequests = [&] {
            int count = 0;
            for (const StreamServer::Request& request : m_server->requests()) {
                count += request.path.contains(QStringLiteral("/seg")) ? 1 : 0;
            }
            return count;
        };
        const int before = segmentRequests();
        QTRY_VERIFY_WITH_TIMEOUT(segmentRequests() >= before + 3, 30000);
        QTest::qWait(500);
        m_server->setOutage(station, StreamServer::Outage::None);
    }
    joinRecording.dismiss();
    recording.join();

    const QStringList lines = loggedLines();
    const QString log = lines.join(QLatin1Char('\n'));
    const QString output = QString::fromStdString(result.outputPath);
    QVERIFY2(QFile::exists(output), qPrintable(log));
    QCOMPARE(decodingErrors(output), QString());
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());

    // The file is as long as the audio it holds, and the recording says so.
    const double audio = packetSeconds(output);
    QVERIFY2(audio > 5, qPrintable(QString::number(audio)));
    const double header = probedSeconds(output);
    QVERIFY2(std::abs(header - audio) < 0.05, qPrintable(QStringLiteral("header %1, audio %2").arg(header).arg(audio)));
    QVERIFY(result.recordedSeconds.has_value());
    QVERIFY2(std::abs(*result.recordedSeconds - audio) < 0.05, qPrintable(QString::number(*result.recordedSeconds)));

    // Each second once; what is missing is what the log says is.
    const testsupport::HeardSeconds heard = heardSeconds(output);
    QVERIFY2(heard.error.isEmpty(), qPrintable(heard.error));
    QStringList steps;
    for (const int step : heard.steps) {
        steps << QString::number(step);
    }
    const QString detail = steps.join(QLatin1Char(' ')) + QLatin1Char('\n') + log;
    QVERIFY2(repeatedSeconds(heard.steps) == 0, qPrintable(detail));
    const double missing = testsupport::spannedSeconds(heard) - audio;
    const QRegularExpression gapLine(QStringLiteral("（欠落 ([0-9]+) 秒）"));
    std::int64_t reported = 0;
    int gapLines = 0;
    for (const QString& line : lines) {
        if (line.startsWith(QStringLiteral("録音が "))) {
            continue;
        }
        if (const QRegularExpressionMatch match = gapLine.match(line); match.hasMatch()) {
            reported += match.captured(1).toLongLong();
            ++gapLines;
        }
    }
    const QString figures =
        QStringLiteral("reported %1 s, missing %2 s, audio %3 s\n").arg(reported).arg(missing).arg(audio) + detail;
    qInfo("%s",
          qPrintable(QStringLiteral("reported %1 s, missing %2 s, audio %3 s, %4 s asked")
                         .arg(reported)
                         .arg(missing, 0, 'f', 2)
                         .arg(audio, 0, 'f', 2)
                         .arg(result.askedSeconds)));
    QVERIFY2(missing >= 2, qPrintable(figures));
    // Each line rounds its own figure, and the tone tells the ends of the file to a tenth.
    QVERIFY2(std::abs(double(reported) - missing) <= 0.5 * gapLines + 0.5, qPrintable(figures));
    QCOMPARE(result.gapSeconds, reported);

    const QString holes = QStringLiteral("^配信の一部が届きませんでした（欠落 [1-9][0-9]* 秒）: ")
        + QRegularExpression::escape(output) + QLatin1Char('$');
    if (fault == SegmentFault::Frozen) {
        // A part that only fetched again what was recorded is no return; the one that went on past the jump is,
        // and the jump is told, whether it came where the repeat ended or after the piece a stopped FFmpeg had
        // left unwritten.
        QVERIFY2(lines.filter(QStringLiteral("録音を再開しました（欠落 ")).size()
                     <= lines.filter(QStringLiteral("配信が途切れました 再接続します")).size(),
                 qPrintable(detail));
        bool jumpTold = false;
        for (const QString& line : lines) {
            const QRegularExpressionMatch match = gapLine.match(line);
            jumpTold = jumpTold || (match.hasMatch() && match.captured(1).toInt() >= missing - 2);
        }
        QVERIFY2(jumpTold, qPrintable(detail));
    } else {
        // FFmpeg went on over the holes in one part; each part says what it lacks.
        QCOMPARE(result.parts, 1);
        QVERIFY2(lines.filter(QRegularExpression(holes)).size() == 1, qPrintable(detail));
        QVERIFY2(lines.filter(QStringLiteral("配信が途切れました")).isEmpty(), qPrintable(detail));
    }
    const QRegularExpression shortLine(QStringLiteral("^録音が %1 秒しかありません（予定 %2 秒、欠落 %3 秒）: ")
                                           .arg(static_cast<std::int64_t>(audio))
                                           .arg(result.askedSeconds)
                                           .arg(reported)
                                       + QRegularExpression::escape(output) + QLatin1Char('$'));
    QCOMPARE(lines.filter(shortLine).size(), shortOfIt ? 1 : 0);
    QVERIFY2(lines.filter(QStringLiteral("しかありません")).size() == (shortOfIt ? 1 : 0), qPrintable(detail));
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
    // The notification tells it too: the audio there is, or the seconds missing.
    const QString sentence = QString::fromStdString(result.sentence);
    QVERIFY2(sentence.contains(audio < result.askedSeconds - 1
                                   ? QStringLiteral("録音は %1 秒しかありません（予定 %2 秒）")
                                         .arg(static_cast<std::int64_t>(audio))
                                         .arg(result.askedSeconds)
                                   : QStringLiteral("途中で %1 秒途切れました").arg(reported)),
             qPrintable(sentence));
}

namespace {

// What befalls the broadcaster's station while a recording of it runs.
enum class BroadcasterMishap
{
    None,
    Unavailable, // everything answers 503
    VariantDown, // the 96 kb/s variant's playlist, key and segments answer 404, for good
    Silence, // the audio turns to digital silence, sent as healthy segments, for a while
};

// The average bit rate of a file's audio, by its packets' bytes over its length, in kb/s.
double audioKbps(const QString& path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                 QStringLiteral("a:0"), QStringLiteral("-show_entries"), QStringLiteral("stream=bit_rate"),
                 QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1:nokey=1"), path});
    if (!probe.waitForFinished(60000)) {
        return -1;
    }
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed().toDouble() / 1000;
}

} // namespace

void TestRecordingFfmpeg::broadcasterStationIsRecordedFromItsBestVariant_data()
{
    QTest::addColumn<int>("mishapRow");
    QTest::addColumn<int>("mishapSeconds");
    QTest::addColumn<int>("length"); // of the recording

    // Six segments of 2 s listed: the playlist holds 12 s.
    QTest::newRow("healthy") << int(BroadcasterMishap::None) << 0 << 10;
    QTest::newRow("503 for 8 s, shorter than the playlist") << int(BroadcasterMishap::Unavailable) << 8 << 24;
    QTest::newRow("503 for 18 s, longer than the playlist") << int(BroadcasterMishap::Unavailable) << 18 << 32;
    QTest::newRow("the 96 kb/s variant goes down") << int(BroadcasterMishap::VariantDown) << 0 << 20;
    // A failover that sends silence for 34 s of 46: longer than the 30 s that count, and most of the recording.
    QTest::newRow("silence for 34 s") << int(BroadcasterMishap::Silence) << 34 << 46;
}

void TestRecordingFfmpeg::broadcasterStationIsRecordedFromItsBestVariant()
{
    QFETCH(int, mishapRow);
    const auto mishap = static_cast<BroadcasterMishap>(mishapRow);
    QFETCH(int, mishapSeconds);
    QFETCH(int, length);
    constexpr double kSegmentSeconds = 2.0;
    constexpr int kListed = 6;

    const QString station = QStringLiteral("radio");
    QString error;
    const QString master = m_server->addBroadcasterStation(station, kSegmentSeconds, kListed, &error);
    QVERIFY2(!master.isEmpty(), qPrintable(error));
    m_policy.stallAfter = 3s;
    ReconnectState reconnect;
    RecordingResult result;
    std::thread recording = std::thread([&] {
        result = record(m_dir->path() + QLatin1Char('/'), m_server->url(master), std::chrono::seconds(60 - length),
                        QStringLiteral("ffmpeg -hide_banner -loglevel error"), &reconnect);
    });
    auto joinRecording = qScopeGuard([&] {
        m_server->setOutage(station, StreamServer::Outage::None);
        recording.join();
    });

    bool seenAway = false;
    if (mishap != BroadcasterMishap::None) {
        // A few seconds into the recording.
        QTRY_VERIFY_WITH_TIMEOUT(processWith(m_dir->path() + QStringLiteral("/.lesson")) != 0, 30000);
        QTest::qWait(5000);
        if (mishap == BroadcasterMishap::VariantDown) {
            m_server->setVariantDown(station, 96, true);
        } else if (mishap == BroadcasterMishap::Silence) {
            m_server->setSilence(station, true);
            QTest::qWait(mishapSeconds * 1000);
            m_server->setSilence(station, false);
        } else {
            QElapsedTimer outage;
            outage.start();
            m_server->setOutage(station, StreamServer::Outage::Unavailable);
            // The recording says it is away while the station is.
            QTRY_VERIFY_WITH_TIMEOUT(reconnect.awaySince().has_value(), mishapSeconds * 1000);
            seenAway = true;
            QTest::qWait(static_cast<int>(std::max<qint64>(mishapSeconds * 1000 - outage.elapsed(), 0)));
            m_server->setOutage(station, StreamServer::Outage::None);
        }
    }
    joinRecording.dismiss();
    recording.join();

    const QStringList lines = loggedLines();
    const QString log = lines.join(QLatin1Char('\n'));
    const QString output = QString::fromStdString(result.outputPath);
    QVERIFY2(QFile::exists(output), qPrintable(log));
    QCOMPARE(result.outputPaths.size(), std::size_t(1));
    QCOMPARE(decodingErrors(output), QString());
    QCOMPARE(audioCodec(output), QStringLiteral("aac"));
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
    QVERIFY(!reconnect.awaySince());
    const QRegularExpression silent(QStringLiteral("^録音の ([0-9]+):([0-9]+)〜([0-9]+):([0-9]+) が無音でした$"));
    const QStringList silences = lines.filter(silent);
    if (mishap == BroadcasterMishap::Silence) {
        // Healthy packets of nothing: one stretch, as long as the station sent it to within a segment or two.
        QVERIFY2(silences.size() == 1, qPrintable(log));
        const QRegularExpressionMatch stretch = silent.match(silences.front());
        const int from = stretch.captured(1).toInt() * 60 + stretch.captured(2).toInt();
        const int to = stretch.captured(3).toInt() * 60 + stretch.captured(4).toInt();
        qInfo("silence reported from %d s to %d s of the file (%d s sent)", from, to, mishapSeconds);
        QVERIFY2(std::abs((to - from) - mishapSeconds) <= 2 * kSegmentSeconds + 1, qPrintable(log));
        QCOMPARE(result.silences.size(), std::size_t(1));
        QVERIFY2(std::abs(result.silentSeconds - (to - from)) <= 1, qPrintable(QString::number(result.silentSeconds)));
        // Most of the recording: a fault, told to someone who was away; nothing dropped.
        QVERIFY((to - from) * 2 > length);
        QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
        QVERIFY2(QString::fromStdString(result.sentence).contains(QStringLiteral("の録音の大半が無音でした")),
                 result.sentence.c_str());
        QCOMPARE(result.parts, 1);
        QVERIFY2(std::abs(probedSeconds(output) - length) < 0.5, qPrintable(log));
        return;
    }
    QVERIFY2(silences.isEmpty(), qPrintable(log));

    const testsupport::HeardSeconds heard = heardSeconds(output);
    QVERIFY2(heard.error.isEmpty(), qPrintable(heard.error));
    QStringList stepList;
    for (const int step : heard.steps) {
        stepList << QString::number(step);
    }
    const QString steps = stepList.join(QLatin1Char(' '));
    QVERIFY2(repeatedSeconds(heard.steps) == 0, qPrintable(steps + QLatin1Char('\n') + log));
    const double seconds = probedSeconds(output);
    // Really missing: the broadcast time the file spans, less the audio it holds.
    const double missing = testsupport::spannedSeconds(heard) - seconds;
    const QRegularExpression resumed(QStringLiteral("^録音を再開しました（欠落 ([0-9]+) 秒）$"));
    const QStringList resumes = lines.filter(resumed);
    const int gap = resumes.isEmpty() ? 0 : resumed.match(resumes.front()).captured(1).toInt();
    qInfo("%s s recorded of %d, %.1f s really missing, %d s reported missing", qPrintable(QString::number(seconds)),
          length, missing, gap);
    const QString figures =
        QStringLiteral("gap %1, missing %2\n").arg(gap).arg(missing) + steps + QLatin1Char('\n') + log;
    // FFmpeg fetched the chosen variant alone: the other one's playlist and segments were never asked for.
    const auto asked = [&](int kbps, const QString& file) {
        const QString prefix = QStringLiteral("/%1/%2k/%3").arg(station).arg(kbps).arg(file);
        int count = 0;
        for (const StreamServer::Request& request : m_server->requests()) {
            count += request.path.startsWith(prefix) ? 1 : 0;
        }
        return count;
    };
    QVERIFY2(asked(96, QStringLiteral("seg")) > 0, qPrintable(log));

    if (mishap == BroadcasterMishap::VariantDown) {
        // The next best, with one line naming both.
        const QStringList switched = lines.filter(QRegularExpression(
            QStringLiteral("^放送の .*/96k/live\\.m3u8 が届かないため .*/48k/live\\.m3u8 を録音します（.+）$")));
        QVERIFY2(switched.size() == 1, qPrintable(log));
        QVERIFY2(asked(48, QStringLiteral("seg")) > 0, qPrintable(log));
        QVERIFY2(resumes.size() == 1, qPrintable(log));
        QVERIFY2(std::abs(gap - missing) <= 1, qPrintable(figures));
        return;
    }
    QVERIFY2(asked(48, QString()) == 0, qPrintable(log));
    const double kbps = audioKbps(output);
    QVERIFY2(kbps > 80 && kbps < 115, qPrintable(QString::number(kbps)));
    if (mishap == BroadcasterMishap::None) {
        // One run of FFmpeg, the programme's length, nothing to report.
        QCOMPARE(result.parts, 1);
        QCOMPARE(result.outcome, Outcome::Recorded);
        QVERIFY2(lines.size() == 3, qPrintable(log));
        QVERIFY2(missing < 0.5, qPrintable(figures));
        QVERIFY2(std::abs(seconds - length) < 0.5, qPrintable(QString::number(seconds)));
        return;
    }
    QVERIFY(seenAway);
    // The drop says why, in FFmpeg's words.
    QVERIFY2(lines.filter(QRegularExpression(QStringLiteral("^配信が途切れました 再接続します（.*503.*）$"))).size()
                 == 1,
             qPrintable(log));
    QVERIFY2(resumes.size() == 1, qPrintable(log));
    // The log's gap is what the file lacks; the tone tells it to a few tenths, the log rounds.
    QVERIFY2(std::abs(gap - missing) <= 1, qPrintable(figures));
    // It ends where the programme does, to within a segment: the station is owed none of the seconds it missed.
    QVERIFY2(seconds + missing > length - 1.5 && seconds + missing < length + kSegmentSeconds + 1, qPrintable(figures));
    if (mishapSeconds < kSegmentSeconds * kListed) {
        // The playlist still held the outage when the station came back: at most a segment is lost.
        QVERIFY2(missing <= kSegmentSeconds + 0.5, qPrintable(figures));
    } else {
        QVERIFY2(missing >= 3, qPrintable(figures));
        QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
    }
}

void TestRecordingFfmpeg::untrustedStationIsRefused()
{
    // The same self-signed certificate that the listen probe refuses.
    StreamServer secure(StreamServer::Scheme::Https);
    QVERIFY2(secure.isListening(), qPrintable(secure.errorString()));
    secure.route(QStringLiteral("live.aac"), Response::endless());
    const QString url = secure.url(QStringLiteral("live.aac"));

    // Runs on the test's own thread, since the server answers from a thread of its own and nothing
    // has to change meanwhile.
    const RecordingResult result = record(m_dir->path() + QLatin1Char('/'), url, 30s);

    const QString log = m_log.join(QLatin1Char('\n'));
    const QRegularExpression refused(QStringLiteral("^放送局の証明書を確かめられないため録音しません（.+）: ")
                                     + QRegularExpression::escape(url) + QLatin1Char('$'));
    // Expects the refusal exactly once, with a reason in the brackets. The address is escaped
    // because its dots would otherwise match other characters too. The refusal falls in the TLS
    // handshake, before an HTTP request is sent, which is why the request count below stays at 0.
    QVERIFY2(m_log.filter(refused).size() == 1, qPrintable(log));
    // One attempt: a reconnect cannot mend a certificate.
    QCOMPARE(secure.requestCount(QStringLiteral("live.aac")), 0);
    // Neither a lost stream nor a missing file may be reported as well: the certificate is the one
    // cause the user is told.
    QVERIFY2(m_log.filter(QStringLiteral("配信が途切れました")).isEmpty(), qPrintable(log));
    QVERIFY2(m_log.filter(QStringLiteral("録音ファイルがありません")).isEmpty(), qPrintable(log));
    // This outcome also covers a recording that brought no sound at all. NotStarted is what a
    // missing output directory gives, in failuresLeaveNoFile().
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

void TestRecordingFfmpeg::hopelessStationEndsWithOneLine_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body"); // {live} stands for a live stream of the station; empty: the Ogg FLAC tone
    QTest::addColumn<QString>("line"); // a pattern; {output} and {url} stand for the recording's path and streamurl
    QTest::addColumn<int>("starts"); // the most requests the address may get

    // The ADTS filter is refused first, then the codec: two tries in all.
    QTest::newRow("Ogg FLAC") << "live.ogg" << QByteArray("audio/ogg") << QByteArray()
                              << "^録音できません FFmpeg が保存できませんでした（flac in MP4 support is experimental, "
                                 ".*）: {output}$"
                              << 2;
    QTest::newRow("a playlist without its extension")
        << "listen" << QByteArray("audio/x-scpls") << QByteArray("[playlist]\nNumberOfEntries=1\nFile1={live}\n")
        << "^録音できません 放送のアドレスから音声が届きません（Output file #0 does not contain any stream）: {url}$"
        << 1;
    // Read before FFmpeg starts: FFmpeg is never asked.
    QTest::newRow("a playlist naming no http stream")
        << "listen.pls" << QByteArray("audio/x-scpls")
        << QByteArray("[playlist]\nFile1=rtsp://127.0.0.1/live\nFile2=mms://127.0.0.1/live\nNumberOfEntries=2\n")
        << "^録音できません 再生リスト {url} に http:// か https:// の放送アドレスがありません$" << 1;
}

void TestRecordingFfmpeg::hopelessStationEndsWithOneLine()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, line);
    QFETCH(int, starts);

    if (body.isEmpty()) {
        QString error;
        QFile tone(testsupport::oggFlacSource(&error));
        QVERIFY2(tone.open(QIODevice::ReadOnly), qPrintable(error));
        body = tone.readAll();
    }
    m_server->route(QStringLiteral("live"), Response::endless(StreamServer::Audio::SteppedAac));
    m_server->route(path, Response::document(contentType, body.replace("{live}", m_server->url("live").toUtf8())));
    const QString url = m_server->url(path);

    // 15 s of a programme, in which a station that drops would be tried again and again.
    const RecordingResult result = record(m_dir->path() + QLatin1Char('/'), url, 45s);

    const QString log = m_log.join(QLatin1Char('\n'));
    const QString output = QString::fromStdString(result.outputPath);
    const QRegularExpression refusal(QString(line)
                                         .replace(QStringLiteral("{output}"), QRegularExpression::escape(output))
                                         .replace(QStringLiteral("{url}"), QRegularExpression::escape(url)));
    QVERIFY2(m_log.filter(refusal).size() == 1, qPrintable(log));
    QVERIFY2(m_server->requestCount(path) <= starts, qPrintable(QString::number(m_server->requestCount(path))));
    QCOMPARE(m_server->requestCount(QStringLiteral("live")), 0);
    QVERIFY2(m_log.filter(QStringLiteral("配信が途切れました")).isEmpty(), qPrintable(log));
    QVERIFY2(m_log.filter(QStringLiteral("録音ファイルが")).isEmpty(), qPrintable(log));
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
    QVERIFY(!QFile::exists(output));
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

void TestRecordingFfmpeg::playlistLinkRecordsTheStreamItNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body"); // {live} stands for the live stream's address; empty: the link is the stream
    QTest::addColumn<QString>("line"); // a pattern; {url} and {live} stand for the link and the live stream

    const QString named = QStringLiteral("^再生リスト {url} の放送アドレス: {live}$");
    QTest::newRow(".pls") << "listen.pls" << QByteArray("audio/x-scpls")
                          << QByteArray("[playlist]\nNumberOfEntries=2\nFile1={live}\nTitle1=Radio\nLength1=-1\n"
                                        "File2=http://127.0.0.1:1/spare\nVersion=2\n")
                          << named;
    QTest::newRow("extended .m3u, a relative address") << "radio/listen.m3u" << QByteArray("audio/x-mpegurl")
                                                       << QByteArray("#EXTM3U\n#EXTINF:-1,Radio\n../live\n") << named;
    QTest::newRow(".m3u8 that only lists addresses")
        << "radio/tune.m3u8" << QByteArray("application/vnd.apple.mpegurl") << QByteArray("{live}\n") << named;
    // Audio at live pace comes to no playlist within the reader's bound: FFmpeg gets the link as it is.
    QTest::newRow("a stream at an .m3u address")
        << "live.m3u" << QByteArray() << QByteArray() << "^再生リスト {url} を読めません（.+） そのまま録音します$";
}

void TestRecordingFfmpeg::playlistLinkRecordsTheStreamItNames()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, line);

    m_server->route(QStringLiteral("live"), Response::endless(StreamServer::Audio::SteppedAac));
    const QString live = m_server->url(QStringLiteral("live"));
    m_server->route(path,
                    body.isEmpty() ? Response::endless(StreamServer::Audio::SteppedAac)
                                   : Response::document(contentType, body.replace("{live}", live.toUtf8())));
    const QString url = m_server->url(path);

    // About 6 s left of the programme.
    const RecordingResult result = record(m_dir->path() + QLatin1Char('/'), url, 54s);

    const QString log = m_log.join(QLatin1Char('\n'));
    const QRegularExpression said(QString(line)
                                      .replace(QStringLiteral("{url}"), QRegularExpression::escape(url))
                                      .replace(QStringLiteral("{live}"), QRegularExpression::escape(live)));
    QVERIFY2(m_log.filter(QStringLiteral("再生リスト")).size() == 1, qPrintable(log));
    QVERIFY2(m_log.filter(said).size() == 1, qPrintable(log));
    QCOMPARE(result.outcome, Outcome::Recorded);
    // Read once; then FFmpeg records from the stream it names, or from the link itself.
    QCOMPARE(m_server->requestCount(path), body.isEmpty() ? 2 : 1);
    QCOMPARE(m_server->requestCount(QStringLiteral("live")), body.isEmpty() ? 0 : 1);
    const QString output = QString::fromStdString(result.outputPath);
    QCOMPARE(decodingErrors(output), QString());
    QCOMPARE(audioCodec(output), QStringLiteral("aac"));
    const double seconds = probedSeconds(output);
    QVERIFY2(std::abs(seconds - static_cast<double>(result.askedSeconds)) < 1.0, qPrintable(QString::number(seconds)));
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

void TestRecordingFfmpeg::lateStartRecordsTheRestTagged()
{
    m_server->route(QStringLiteral("live.aac"), Response::endless());
    // Quotation marks, Japanese text and spaces, here and in the directory below, have to reach
    // FFmpeg unchanged as parts of single arguments.
    m_programme.title = "Programme \"A\" 朝の講座";
    m_programme.fileBase = "morning lesson";
    const QString prefix = m_dir->filePath(QStringLiteral("my recordings")) + QLatin1Char('/');
    // The directory has to exist beforehand: a recording into a missing one is refused, as
    // failuresLeaveNoFile() checks.
    QVERIFY(QDir().mkpath(prefix));

    // Due 55 s ago, the 1-minute programme has about 5 s left.
    const RecordingResult result = record(prefix, m_server->url(QStringLiteral("live.aac")), 55s);

    const Clock::time_point start = m_clock.first();
    // Whole seconds, rounded down: a job that starts 55.4 s late reports 55 and asks for 60 - 55 =
    // 5. Computing it from the job's own first reading keeps the test valid when the start takes a
    // second longer.
    const qint64 late = std::chrono::floor<std::chrono::seconds>(start - m_due).count();
    const auto asked = QString::number(60 - late);
    QVERIFY(late >= 55);
    const QString output = prefix + QStringLiteral("morning lesson") + stamp(start, "_%Y%m%d_%H%M.m4a");
    // Compares the whole log, so an additional line fails as much as a missing one.
    QCOMPARE(m_log,
             QStringList({QStringLiteral("開始が %1 秒遅れました 残り %2 秒を録音します").arg(late).arg(asked),
                          QStringLiteral("録音中です %1 秒").arg(asked),
                          QStringLiteral("録音終了") + stamp(start, " %Y%m%d_%H%M")}));
    QCOMPARE(result.outcome, Outcome::Recorded);
    QCOMPARE(QString::fromStdString(result.outputPath), output);

    const QJsonObject format = probeFormat(output);
    QVERIFY2(!format.isEmpty(), qPrintable(output));
    // ffprobe gives the names of a whole family of formats separated by commas, so the text is
    // searched rather than compared.
    QVERIFY2(format.value(QStringLiteral("format_name")).toString().contains(QStringLiteral("m4a")),
             qPrintable(format.value(QStringLiteral("format_name")).toString()));
    const QJsonObject tags = format.value(QStringLiteral("tags")).toObject();
    QCOMPARE(tags.value(QStringLiteral("title")).toString(),
             QStringLiteral("Programme \"A\" 朝の講座") + stamp(start, " %Y%m%d"));
    QCOMPARE(tags.value(QStringLiteral("artist")).toString(), QStringLiteral("NHK"));
    QCOMPARE(tags.value(QStringLiteral("album")).toString(), QStringLiteral("NHK"));
    // MP4 keeps the track as a number, so the leading zero of "%d" does not come back.
    QCOMPARE(tags.value(QStringLiteral("track")).toString().toInt(), stamp(start, "%d").toInt());
    const double seconds = format.value(QStringLiteral("duration")).toString().toDouble();
    QVERIFY2(seconds > asked.toInt() - 1.0 && seconds < asked.toInt() + 1.0, qPrintable(QString::number(seconds)));
}

// Starts on time, so the line about a late start is absent and the log has two lines. This test
// really takes a minute.
void TestRecordingFfmpeg::fullMinuteRecording()
{
    m_server->route(QStringLiteral("live.aac"), Response::endless());

    const RecordingResult result =
        record(m_dir->path() + QLatin1Char('/'), m_server->url(QStringLiteral("live.aac")), 0s);

    const Clock::time_point start = m_clock.first();
    const QString output = m_dir->filePath(QStringLiteral("lesson") + stamp(start, "_%Y%m%d_%H%M.m4a"));
    QCOMPARE(
        m_log,
        QStringList({QStringLiteral("録音中です 60 秒"), QStringLiteral("録音終了") + stamp(start, " %Y%m%d_%H%M")}));
    QCOMPARE(result.outcome, Outcome::Recorded);
    const QJsonObject format = probeFormat(output);
    QCOMPARE(format.value(QStringLiteral("tags")).toObject().value(QStringLiteral("title")).toString(),
             QStringLiteral("Programme A") + stamp(start, " %Y%m%d"));
    const double seconds = format.value(QStringLiteral("duration")).toString().toDouble();
    QVERIFY2(seconds > 59.0 && seconds < 61.0, qPrintable(QString::number(seconds)));
}

void TestRecordingFfmpeg::failuresLeaveNoFile_data()
{
    // An empty directory means the temporary directory itself. With "missing/" it is the owner
    // file, the first thing written there, that cannot be made.
    QTest::addColumn<QString>("directory"); // below the temporary directory
    QTest::addColumn<bool>("streamFound");
    QTest::addColumn<QString>("lastLine"); // a pattern; {output} stands for the recording's path
    QTest::addColumn<Outcome>("outcome");

    // The station's own words come with FFmpeg's status.
    QTest::newRow("stream answers 404") << QString() << false << QStringLiteral("^録音ファイルがありません: {output}$")
                                        << Outcome::RecordedWithFaults;
    // Found before FFmpeg is started, so nothing is tried again and again.
    QTest::newRow("output directory missing")
        << QStringLiteral("missing/") << true
        << QStringLiteral("^録音できません 保存先に書き込めません（No such file or directory: .*/missing/"
                          "\\.lesson_[0-9_]+\\.m4a\\.owner）$")
        << Outcome::NotStarted;
}

void TestRecordingFfmpeg::failuresLeaveNoFile()
{
    QFETCH(QString, directory);
    QFETCH(bool, streamFound);
    QFETCH(QString, lastLine);
    QFETCH(Outcome, outcome);

    m_server->route(QStringLiteral("live.aac"), streamFound ? Response::endless() : Response::status(404));
    const QString prefix = m_dir->path() + QLatin1Char('/') + directory;

    const RecordingResult result = record(prefix, m_server->url(QStringLiteral("live.aac")), 55s);

    const QString log = m_log.join(QLatin1Char('\n'));
    const QString output = QString::fromStdString(result.outputPath);
    // The path goes into the pattern escaped, since it contains dots. A row without the
    // placeholder is left as it is.
    const QRegularExpression last(
        QString(lastLine).replace(QStringLiteral("{output}"), QRegularExpression::escape(output)));
    QVERIFY2(last.match(m_log.last()).hasMatch(), qPrintable(log));
    QCOMPARE(result.outcome, outcome);
    if (outcome == Outcome::RecordedWithFaults) {
        QVERIFY(output.startsWith(prefix));
        // The late start, the seconds being recorded, the end, FFmpeg's error and the missing
        // file.
        QVERIFY2(m_log.size() == 5, qPrintable(log));
        QVERIFY2(m_log.at(1).startsWith(QStringLiteral("録音中です ")), qPrintable(m_log.at(1)));
        QCOMPARE(m_log.at(2), QStringLiteral("録音終了") + stamp(m_clock.first(), " %Y%m%d_%H%M"));
        // Wants a status other than 0 and the server's own 404 in the brackets, so that the log
        // names the cause and not just that FFmpeg failed.
        const QRegularExpression failed(
            QStringLiteral("^FFmpeg がエラーで終了しました 終了コード [1-9][0-9]*（.*404 Not Found）: ")
            + QRegularExpression::escape(output) + QLatin1Char('$'));
        QVERIFY2(failed.match(m_log.at(3)).hasMatch(), qPrintable(m_log.at(3)));
    } else {
        // Not even the late start is reported, so the directory is tried before that line is
        // written.
        QCOMPARE(m_log.size(), 1);
    }
    // The path may be empty when nothing was started. If one is given, no file may be there.
    QVERIFY(output.isEmpty() || !QFile::exists(output));
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

void TestRecordingFfmpeg::stalledStreamIsBrokenOff()
{
    // Two seconds of sound, then silence on an open connection: FFmpeg would wait for ever.
    m_server->route(QStringLiteral("live.aac"), Response::stall(2.0));
    // With 5 s asked for, FFmpeg is interrupted after 5 + 2 = 7 s, the number the log line below
    // must name.
    m_policy.minimumOverrun = 2s;
    m_policy.secondInterruptAfter = 3s;
    m_policy.interruptGrace = 20s;

    const RecordingResult result =
        record(m_dir->path() + QLatin1Char('/'), m_server->url(QStringLiteral("live.aac")), 55s);

    const QString output = QString::fromStdString(result.outputPath);
    // The same sum as in lateStartRecordsTheRestTagged(): 60 less the lateness in whole seconds.
    const int asked = 60 - static_cast<int>(std::chrono::floor<std::chrono::seconds>(m_clock.first() - m_due).count());
    QVERIFY2(m_log.size() == 4, qPrintable(m_log.join(QLatin1Char('\n'))));
    QCOMPARE(m_log.at(1), QStringLiteral("録音中です %1 秒").arg(asked));
    QCOMPARE(m_log.at(2), QStringLiteral("FFmpeg が %1 秒を過ぎても終わらないため中断します").arg(asked + 2));
    QCOMPARE(m_log.at(3), QStringLiteral("録音終了") + stamp(m_clock.first(), " %Y%m%d_%H%M"));
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
    // However many interrupts it took, the fragments written before the stall play.
    QCOMPARE(decodingErrors(output), QString());
    // About 2 s of sound came before the silence; more than one of them has to survive the
    // interruption.
    QVERIFY2(probedSeconds(output) > 1.0, qPrintable(QString::number(probedSeconds(output))));
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

void TestRecordingFfmpeg::readTimeoutEndsStalledRecordingPlayable()
{
    // With a read time-out among its options FFmpeg ends each stalled part itself; the next part follows.
    m_server->route(QStringLiteral("live.aac"), Response::stall(2.0, StreamServer::Audio::SteppedAac));

    // The time-out is given in microseconds, so FFmpeg gives up after 2 s without data. The
    // programme has about 15 s left, enough for several rounds of sound, silence and reconnecting.
    const RecordingResult result =
        record(m_dir->path() + QLatin1Char('/'), m_server->url(QStringLiteral("live.aac")), 45s,
               QStringLiteral("ffmpeg -hide_banner -loglevel error -rw_timeout 2000000"));

    const QString output = QString::fromStdString(result.outputPath);
    // Every connection stalls after a few seconds: each drop is told, with FFmpeg's reason, and each return.
    const int drops =
        m_log.filter(QRegularExpression(QStringLiteral("^配信が途切れました 再接続します（.+）$"))).size();
    QVERIFY2(drops >= 1, qPrintable(m_log.join(QLatin1Char('\n'))));
    // Pairs the lines: the server plays the same sound and stall for each new connection, so each
    // loss must be followed by a return.
    QVERIFY2(m_log.filter(QRegularExpression(QStringLiteral("^録音を再開しました（欠落 [0-9]+ 秒）$"))).size() == drops,
             qPrintable(m_log.join(QLatin1Char('\n'))));
    QVERIFY(m_log.contains(QStringLiteral("録音終了") + stamp(m_clock.first(), " %Y%m%d_%H%M")));
    QVERIFY(result.parts >= 2);
    QCOMPARE(decodingErrors(output), QString());
    // One connection brings about 2 s of sound before it stalls, so a longer file shows that parts
    // were joined.
    QVERIFY2(probedSeconds(output) > 4.0, qPrintable(QString::number(probedSeconds(output))));
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

// Tests the launcher's interrupt on its own, without a job around it. Ten minutes are asked for,
// so FFmpeg cannot reach its end by itself within the test.
void TestRecordingFfmpeg::interruptFinalisesRecording()
{
    m_server->route(QStringLiteral("live.aac"), Response::endless());
    const QString output = m_dir->filePath(QStringLiteral("interrupted.m4a"));
    auto child = m_launcher.start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i",
                                   m_server->url(QStringLiteral("live.aac")).toStdString(), "-t", "600", "-acodec",
                                   "copy", "-y", output.toStdString()});
    // The message can be evaluated even when the check holds, so error() is asked for only if
    // there is one.
    QVERIFY2(child.ok(), child.ok() ? "" : child.error().c_str());

    // Once audio reaches the file FFmpeg is in the middle of recording.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(output).size() > 0, 60000);
    child.value()->interrupt();
    const std::optional<ProcessExit> exit = child.value()->waitFor(60s);

    // Without a value the 60 s ran out and FFmpeg was still running.
    QVERIFY(exit.has_value());
    // A plain MP4 gets its index when it is closed. Had FFmpeg died without finishing the file,
    // ffprobe could not open it and the duration would be 0.
    QVERIFY(probedSeconds(output) > 1.0);
}

void TestRecordingFfmpeg::droppedStreamIsReported()
{
    // The stream goes away after a few seconds and never comes back: the file holds what came, and says so.
    m_server->route(QStringLiteral("live.aac"), Response::finite(2.0));
    RecordingResult result;
    std::thread recording =
        recordInBackground(m_dir->path() + QLatin1Char('/'), m_server->url(QStringLiteral("live.aac")), 40s, result);
    // The first connection must have got its 2 s of sound before the route changes; the requests
    // after it meet the 503.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->requestCount(QStringLiteral("live.aac")) >= 1, 30000);
    m_server->route(QStringLiteral("live.aac"), Response::status(503));
    recording.join();

    const QString output = QString::fromStdString(result.outputPath);
    QVERIFY2(m_log.size() == 5, qPrintable(m_log.join(QLatin1Char('\n'))));
    QVERIFY2(m_log.at(1).startsWith(QStringLiteral("録音中です ")), qPrintable(m_log.at(1)));
    // Stands once although several attempts fail: the loss is reported, the failed returns are not
    // repeated in the log.
    QCOMPARE(m_log.at(2), QStringLiteral("配信が途切れました 再接続します"));
    QCOMPARE(m_log.at(3), QStringLiteral("録音終了") + stamp(m_clock.first(), " %Y%m%d_%H%M"));
    // The due time is 40 s ago, so 20 s are planned, or 19 when the start took up to a second
    // more. With 3 s of sound the line would read 3 of 20 with 17 missing.
    const QRegularExpression early(QStringLiteral("^録音が [1-5] 秒しかありません（予定 (19|20) 秒、欠落 1[4-8] 秒）: ")
                                   + QRegularExpression::escape(output) + QLatin1Char('$'));
    QVERIFY2(early.match(m_log.at(4)).hasMatch(), qPrintable(m_log.at(4)));
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
    // The first connection and at least two attempts to come back.
    QVERIFY(m_server->requestCount(QStringLiteral("live.aac")) >= 3);
    QVERIFY(probedSeconds(output) > 1.0);
    QCOMPARE(decodingErrors(output), QString());
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

void TestRecordingFfmpeg::outageIsBridgedIntoOneFile()
{
    m_server->route(QStringLiteral("live.aac"), Response::endless(StreamServer::Audio::SteppedAac));
    RecordingResult result;
    std::thread recording =
        recordInBackground(m_dir->path() + QLatin1Char('/'), m_server->url(QStringLiteral("live.aac")), 35s, result);
    // Six seconds in, the server goes away and answers 503 to the first two attempts to come back.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->requestCount(QStringLiteral("live.aac")) >= 1, 30000);
    QTest::qWait(6000);
    // The route changes before the connections are closed. The other way round FFmpeg's successor
    // could be served again at once, and there would be no outage.
    m_server->route(QStringLiteral("live.aac"), Response::status(503));
    m_server->disconnectAll();
    // The first request and two that were answered with 503. Only then does the station come back.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->requestCount(QStringLiteral("live.aac")) >= 3, 30000);
    m_server->route(QStringLiteral("live.aac"), Response::endless(StreamServer::Audio::SteppedAac));
    recording.join();

    const QString output = QString::fromStdString(result.outputPath);
    const QString log = m_log.join(QLatin1Char('\n'));
    QCOMPARE(m_log.filter(QRegularExpression(QStringLiteral("^配信が途切れました 再接続します"))).size(), 1);
    const QRegularExpression resumed(QStringLiteral("^録音を再開しました（欠落 ([0-9]+) 秒）$"));
    const QStringList resumes = m_log.filter(resumed);
    QVERIFY2(resumes.size() == 1, qPrintable(log));
    const int gap = resumed.match(resumes.front()).captured(1).toInt();
    // The lower bound rules out a return that hides the outage, the upper one a recorder that
    // waits too long between its attempts.
    QVERIFY2(gap >= 2 && gap <= 12, qPrintable(log));
    // What the outage took is told with the length of the file, when it is short by more than the margin.
    const int end = m_log.indexOf(QStringLiteral("録音終了") + stamp(m_clock.first(), " %Y%m%d_%H%M"));
    // The end is the last line, or the last but one if a line about the missing length follows. A
    // missing end gives -1 and fails here.
    QVERIFY2(end >= 0 && end >= m_log.size() - 2, qPrintable(log));
    if (end == m_log.size() - 2) {
        // The length warning must name the same gap as the line about the return: a gap of 5 has
        // to appear as 5 missing of 25 planned.
        const QRegularExpression short_(
            QStringLiteral("^録音が ([0-9]+) 秒しかありません（予定 25 秒、欠落 %1 秒）: ").arg(gap)
            + QRegularExpression::escape(QString::fromStdString(result.outputPath)) + QLatin1Char('$'));
        QVERIFY2(short_.match(m_log.last()).hasMatch(), qPrintable(log));
    }
    // The two attempts answered with 503 brought no audio and do not count as parts.
    QCOMPARE(result.parts, 2);
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);

    const QJsonObject format = probeFormat(output);
    checkTags(format, QStringLiteral("Programme A") + stamp(m_clock.first(), " %Y%m%d"));
    const double seconds = format.value(QStringLiteral("duration")).toString().toDouble();
    // What was planned less what the log admits, with 3 s of tolerance: a gap of 5 asks for at
    // least 17 s in the file.
    QVERIFY2(seconds >= 25 - gap - 3, qPrintable(QString::number(seconds) + QLatin1Char('\n') + log));
    QVERIFY2(seconds <= 26, qPrintable(QString::number(seconds)));
    QCOMPARE(decodingErrors(output), QString());
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

void TestRecordingFfmpeg::formatChangeAtAReconnectKeepsBoth()
{
    // Three seconds of the station's 44.1 kHz mono, then it drops its listeners and comes back from a backup
    // encoder at 48 kHz stereo.
    m_server->route(QStringLiteral("live.aac"), Response::finite(3.0));
    RecordingResult result;
    std::thread recording =
        recordInBackground(m_dir->path() + QLatin1Char('/'), m_server->url(QStringLiteral("live.aac")), 48s, result);
    QTRY_VERIFY_WITH_TIMEOUT(m_server->requestCount(QStringLiteral("live.aac")) >= 1, 30000);
    m_server->route(QStringLiteral("live.aac"), Response::endless(StreamServer::Audio::ToneStereo48k));
    recording.join();

    const QString log = m_log.join(QLatin1Char('\n'));
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
    QVERIFY2(result.outputPaths.size() == 2, qPrintable(log));
    const QString first = QString::fromStdString(result.outputPaths[0]);
    const QString second = QString::fromStdString(result.outputPaths[1]);
    QCOMPARE(QString::fromStdString(result.outputPath), first);
    QVERIFY2(second == first.chopped(4) + QStringLiteral("_2.m4a"), qPrintable(second));
    QVERIFY2(log.contains(QStringLiteral("2 個のファイルに分けて保存しました: ") + first), qPrintable(log));
    QVERIFY2(QString::fromStdString(result.sentence).contains(second), result.sentence.c_str());
    // Each holds its own format, as the station sent it, decoding cleanly; the first all that came before the drop.
    QCOMPARE(decodingErrors(first), QString());
    QCOMPARE(decodingErrors(second), QString());
    const double before = testsupport::decodedSeconds(first);
    const double after = testsupport::decodedSeconds(second);
    QVERIFY2(std::abs(before - 3.0) < 0.2, qPrintable(QString::number(before)));
    QVERIFY2(after > 3.0 && before + after <= 12.5, qPrintable(QString::number(after)));
    QVERIFY2(std::abs(*result.recordedSeconds - (before + after)) < 0.2,
             qPrintable(QString::number(*result.recordedSeconds)));
    checkTags(probeFormat(first), QStringLiteral("Programme A") + stamp(m_clock.first(), " %Y%m%d"));
    checkTags(probeFormat(second), QStringLiteral("Programme A") + stamp(m_clock.first(), " %Y%m%d"));
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());

    // The ledger's row of it has both files, each of the size it was written with; a keep that leaves it behind
    // a newer recording takes both.
    QTemporaryDir state;
    QVERIFY(state.isValid());
    ledger::Ledger book(state.filePath(QStringLiteral("recordings.sqlite3")).toStdString(), "/s.ini", {});
    ledger::Finished finished;
    finished.slot = 1;
    finished.programme = "Programme A";
    finished.minutes = 1;
    finished.due = DueRun{m_clock.first()};
    finished.result = result;
    QVERIFY(book.write(ledger::rowOf(finished)));
    const std::vector<ledger::Recording> rows = book.withFiles(1);
    QCOMPARE(rows.size(), std::size_t(1));
    QCOMPARE(rows[0].files.size(), std::size_t(2));
    for (std::size_t i = 0; i < rows[0].files.size(); ++i) {
        const QFileInfo written(i == 0 ? first : second);
        QCOMPARE(QString::fromStdString(rows[0].files[i].path), written.absoluteFilePath());
        QCOMPARE(rows[0].files[i].bytes, std::optional<std::int64_t>(written.size()));
    }
    const QString newer = state.filePath(QStringLiteral("newer.m4a"));
    QFile newerFile(newer);
    QVERIFY(newerFile.open(QIODevice::WriteOnly) && newerFile.write("newer") == 5);
    newerFile.close();
    ledger::Finished later = finished;
    later.due = DueRun{m_clock.first() + 24h};
    later.result.outputPath = newer.toStdString();
    later.result.outputPaths = {newer.toStdString()};
    QVERIFY(book.write(ledger::rowOf(later)));
    QCOMPARE(ledger::keepNewest(book, 1, 1).size(), std::size_t(2));
    QVERIFY(!QFileInfo::exists(first));
    QVERIFY(!QFileInfo::exists(second));
    QVERIFY(QFileInfo::exists(newer));
}

void TestRecordingFfmpeg::unwritableFinishIsLeftForTheNextStart()
{
    // The finished file cannot be written where it is made (a folder in its way, as a full disk would refuse it):
    // nothing is set aside, the working files stay, the notification promises the next start, and it keeps that.
    m_server->route(QStringLiteral("live.aac"), Response::endless(StreamServer::Audio::SteppedAac));
    RecordingResult result;
    std::thread recording =
        recordInBackground(m_dir->path() + QLatin1Char('/'), m_server->url(QStringLiteral("live.aac")), 55s, result);
    QStringList owners;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(owners = QDir(m_dir->path()).entryList({QStringLiteral(".*.owner")}, QDir::Files | QDir::Hidden)).isEmpty(),
        30000);
    const QString joining =
        m_dir->filePath(owners.front().chopped(6) + QStringLiteral(".joining-%1.m4a").arg(::getpid()));
    QVERIFY(QDir().mkdir(joining));
    QFile inside(joining + QStringLiteral("/x"));
    QVERIFY(inside.open(QIODevice::WriteOnly));
    inside.close();
    recording.join();

    const QString output = QString::fromStdString(result.outputPath);
    const QString log = m_log.join(QLatin1Char('\n'));
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
    QVERIFY(!result.recordedSeconds);
    QVERIFY2(
        m_log.contains(QStringLiteral("録音ファイルを仕上げられませんでした（File exists） 途中のファイルを残します: ")
                       + output),
        qPrintable(log));
    QVERIFY2(QString::fromStdString(result.sentence).contains(QStringLiteral("次の起動時に保存します")),
             result.sentence.c_str());
    QVERIFY(!QFile::exists(output));
    QCOMPARE(QDir(m_dir->path()).entryList({QStringLiteral("*.unreadable*")}, QDir::Files), QStringList());
    QCOMPARE(hiddenFiles(m_dir->path()).filter(QStringLiteral(".part1.mp4")).size(), 1);

    QVERIFY(QDir(joining).removeRecursively());
    const RecoveryRound round = recoverOnce(m_dir->path().toStdString() + "/", {}, [] { return false; });
    QCOMPARE(round.saved, std::vector<std::string>{output.toStdString()});
    QCOMPARE(decodingErrors(output), QString());
    const double seconds = testsupport::decodedSeconds(output);
    QVERIFY2(seconds > 3.5 && seconds < 6.5, qPrintable(QString::number(seconds)));
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

void TestRecordingFfmpeg::stalledStreamResumes()
{
    // Three seconds of sound, then an open connection that sends nothing; the next connection is served.
    m_server->route(QStringLiteral("live.aac"), Response::stall(3.0, StreamServer::Audio::SteppedAac));
    m_policy.stallAfter = 3s;
    RecordingResult result;
    std::thread recording =
        recordInBackground(m_dir->path() + QLatin1Char('/'), m_server->url(QStringLiteral("live.aac")), 35s, result);
    QTRY_VERIFY_WITH_TIMEOUT(m_server->requestCount(QStringLiteral("live.aac")) >= 1, 30000);
    // Changes what the next connection gets. The one already open goes on stalling, so the
    // recorder itself has to notice the silence.
    m_server->route(QStringLiteral("live.aac"), Response::endless(StreamServer::Audio::SteppedAac));
    recording.join();

    const QString output = QString::fromStdString(result.outputPath);
    const QString log = m_log.join(QLatin1Char('\n'));
    // The late start, the seconds being recorded, the stall, the loss, the return and the end.
    QVERIFY2(m_log.size() == 6, qPrintable(log));
    // The number of silent seconds depends on when the recorder looks, so only the text around it
    // is compared.
    QVERIFY2(m_log.at(2).startsWith(QStringLiteral("配信が "))
                 && m_log.at(2).endsWith(QStringLiteral(" 秒止まっているため FFmpeg を終了します: ") + output),
             qPrintable(log));
    // No reason stands in brackets here, unlike in readTimeoutEndsStalledRecordingPlayable(),
    // where FFmpeg itself reports why it stopped.
    QCOMPARE(m_log.at(3), QStringLiteral("配信が途切れました 再接続します"));
    QVERIFY2(m_log.at(4).startsWith(QStringLiteral("録音を再開しました（欠落 ")), qPrintable(log));
    QCOMPARE(result.parts, 2);
    const double seconds = probedSeconds(output);
    QVERIFY2(seconds >= 25 - 10, qPrintable(QString::number(seconds)));
    QCOMPARE(decodingErrors(output), QString());
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

void TestRecordingFfmpeg::killedFfmpegIsResumed()
{
    m_server->route(QStringLiteral("live.aac"), Response::endless(StreamServer::Audio::SteppedAac));
    // Earlier recordings of this minute and the next, which the new one must leave alone.
    const Clock::time_point now = std::chrono::system_clock::now();
    QStringList earlier;
    // Two minutes are occupied because the recording may start just after the minute changes:
    // prepared at 06:45:59, it can be named after 0646.
    for (const Clock::time_point minute : {now, now + 60s}) {
        earlier << m_dir->filePath(QStringLiteral("lesson") + stamp(minute, "_%Y%m%d_%H%M.m4a"));
        QFile file(earlier.last());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier recording");
    }
    RecordingResult result;
    std::thread recording =
        recordInBackground(m_dir->path() + QLatin1Char('/'), m_server->url(QStringLiteral("live.aac")), 40s, result);
    pid_t ffmpeg = 0;
    QTRY_VERIFY_WITH_TIMEOUT((ffmpeg = processWith(m_dir->path() + QStringLiteral("/.lesson"))) != 0, 30000);
    QTest::qWait(4000);
    QCOMPARE(::kill(ffmpeg, SIGKILL), 0);
    recording.join();

    const QString output = QString::fromStdString(result.outputPath);
    const QString log = m_log.join(QLatin1Char('\n'));
    // Both names without a suffix are taken, so the new recording gets "_2" before the extension.
    QVERIFY2(output.endsWith(QStringLiteral("_2.m4a")), qPrintable(output));
    QVERIFY2(m_log.contains(QStringLiteral("同じ名前の録音があるため %1 に保存します").arg(output)), qPrintable(log));
    // Someone else's signal, not the station's doing.
    QVERIFY2(m_log.contains(QStringLiteral("FFmpeg がシグナル 9 で終了しました 再接続します: ") + output),
             qPrintable(log));
    QCOMPARE(m_log.filter(QStringLiteral("配信が途切れました")).size(), 0);
    QCOMPARE(m_log.filter(QStringLiteral("録音を再開しました")).size(), 1);
    QCOMPARE(result.parts, 2);
    const double seconds = probedSeconds(output);
    // About 20 s were left of the programme; restarting FFmpeg may cost up to 5 of them.
    QVERIFY2(seconds >= 20 - 5, qPrintable(QString::number(seconds)));
    QCOMPARE(decodingErrors(output), QString());
    // The earlier files have to be unchanged byte for byte, not merely present.
    for (const QString& path : earlier) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("earlier recording"));
    }
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

void TestRecordingFfmpeg::crashLeftoversAreRecovered()
{
    m_server->route(QStringLiteral("live.aac"), Response::endless());
    const QString dir = m_dir->path() + QLatin1Char('/');
    // Writes the file that ties working files to their recorder: the process id, then the tags as
    // FFmpeg arguments, each field ended by a NUL byte. It is hidden and named after the final
    // file with ".owner" added.
    const auto writeOwner = [&](const QString& finalName, pid_t pid) {
        QFile owner(dir + QLatin1Char('.') + finalName + QStringLiteral(".owner"));
        QVERIFY(owner.open(QIODevice::WriteOnly));
        QByteArray fields = QByteArray::number(pid) + '\0';
        // The "comment" tag is a foreign one. The recovered file is checked further down for not
        // carrying it.
        for (const char* tag : {"-metadata", "title=Programme A 20240506", "-metadata", "artist=NHK", "-metadata",
                                "album=NHK", "-metadata", "track=06", "-metadata", "comment=planted"}) {
            fields += QByteArray(tag) + '\0';
        }
        owner.write(fields);
    };
    // A process id that is free: a child that has ended and been reaped.
    const pid_t gone = ::fork();
    // The child leaves through _exit() so that it does not run the exit handlers and flush the
    // buffers it shares with the test process.
    if (gone == 0) {
        ::_exit(0);
    }
    QVERIFY(gone > 0);
    // Until it is reaped an ended child still holds its process id and would look like a running
    // recorder.
    QCOMPARE(::waitpid(gone, nullptr, 0), gone);

    // A recorder killed mid-recording, its FFmpeg killed too.
    const QString part = dir + QStringLiteral(".lesson_20240506_0645.m4a.part1.mp4");
    // The arguments come from the recorder's own partArguments(), so the part has the form of a
    // real one and can still be read after a kill. The 600 s keep FFmpeg from ending first.
    const std::vector<std::string> arguments =
        partArguments(RecordingCommand{{"ffmpeg"}, m_server->url(QStringLiteral("live.aac")).toStdString(), {}, {}},
                      600, AudioFilter::AdtsToMp4, part.toStdString());
    auto child = m_launcher.start(arguments);
    QVERIFY2(child.ok(), child.ok() ? "" : child.error().c_str());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() > 0, 30000);
    // Gives the part the more than 2 s of sound that are asked of the recovered file.
    QTest::qWait(3000);
    child.value()->kill();
    // Recovery passes over a part that is still being written, so FFmpeg has to be gone before it
    // looks.
    QVERIFY(child.value()->waitFor(60s));
    writeOwner(QStringLiteral("lesson_20240506_0645.m4a"), gone);
    // One that never got any audio, and one whose recorder still runs.
    writeOwner(QStringLiteral("other_20240506_0700.m4a"), gone);
    QFile empty(dir + QStringLiteral(".other_20240506_0700.m4a.part1.mp4"));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    // The test's own process id belongs to a running process, so this recording has to be left
    // alone.
    writeOwner(QStringLiteral("live_20240506_0715.m4a"), ::getpid());
    QFile live(dir + QStringLiteral(".live_20240506_0715.m4a.part1.mp4"));
    QVERIFY(live.open(QIODevice::WriteOnly));
    live.write("being written");
    live.close();

    // One whose recorder has gone but whose FFmpeg still writes (the window was closed mid-recording).
    const QString running = dir + QStringLiteral(".running_20240506_0730.m4a.part1.mp4");
    writeOwner(QStringLiteral("running_20240506_0730.m4a"), gone);
    QFile runningPart(running);
    QVERIFY(runningPart.open(QIODevice::WriteOnly));
    runningPart.write("being written");
    runningPart.close();
    // The script itself does not use the path; it is passed on only to stand among the arguments
    // of the process.
    auto writer = m_launcher.start({"sh", "-c", "sleep 60", "sh", running.toStdString()});
    QVERIFY(writer.ok());

    const std::vector<std::string> lines = recoverInterruptedRecordings(dir.toStdString());
    // Ended before the checks, so that a failed one does not leave it sleeping.
    writer.value()->kill();
    writer.value()->waitFor(60s);

    const QString output = dir + QStringLiteral("lesson_20240506_0645.m4a");
    QString said;
    for (const std::string& line : lines) {
        said += QString::fromStdString(line) + QLatin1Char('\n');
    }
    // One line for the rescued recording and one for the part without sound. The two that are
    // still in use are passed over without a word.
    QVERIFY2(lines.size() == 2, qPrintable(said));
    const QRegularExpression saved(QStringLiteral("^前回中断された録音を保存しました: ")
                                   + QRegularExpression::escape(output) + QStringLiteral("（[0-9]+ 秒）$"));
    QVERIFY2(saved.match(QString::fromStdString(lines[0])).hasMatch(), lines[0].c_str());
    QCOMPARE(QString::fromStdString(lines[1]),
             QStringLiteral("音声のない録音途中のファイルを削除しました: ") + dir
                 + QStringLiteral("other_20240506_0700.m4a"));
    const QJsonObject format = probeFormat(output);
    checkTags(format, QStringLiteral("Programme A 20240506"));
    // MP4 keeps the track as a number: "06" comes back as 6.
    QCOMPARE(format.value(QStringLiteral("tags")).toObject().value(QStringLiteral("track")).toString().toInt(), 6);
    QCOMPARE(format.value(QStringLiteral("tags")).toObject().value(QStringLiteral("comment")).toString(), QString());
    QVERIFY2(format.value(QStringLiteral("duration")).toString().toDouble() > 2.0,
             qPrintable(format.value(QStringLiteral("duration")).toString()));
    QCOMPARE(decodingErrors(output), QString());
    // The working files of the two finished cases are gone; those of the two still in use are
    // untouched. The list is in the sorted order hiddenFiles() returns.
    QCOMPARE(hiddenFiles(m_dir->path()),
             QStringList({dir + QStringLiteral(".live_20240506_0715.m4a.owner"),
                          dir + QStringLiteral(".live_20240506_0715.m4a.part1.mp4"),
                          dir + QStringLiteral(".running_20240506_0730.m4a.owner"), running}));
}

void TestRecordingFfmpeg::stopLeavesFfmpegRecording()
{
    m_server->route(QStringLiteral("live.aac"), Response::endless());
    const QString dir = m_dir->path() + QLatin1Char('/');
    const QString output = dir + QStringLiteral("lesson_20240506_0645.m4a");
    // Derives the hidden names of the parts and of the owner file from the final path, the same
    // ones the recording uses.
    const WorkingFiles files(output.toStdString());
    const QString part = QString::fromStdString(files.part(1));
    const QString owner = QString::fromStdString(files.owner());
    StopSignal stop;
    const auto recording = partedRecording(output, 6s, stop);
    RecordingThread thread(*recording, stop);

    // Once audio reaches the part, FFmpeg is in the middle of recording: the window is closed now.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() > 0, 30000);
    // Measured on the steady clock, which an adjustment of the system time does not move.
    const auto asked = std::chrono::steady_clock::now();
    stop.request();
    const PartedRecording::Summary summary = thread.join();
    const auto took = std::chrono::steady_clock::now() - asked;
    const pid_t ffmpeg = processWith(part);
    // Noted so that the growth after the stop can prove that FFmpeg went on writing.
    const qint64 sizeAtStop = QFileInfo(part).size();

    QVERIFY2(ffmpeg != 0, "record() did not leave FFmpeg recording");
    // Only against a hang; FFmpeg had seconds left to record.
    QVERIFY(took < 5s);
    QVERIFY(summary.abandoned);
    // The part is still named in the summary although it is unfinished; joining it is left to the
    // next start.
    QCOMPARE(summary.parts, std::vector<std::string>{part.toStdString()});
    QCOMPARE(m_log,
             QStringList(
                 {QStringLiteral("終了するため録音から離れます。FFmpeg は最後まで録音を続け、次の起動時に保存します: ")
                  + output}));
    // The owner file stays, since recovery finds the recording by it and takes the tags from it.
    // The final name does not exist before that.
    QVERIFY(QFile::exists(owner));
    QVERIFY(!QFile::exists(output));

    // FFmpeg ends by itself at its length, as a child of this test that it reaps here.
    int status = 0;
    bool reaped = false;
    // The macro evaluates its condition repeatedly. Once the child is reaped a further waitpid()
    // would fail, so `reaped` keeps it from being called again.
    QTRY_VERIFY_WITH_TIMEOUT(reaped || (reaped = ::waitpid(ffmpeg, &status, WNOHANG) == ffmpeg), 30000);
    // A normal end with status 0: FFmpeg reached its length and was not ended by a signal.
    QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, qPrintable(QString::number(status)));
    QVERIFY2(QFileInfo(part).size() > sizeAtStop, qPrintable(QString::number(sizeAtStop)));

    // The next start: the recorder that owned the parts has gone. Its process id stands in FFmpeg's, now free.
    QFile ownerFile(owner);
    // The owner file names this test process, which still runs, so recovery would leave the
    // recording alone. FFmpeg's id is free since it was reaped above and plays the recorder that
    // has gone.
    QVERIFY(ownerFile.open(QIODevice::ReadWrite));
    QByteArray fields = ownerFile.readAll();
    const int firstEnd = fields.indexOf('\0');
    QCOMPARE(fields.left(firstEnd), QByteArray::number(::getpid()));
    // Replaces just the first field, up to its NUL byte. The tags behind it stay as the recorder
    // wrote them.
    fields.replace(0, firstEnd, QByteArray::number(ffmpeg));
    // The new id may be shorter than the old one, so the file is emptied first. The position still
    // stands at the old end after reading and has to go back to the start.
    QVERIFY(ownerFile.resize(0));
    QVERIFY(ownerFile.seek(0));
    QCOMPARE(ownerFile.write(fields), qint64(fields.size()));
    // Closing writes the buffered bytes out, before recovery opens the file.
    ownerFile.close();
    const std::vector<std::string> lines = recoverInterruptedRecordings(dir.toStdString());

    QCOMPARE(int(lines.size()), 1);
    const QRegularExpression saved(QStringLiteral("^前回中断された録音を保存しました: ")
                                   + QRegularExpression::escape(output) + QStringLiteral("（[0-9]+ 秒）$"));
    QVERIFY2(saved.match(QString::fromStdString(lines[0])).hasMatch(), lines[0].c_str());
    const QJsonObject format = probeFormat(output);
    checkTags(format, QStringLiteral("Programme A 20240506"));
    // The stop came about a second in; the rest was recorded after it.
    const double seconds = format.value(QStringLiteral("duration")).toString().toDouble();
    // A file that held only what came before the stop would be about a second long; 6 s were asked
    // for.
    QVERIFY2(seconds > 4.5 && seconds < 7.0, qPrintable(QString::number(seconds)));
    QCOMPARE(decodingErrors(output), QString());
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

void TestRecordingFfmpeg::stopWithoutFfmpegStartsNoPart_data()
{
    QTest::addColumn<int>("moment");
    QTest::addColumn<int>("requests"); // that reach the server

    // The counts tell whether an attempt was made: none when the stop was there first, otherwise
    // the one that failed with 503.
    QTest::newRow("before the first part") << int(BeforeFirstPart) << 0;
    QTest::newRow("in the pause hook") << int(InPauseHook) << 1;
    QTest::newRow("in the back-off sleep") << int(InBackOffSleep) << 1;
}

void TestRecordingFfmpeg::stopWithoutFfmpegStartsNoPart()
{
    QFETCH(int, moment);
    QFETCH(int, requests);

    // Every attempt fails at once, so the recording waits for its next one.
    m_server->route(QStringLiteral("live.aac"), Response::status(503));
    // A back-off that ran its course would far outlast the bound below.
    m_policy.firstRetry = 60s;
    StopSignal stop;
    int pauses = 0;
    if (moment == InPauseHook) {
        // Called on the recording's thread in place of the waiting. The counter needs no lock
        // because it is read after the join. The hook is set before partedRecording() hands the
        // policy over.
        m_policy.pause = [&](std::chrono::milliseconds) {
            ++pauses;
            stop.request();
        };
    } else if (moment == BeforeFirstPart) {
        stop.request();
    }
    const QString output = m_dir->filePath(QStringLiteral("lesson_20240506_0645.m4a"));
    const auto recording = partedRecording(output, 30s, stop);
    const auto began = std::chrono::steady_clock::now();
    RecordingThread thread(*recording, stop);
    if (moment == InBackOffSleep) {
        // This line shows that the first attempt has failed and that no FFmpeg is running. The
        // thread is still writing the log, so a copy is taken under the lock.
        QTRY_VERIFY_WITH_TIMEOUT(!loggedLines().filter(QStringLiteral("配信が途切れました 再接続します")).isEmpty(),
                                 30000);
        stop.request();
    }
    const PartedRecording::Summary summary = thread.join();

    // Only against a hang.
    QVERIFY(std::chrono::steady_clock::now() - began < 30s);
    QVERIFY(summary.abandoned);
    // The failed attempt left no audio, so its part is not listed.
    QCOMPARE(summary.parts, std::vector<std::string>());
    QCOMPARE(processWith(m_dir->path() + QStringLiteral("/.lesson")), pid_t(0));
    QCOMPARE(m_server->requestCount(QStringLiteral("live.aac")), requests);
    // The hook has asked for the stop, so a second pause would mean that the recording went on.
    QCOMPARE(pauses, moment == InPauseHook ? 1 : 0);
    QCOMPARE(m_log.last(), QStringLiteral("終了するため録音を中断します: ") + output);
    // The drop, with FFmpeg's reason, and the stop.
    QCOMPARE(m_log.size(), requests == 0 ? 1 : 2);
    // Nothing was recorded, so nothing is left for the next start.
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

void TestRecordingFfmpeg::stopWhileReadingAPlaylistReturnsAtOnce_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("a .pls") << QStringLiteral("listen.pls");
    QTest::newRow("an HLS master playlist") << QStringLiteral("radio/master.m3u8");
}

void TestRecordingFfmpeg::stopWhileReadingAPlaylistReturnsAtOnce()
{
    QFETCH(QString, path);
    // A playlist that never answers, read with a bound that only the stop can beat.
    m_server->route(path, Response::silent());
    m_policy.playlist.timeout = 120s;
    StopSignal stop;
    const QString output = m_dir->filePath(QStringLiteral("lesson_20240506_0645.m4a"));
    const auto recording = partedRecording(output, 30s, stop, path);
    const auto began = std::chrono::steady_clock::now();
    RecordingThread thread(*recording, stop);
    QTRY_VERIFY_WITH_TIMEOUT(m_server->requestCount(path) == 1, 30000);
    stop.request();
    const PartedRecording::Summary summary = thread.join();

    // Only against a hang.
    QVERIFY(std::chrono::steady_clock::now() - began < 60s);
    QVERIFY(summary.abandoned);
    QCOMPARE(summary.parts, std::vector<std::string>());
    QCOMPARE(processWith(m_dir->path() + QStringLiteral("/.lesson")), pid_t(0));
    // Neither the playlist nor a drop is told: only the stop.
    QCOMPARE(m_log, QStringList{QStringLiteral("終了するため録音を中断します: ") + output});
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

std::unique_ptr<PartedRecording> TestRecordingFfmpeg::partedRecording(const QString& finalPath,
                                                                      std::chrono::seconds length,
                                                                      const StopSignal& stop, const QString& path)
{
    RecordingCommand command{{"ffmpeg", "-hide_banner", "-loglevel", "error"},
                             m_server->url(path).toStdString(),
                             {{"title", "Programme A 20240506"}, {"artist", "NHK"}, {"album", "NHK"}, {"track", "06"}},
                             finalPath.toStdString()};
    // The name is the recording's once its owner file is made, as the job does it.
    const Expected<std::string, Failure> claimed = claimRecordingPath(command.finalPath, command.tags);
    if (!claimed || claimed.value() != command.finalPath) {
        qFatal("the owner file of %s could not be made: %s", command.finalPath.c_str(),
               claimed ? "another name was given" : claimed.error().text.c_str());
    }
    return std::make_unique<PartedRecording>(
        std::move(command), length, m_clock, m_launcher,
        [this](const std::string& line) {
            const std::lock_guard<std::mutex> lock(m_logMutex);
            m_log << QString::fromStdString(line);
        },
        m_policy, &stop);
}

QStringList TestRecordingFfmpeg::loggedLines()
{
    // Held until the copy has been made, so that the recording cannot append in the middle of it.
    const std::lock_guard<std::mutex> lock(m_logMutex);
    return m_log;
}

std::thread TestRecordingFfmpeg::recordInBackground(const QString& data4, const QString& url, std::chrono::seconds late,
                                                    RecordingResult& result)
{
    // The texts are copied into the lambda because callers pass temporaries that are gone when
    // this function returns. `result` is the caller's own variable, written on the new thread and
    // to be read only after the join.
    return std::thread([=, this, &result] { result = record(data4, url, late); });
}

int main(int argc, char** argv)
{
    // Qt's own event dispatcher rather than GLib's, whose wake-ups between the stream server's thread
    // and ours ThreadSanitizer cannot follow into the uninstrumented library.
    qputenv("QT_NO_GLIB", "1");
    // Has to follow the variable set above, since Qt picks its event dispatcher when the
    // application object is built. The tests need that object for their waits with a running event
    // loop.
    QCoreApplication app(argc, argv);
    TestRecordingFfmpeg test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_recording_ffmpeg.moc"
