/*
 * Runs RecordingJob from start to result against real child processes, a fake FFmpeg script and a
 * clock the tests move by hand. The player stop, the log lines, the launches and the pauses all
 * land in one event list, so a test compares what happened and in which order. A test sets the
 * programme, the policy or the fake's environment variables, calls run(), then checks the events,
 * the result, the arguments the fake wrote down and the files left behind. Audio is checked by
 * content: each packet of the fake's noise source is known, so a finished recording can be traced
 * back to the runs that made it. Environment, PATH and stdin belong to the whole process, so
 * init() and cleanup() must stay paired and the rows must run one after another.
 */
#include "recording/audio_parts.h"
#include "recording/recording_job.h"
#include "recording/timetable.h"
#include "recording/week_pattern.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "settings/settings_check.h"
#include "support/fake_clock.h"
#include "support/test_audio.h"
#include "support/test_support.h"
#include "support/timetable_arming.h"
#include "support/tsan_qt_suppressions.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <functional>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using testsupport::armWeekPattern;
using testsupport::FakeClock;
using testsupport::localMoment;
using Outcome = RecordingResult::Outcome;
using namespace std::chrono_literals;

// Lets Outcome travel through the QVariant that addColumn and QFETCH use for a data row. The macro
// has to stand outside any namespace.
Q_DECLARE_METATYPE(Outcome)

namespace {

// Events that are no log lines are written in angle brackets, so they cannot be mistaken for
// something the job logged when both stand in m_events. kPause is filled with whole seconds.
const QString kPlayerStopped = QStringLiteral("<player stopped>");
const QString kLaunch = QStringLiteral("<FFmpeg launched>");
const QString kPause = QStringLiteral("<pause %1 s>");

// The noise the fake FFmpeg copies from, made once: each of its runs starts 937 s further on, modulo the span, and
// the longest part, half an hour, still fits after that.
constexpr int kRunStep = 937;
constexpr int kSourceSpan = 1200;
// The latest start is 1199 s, and 1199 + 1800 = 2999 s still lies inside the source.
constexpr int kSourceSeconds = kSourceSpan + 1800;
// A reconnect may ask for a few seconds more than is left on air, for the edge of a live playlist's backlog.
constexpr int kResumeAllowance = 5;

// The real launcher, with the recording's time passing on the fake clock once FFmpeg has started: as long as it
// asked for (-t), or as long as the test says.
class TimePassingLauncher final : public ProcessLauncher
{
public:
    // Both references are kept for the launcher's lifetime, so the clock and the event list must
    // outlive it. The fixture owns all three.
    TimePassingLauncher(FakeClock& clock, QStringList& events)
        : m_clock(clock)
        , m_events(events)
    {
    }

    // -1 stands for no descriptor for the child's error output; the other overload then calls the
    // real launcher's one-argument form.
    Expected<std::unique_ptr<ChildProcess>, std::string> start(const std::vector<std::string>& arguments) override
    {
        return start(arguments, -1);
    }

    // The child is real, but its time passes all at once: the clock has already moved to the end
    // of the run when the caller gets the child and begins to wait for it. This happens as well
    // when the real launcher returned an error, so a failed launch uses up clock time too.
    Expected<std::unique_ptr<ChildProcess>, std::string> start(const std::vector<std::string>& arguments,
                                                               int errorOutput) override
    {
        // Noted before the real start, so that an FFmpeg that cannot be launched still leaves its
        // mark, as reportsFfmpegThatCannotStart expects.
        m_events << kLaunch;
        auto child = errorOutput >= 0 ? m_real.start(arguments, errorOutput) : m_real.start(arguments);
        ++starts;
        // Three sources in order of precedence: the next entry of partTakes, then recordingTakes,
        // then the value after -t. Without any of them no time passes.
        std::chrono::seconds takes = 0s;
        if (!partTakes.empty()) {
            // One entry is used up by each start. With 12 and 100 queued, the first run takes 12
            // s, the second 100 s, and a third takes as long as it asked for.
            takes = partTakes.takeFirst();
        } else if (recordingTakes) {
            takes = *recordingTakes;
        } else {
            // Stops one short of the end, since the value is read from the argument after -t.
            // Should -t occur twice, the later one counts.
            for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
                if (arguments[i] == "-t") {
                    takes = std::chrono::seconds(std::stoll(arguments[i + 1]));
                }
            }
        }
        // The clock moves before the hook is called, so a hook that sets the clock back starts
        // from the run's end: after a run of 30 s, an hour back means 06:45:30 becomes 05:45:30.
        m_clock.advance(takes);
        if (afterStart) {
            afterStart(starts);
        }
        return child;
    }

    // Counts attempts, failed launches included. A test that expects 0 therefore proves that no
    // launch was even tried.
    int starts = 0;
    std::optional<std::chrono::seconds> recordingTakes;
    QList<std::chrono::seconds> partTakes; // first parts' times, before recordingTakes applies
    std::function<void(int)> afterStart; // with the number of the run that has just started, from 1

private:
    // Starts real processes, so the tests also cover how arguments, stdin and exit codes pass
    // between the job and a child.
    PosixProcessLauncher m_real;
    FakeClock& m_clock;
    QStringList& m_events;
};

std::string utf8(const QString& text)
{
    return text.toStdString();
}

// Broken test settings end the whole program, since no test could say anything after that. The
// file name given here is the one that refusesValuesWithNul expects to read in the job's message.
IniFile parseSettings(const QString& text)
{
    auto loaded = IniFile::parse(utf8(text), "settings_kelbaru.ini");
    if (!loaded) {
        qFatal("test settings do not load: %s", loaded.error().text.c_str());
    }
    return std::move(loaded).value();
}

// A programme's length as the settings reader makes it from the dulation text.
Expected<std::int64_t, Failure> minutesOf(const std::string& text)
{
    // A failure is handed on and not checked here: refusesWithoutUsableSettings puts the failed
    // result into the programme and expects the job to report it.
    return settings_check::parseDuration(text);
}

// Takes the literals as UTF-8, which the Japanese log lines among them need.
QStringList texts(std::initializer_list<const char*> items)
{
    QStringList list;
    for (const char* item : items) {
        list << QString::fromUtf8(item);
    }
    return list;
}

} // namespace

// The fixture. Qt Test calls initTestCase() once, then init(), the test function and cleanup() for
// each data row; a function whose name ends in _data only fills the table of the test it is named
// after. The members that init() sets start anew in each row, while the noise source and its index
// are built once and only read afterwards.
class TestRecordingJob : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void buildsArgumentsAndStampsFromOneReading_data();
    void buildsArgumentsAndStampsFromOneReading();
    void valuesStayWholeArguments_data();
    void valuesStayWholeArguments();
    void reportsWhatWentWrong_data();
    void reportsWhatWentWrong();
    void earlyEndIsJudgedByTheAudio_data();
    void earlyEndIsJudgedByTheAudio();
    void partsFollowTheAudioRecorded_data();
    void partsFollowTheAudioRecorded();
    void unwritableFolderStartsNoFfmpeg_data();
    void unwritableFolderStartsNoFfmpeg();
    void reportsFfmpegThatCannotStart_data();
    void reportsFfmpegThatCannotStart();
    void refusesWithoutUsableSettings_data();
    void refusesWithoutUsableSettings();
    void lateStartRecordsWhatIsLeft_data();
    void lateStartRecordsWhatIsLeft();
    void marginsWidenTheRecordingNotItsName_data();
    void marginsWidenTheRecordingNotItsName();
    void silenceFromTheStationIsInTheResult_data();
    void silenceFromTheStationIsInTheResult();
    void boundedWaitEndsOverrunningFfmpeg_data();
    void boundedWaitEndsOverrunningFfmpeg();
    void startsMissedMeanwhileGetOneLine_data();
    void startsMissedMeanwhileGetOneLine();
    void sleepIntoTomorrowsBroadcastRecordsWhatIsLeft();
    void refusesValuesWithNul_data();
    void refusesFileNameWithAFolder_data();
    void refusesFileNameWithAFolder();
    void refusesValuesWithNul();
    void launcherRefusesArgumentsWithNul_data();
    void launcherRefusesArgumentsWithNul();
    void launchedProcessHasDefaultSignals();
    void backOffDoublesUpToItsLongest_data();
    void backOffDoublesUpToItsLongest();
    void retriesUntilTheProgrammeEnds();
    void existingRecordingIsNeverOverwritten_data();
    void existingRecordingIsNeverOverwritten();

private:
    QString expand(QString text) const;
    QStringList expand(QStringList list) const;
    // The default address is written out again in the expected log lines of
    // partsFollowTheAudioRecorded_data, so the two have to change together.
    QString settingsText(const QString& ffmpegdir, const QString& data4,
                         const QString& url = QStringLiteral("http://127.0.0.1:9/live.aac")) const;
    RecordingJob makeJob(const IniFile& settings);
    RecordingResult run(const IniFile& settings, Clock::time_point due);
    // Takes a DueRun where a test also has to say which earlier starts were passed over; the other
    // overload gives just the moment.
    RecordingResult run(const IniFile& settings, const DueRun& due);
    QStringList ffmpegArguments() const;
    static QStringList standardArguments(const QString& url, const QString& seconds, const QString& titleTag,
                                         const QString& track, const QString& output);
    QStringList hiddenFiles() const;
    QStringList stretchesOf(const QString& path) const;
    void setFake(const QStringList& settings);

    // Payload to position. A packet of a recording is looked up here, and neighbours in the
    // recording must be neighbours in the source too, or a new stretch begins.
    QHash<quint64, int> m_sourceIndex; // of each packet of the source, by its payload
    AudioPart m_source;
    // Length of one packet. Audio can only be cut between packets, so this is the tolerance when a
    // file's length is compared.
    double m_frameSeconds = 0;

    // A new directory for each row. Replacing the pointer in init() removes the row before's
    // directory with all it holds, so no recording or argument file is carried over.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeClock> m_clock;
    // Shared by the log callback, the player callback, the launcher and the pause. Each appends as
    // it happens, which is what makes the order between them testable.
    QStringList m_events;
    std::unique_ptr<TimePassingLauncher> m_launcher;
    ProgrammeFields m_programme;
    // How often the job asked for the programme's fields. One reading per run means that title,
    // file name and length cannot come from different states of the settings.
    int m_programmeCopies = 0;
    // Defaults, except that its pause moves the fake clock. A test that shortens the limits
    // changes this before it calls run().
    RecordingPolicy m_policy;
    // PATH as it was before init() put the fake's directory in front.
    QByteArray m_path;
    // Duplicate of the real stdin, kept while a pipe stands in its place.
    int m_savedStdin = -1;
};

// Makes the noise source and its index, the costly part that all rows share. The requirements
// checked here are what stretchesOf rests on: the source can be read, has the planned length, and
// no packet occurs twice.
void TestRecordingJob::initTestCase()
{
    QString error;
    const QString source = testsupport::noiseSource(kSourceSeconds, &error);
    QVERIFY2(!source.isEmpty(), qPrintable(error));
    auto read = readAudioPart(source.toStdString());
    QVERIFY2(read, read ? "" : read.error().text.c_str());
    m_source = std::move(read).value();
    QVERIFY(!m_source.packets.empty());
    // Rounded, because the packets seldom add up to whole seconds exactly.
    QCOMPARE(qRound(m_source.seconds()), kSourceSeconds);
    for (int i = 0; i < int(m_source.packets.size()); ++i) {
        m_sourceIndex.insert(m_source.packets[std::size_t(i)].hash, i);
    }
    // Equal sizes prove that no two packets have the same payload. With a duplicate, the later
    // insert would have replaced the earlier one, and a packet could be traced to the wrong place.
    QCOMPARE(m_sourceIndex.size(), int(m_source.packets.size()));
    // The range is half open: from packet 0 up to, but not including, packet 1.
    m_frameSeconds = m_source.secondsOf(0, 1);
    // Set once for the whole program; init() leaves these two alone, so a test that changes them
    // has to put them back itself.
    qputenv("FAKE_FFMPEG_SOURCE", QFile::encodeName(source));
    qputenv("FAKE_FFMPEG_SOURCE_SPAN", QByteArray::number(kSourceSpan));
}

// Sets up what a row may change: directory, clock, programme, policy, environment and stdin. The
// clock comes before the launcher, which takes a reference to it.
void TestRecordingJob::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // 06:45 on 6 May 2024 is behind the stamp 20240506_0645 and the track 06 in the tests that
    // leave the clock alone.
    m_clock = std::make_unique<FakeClock>(localMoment(2024, 5, 6, 6, 45));
    m_events.clear();
    m_launcher = std::make_unique<TimePassingLauncher>(*m_clock, m_events);
    // Built by the real settings reader and not field by field, so what the text leaves out, such
    // as the margins, has the reader's own defaults. 15 in the text gives the 900 s that many
    // expected lines name.
    m_programme = programmeFieldsOf(
        readRecorderSettings(
            parseSettings(QStringLiteral("[CH1]\nchannel = Programme A\nfile_name = lesson\ndulation = 15\n")))
            .slot(1));
    m_programmeCopies = 0;
    m_policy = RecordingPolicy{};
    // Replaces real waiting: the pause is noted in whole seconds and the clock moves on by its
    // full length. Without this, retriesUntilTheProgrammeEnds would wait a real minute.
    m_policy.pause = [this](std::chrono::milliseconds wait) {
        m_events << kPause.arg(wait.count() / 1000);
        m_clock->advance(wait);
    };

    // Lies in the new directory, so the file is there only if the fake ran in this row. The
    // refusal tests read its absence as proof that it did not.
    qputenv("FAKE_FFMPEG_ARGS", QFile::encodeName(m_dir->filePath(QStringLiteral("args.txt"))));
    // The environment outlives a row, so a setting such as EXIT or SECONDS would otherwise still
    // apply to the rows after it.
    for (const char* name : {"FAKE_FFMPEG_OUTPUT", "FAKE_FFMPEG_EXIT", "FAKE_FFMPEG_SIGNAL", "FAKE_FFMPEG_SECONDS",
                             "FAKE_FFMPEG_STDERR", "FAKE_FFMPEG_CODEC"}) {
        qunsetenv(name);
    }

    // Copies of the fake in a directory with a blank, and in a directory put in front of PATH.
    const QString fake = testsupport::dataPath(QStringLiteral("fake_ffmpeg.sh"));
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("ff mpeg")));
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("bin")));
    // QFile::copy takes over the permissions too, so the copies can be executed like the script
    // itself.
    QVERIFY(QFile::copy(fake, m_dir->filePath(QStringLiteral("ff mpeg/ffmpeg"))));
    QVERIFY(QFile::copy(fake, m_dir->filePath(QStringLiteral("bin/kelbaru-fake-ffmpeg"))));
    m_path = qgetenv("PATH");
    // Put in front, with the old value kept behind it, because ffmpeg, ffprobe and cp still have
    // to be found.
    qputenv("PATH", QFile::encodeName(m_dir->filePath(QStringLiteral("bin"))) + ':' + m_path);

    // Our stdin a pipe, so that FFmpeg reading /dev/null shows it was not handed ours.
    int ends[2];
    QCOMPARE(::pipe(ends), 0);
    // Saved before the pipe replaces it, so that cleanup() can put the real stdin back.
    m_savedStdin = ::dup(STDIN_FILENO);
    // Both of the pipe's own descriptors are closed after this. No writer is left, so a child that
    // did read our stdin would meet the end of the file at once and not hang.
    QCOMPARE(::dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
    ::close(ends[0]);
    ::close(ends[1]);
}

// Qt Test calls this after a failed row too. PATH has to go back each time: init() would otherwise
// save the extended one and put another directory in front with each row.
void TestRecordingJob::cleanup()
{
    qputenv("PATH", m_path);
    ::dup2(m_savedStdin, STDIN_FILENO);
    ::close(m_savedStdin);
}

// {data} becomes the test data directory without its last character, the separator, so that
// "{data}/fake_ffmpeg.sh" gets a single slash. {tmp} becomes the row's own directory. Text without
// either comes back unchanged.
QString TestRecordingJob::expand(QString text) const
{
    return text.replace(QStringLiteral("{data}"), testsupport::dataPath(QString()).chopped(1))
        .replace(QStringLiteral("{tmp}"), m_dir->path());
}

QStringList TestRecordingJob::expand(QStringList list) const
{
    for (QString& item : list) {
        item = expand(item);
    }
    return list;
}

QString TestRecordingJob::settingsText(const QString& ffmpegdir, const QString& data4, const QString& url) const
{
    return QStringLiteral("[SECTION1]\nffmpegdir = %1\ndata4 = %2\nstreamurl = %3\n")
        .arg(expand(ffmpegdir), expand(data4), expand(url));
}

// The job's callbacks capture the fixture, and the clock and launcher belong to it, so a job must
// not outlive the test. The programme is asked for through a callback that counts, and stopping
// the player is reduced to an event.
RecordingJob TestRecordingJob::makeJob(const IniFile& settings)
{
    return RecordingJob(
        stationFrom(readRecorderSettings(settings).station), *m_clock, *m_launcher,
        [this](const std::string& line) { m_events << QString::fromStdString(line); },
        [this] {
            ++m_programmeCopies;
            return m_programme;
        },
        [this] { m_events << kPlayerStopped; }, m_policy);
}

RecordingResult TestRecordingJob::run(const IniFile& settings, Clock::time_point due)
{
    return makeJob(settings).run(due);
}

RecordingResult TestRecordingJob::run(const IniFile& settings, const DueRun& due)
{
    return makeJob(settings).run(due);
}

// The file holds one argument per line. It is empty here when the fake never ran.
QStringList TestRecordingJob::ffmpegArguments() const
{
    // The last run's, ending with what its stdin was.
    QFile file(m_dir->filePath(QStringLiteral("args.txt")));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Empty lines are dropped, the one after the last newline among them, so an empty argument
    // would not show up in a comparison.
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// What the job has to pass after the executable and any options from the settings. The output is
// given as the final name and turned into the working name here. -n makes FFmpeg refuse to
// overwrite a file, and -frag_duration counts microseconds, so 1000000 closes a fragment after a
// second of audio.
QStringList TestRecordingJob::standardArguments(const QString& url, const QString& seconds, const QString& titleTag,
                                                const QString& track, const QString& output)
{
    QStringList arguments = texts({"-hide_banner", "-nostats", "-loglevel", "level+info"});
    // Verification belongs to https addresses alone; for plain http neither option may appear.
    if (url.startsWith(QStringLiteral("https://"))) {
        arguments << texts({"-tls_verify", "1"});
        const QString store = QStringLiteral("/etc/ssl/certs/ca-certificates.crt");
        // Depends on the machine: the store is named only where that file can be read, so the
        // expected list follows the system the test runs on.
        if (QFileInfo(store).isReadable()) {
            arguments << QStringLiteral("-ca_file") << store;
        }
    }
    // The working file beside the final one, hidden, in fragments that survive a crash.
    const QFileInfo final(output);
    // For lesson_20240506_0645.m4a this gives .lesson_20240506_0645.m4a.part1.mp4 in the same
    // folder. The leading dot is what hiddenFiles looks for.
    const QString part = final.path() + QStringLiteral("/.") + final.fileName() + QStringLiteral(".part1.mp4");
    // Timestamp jumps are kept, as the trace of the audio skipped.
    return arguments << texts({"-dts_delta_threshold", "300"}) << QStringLiteral("-i") << url
                     << QStringLiteral("-t") << seconds
                     << texts({"-acodec", "copy", "-bsf:a", "aac_adtstoasc", "-f", "mp4", "-movflags",
                               "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000",
                               "-flush_packets", "1", "-n", "-metadata"})
                     << titleTag << texts({"-metadata", "artist=NHK", "-metadata", "album=NHK", "-metadata"}) << track
                     << part;
}

// Hidden files under the test's directory, by their paths below it, sorted.
QStringList TestRecordingJob::hiddenFiles() const
{
    QStringList found;
    // Without QDir::Hidden the iterator would pass over the very files this looks for. Directories
    // are not listed, so the one that reportsWhatWentWrong puts in the way stays out of the
    // result.
    QDirIterator it(m_dir->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).fileName().startsWith(QLatin1Char('.'))) {
            found << QDir(m_dir->path()).relativeFilePath(path);
        }
    }
    // The iterator gives no fixed order, and the tests compare whole lists.
    found.sort();
    return found;
}

// A recording as stretches of the fake's noise source, "<run>:<seconds>" each: which run of the fake (from 0) made
// it, told by where in the source it starts, and how long it lasts. Unknown audio shows as "?".
QStringList TestRecordingJob::stretchesOf(const QString& path) const
{
    // Walks through the recording once. From each packet known in the source it goes on as long as
    // the following packets are also the following ones there, then notes the stretch and starts
    // again at the packet that broke the row. Two parts joined in the right order thus give
    // "0:100" and "1:799", and a lost or doubled packet splits a stretch in two.
    auto read = readAudioPart(path.toStdString());
    if (!read) {
        return {QStringLiteral("unreadable: ") + QString::fromStdString(read.error().text)};
    }
    const AudioPart& audio = read.value();
    QStringList stretches;
    std::size_t begin = 0;
    while (begin < audio.packets.size()) {
        const int start = m_sourceIndex.value(audio.packets[begin].hash, -1);
        std::size_t end = begin + 1;
        // One "?" for each unknown packet, so that foreign audio cannot hide inside a stretch.
        if (start < 0) {
            stretches << QStringLiteral("?");
            begin = end;
            continue;
        }
        while (end < audio.packets.size()
               && m_sourceIndex.value(audio.packets[end].hash, -1) == start + int(end - begin)) {
            ++end;
        }
        // Where the stretch begins in the source, in seconds: the length of all packets before it.
        const double at = m_source.secondsOf(0, std::size_t(start));
        QString run = QStringLiteral("at %1 s").arg(at);
        // Finds the run whose starting point lies within a second of this, since a packet seldom
        // begins on the exact second. For 674 s that is run 2, as 2 * 937 % 1200 = 674. If none of
        // the first 50 fits, as for a stretch that starts in the middle of a run, the position
        // itself is shown.
        for (int r = 0; r < 50; ++r) {
            if (std::abs(at - r * kRunStep % kSourceSpan) < 1) {
                run = QString::number(r);
                break;
            }
        }
        // Rounded to whole seconds, so the small remainder of the last packet does not matter in a
        // comparison.
        stretches << QStringLiteral("%1:%2").arg(run).arg(std::llround(audio.secondsOf(begin, end)));
        begin = end;
    }
    return stretches;
}

// "NAME=value" settings of the fake FFmpeg, for the FAKE_FFMPEG_NAME variables.
void TestRecordingJob::setFake(const QStringList& settings)
{
    for (const QString& setting : settings) {
        // The name ends at the first equals sign and the rest is the value, so later equals signs
        // stay in it. "SECONDS=12 100" sets FAKE_FFMPEG_SECONDS to "12 100".
        qputenv(qPrintable(QStringLiteral("FAKE_FFMPEG_") + setting.section(QLatin1Char('='), 0, 0)),
                setting.section(QLatin1Char('='), 1).toUtf8());
    }
}

namespace {

// "<-t value> <output>" of each recording run of the fake FFmpeg.
QStringList partsRun(const QString& argsFile)
{
    // A second file beside the argument file: it gathers a line for each recording run, where the
    // argument file has the last run only.
    QFile file(argsFile + QStringLiteral(".parts"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// -t of each run of the fake FFmpeg.
QList<int> askedSeconds(const QString& argsFile)
{
    QList<int> asked;
    for (const QString& part : partsRun(argsFile)) {
        // Takes the text before the first blank, so blanks in the output path do no harm.
        asked << part.section(QLatin1Char(' '), 0, 0).toInt();
    }
    return asked;
}

// The length of the audio in a file; -1 when it cannot be read.
double audioSeconds(const QString& path)
{
    auto read = readAudioPart(path.toStdString());
    return read ? read.value().seconds() : -1;
}

// A file's tags as the real ffprobe reads them, "name=value" each, sorted.
QStringList tagsOf(const QString& path)
{
    QProcess probe;
    // The tags are read by a program other than the one under test, so writing and reading cannot
    // share a mistake. ffprobe must be in PATH.
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                 QStringLiteral("format_tags=title,artist,album,track"), QStringLiteral("-of"),
                 QStringLiteral("default=noprint_wrappers=1"), path});
    // Also false when ffprobe could not be started. The text returned then turns up in the failed
    // comparison.
    if (!probe.waitForFinished(60000)) {
        return {QStringLiteral("ffprobe did not finish")};
    }
    QStringList tags = QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString& tag : tags) {
        // ffprobe puts TAG: in front of each name; without it the expected lists can be written as
        // plain name=value.
        tag.remove(QRegularExpression(QStringLiteral("^TAG:")));
    }
    tags.sort();
    return tags;
}

} // namespace

// Each row gives a start and a length and names every value derived from them. The date in the
// title, the stamp in the file name and the day in the track must all come from the start, also
// where the recording runs into another day, month or year.
void TestRecordingJob::buildsArgumentsAndStampsFromOneReading_data()
{
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<QString>("minutes");
    QTest::addColumn<QString>("seconds");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<QString>("day");

    QTest::newRow("15 minutes at 06:45") << QDateTime(QDate(2024, 5, 6), QTime(6, 45)) << QStringLiteral("15")
                                         << QStringLiteral("900") << QStringLiteral("20240506")
                                         << QStringLiteral("20240506_0645") << QStringLiteral("06");
    // The clock reads the next day when FFmpeg ends; every stamp still carries the start date.
    QTest::newRow("23:59 on a leap day") << QDateTime(QDate(2024, 2, 29), QTime(23, 59)) << QStringLiteral("15")
                                         << QStringLiteral("900") << QStringLiteral("20240229")
                                         << QStringLiteral("20240229_2359") << QStringLiteral("29");
    // 1800 s from 23:59 end at 00:29 in the new year, while title, stamp and track still say 31
    // December 2023.
    QTest::newRow("23:59 on new year's eve")
        << QDateTime(QDate(2023, 12, 31), QTime(23, 59)) << QStringLiteral("30") << QStringLiteral("1800")
        << QStringLiteral("20231231") << QStringLiteral("20231231_2359") << QStringLiteral("31");
    // The digits 15 are full-width here and must give the same 900 s. The start at 00:00:59 must
    // give 0000 in the stamp, not be rounded up to 0001.
    QTest::newRow("full-width duration, seconds of the start dropped")
        << QDateTime(QDate(2025, 1, 1), QTime(0, 0, 59)) << QStringLiteral("１５") << QStringLiteral("900")
        << QStringLiteral("20250101") << QStringLiteral("20250101_0000") << QStringLiteral("01");
}

// The plain good case, checked in full: events, arguments, result, length, tags, content and what
// is left in the folder. The other tests look at one of these more closely and leave the rest to
// this one.
void TestRecordingJob::buildsArgumentsAndStampsFromOneReading()
{
    QFETCH(QDateTime, start);
    QFETCH(QString, minutes);
    QFETCH(QString, seconds);
    QFETCH(QString, date);
    QFETCH(QString, stamp);
    QFETCH(QString, day);

    const Clock::time_point moment = localMoment(start.date().year(), start.date().month(), start.date().day(),
                                                 start.time().hour(), start.time().minute(), start.time().second());
    // The clock reads exactly the moment the recording is due, seconds included, so nothing counts
    // as late.
    m_clock->set(moment);
    m_programme.minutes = minutesOf(utf8(minutes));
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("\"{data}/fake_ffmpeg.sh\""), QStringLiteral("{tmp}/"),
                                   QStringLiteral("http://radio.example/live.aac")));

    const RecordingResult result = run(settings, moment);

    const QString output = m_dir->filePath(QStringLiteral("lesson_%1.m4a").arg(stamp));
    // The player has to be stopped before anything else, and the start message comes before the
    // launch. The end message carries the start's stamp, although the clock has moved on by then.
    QCOMPARE(m_events,
             QStringList({kPlayerStopped, QStringLiteral("録音中です %1 秒").arg(seconds), kLaunch,
                          QStringLiteral("録音終了 %1").arg(stamp)}));
    QCOMPARE(ffmpegArguments(),
             standardArguments(QStringLiteral("http://radio.example/live.aac"), seconds,
                               QStringLiteral("title=Programme A %1").arg(date), QStringLiteral("track=%1").arg(day),
                               output)
                 << QStringLiteral("stdin=/dev/null"));
    QCOMPARE(result.outcome, Outcome::Recorded);
    QCOMPARE(QString::fromStdString(result.outputPath), output);
    // The programme's audio, neither more nor less than a frame's rounding, tagged with the start's date.
    const double recorded = audioSeconds(output);
    // A little less than a second may be missing, and less than one packet may be too much, since
    // FFmpeg copies whole packets.
    QVERIFY2(recorded > seconds.toDouble() - 1 && recorded < seconds.toDouble() + m_frameSeconds,
             qPrintable(QString::number(recorded)));
    // The argument was track=06, but MP4 stores the track as a number, so it reads back as 6.
    QCOMPARE(
        tagsOf(output),
        QStringList({QStringLiteral("album=NHK"), QStringLiteral("artist=NHK"),
                     QStringLiteral("title=Programme A %1").arg(date), QStringLiteral("track=%1").arg(day.toInt())}));
    // A single stretch from run 0: nothing lost, doubled or moved while the working file became
    // the final one.
    QCOMPARE(stretchesOf(output), QStringList({QStringLiteral("0:%1").arg(seconds)}));
    // The working file and the owner file beside it have to be gone once the recording is saved.
    QCOMPARE(hiddenFiles(), QStringList());
    QCOMPARE(m_programmeCopies, 1);
}

// Values that would fall apart or change if they went through a shell or were split at blanks.
// Only the text of ffmpegdir is split, since it may hold options after the executable; each other
// value has to reach FFmpeg as one argument.
void TestRecordingJob::valuesStayWholeArguments_data()
{
    QTest::addColumn<QString>("ffmpegdir");
    QTest::addColumn<QString>("data4");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("fileBase");
    QTest::addColumn<QStringList>("prefixArguments");
    QTest::addColumn<QString>("titleTag");
    QTest::addColumn<QString>("output");

    // In quotes, so the path stays whole even if the test data lies in a folder with a blank in
    // its name.
    const QString fake = QStringLiteral("\"{data}/fake_ffmpeg.sh\"");
    const QString tmp = QStringLiteral("{tmp}/");
    const QString url = QStringLiteral("http://radio.example/live.aac");
    const QString output = QStringLiteral("{tmp}/lesson_20240506_0645.m4a");
    const QString tag = QStringLiteral("title=Programme A 20240506");

    QTest::newRow("title with blanks") << fake << tmp << url << QStringLiteral("Programme  A\tB") << "lesson"
                                       << QStringList() << QStringLiteral("title=Programme  A\tB 20240506") << output;
    QTest::newRow("title with double quotes")
        << fake << tmp << url << QStringLiteral("Say \"hi\" 朝") << "lesson" << QStringList()
        << QStringLiteral("title=Say \"hi\" 朝 20240506") << output;
    QTest::newRow("output prefix with a blank")
        << fake << QStringLiteral("{tmp}/my recordings/") << url << "Programme A"
        << "lesson" << QStringList() << tag << QStringLiteral("{tmp}/my recordings/lesson_20240506_0645.m4a");
    QTest::newRow("base name with a blank")
        << fake << tmp << url << "Programme A"
        << "morning lesson" << QStringList() << tag << QStringLiteral("{tmp}/morning lesson_20240506_0645.m4a");
    QTest::newRow("url with a blank and a quote")
        << fake << tmp << QStringLiteral("http://radio.example/live \"now\".aac") << "Programme A"
        << "lesson" << QStringList() << tag << output;
    // The executable is quoted, and what follows is split at the blank as well as at the tab:
    // three arguments, in front of the job's own.
    QTest::newRow("prefix with extra options")
        << QStringLiteral("\"{data}/fake_ffmpeg.sh\" -loglevel error\t-nostats") << tmp << url << "Programme A"
        << "lesson" << texts({"-loglevel", "error", "-nostats"}) << tag << output;
    QTest::newRow("quoted executable path with a blank")
        << QStringLiteral("\"{tmp}/ff mpeg/ffmpeg\" -hide_banner") << tmp << url << "Programme A"
        << "lesson" << texts({"-hide_banner"}) << tag << output;
    QTest::newRow("https station, verified")
        << fake << tmp << QStringLiteral("https://radio.example/live.aac") << "Programme A"
        << "lesson" << QStringList() << tag << output;
    // A bare name without a slash, found through the directory that init() put in front of PATH.
    QTest::newRow("executable found in PATH") << QStringLiteral("kelbaru-fake-ffmpeg") << tmp << url << "Programme A"
                                              << "lesson" << QStringList() << tag << output;
}

void TestRecordingJob::valuesStayWholeArguments()
{
    QFETCH(QString, ffmpegdir);
    QFETCH(QString, data4);
    QFETCH(QString, url);
    QFETCH(QString, title);
    QFETCH(QString, fileBase);
    QFETCH(QStringList, prefixArguments);
    QFETCH(QString, titleTag);
    QFETCH(QString, output);

    output = expand(output);
    // The job does not make a missing folder, see unwritableFolderStartsNoFfmpeg, so the row with
    // a blank in its folder's name needs it made here.
    QVERIFY(QDir().mkpath(QFileInfo(output).path()));
    m_programme.title = utf8(title);
    m_programme.fileBase = utf8(fileBase);
    const IniFile settings = parseSettings(settingsText(ffmpegdir, data4, url));

    const RecordingResult result = run(settings, m_clock->now());

    // The options from the settings come first and the job's own after them. The last entry is not
    // an argument but what the fake found as its stdin: /dev/null, not the pipe from init().
    QCOMPARE(
        ffmpegArguments(),
        prefixArguments + standardArguments(url, QStringLiteral("900"), titleTag, QStringLiteral("track=06"), output)
            << QStringLiteral("stdin=/dev/null"));
    QCOMPARE(result.outcome, Outcome::Recorded);
    // The output exists under the expected name with the whole programme in it, so the name
    // survived the way to the file system too.
    QVERIFY(audioSeconds(output) > 899);
}

// How FFmpeg ended and what it left, against what the job tells the log and the user. The audio
// decides: a bad exit with all 900 s counts as a good recording, while 12.4 s count as faulty
// whichever way the run ended.
void TestRecordingJob::reportsWhatWentWrong_data()
{
    QTest::addColumn<QStringList>("fake"); // settings of the fake FFmpeg
    QTest::addColumn<bool>("blockJoin"); // something in the way of the finished file's hidden name
    QTest::addColumn<QStringList>("report"); // from the launch on
    QTest::addColumn<double>("seconds"); // audio in the final file; 0: no final file
    QTest::addColumn<QStringList>("kept"); // working files left for the next start
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("sentence"); // for a notification

    const QString output = QStringLiteral("{tmp}/lesson_20240506_0645.m4a");
    const QString end = QStringLiteral("録音終了 20240506_0645");
    const QString saved = QStringLiteral("「Programme A」を録音しました。保存先: ") + output;
    const QString short12 = QStringLiteral("「Programme A」の録音は 12 秒しかありません（予定 900 秒）。保存先: ") + output;
    const QString noFile = QStringLiteral("「Programme A」を録音できませんでした（録音ファイルがありません）。");
    const QString emptyFile = QStringLiteral("「Programme A」を録音できませんでした（録音ファイルが空です）。");
    const QString shortLine = QStringLiteral("録音が 12 秒しかありません（予定 900 秒、欠落 0 秒）: ") + output;
    const QString owner = QStringLiteral(".lesson_20240506_0645.m4a.owner");
    const QString part = QStringLiteral(".lesson_20240506_0645.m4a.part1.mp4");

    // All of the audio is there: how FFmpeg ended after that does not matter.
    QTest::newRow("nonzero exit after all the audio")
        << texts({"EXIT=1"}) << false << QStringList({kLaunch, end}) << 900.0 << QStringList() << Outcome::Recorded
        << saved;
    QTest::newRow("ended by a signal after all the audio")
        << texts({"SIGNAL=TERM"}) << false << QStringList({kLaunch, end}) << 900.0 << QStringList()
        << Outcome::Recorded
        << saved;
    // What a run that failed recorded is saved all the same.
    QTest::newRow("nonzero exit short of the end")
        << texts({"EXIT=1", "SECONDS=12.4"}) << false
        << QStringList(
               {kLaunch, end, QStringLiteral("FFmpeg がエラーで終了しました 終了コード 1: ") + output, shortLine})
        << 12.4 << QStringList() << Outcome::RecordedWithFaults
        << short12;
    // The log line keeps FFmpeg's reason but drops the tags in front of it, the component with its
    // address and the level.
    QTest::newRow("nonzero exit with FFmpeg's reason")
        << texts({"EXIT=1", "SECONDS=12.4",
                  "STDERR=[http @ 0x5566] [error] Stream ends prematurely at 12345, should be 999999"})
        << false
        << QStringList({kLaunch, end,
                        QStringLiteral("FFmpeg がエラーで終了しました 終了コード 1（Stream ends prematurely at 12345, "
                                       "should be 999999）: ")
                            + output,
                        shortLine})
        << 12.4 << QStringList() << Outcome::RecordedWithFaults
        << short12;
    // Signal 15 is SIGTERM. The 12.4 s recorded up to then are saved like those of a run that
    // ended by itself.
    QTest::newRow("ended by a signal short of the end")
        << texts({"SIGNAL=TERM", "SECONDS=12.4"}) << false
        << QStringList({kLaunch, end, QStringLiteral("FFmpeg がシグナル 15 で終了しました: ") + output, shortLine})
        << 12.4 << QStringList() << Outcome::RecordedWithFaults
        << short12;
    // A missing file and a file without audio have messages of their own. The rows below this one,
    // with an empty file, one that is no media and a proper one holding no audio, share the second
    // message, and none of them leaves a final or a hidden file.
    QTest::newRow("no file left") << texts({"OUTPUT=none"}) << false
                                  << QStringList({kLaunch, end, QStringLiteral("録音ファイルがありません: ") + output})
                                  << 0.0 << QStringList() << Outcome::RecordedWithFaults
        << noFile;
    QTest::newRow("empty file") << texts({"OUTPUT=empty"}) << false
                                << QStringList({kLaunch, end, QStringLiteral("録音ファイルが空です: ") + output}) << 0.0
                                << QStringList() << Outcome::RecordedWithFaults
        << emptyFile;
    QTest::newRow("a file that is not media")
        << texts({"OUTPUT=garbage"}) << false
        << QStringList({kLaunch, end, QStringLiteral("録音ファイルが空です: ") + output}) << 0.0 << QStringList()
        << Outcome::RecordedWithFaults
        << emptyFile;
    QTest::newRow("a file without audio")
        << texts({"SECONDS=0"}) << false
        << QStringList({kLaunch, end, QStringLiteral("録音ファイルが空です: ") + output}) << 0.0 << QStringList()
        << Outcome::RecordedWithFaults
        << emptyFile;
    // The parts stay, with their owner, for the next start to finish.
    QTest::newRow("the finished file cannot be written")
        << QStringList() << true
        << QStringList({kLaunch, end,
                        QStringLiteral("録音ファイルを仕上げられませんでした（%1） 途中のファイルを残します: ")
                                .arg(QString::fromStdString(std::system_category().message(EEXIST)))
                            + output})
        << 0.0 << QStringList({owner, part}) << Outcome::RecordedWithFaults
        << QStringLiteral("「Programme A」を録音できませんでした（録音ファイルを仕上げられませんでした。途中のファイルは次の起動時に保存します）。");
}

// Each run takes its 900 s on the clock at once, so nothing is left on air when it ends. That is
// why one start is expected even where only 12 s of audio came.
void TestRecordingJob::reportsWhatWentWrong()
{
    QFETCH(QStringList, fake);
    QFETCH(bool, blockJoin);
    QFETCH(QStringList, report);
    QFETCH(double, seconds);
    QFETCH(QStringList, kept);
    QFETCH(Outcome, outcome);
    QFETCH(QString, sentence);

    setFake(fake);
    if (blockJoin) {
        // Occupies the name the job uses while it writes the finished file; the name holds the id
        // of this process. A directory with another one inside it can be neither overwritten nor
        // simply deleted, so the finished file cannot be made.
        const QString joining =
            QStringLiteral(".lesson_20240506_0645.m4a.joining-%1.m4a/x").arg(QCoreApplication::applicationPid());
        QVERIFY(QDir(m_dir->path()).mkpath(joining));
    }
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("\"{data}/fake_ffmpeg.sh\""), QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, m_clock->now());

    // However FFmpeg fared, the end message comes first, then what went wrong.
    QCOMPARE(m_events, QStringList({kPlayerStopped, QStringLiteral("録音中です 900 秒")}) + expand(report));
    QCOMPARE(m_launcher->starts, 1);
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(QString::fromStdString(result.sentence), expand(sentence));
    const QString output = m_dir->filePath(QStringLiteral("lesson_20240506_0645.m4a"));
    // 0 in the table means that no final file may exist, not that one of no length does.
    if (seconds > 0) {
        const double recorded = audioSeconds(output);
        QVERIFY2(std::abs(recorded - seconds) < m_frameSeconds, qPrintable(QString::number(recorded)));
    } else {
        QVERIFY(!QFile::exists(output));
    }
    QCOMPARE(hiddenFiles(), kept);
}

// One part of known length against the length asked for. The rows lie close to both sides of the
// limit, so a changed limit or a changed comparison shows up here.
void TestRecordingJob::earlyEndIsJudgedByTheAudio_data()
{
    QTest::addColumn<QString>("minutes");
    QTest::addColumn<int>("lateSeconds");
    QTest::addColumn<QByteArray>("audio"); // seconds of it the one part delivers, as long as it ran
    QTest::addColumn<bool>("fault");

    // Short by more than the larger of 5 s and a tenth of the length asked is a fault.
    QTest::newRow("12 s of 900") << "15" << 0 << QByteArray("12.4") << true;
    // A tenth of 900 s is 90 s: 811 s are short by 89 and pass, 809 s are short by 91 and do not.
    QTest::newRow("a little short is no fault") << "15" << 0 << QByteArray("811") << false;
    QTest::newRow("more than a tenth short") << "15" << 0 << QByteArray("809") << true;
    // A tenth of 60 s is 6 s, more than the fixed 5. 55 s are short by 5 and pass, 53 s are short
    // by 7 and do not.
    QTest::newRow("5 s short of 60 s is no fault") << "1" << 0 << QByteArray("55") << false;
    QTest::newRow("7 s short of 60 s") << "1" << 0 << QByteArray("53") << true;
    // Where a tenth is less than 5 s, 5 s it is.
    QTest::newRow("3 s short of 30 s is no fault") << "1" << 30 << QByteArray("27") << false;
    // 30 s late in a programme of a minute leaves 30 s to ask for. A tenth of that is only 3 s, so
    // the 5 s apply, and 24 s are short by 6.
    QTest::newRow("6 s short of 30 s") << "1" << 30 << QByteArray("24") << true;
}

void TestRecordingJob::earlyEndIsJudgedByTheAudio()
{
    QFETCH(QString, minutes);
    QFETCH(int, lateSeconds);
    QFETCH(QByteArray, audio);
    QFETCH(bool, fault);

    qputenv("FAKE_FFMPEG_SECONDS", audio);
    m_programme.minutes = minutesOf(utf8(minutes));
    // Lateness is made by moving the due moment back. The clock still reads 06:45 when recording
    // begins, so the file's name is the same in all rows.
    const Clock::time_point due = m_clock->now() - std::chrono::seconds(lateSeconds);
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("{data}/fake_ffmpeg.sh"), QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, due);

    const QString output = m_dir->filePath(QStringLiteral("lesson_20240506_0645.m4a"));
    const int asked = minutes.toInt() * 60 - lateSeconds;
    // The planned length in the message is what was asked of FFmpeg, 30 s for the late rows and
    // not the programme's 60 s.
    const QStringList lines = fault
        ? QStringList({QStringLiteral("録音が %1 秒しかありません（予定 %2 秒、欠落 0 秒）: %3")
                           .arg(int(audio.toDouble()))
                           .arg(asked)
                           .arg(output)})
        : QStringList();
    // Only what follows the end message is compared, as the lines before it differ in the late
    // rows. If the end message were missing, indexOf would give -1, the whole list would be taken
    // and the comparison would fail.
    QCOMPARE(m_events.mid(m_events.indexOf(QStringLiteral("録音終了 20240506_0645")) + 1), lines);
    QCOMPARE(m_launcher->starts, 1);
    QCOMPARE(result.outcome, fault ? Outcome::RecordedWithFaults : Outcome::Recorded);
    QVERIFY(std::abs(audioSeconds(output) - audio.toDouble()) < m_frameSeconds);
}

// What happens when a run ends before the programme does. A drop by the station leads to a pause
// and a reconnect for the time that is left; a fault on this side, or a certificate that cannot be
// verified, ends the recording after one message; a refused filter is tried again at once without
// it. With a pause of 1 s, a run of 100 s leaves 900 - 100 - 1 = 799 s to ask for.
void TestRecordingJob::partsFollowTheAudioRecorded_data()
{
    QTest::addColumn<QString>("minutes");
    QTest::addColumn<QList<int>>("takes"); // the first runs' times on the clock; the others take what they ask
    QTest::addColumn<QStringList>("fake");
    QTest::addColumn<bool>("setBack"); // the clock is set back an hour once the first run has started
    QTest::addColumn<QStringList>("asked"); // -t of each run: what is left on air when it starts
    QTest::addColumn<QStringList>("report"); // from the launch on
    // Of the final file, see stretchesOf; "<run>:~" is the rest of the programme, or what that run asked if less.
    QTest::addColumn<QStringList>("stretches");
    QTest::addColumn<int>("gap");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("sentence"); // for a notification

    const QString output = QStringLiteral("{tmp}/lesson_20240506_0645.m4a");
    const QString end = QStringLiteral("録音終了 20240506_0645");
    const QString saved = QStringLiteral("「Programme A」を録音しました。保存先: ") + output;
    const QString short12 = QStringLiteral("「Programme A」の録音は 12 秒しかありません（予定 900 秒）。保存先: ") + output;
    const QString noFile = QStringLiteral("「Programme A」を録音できませんでした（録音ファイルがありません）。");
    const QString emptyFile = QStringLiteral("「Programme A」を録音できませんでした（録音ファイルが空です）。");
    const QString drop = QStringLiteral("配信が途切れました 再接続します");
    // The gap in this line is that of one drop. The gap column holds the sum, so two drops of 1 s
    // give two of these lines and a gap of 2.
    const QString back = QStringLiteral("録音を再開しました（欠落 1 秒）");
    const QString pause = kPause.arg(1);
    // Used with the reason filled in. It tells of a failure to save, in contrast to the line for a
    // broken stream, and no pause or second launch follows it.
    const QString unsaved = QStringLiteral("録音できません FFmpeg が保存できませんでした（%1）: ") + output;
    const QString diskFull = QStringLiteral("Error closing file /srv/radio/.x.part1.mp4: No space left on device");

    // A live playlist hands out its backlog at once: the audio, not the clock, says the programme is recorded.
    QTest::newRow("whole length delivered before the clock's end")
        << "15" << QList<int>{100} << QStringList() << false << texts({"900"}) << QStringList({kLaunch, end})
        << texts({"0:900"}) << 0 << Outcome::Recorded;
    // Each reconnect asks for what is left of the programme on the clock.
    QTest::newRow("less delivered while on air")
        << "15" << QList<int>{100} << texts({"SECONDS=100"}) << false << texts({"900", "799"})
        << QStringList({kLaunch, drop, pause, kLaunch, back, end}) << texts({"0:100", "1:~"}) << 1
        << Outcome::RecordedWithFaults;
    // 900 - 12 - 1 = 887 for the second run and 887 - 100 - 1 = 786 for the third. The stretches
    // must come out in the order of the runs.
    QTest::newRow("two drops, three parts joined in order")
        << "15" << QList<int>{12, 100} << texts({"SECONDS=12 100"}) << false << texts({"900", "887", "786"})
        << QStringList({kLaunch, drop, pause, kLaunch, back, drop, pause, kLaunch, back, end})
        << texts({"0:12", "1:100", "2:~"}) << 2 << Outcome::RecordedWithFaults;
    // The programme ends after its length, whatever the wall clock is set to meanwhile.
    QTest::newRow("clock set back an hour 30 s in")
        << "2" << QList<int>{30} << texts({"SECONDS=30"}) << true << texts({"120", "89"})
        << QStringList({kLaunch, drop, pause, kLaunch, back, end}) << texts({"0:30", "1:~"}) << 1
        << Outcome::RecordedWithFaults;
    // A signal in the middle of the programme is handled like a drop, with a line of its own:
    // pause, reconnect, and both parts in one file.
    QTest::newRow("ended by a signal while on air")
        << "15" << QList<int>{100} << texts({"SECONDS=100", "SIGNAL=TERM"}) << false << texts({"900", "799"})
        << QStringList({kLaunch, QStringLiteral("FFmpeg がシグナル 15 で終了しました 再接続します: ") + output, pause,
                        kLaunch, back, end})
        << texts({"0:100", "1:~"}) << 1 << Outcome::RecordedWithFaults;
    QTest::newRow("drop with FFmpeg's reason")
        << "15" << QList<int>{100}
        << texts({"SECONDS=100", "EXIT=1", "STDERR=[tcp @ 0x5566] [error] Connection reset by peer"}) << false
        << texts({"900", "799"})
        << QStringList({kLaunch, drop + QStringLiteral("（Connection reset by peer）"), pause, kLaunch, back, end})
        << texts({"0:100", "1:~"}) << 1 << Outcome::RecordedWithFaults;
    // Words of a local fault about the station's address are the station's.
    QTest::newRow("station's file missing")
        << "15" << QList<int>{100}
        << texts({"SECONDS=100", "EXIT=1", "STDERR=[error] http://127.0.0.1:9/live.aac: No such file or directory"})
        << false << texts({"900", "799"})
        << QStringList({kLaunch, drop + QStringLiteral("（http://127.0.0.1:9/live.aac: No such file or directory）"),
                        pause, kLaunch, back, end})
        << texts({"0:100", "1:~"}) << 1 << Outcome::RecordedWithFaults;
    // A reconnect mends nothing here: told once, not retried.
    QTest::newRow("disk full before any audio")
        << "15" << QList<int>{1} << texts({"OUTPUT=none", "EXIT=1"}) + QStringList({"STDERR=[error] " + diskFull})
        << false << texts({"900"}) << QStringList({kLaunch, unsaved.arg(diskFull), end}) << QStringList() << 0
        << Outcome::RecordedWithFaults;
    // The 100 s recorded before the disk filled up are still saved and reported as too short. No
    // time was lost to a reconnect, so the gap is 0.
    QTest::newRow("disk full midway keeps what was recorded")
        << "15" << QList<int>{100} << texts({"SECONDS=100", "EXIT=1"}) + QStringList({"STDERR=[error] " + diskFull})
        << false << texts({"900"})
        << QStringList({kLaunch, unsaved.arg(diskFull), end,
                        QStringLiteral("録音が 100 秒しかありません（予定 900 秒、欠落 0 秒）: ") + output})
        << texts({"0:100"}) << 0 << Outcome::RecordedWithFaults;
    QTest::newRow("read-only folder")
        << "15" << QList<int>{1}
        << texts({"OUTPUT=none", "EXIT=1", "STDERR=[error] /srv/radio/.x.part1.mp4: Read-only file system"}) << false
        << texts({"900"})
        << QStringList({kLaunch, unsaved.arg(QStringLiteral("/srv/radio/.x.part1.mp4: Read-only file system")), end})
        << QStringList() << 0 << Outcome::RecordedWithFaults;
    // The station would send the same codec again after a reconnect, so one attempt has to be
    // enough.
    QTest::newRow("a codec MP4 cannot hold")
        << "15" << QList<int>{1}
        << texts({"OUTPUT=none", "EXIT=1",
                  "STDERR=[mp4 @ 0x5566] [error] Could not find tag for codec pcm_alaw in stream #0, codec not "
                  "currently supported in container"})
        << false << texts({"900"})
        << QStringList({kLaunch,
                        unsaved.arg(QStringLiteral("Could not find tag for codec pcm_alaw in stream #0, codec not "
                                                   "currently supported in container")),
                        end})
        << QStringList() << 0 << Outcome::RecordedWithFaults;
    // Neither a retry nor a fallback without verification: a single launch, a message that names
    // the station's address, and no file.
    QTest::newRow("station's certificate fails")
        << "15" << QList<int>{1}
        << texts({"OUTPUT=none", "EXIT=1", "STDERR=[tls @ 0x5566] [error] Unable to verify peer certificate"}) << false
        << texts({"900"})
        << QStringList({kLaunch,
                        QStringLiteral("放送局の証明書を確かめられないため録音しません（Unable to verify peer "
                                       "certificate）: http://127.0.0.1:9/live.aac"),
                        end})
        << QStringList() << 0 << Outcome::RecordedWithFaults;
    // Not a drop: the same attempt at once, for what is left on air, as the codec needs.
    QTest::newRow("MP3 station refuses the ADTS filter")
        << "15" << QList<int>{1} << texts({"CODEC=mp3"}) << false << texts({"900", "899"})
        << QStringList({kLaunch, kLaunch, end}) << texts({"1:~"}) << 0 << Outcome::Recorded;
}

// Compares the events exactly but allows the length asked by a reconnect some play, then works out
// the expected stretches from what the runs really asked for.
void TestRecordingJob::partsFollowTheAudioRecorded()
{
    QFETCH(QString, minutes);
    QFETCH(QList<int>, takes);
    QFETCH(QStringList, fake);
    QFETCH(bool, setBack);
    QFETCH(QStringList, asked);
    QFETCH(QStringList, report);
    QFETCH(QStringList, stretches);
    QFETCH(int, gap);
    QFETCH(Outcome, outcome);

    setFake(fake);
    // Queued before the run: the first launches take these times on the clock, and the later ones
    // as long as they ask for.
    for (const int seconds : takes) {
        m_launcher->partTakes << std::chrono::seconds(seconds);
    }
    if (setBack) {
        m_launcher->afterStart = [this](int run) {
            // Only after the first run. The second one must still ask for 120 - 30 - 1 = 89 s,
            // which shows that the time left is not taken from the wall clock.
            if (run == 1) {
                m_clock->set(m_clock->now() - 1h);
            }
        };
    }
    m_programme.minutes = minutesOf(utf8(minutes));
    const int programme = minutes.toInt() * 60;
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("{data}/fake_ffmpeg.sh"), QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, m_clock->now());

    QCOMPARE(m_events,
             QStringList({kPlayerStopped, QStringLiteral("録音中です %1 秒").arg(programme)}) + expand(report));
    const QList<int> runs = askedSeconds(m_dir->filePath(QStringLiteral("args.txt")));
    // Ends the test if the numbers differ, so the loop below can use one index for both lists.
    QCOMPARE(runs.size(), asked.size());
    for (int i = 0; i < runs.size(); ++i) {
        // The first run asks for the programme; a reconnect for what is left on air, however the clock was set.
        const int left = asked[i].toInt();
        QVERIFY2(runs[i] >= left && runs[i] <= left + (i > 0 ? kResumeAllowance : 0),
                 qPrintable(QStringLiteral("run %1 asked %2").arg(i).arg(runs[i])));
    }
    const QString output = m_dir->filePath(QStringLiteral("lesson_20240506_0645.m4a"));
    if (stretches.isEmpty()) {
        QVERIFY(!QFile::exists(output));
    } else {
        // Turns each "~" into a number. before is the audio of the stretches so far, and the last
        // run gives either all it asked for or just what the programme still needs. After 100 s of
        // 900, a run that asked for 799 gives 799, and one that asked for 804 is cut to 800.
        int before = 0;
        for (QString& stretch : stretches) {
            const int run = stretch.section(QLatin1Char(':'), 0, 0).toInt();
            if (stretch.endsWith(QLatin1Char('~'))) {
                stretch = QStringLiteral("%1:%2").arg(run).arg(std::min(runs.value(run), programme - before));
            }
            before += stretch.section(QLatin1Char(':'), 1).toInt();
        }
        QCOMPARE(stretchesOf(output), stretches);
        // The extra seconds a reconnect may ask for must not make the final file longer than the
        // programme.
        QVERIFY(audioSeconds(output) < programme + m_frameSeconds);
    }
    // The run that made the file asked for the ADTS filter unless the station's codec refused it.
    QCOMPARE(ffmpegArguments().contains(QStringLiteral("aac_adtstoasc")), !fake.contains(QStringLiteral("CODEC=mp3")));
    // True in the MP3 row as well, where the last run went without the filter: the result does not
    // hold the arguments of that repeated attempt.
    QVERIFY(std::find(result.arguments.begin(), result.arguments.end(), "aac_adtstoasc") != result.arguments.end());
    // Time lost between the parts, in whole seconds, added up over all the drops.
    QCOMPARE(result.gapSeconds, gap);
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(hiddenFiles(), QStringList());
}

// The same attempt to write fails for two reasons: no such folder gives ENOENT, and a plain file
// where a folder is expected gives ENOTDIR.
void TestRecordingJob::unwritableFolderStartsNoFfmpeg_data()
{
    QTest::addColumn<QString>("data4");
    QTest::addColumn<int>("error");

    QTest::newRow("missing") << QStringLiteral("{tmp}/missing/") << ENOENT;
    QTest::newRow("a file in its place") << QStringLiteral("{tmp}/plain/") << ENOTDIR;
}

void TestRecordingJob::unwritableFolderStartsNoFfmpeg()
{
    QFETCH(QString, data4);
    QFETCH(int, error);

    // Made for both rows, though only the second one uses it as its folder.
    QFile plain(m_dir->filePath(QStringLiteral("plain")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    const IniFile settings = parseSettings(settingsText(QStringLiteral("{data}/fake_ffmpeg.sh"), data4));

    const RecordingResult result = run(settings, m_clock->now());

    // The owner file is the one named in the message, so the folder is tried out with it before
    // FFmpeg is launched. The line saying that recording is under way must not appear either.
    QCOMPARE(
        m_events,
        QStringList({kPlayerStopped,
                     QStringLiteral("録音できません 保存先に書き込めません（%1: %2.lesson_20240506_0645.m4a.owner）")
                         .arg(QString::fromStdString(std::system_category().message(error)), expand(data4))}));
    QCOMPARE(m_launcher->starts, 0);
    QCOMPARE(result.outcome, Outcome::NotStarted);
}

// The system's own reasons for a failed launch. A file without execute permission and a directory
// both give EACCES; a missing path and a name not found in PATH both give ENOENT.
void TestRecordingJob::reportsFfmpegThatCannotStart_data()
{
    QTest::addColumn<QString>("ffmpegdir");
    QTest::addColumn<QString>("executable");
    QTest::addColumn<int>("error");

    QTest::newRow("missing at the named path") << "/nonexistent/ffmpeg -loglevel error"
                                               << "/nonexistent/ffmpeg" << ENOENT;
    QTest::newRow("not in PATH") << "kelbaru-no-such-ffmpeg"
                                 << "kelbaru-no-such-ffmpeg" << ENOENT;
    QTest::newRow("not executable") << "\"{tmp}/not executable\""
                                    << "{tmp}/not executable" << EACCES;
    QTest::newRow("a directory") << "{tmp}"
                                 << "{tmp}" << EACCES;
}

void TestRecordingJob::reportsFfmpegThatCannotStart()
{
    QFETCH(QString, ffmpegdir);
    QFETCH(QString, executable);
    QFETCH(int, error);

    // QFile creates files without execute permission, which is the point here: the content would
    // be a proper script.
    QFile plain(m_dir->filePath(QStringLiteral("not executable")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("#!/bin/sh\n");
    plain.close();
    const IniFile settings = parseSettings(settingsText(ffmpegdir, QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, m_clock->now());

    const QString reason = QString::fromStdString(std::system_category().message(error));
    // The launch is tried and the end message still comes, followed by the reason with the
    // executable's path as it was resolved from the settings, without its options or quotes.
    QCOMPARE(m_events,
             QStringList({kPlayerStopped, QStringLiteral("録音中です 900 秒"), kLaunch,
                          QStringLiteral("録音終了 20240506_0645"),
                          QStringLiteral("FFmpeg を起動できません %1: %2").arg(expand(executable), reason)}));
    QCOMPARE(result.outcome, Outcome::NotStarted);
    // The owner file was written before the launch and has to be removed again, or the next start
    // would find traces of a recording that never began.
    QCOMPARE(hiddenFiles(), QStringList());
}

// One row for each unusable setting. The mentions are the words a user needs to find the faulty
// line: the section and key, or the programme and the value as it was typed.
void TestRecordingJob::refusesWithoutUsableSettings_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("minutes");
    QTest::addColumn<QStringList>("mentions");

    const QString good = QStringLiteral("[SECTION1]\nffmpegdir = {data}/fake_ffmpeg.sh\ndata4 = {tmp}/\n"
                                        "streamurl = http://radio.example/live.aac\n");
    const QStringList duration = texts({"dulation", "Programme A"});

    QTest::newRow("duration not a number") << good << "abc" << duration + texts({"「abc」"});
    QTest::newRow("duration with a unit") << good << "15分" << duration + texts({"「15分」"});
    QTest::newRow("duration with a decimal point") << good << "1.5" << duration + texts({"「1.5」"});
    // There is no value to quote here, so only the key and the programme have to be named.
    QTest::newRow("duration empty") << good << "" << duration;
    QTest::newRow("duration zero") << good << "0" << duration + texts({"「0」"});
    QTest::newRow("duration negative") << good << "-5" << duration + texts({"「-5」"});
    // A week has 7 * 24 * 60 = 10080 minutes, so this is the first length too long.
    QTest::newRow("duration beyond a week") << good << "10081" << duration + texts({"「10081」"});
    QTest::newRow("ffmpegdir missing") << QStringLiteral("[SECTION1]\ndata4 = {tmp}/\nstreamurl = http://x/\n") << "15"
                                       << texts({"[SECTION1]", "ffmpegdir"});
    QTest::newRow("ffmpegdir empty") << QStringLiteral(
        "[SECTION1]\nffmpegdir =\ndata4 = {tmp}/\nstreamurl = http://x/\n")
                                     << "15" << texts({"[SECTION1]", "ffmpegdir"});
    // The value is not empty, but the executable is: quotes with nothing between them, then an
    // option.
    QTest::newRow("ffmpegdir an empty quote")
        << QStringLiteral("[SECTION1]\nffmpegdir = \"\" -y\ndata4 = {tmp}/\nstreamurl = http://x/\n") << "15"
        << texts({"[SECTION1]", "ffmpegdir"});
    QTest::newRow("data4 missing") << QStringLiteral("[SECTION1]\nffmpegdir = ffmpeg\nstreamurl = http://x/\n") << "15"
                                   << texts({"[SECTION1]", "data4"});
    QTest::newRow("streamurl missing") << QStringLiteral("[SECTION1]\nffmpegdir = ffmpeg\ndata4 = {tmp}/\n") << "15"
                                       << texts({"[SECTION1]", "streamurl"});
    QTest::newRow("streamurl with a lone percent sign")
        << QStringLiteral("[SECTION1]\nffmpegdir = ffmpeg\ndata4 = {tmp}/\nstreamurl = http://x/a%41\n") << "15"
        << texts({"[SECTION1]", "streamurl"});
    QTest::newRow("no SECTION1") << QStringLiteral("[CH1]\nchannel = A\n") << "15"
                                 << texts({"[SECTION1]", "ffmpegdir"});
}

void TestRecordingJob::refusesWithoutUsableSettings()
{
    QFETCH(QString, settings);
    QFETCH(QString, minutes);
    QFETCH(QStringList, mentions);

    // For the bad lengths this stores a failure and not a number; the job has to report it when it
    // runs.
    m_programme.minutes = minutesOf(utf8(minutes));
    const IniFile loaded = parseSettings(expand(settings));

    const RecordingResult result = run(loaded, m_clock->now());

    // No start message and no FFmpeg: one line that says what is wrong where.
    QCOMPARE(m_events.size(), 2);
    QCOMPARE(m_events.front(), kPlayerStopped);
    const QString line = m_events.back();
    QVERIFY2(line.startsWith(QStringLiteral("録音できません: ")), qPrintable(line));
    for (const QString& mention : mentions) {
        QVERIFY2(line.contains(mention), qPrintable(line + QStringLiteral(" / ") + mention));
    }
    QCOMPARE(m_launcher->starts, 0);
    QCOMPARE(result.outcome, Outcome::Refused);
}

// The job records what is left of the programme, the length less the whole seconds it is late.
// Less than 2 s does not count as late. Once nothing is left, no recording is started and the
// start is logged as missed.
void TestRecordingJob::lateStartRecordsWhatIsLeft_data()
{
    QTest::addColumn<QString>("minutes");
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<QStringList>("lines"); // log lines between the stopped player and FFmpeg's launch
    QTest::addColumn<QString>("seconds"); // asked of FFmpeg; empty when it must not start
    QTest::addColumn<QString>("stamp");

    QTest::newRow("on time") << "15" << 0 << texts({"録音中です 900 秒"}) << "900"
                             << "20240506_0645";
    // The clock reads 06:44:58.5, so the stamp says 0644, while the full 900 s are still asked
    // for.
    QTest::newRow("clock a little behind") << "15" << -1500 << texts({"録音中です 900 秒"}) << "900"
                                           << "20240506_0644";
    // 1.9 s late is just inside the tolerance: no message about it, and nothing taken off the
    // length.
    QTest::newRow("within the tolerance") << "15" << 1900 << texts({"録音中です 900 秒"}) << "900"
                                          << "20240506_0645";
    // The first lateness that counts: 900 - 2 = 898 s.
    QTest::newRow("2 s late") << "15" << 2000
                              << texts({"開始が 2 秒遅れました 残り 898 秒を録音します", "録音中です 898 秒"}) << "898"
                              << "20240506_0645";
    // Five seconds are still worth a recording; there is no shortest length besides having at
    // least a second left.
    QTest::newRow("55 s late, 1 minute") << "1" << 55000
                                         << texts({"開始が 55 秒遅れました 残り 5 秒を録音します", "録音中です 5 秒"})
                                         << "5"
                                         << "20240506_0645";
    // 59.9 s count as 59, which leaves 60 - 59 = 1 s and not 0.
    QTest::newRow("59.9 s late, 1 minute")
        << "1" << 59900 << texts({"開始が 59 秒遅れました 残り 1 秒を録音します", "録音中です 1 秒"}) << "1"
        << "20240506_0645";
    // Named after the moment recording really began.
    QTest::newRow("behind a 10 minute recording")
        << "15" << 600000 << texts({"開始が 600 秒遅れました 残り 300 秒を録音します", "録音中です 300 秒"}) << "300"
        << "20240506_0655";
    const QString missed =
        QStringLiteral("録音できませんでした 2024-05-06 06:45 「Programme A」: 開始時刻に間に合いませんでした "
                       "(スリープ中か前の録音中でした)");
    // The programme ends at this very moment, so nothing is left. The file name and the length
    // stay empty in the table, as neither comes to be.
    QTest::newRow("60 s late, 1 minute") << "1" << 60000 << QStringList({missed}) << QString() << QString();
    QTest::newRow("asleep all night") << "15" << 8 * 3600 * 1000 << QStringList({missed}) << QString() << QString();
}

void TestRecordingJob::lateStartRecordsWhatIsLeft()
{
    QFETCH(QString, minutes);
    QFETCH(int, lateMs);
    QFETCH(QStringList, lines);
    QFETCH(QString, seconds);
    QFETCH(QString, stamp);

    const Clock::time_point due = localMoment(2024, 5, 6, 6, 45);
    // The due moment is fixed and the clock is moved, so the stamp follows the clock, unlike in
    // earlyEndIsJudgedByTheAudio.
    m_clock->set(due + std::chrono::milliseconds(lateMs));
    m_programme.minutes = minutesOf(utf8(minutes));
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("{data}/fake_ffmpeg.sh"), QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, due);

    // An empty length marks the rows in which FFmpeg must not start; with no arguments and no file
    // to look at, the test ends here.
    if (seconds.isEmpty()) {
        QCOMPARE(m_events, QStringList({kPlayerStopped}) + lines);
        QCOMPARE(m_launcher->starts, 0);
        QCOMPARE(result.outcome, Outcome::Missed);
        return;
    }
    QCOMPARE(m_events,
             QStringList({kPlayerStopped}) + lines + QStringList({kLaunch, QStringLiteral("録音終了 %1").arg(stamp)}));
    const QStringList arguments = ffmpegArguments();
    // The argument after -t. Without -t, indexOf gives -1 and the first argument would be
    // compared, which fails as it should.
    QCOMPARE(arguments.value(arguments.indexOf(QStringLiteral("-t")) + 1), seconds);
    // The last line is the fake's note about its stdin, so the output is the one before it.
    QCOMPARE(arguments.value(arguments.size() - 2),
             m_dir->filePath(QStringLiteral(".lesson_%1.m4a.part1.mp4").arg(stamp)));
    QCOMPARE(stretchesOf(m_dir->filePath(QStringLiteral("lesson_%1.m4a").arg(stamp))),
             QStringList({QStringLiteral("0:") + seconds}));
    QCOMPARE(result.outcome, Outcome::Recorded);
}

// The margins add to what is asked of FFmpeg, while title and file name stay those of the
// programme. 30 + 900 + 60 = 990 s is the length for both margins. Lateness eats the margin before
// first and only then the programme.
void TestRecordingJob::marginsWidenTheRecordingNotItsName_data()
{
    QTest::addColumn<QString>("minutes");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("lateMs"); // from the moment the recording was to begin, margin and all
    QTest::addColumn<QByteArray>("audio"); // what the fake delivers; empty: as long as it ran
    QTest::addColumn<QStringList>("lines"); // log lines between the stopped player and FFmpeg's launch
    QTest::addColumn<QString>("seconds"); // asked of FFmpeg
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<QStringList>("report"); // after the end line

    QTest::newRow("none") << "15" << 0 << 0 << 0 << QByteArray() << texts({"録音中です 900 秒"}) << "900"
                          << "20240506_0645" << QStringList();
    QTest::newRow("both") << "15" << 30 << 60 << 0 << QByteArray()
                          << texts({"録音中です 900 秒（前 30 秒・後 60 秒を含めて録音します）"}) << "990"
                          << "20240506_0645" << QStringList();
    // A margin of 0 is left out of the message, not shown as 0 seconds.
    QTest::newRow("after only") << "15" << 0 << 60 << 0 << QByteArray()
                                << texts({"録音中です 900 秒（後 60 秒を含めて録音します）"}) << "960"
                                << "20240506_0645" << QStringList();
    // Begun in the minute before: still named after the programme's own minute.
    QTest::newRow("before reaching into the minute before")
        << "1" << 90 << 0 << 0 << QByteArray() << texts({"録音中です 60 秒（前 90 秒を含めて録音します）"}) << "150"
        << "20240506_0645" << QStringList();
    // 10 s late of 30 s ahead: 990 - 10 = 980 s are left, 20 s of the margin before among them.
    // The programme's 900 s are untouched.
    QTest::newRow("late within the margin before")
        << "15" << 30 << 60 << 10000 << QByteArray()
        << texts({"開始が 10 秒遅れました 残り 980 秒を録音します",
                  "録音中です 900 秒（前 20 秒・後 60 秒を含めて録音します）"})
        << "980"
        << "20240506_0645" << QStringList();
    // 90 s late is 30 s of margin and 60 s of the programme: 840 + 60 = 900 s remain. Recording
    // begins at 06:46, after the programme's start, so the name now follows the real beginning.
    QTest::newRow("late past the margin before")
        << "15" << 30 << 60 << 90000 << QByteArray()
        << texts({"開始が 90 秒遅れました 残り 900 秒を録音します", "録音中です 840 秒（後 60 秒を含めて録音します）"})
        << "900"
        << "20240506_0646" << QStringList();
    // What was asked for is the programme and its margins: 70 s of a programme of 60 s is short of 120 s.
    QTest::newRow("short of the margin after")
        << "1" << 0 << 60 << 0 << QByteArray("70") << texts({"録音中です 60 秒（後 60 秒を含めて録音します）"}) << "120"
        << "20240506_0645"
        << QStringList({QStringLiteral("録音が 70 秒しかありません（予定 120 秒、欠落 0 秒）: ")
                        + QStringLiteral("{tmp}/lesson_20240506_0645.m4a")});
}

void TestRecordingJob::marginsWidenTheRecordingNotItsName()
{
    QFETCH(QString, minutes);
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(int, lateMs);
    QFETCH(QByteArray, audio);
    QFETCH(QStringList, lines);
    QFETCH(QString, seconds);
    QFETCH(QString, stamp);
    QFETCH(QStringList, report);

    if (!audio.isEmpty()) {
        qputenv("FAKE_FFMPEG_SECONDS", audio);
    }
    // The programme starts at 06:45; its recording is due its margin ahead.
    const Clock::time_point due = localMoment(2024, 5, 6, 6, 45) - std::chrono::seconds(before);
    // Late by the clock against the moment with the margin, so a delay shorter than the margin
    // loses nothing of the programme.
    m_clock->set(due + std::chrono::milliseconds(lateMs));
    m_programme.minutes = minutesOf(utf8(minutes));
    m_programme.marginBefore = before;
    m_programme.marginAfter = after;
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("{data}/fake_ffmpeg.sh"), QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, due);

    QCOMPARE(m_events,
             QStringList({kPlayerStopped}) + lines + QStringList({kLaunch, QStringLiteral("録音終了 %1").arg(stamp)})
                 + expand(report));
    const QStringList arguments = ffmpegArguments();
    QCOMPARE(arguments.value(arguments.indexOf(QStringLiteral("-t")) + 1), seconds);
    const QString output = m_dir->filePath(QStringLiteral("lesson_%1.m4a").arg(stamp));
    QCOMPARE(QString::fromStdString(result.outputPath), output);
    // The title has the date of the programme's day in every row, also when recording begins in
    // the minute before it or after it.
    QVERIFY(tagsOf(output).contains(QStringLiteral("title=Programme A 20240506")));
    // Programme and margins together, the same number that went to FFmpeg.
    QCOMPARE(result.askedSeconds, seconds.toLongLong());
    QCOMPARE(result.outcome, report.isEmpty() ? Outcome::Recorded : Outcome::RecordedWithFaults);
    const double recorded = audioSeconds(output);
    const double expected = audio.isEmpty() ? seconds.toDouble() : audio.toDouble();
    // Within a second and not a single packet: the row sets the length in whole seconds, and the
    // audio comes in packets.
    QVERIFY2(std::abs(recorded - expected) < 1, qPrintable(QString::number(recorded)));
}

// Silence that arrives as valid audio. The programme lasts 120 s: 35 s of silence are only
// reported, while 80 s are more than half and turn the outcome into a faulty one.
void TestRecordingJob::silenceFromTheStationIsInTheResult_data()
{
    QTest::addColumn<int>("silentFrom"); // the station's tone stops for silence here, and comes back
    QTest::addColumn<int>("silentTo");
    QTest::addColumn<QString>("stretch");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("sentence");

    const QString output = QStringLiteral("{tmp}/lesson_20240506_0645.m4a");
    QTest::newRow("a stretch") << 10 << 45 << "00:10〜00:45" << Outcome::Recorded
                               << QStringLiteral("「Programme A」を録音しました。保存先: ") + output;
    QTest::newRow("most of it") << 10 << 90 << "00:10〜01:30" << Outcome::RecordedWithFaults
                                << QStringLiteral("「Programme A」の録音の大半が無音でした（00:10〜01:30）。保存先: ")
            + output;
}

void TestRecordingJob::silenceFromTheStationIsInTheResult()
{
    QFETCH(int, silentFrom);
    QFETCH(int, silentTo);
    QFETCH(QString, stretch);
    QFETCH(Outcome, outcome);
    QFETCH(QString, sentence);

    // The stand-in FFmpeg copies from a station whose failover sends silence as healthy packets.
    const QString source = m_dir->filePath(QStringLiteral("failover.mp4"));
    QProcess make;
    // Builds the source with the real ffmpeg: a tone, digital silence, then another tone, joined
    // without a gap. The last tone's 90 s make the source at least 135 s long, enough for the two
    // minutes asked for. The low sample rate and bit rate keep it small.
    make.start(QStringLiteral("ffmpeg"),
               {QStringLiteral("-v"),
                QStringLiteral("error"),
                QStringLiteral("-f"),
                QStringLiteral("lavfi"),
                QStringLiteral("-i"),
                QStringLiteral("sine=frequency=440:sample_rate=8000:duration=%1").arg(silentFrom),
                QStringLiteral("-f"),
                QStringLiteral("lavfi"),
                QStringLiteral("-i"),
                QStringLiteral("anullsrc=r=8000:cl=mono:d=%1").arg(silentTo - silentFrom),
                QStringLiteral("-f"),
                QStringLiteral("lavfi"),
                QStringLiteral("-i"),
                QStringLiteral("sine=frequency=660:sample_rate=8000:duration=90"),
                QStringLiteral("-filter_complex"),
                QStringLiteral("[0][1][2]concat=n=3:v=0:a=1"),
                QStringLiteral("-c:a"),
                QStringLiteral("aac"),
                QStringLiteral("-b:a"),
                QStringLiteral("24k"),
                source});
    QVERIFY(make.waitForFinished(60000) && make.exitStatus() == QProcess::NormalExit && make.exitCode() == 0);
    // Kept for putting back. Both were set once by initTestCase(), and the tests that follow need
    // the noise source.
    const QByteArray noise = qgetenv("FAKE_FFMPEG_SOURCE");
    const QByteArray span = qgetenv("FAKE_FFMPEG_SOURCE_SPAN");
    qputenv("FAKE_FFMPEG_SOURCE", QFile::encodeName(source));
    // With a span of 1 every starting point is 0, as a whole number modulo 1 is 0, so the copy
    // begins with the first tone and the silence lies where the table says.
    qputenv("FAKE_FFMPEG_SOURCE_SPAN", "1");
    m_programme.minutes = minutesOf("2");
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("{data}/fake_ffmpeg.sh"), QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, m_clock->now());
    // Put back before the first check, because a failed check leaves the function at once.
    qputenv("FAKE_FFMPEG_SOURCE", noise);
    qputenv("FAKE_FFMPEG_SOURCE_SPAN", span);

    QVERIFY2(result.outcome == outcome, result.sentence.c_str());
    // Exactly one entry: the tones on both sides must not be taken for silence, nor the stretch be
    // split.
    QCOMPARE(result.silences, std::vector<std::string>{utf8(stretch)});
    QCOMPARE(QString::fromStdString(result.sentence), expand(sentence));
    // Only the lines after the end message count, since silence is judged on the finished
    // recording.
    const QStringList after = m_events.mid(m_events.indexOf(QStringLiteral("録音終了 20240506_0645")) + 1);
    QVERIFY2(after.contains(QStringLiteral("録音の %1 が無音でした").arg(stretch)),
             qPrintable(after.join(QLatin1Char('\n'))));
}

// FFmpeg runs that do not end by themselves. The job interrupts, interrupts again, then kills; the
// last step has a line of its own, while the second SIGINT is sent without one.
void TestRecordingJob::boundedWaitEndsOverrunningFfmpeg_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArray>("interruptsNeeded");
    QTest::addColumn<QStringList>("report"); // from the launch on
    QTest::addColumn<bool>("fileLeft");

    const QString interrupting = QStringLiteral("FFmpeg が 3 秒を過ぎても終わらないため中断します");
    const QString end = QStringLiteral("録音終了 20240506_0645");
    const QString output = QStringLiteral("{tmp}/lesson_20240506_0645.m4a");
    // These fakes write no media; what the interrupted run left is looked at all the same.
    const QString empty = QStringLiteral("録音ファイルが空です: ") + output;
    QTest::newRow("ends at the first SIGINT")
        << "fake_ffmpeg_overrun.sh" << QByteArray("1") << QStringList({kLaunch, interrupting, end, empty}) << false;
    QTest::newRow("ends at the second SIGINT")
        << "fake_ffmpeg_overrun.sh" << QByteArray("2") << QStringList({kLaunch, interrupting, end, empty}) << false;
    // Killed before it left any file, so the report says the file is missing, where the rows above
    // find one without audio.
    QTest::newRow("ignores SIGINT") << "fake_ffmpeg_stubborn.sh" << QByteArray()
                                    << QStringList({kLaunch, interrupting,
                                                    QStringLiteral("FFmpeg が中断に応じないため強制終了します"), end,
                                                    QStringLiteral("録音ファイルがありません: ") + output})
                                    << false;
}

void TestRecordingJob::boundedWaitEndsOverrunningFfmpeg()
{
    QFETCH(QString, script);
    QFETCH(QByteArray, interruptsNeeded);
    QFETCH(QStringList, report);
    QFETCH(bool, fileLeft);

    qputenv("FAKE_FFMPEG_INTERRUPTS", interruptsNeeded);
    // 2 seconds asked: the limit is 3 s; a second SIGINT 2 s later, SIGKILL 2 s after that.
    m_policy.minimumOverrun = 1s;
    m_policy.secondInterruptAfter = 2s;
    m_policy.interruptGrace = 4s;
    const Clock::time_point due = localMoment(2024, 5, 6, 6, 45);
    // 58 s late in a programme of a minute leaves 2 s to ask for, which keeps the limit short. The
    // lines about the late start come before the launch and are not compared.
    m_clock->set(due + 58s);
    m_programme.minutes = minutesOf("1");
    const IniFile settings = parseSettings(settingsText(QStringLiteral("{data}/") + script, QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, due);

    // From the launch on, the list is compared whole, so a step too many or out of order fails.
    QCOMPARE(m_events.mid(m_events.indexOf(kLaunch)), expand(report));
    const QStringList arguments = ffmpegArguments();
    QCOMPARE(arguments.value(arguments.indexOf(QStringLiteral("-t")) + 1), QStringLiteral("2"));
    QCOMPARE(QFile::exists(m_dir->filePath(QStringLiteral("lesson_20240506_0645.m4a"))), fileLeft);
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
    // An interrupted or killed run must not leave its working file or owner file behind.
    QCOMPARE(hiddenFiles(), QStringList());
}

// Starts that passed unnoticed are told in one line with the first date and, if there are several,
// their number. The present start joins that line only when its own programme is over as well;
// otherwise it is recorded, late or not.
void TestRecordingJob::startsMissedMeanwhileGetOneLine_data()
{
    QTest::addColumn<int>("skipped");
    QTest::addColumn<int>("lateSeconds"); // after the most recent start, 2024-05-06 06:45, of a 10-minute programme
    QTest::addColumn<QStringList>("lines"); // log lines between the stopped player and FFmpeg's launch
    QTest::addColumn<QString>("seconds"); // asked of FFmpeg; empty when it must not start

    const QString tail = QStringLiteral(": 開始時刻に間に合いませんでした (スリープ中か前の録音中でした)");
    QTest::newRow("yesterday's start, today's on air")
        << 1 << 180
        << QStringList{QStringLiteral("録音できませんでした 2024-05-05 06:45 「Programme A」") + tail,
                       QStringLiteral("開始が 180 秒遅れました 残り 420 秒を録音します"),
                       QStringLiteral("録音中です 420 秒")}
        << QStringLiteral("420");
    // Three days before 6 May is 3 May. One second late is within the tolerance, so all 600 s are
    // asked for.
    QTest::newRow("three starts, today's found on time")
        << 3 << 1
        << QStringList{QStringLiteral("録音できませんでした 2024-05-03 06:45 から 3 回分 「Programme A」") + tail,
                       QStringLiteral("録音中です 600 秒")}
        << QStringLiteral("600");
    // Two skipped starts and today's make three, counted from 4 May. 600 s late is the whole
    // length of the programme, so nothing is left to record.
    QTest::newRow("two starts, and today's is over too")
        << 2 << 600
        << QStringList{QStringLiteral("録音できませんでした 2024-05-04 06:45 から 3 回分 「Programme A」") + tail}
        << QString();
    QTest::newRow("nothing skipped, today's is over")
        << 0 << 601 << QStringList{QStringLiteral("録音できませんでした 2024-05-06 06:45 「Programme A」") + tail}
        << QString();
}

void TestRecordingJob::startsMissedMeanwhileGetOneLine()
{
    QFETCH(int, skipped);
    QFETCH(int, lateSeconds);
    QFETCH(QStringList, lines);
    QFETCH(QString, seconds);

    DueRun due;
    due.due = localMoment(2024, 5, 6, 6, 45);
    due.skipped = skipped;
    // The programme is daily, so the first of n skipped starts lies n days back. With none skipped
    // this is the due moment itself.
    due.firstSkipped = due.due - std::chrono::hours(24 * skipped);
    // The job finds the moment this late: its clock reads that when it starts.
    m_clock->set(due.due + std::chrono::seconds(lateSeconds));
    m_programme.minutes = minutesOf("10");
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("{data}/fake_ffmpeg.sh"), QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, due);

    if (seconds.isEmpty()) {
        QCOMPARE(m_events, QStringList({kPlayerStopped}) + lines);
        QCOMPARE(m_launcher->starts, 0);
        QCOMPARE(result.outcome, Outcome::Missed);
        return;
    }
    // The player event, the expected lines and the launch make size + 2 entries; the end message
    // after them is left to other tests.
    QCOMPARE(m_events.mid(0, lines.size() + 2), QStringList({kPlayerStopped}) + lines + QStringList({kLaunch}));
    const QStringList arguments = ffmpegArguments();
    QCOMPARE(arguments.value(arguments.indexOf(QStringLiteral("-t")) + 1), seconds);
    QCOMPARE(result.outcome, Outcome::Recorded);
}

// The real timetable and the job together: two starts have passed by the time the clock is looked
// at again, and a single run has to deal with both, naming the first as missed and recording the
// rest of the second.
void TestRecordingJob::sleepIntoTomorrowsBroadcastRecordsWhatIsLeft()
{
    // A daily 10-minute programme at 06:45; asleep from before today's start until 3 minutes into tomorrow's.
    m_clock->set(localMoment(2024, 5, 6, 6, 0));
    m_programme.minutes = minutesOf("10");
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("{data}/fake_ffmpeg.sh"), QStringLiteral("{tmp}/")));
    // The timetable's callback refers to this job and to the results, so both are declared before
    // the timetable and destroyed after it.
    const RecordingJob job = makeJob(settings);
    std::vector<RecordingResult> results;
    Timetable timetable(*m_clock);
    QVERIFY(!armWeekPattern(timetable, 0, "06:45", [&](const DueRun& due) { results.push_back(job.run(due)); }));

    m_clock->set(localMoment(2024, 5, 7, 6, 48));
    // One run for two passed starts. The earlier one reaches the job as skipped, inside the
    // DueRun.
    QCOMPARE(timetable.runDue(), 1);

    QCOMPARE(m_events,
             (QStringList{kPlayerStopped,
                          QStringLiteral("録音できませんでした 2024-05-06 06:45 「Programme A」: "
                                         "開始時刻に間に合いませんでした (スリープ中か前の録音中でした)"),
                          QStringLiteral("開始が 180 秒遅れました 残り 420 秒を録音します"),
                          QStringLiteral("録音中です 420 秒"), kLaunch, QStringLiteral("録音終了 20240507_0648")}));
    QCOMPARE(int(results.size()), 1);
    QCOMPARE(results[0].outcome, Outcome::Recorded);
    QVERIFY(QFile::exists(m_dir->filePath(QStringLiteral("lesson_20240507_0648.m4a"))));
    // Tomorrow's start stays tomorrow's: nothing piles up, nothing is skipped.
    QCOMPARE(timetable.nextDue(), std::optional(localMoment(2024, 5, 8, 6, 45)));
}

// A NUL can stand in a settings value but ends a C string, so each value that reaches FFmpeg or a
// file name has to be refused while it is whole. The expected line names the place: file, line
// number and key for the station's settings, programme and key for the others.
void TestRecordingJob::refusesValuesWithNul_data()
{
    QTest::addColumn<QString>("ffmpegdir");
    QTest::addColumn<QString>("data4");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("fileBase");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("line");

    // Joined on as a QString of one character; written inside a narrow literal, it would end the
    // text there.
    const QString nul(QChar(0));
    const QString fake = QStringLiteral("\"{data}/fake_ffmpeg.sh\"");
    const QString tmp = QStringLiteral("{tmp}/");
    const QString url = QStringLiteral("http://radio.example/live.aac");
    const QString title = QStringLiteral("Programme A");
    // settingsText writes ffmpegdir, data4 and streamurl on lines 2, 3 and 4.
    const QString settingsLine = QStringLiteral(
        "録音できません: 設定ファイル settings_kelbaru.ini の %1 行目 [SECTION1] %2 に NUL 文字が含まれています");

    // Each of these would reach FFmpeg cut short, and the cut one still names something that exists.
    QTest::newRow("FFmpeg path") << QStringLiteral("\"{data}/fake_ffmpeg.sh") + nul + QStringLiteral("x\"") << tmp
                                 << url << "lesson" << title << settingsLine.arg(2).arg(QStringLiteral("ffmpegdir"));
    QTest::newRow("FFmpeg option") << fake + QStringLiteral(" -loglevel error") + nul + QStringLiteral("x") << tmp
                                   << url << "lesson" << title << settingsLine.arg(2).arg(QStringLiteral("ffmpegdir"));
    QTest::newRow("data4") << fake << QStringLiteral("{tmp}/") + nul + QStringLiteral("x/") << url << "lesson" << title
                           << settingsLine.arg(3).arg(QStringLiteral("data4"));
    QTest::newRow("streamurl") << fake << tmp << url + nul + QStringLiteral("?elsewhere") << "lesson" << title
                               << settingsLine.arg(4).arg(QStringLiteral("streamurl"));
    QTest::newRow("file_name") << fake << tmp << url << QStringLiteral("lesson") + nul + QStringLiteral("x") << title
                               << QStringLiteral(
                                      "録音できません: 番組「Programme A」の file_name に NUL 文字が含まれています");
    // The title is itself part of the message, so its NUL is shown as a backslash and a zero and
    // does not cut the line short.
    QTest::newRow("channel") << fake << tmp << url << "lesson"
                             << QStringLiteral("Programme") + nul + QStringLiteral(" A")
                             << QStringLiteral(
                                    "録音できません: 番組「Programme\\0 A」の channel に NUL 文字が含まれています");
}

void TestRecordingJob::refusesValuesWithNul()
{
    QFETCH(QString, ffmpegdir);
    QFETCH(QString, data4);
    QFETCH(QString, url);
    QFETCH(QString, fileBase);
    QFETCH(QString, title);
    QFETCH(QString, line);

    m_programme.fileBase = utf8(fileBase);
    m_programme.title = utf8(title);
    const IniFile settings = parseSettings(settingsText(ffmpegdir, data4, url));

    const RecordingResult result = run(settings, m_clock->now());

    // The single line comes right after the player event: refused before any start message and
    // before anything is launched.
    QCOMPARE(m_events, (QStringList{kPlayerStopped, line}));
    QCOMPARE(m_launcher->starts, 0);
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("args.txt"))));
    QCOMPARE(result.outcome, Outcome::Refused);
}

// file_name has to be a plain name. A slash is refused in each case, and the message tells two of
// them apart: names that lead out of the folder and names that lead into a folder below it.
void TestRecordingJob::refusesFileNameWithAFolder_data()
{
    QTest::addColumn<QString>("fileBase");
    QTest::addColumn<QString>("why");

    const QString outside = QStringLiteral("保存先フォルダの外に保存されてしまいます");
    const QString inside = QStringLiteral("保存先フォルダの中のフォルダには保存しません");
    QTest::newRow("the folder above") << "../lesson" << outside;
    QTest::newRow("two folders above") << "../../lesson" << outside;
    // Into rec, out of it again and once more up: the path has to be followed to its end to see
    // that it leaves the folder.
    QTest::newRow("above through a folder") << "rec/../../lesson" << outside;
    QTest::newRow("an absolute path") << "{top}/lesson" << outside; // {top}: the folder that holds data4
    QTest::newRow("a folder inside") << "sub/lesson" << inside;
    // The folder exists, so the file could be written there. It is refused by rule and not because
    // writing fails.
    QTest::newRow("a folder that exists inside") << "existing/lesson" << inside;
}

void TestRecordingJob::refusesFileNameWithAFolder()
{
    QFETCH(QString, fileBase);
    QFETCH(QString, why);

    // A directory of its own around data4, because the check at the end wants no file at all and
    // init() has already put files into m_dir.
    QTemporaryDir top;
    QVERIFY(top.isValid());
    QVERIFY(QDir(top.path()).mkpath(QStringLiteral("data4/existing")));
    fileBase.replace(QStringLiteral("{top}"), top.path());
    m_programme.fileBase = utf8(fileBase);
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("\"{data}/fake_ffmpeg.sh\""), top.filePath(QStringLiteral("data4/")),
                                   QStringLiteral("http://radio.example/live.aac")));

    const RecordingResult result = run(settings, m_clock->now());

    QCOMPARE(
        m_events,
        (QStringList{kPlayerStopped,
                     QStringLiteral("録音できません: 番組「Programme A」の file_name に / は使えません（%1）: 「%2」")
                         .arg(why, fileBase)}));
    QCOMPARE(m_launcher->starts, 0);
    QCOMPARE(result.outcome, Outcome::Refused);
    // Nothing anywhere: not beside data4, not below it.
    QDirIterator written(top.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    // next() is called only if there is something, so that the message can name the file that
    // should not be there.
    QVERIFY2(!written.hasNext(), qPrintable(written.hasNext() ? written.next() : QString()));
}

// One row for each position, since the executable and the arguments after it may be handled apart.
void TestRecordingJob::launcherRefusesArgumentsWithNul_data()
{
    QTest::addColumn<int>("index");

    QTest::newRow("executable") << 0;
    QTest::newRow("first argument") << 1;
    QTest::newRow("last argument") << 2;
}

void TestRecordingJob::launcherRefusesArgumentsWithNul()
{
    QFETCH(int, index);

    const std::string fake = testsupport::dataPath(QStringLiteral("fake_ffmpeg.sh")).toStdString();
    std::vector<std::string> arguments{fake, "-i", m_dir->filePath(QStringLiteral("out.m4a")).toStdString()};
    // The length is given because the constructor for a plain C string would stop at the NUL and
    // add nothing, and the test would then start the fake with a good command.
    arguments[std::size_t(index)] += std::string("\0x", 2);

    // The real launcher by itself, without the wrapper that moves the clock and notes events.
    PosixProcessLauncher launcher;
    auto child = launcher.start(arguments);

    QVERIFY(!child);
    QCOMPARE(QString::fromStdString(child.error()), QString::fromStdString(std::system_category().message(EINVAL)));
    // The fake writes this file when it runs, so the error came without a process being started.
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("args.txt"))));
}

namespace {

// SigBlk or SigIgn of a /proc status file.
quint64 signalMask(const QByteArray& status, const QByteArray& field)
{
    // The masks are hexadecimal, with the bit for signal n at position n - 1. A missing or
    // unreadable field gives all ones, so a child whose status cannot be read looks as if
    // everything were blocked and fails the check for zero.
    for (const QByteArray& line : status.split('\n')) {
        if (line.startsWith(field + ':')) {
            bool ok = false;
            const quint64 mask = line.mid(field.size() + 1).trimmed().toULongLong(&ok, 16);
            return ok ? mask : ~quint64{0};
        }
    }
    return ~quint64{0};
}

QByteArray readAll(const QString& path)
{
    // An unreadable file gives an empty array, the same as an empty one.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// A child inherits ignored and blocked signals through exec. If FFmpeg inherited an ignored or
// blocked SIGINT, the job's interrupts would not reach it, so the launcher has to reset both. The
// test sets up this bad start on purpose and reads the child's own status.
void TestRecordingJob::launchedProcessHasDefaultSignals()
{
    // SIGINT is 2, so its bit is the second one, value 2.
    const quint64 sigint = quint64{1} << (SIGINT - 1);
    const QString childStatus = m_dir->filePath(QStringLiteral("child status"));
    QByteArray ownStatus;
    std::optional<ProcessExit> exit;
    std::string error;

    // SIGINT ignored for the whole process and blocked in the launching thread, as a recorder started in the
    // background or by a careless parent would have it.
    struct sigaction ignore
    {
    };
    // Ignoring survives exec, while a handler function would be reset to the default and prove
    // nothing.
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction saved
    {
    };
    QCOMPARE(::sigaction(SIGINT, &ignore, &saved), 0);
    // The signal mask belongs to a thread, so blocking in a thread of its own leaves the test's
    // main thread as it was. The ignoring set above holds for the whole process.
    std::thread launching([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        // thread-self and not self: the latter would show the main thread, where SIGINT is not
        // blocked.
        ownStatus = readAll(QStringLiteral("/proc/thread-self/status"));
        PosixProcessLauncher launcher;
        // cp, not a shell: a shell sets its own signal mask at start-up and would hide the one it was given.
        auto child = launcher.start({"cp", "/proc/self/status", childStatus.toStdString()});
        if (!child) {
            error = child.error();
            return;
        }
        // exit, error and ownStatus are written in this thread and read only after join(), so they
        // need no lock.
        exit = child.value()->waitFor(std::chrono::seconds(60));
    });
    launching.join();
    // Put back before the checks that follow, as one that fails would leave the function with
    // SIGINT still ignored.
    QCOMPARE(::sigaction(SIGINT, &saved, nullptr), 0);

    // The setting took: otherwise this test could not fail.
    QVERIFY(signalMask(ownStatus, "SigBlk") & sigint);
    QVERIFY(signalMask(ownStatus, "SigIgn") & sigint);

    QVERIFY2(error.empty(), error.c_str());
    QVERIFY(exit);
    QVERIFY(exit->clean());
    const QByteArray status = readAll(childStatus);
    QVERIFY2(!status.isEmpty(), "the child wrote no status");
    // No standard signal blocked or ignored; glibc itself ignores its two internal real-time ones in a child.
    const quint64 standardSignals = (quint64{1} << 31) - 1;
    QCOMPARE(signalMask(status, "SigBlk") & standardSignals, quint64{0});
    QCOMPARE(signalMask(status, "SigIgn") & standardSignals, quint64{0});
}

// The wait before each retry, counted from 0: 1 s doubled each time, with 15 s as the most, so the
// step after 8 is 15 and not 16.
void TestRecordingJob::backOffDoublesUpToItsLongest_data()
{
    QTest::addColumn<int>("retry");
    QTest::addColumn<int>("seconds");

    const int expected[] = {1, 2, 4, 8, 15, 15, 15};
    for (int retry = 0; retry < 7; ++retry) {
        QTest::addRow("retry %d", retry) << retry << expected[retry];
    }
    // Plain doubling would leave the range of any integer type long before this, so the result
    // must stop at 15 and neither wrap around nor turn negative.
    QTest::newRow("very many retries") << 1000 << 15;
}

void TestRecordingJob::backOffDoublesUpToItsLongest()
{
    QFETCH(int, retry);
    QFETCH(int, seconds);

    // Uses the default policy and not the fixture's: the default numbers are what is tested.
    QCOMPARE(PartedRecording::backOff(RecordingPolicy{}, retry), std::chrono::milliseconds(seconds * 1000));
}

void TestRecordingJob::retriesUntilTheProgrammeEnds()
{
    // A stream that never answers: every attempt fails after a second, the waits between them grow, and the
    // last one starts while more than a few seconds are left.
    qputenv("FAKE_FFMPEG_OUTPUT", "none");
    qputenv("FAKE_FFMPEG_EXIT", "1");
    // Applies to each run, as partTakes is empty here, so every attempt costs one second on the
    // clock.
    m_launcher->recordingTakes = 1s;
    m_programme.minutes = minutesOf("1");
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("{data}/fake_ffmpeg.sh"), QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, m_clock->now());

    QStringList pauses;
    for (const QString& event : m_events) {
        if (event.startsWith(QStringLiteral("<pause"))) {
            pauses << event;
        }
    }
    // The seventh wait begins with 8 s left and is still 15 s long. It passes the programme's end,
    // so no eighth attempt follows.
    QCOMPARE(pauses,
             QStringList({kPause.arg(1), kPause.arg(2), kPause.arg(4), kPause.arg(8), kPause.arg(15), kPause.arg(15),
                          kPause.arg(15)}));
    // What is left on air when each attempt starts; none after the programme's end.
    const QList<int> left = {60, 58, 55, 50, 41, 25, 9};
    const QList<int> asked = askedSeconds(m_dir->filePath(QStringLiteral("args.txt")));
    QCOMPARE(asked.size(), left.size());
    for (int i = 0; i < std::min(asked.size(), left.size()); ++i) {
        QVERIFY2(asked[i] >= left[i] && asked[i] <= left[i] + (i > 0 ? kResumeAllowance : 0),
                 qPrintable(QStringLiteral("attempt %1 asked %2").arg(i).arg(asked[i])));
    }
    const QString output = m_dir->filePath(QStringLiteral("lesson_20240506_0645.m4a"));
    // Only the first failure of the drop is told.
    QCOMPARE(m_events.mid(0, 6),
             QStringList({kPlayerStopped, QStringLiteral("録音中です 60 秒"), kLaunch,
                          QStringLiteral("配信が途切れました 再接続します"), kPause.arg(1), kLaunch}));
    QCOMPARE(m_events.count(QStringLiteral("配信が途切れました 再接続します")), 1);
    QCOMPARE(
        m_events.mid(m_events.size() - 2),
        QStringList({QStringLiteral("録音終了 20240506_0645"), QStringLiteral("録音ファイルがありません: ") + output}));
    QCOMPARE(m_launcher->starts, 7);
    // Nothing was recorded, so the gap is the whole programme, and it does not grow with the pause
    // that ran past the end.
    QCOMPARE(result.gapSeconds, 60);
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
    QCOMPARE(hiddenFiles(), QStringList());
}

// A name can be taken at two moments. If it is when the job starts, the next free number is chosen
// and told before the start message. If it is taken while recording goes on, this only shows when
// the file is saved, so the line comes after the end message.
void TestRecordingJob::existingRecordingIsNeverOverwritten_data()
{
    QTest::addColumn<QStringList>("before"); // recordings there when the run starts
    QTest::addColumn<QStringList>("meanwhile"); // recordings that appear while it records
    QTest::addColumn<QStringList>("lines"); // after the start message, saying where it went
    QTest::addColumn<QString>("saved");

    const QString named = QStringLiteral("lesson_20240506_0645.m4a");
    // The second file of a minute gets _2, there is no _1. With both the plain name and _2 taken,
    // the next is _3.
    const QString second = QStringLiteral("lesson_20240506_0645_2.m4a");
    const QString third = QStringLiteral("lesson_20240506_0645_3.m4a");
    const QString moved = QStringLiteral("同じ名前の録音があるため {tmp}/%1 に保存します");
    const QStringList running = {kPlayerStopped, QStringLiteral("録音中です 900 秒"), kLaunch};
    const QString end = QStringLiteral("録音終了 20240506_0645");

    // A restart within the same minute finds the earlier recordings of that minute.
    QTest::newRow("earlier recordings of the minute")
        << QStringList({named, second}) << QStringList()
        << QStringList({kPlayerStopped, moved.arg(third), QStringLiteral("録音中です 900 秒"), kLaunch, end}) << third;
    QTest::newRow("one of the name appears meanwhile")
        << QStringList() << QStringList({named}) << running + QStringList({end, moved.arg(second)}) << second;
}

void TestRecordingJob::existingRecordingIsNeverOverwritten()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, meanwhile);
    QFETCH(QStringList, lines);
    QFETCH(QString, saved);

    // A failed QVERIFY in here leaves only the lambda, but the test is marked as failed all the
    // same.
    const auto write = [this](const QStringList& names) {
        for (const QString& name : names) {
            QFile earlier(m_dir->filePath(name));
            QVERIFY(earlier.open(QIODevice::WriteOnly));
            earlier.write("earlier recording");
        }
    };
    write(before);
    // Runs right after the launch, when the job has settled on its output name but has not yet
    // saved under it.
    m_launcher->afterStart = [&](int) { write(meanwhile); };
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("{data}/fake_ffmpeg.sh"), QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, m_clock->now());

    QCOMPARE(m_events, expand(lines));
    QCOMPARE(QString::fromStdString(result.outputPath), m_dir->filePath(saved));
    QCOMPARE(result.outcome, Outcome::Recorded);
    // The files that were in the way must still hold their own bytes, whether they were there
    // before or came later.
    for (const QString& name : before + meanwhile) {
        QFile earlier(m_dir->filePath(name));
        QVERIFY(earlier.open(QIODevice::ReadOnly));
        QCOMPARE(earlier.readAll(), QByteArray("earlier recording"));
    }
    // The new recording is complete under its other name, not cut or joined with an earlier one.
    QCOMPARE(stretchesOf(m_dir->filePath(saved)), QStringList({QStringLiteral("0:900")}));
    QCOMPARE(hiddenFiles(), QStringList());
}

// Starts with a QCoreApplication and without a GUI, enough for QProcess and the process id. The
// moc output is included below because the class with Q_OBJECT is declared in a source file and
// not in a header.
QTEST_GUILESS_MAIN(TestRecordingJob)
#include "tst_recording_job.moc"
