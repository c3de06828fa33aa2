#include "recording/recording_job.h"
#include "recording/timetable.h"
#include "recording/week_pattern.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "settings/settings_check.h"
#include "support/fake_clock.h"
#include "support/test_support.h"
#include "support/tsan_qt_suppressions.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using testsupport::FakeClock;
using testsupport::localMoment;
using Outcome = RecordingResult::Outcome;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(Outcome)

namespace {

const QString kPlayerStopped = QStringLiteral("<player stopped>");
const QString kLaunch = QStringLiteral("<FFmpeg launched>");
const QString kJoin = QStringLiteral("<FFmpeg finishes the file>");
const QString kProbe = QStringLiteral("<ffprobe launched>");

// The real launcher, with the recording's time passing on the fake clock once a recording FFmpeg has
// started: as long as it asked for (-t), or as long as the test says. Finishing runs take no time.
class TimePassingLauncher final : public ProcessLauncher
{
public:
    TimePassingLauncher(FakeClock& clock, QStringList& events)
        : m_clock(clock)
        , m_events(events)
    {
    }

    Expected<std::unique_ptr<ChildProcess>, std::string> start(const std::vector<std::string>& arguments) override
    {
        const bool joins = std::find(arguments.begin(), arguments.end(), "+faststart") != arguments.end();
        const bool probes = arguments.front().find("ffprobe") != std::string::npos;
        m_events << (joins ? kJoin : probes ? kProbe : kLaunch);
        auto child = m_real.start(arguments);
        if (joins || probes) {
            return child;
        }
        ++starts;
        std::chrono::seconds takes = 0s;
        if (!partTakes.empty()) {
            takes = partTakes.takeFirst();
        } else if (recordingTakes) {
            takes = *recordingTakes;
        } else {
            for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
                if (arguments[i] == "-t") {
                    takes = std::chrono::seconds(std::stoll(arguments[i + 1]));
                }
            }
        }
        m_clock.advance(takes);
        return child;
    }

    int starts = 0; // recording runs
    std::optional<std::chrono::seconds> recordingTakes;
    QList<std::chrono::seconds> partTakes; // first parts' times, before recordingTakes applies

private:
    PosixProcessLauncher m_real;
    FakeClock& m_clock;
    QStringList& m_events;
};

std::string utf8(const QString& text)
{
    return text.toStdString();
}

IniFile parseSettings(const QString& text)
{
    auto loaded = IniFile::parse(utf8(text), "settings_kelbaru.ini");
    if (!loaded) {
        qFatal("test settings do not load: %s", loaded.error().message().c_str());
    }
    return std::move(loaded).value();
}

// A programme's length as the settings reader makes it from the dulation text.
Expected<std::int64_t, std::string> minutesOf(const std::string& text)
{
    return settings_check::parseDuration(text);
}

QStringList texts(std::initializer_list<const char*> items)
{
    QStringList list;
    for (const char* item : items) {
        list << QString::fromUtf8(item);
    }
    return list;
}

} // namespace

class TestRecordingJob : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void buildsArgumentsAndStampsFromOneReading_data();
    void buildsArgumentsAndStampsFromOneReading();
    void valuesStayWholeArguments_data();
    void valuesStayWholeArguments();
    void reportsWhatWentWrong_data();
    void reportsWhatWentWrong();
    void reportsFfmpegThatCannotStart_data();
    void reportsFfmpegThatCannotStart();
    void refusesWithoutUsableSettings_data();
    void refusesWithoutUsableSettings();
    void lateStartRecordsWhatIsLeft_data();
    void lateStartRecordsWhatIsLeft();
    void boundedWaitEndsOverrunningFfmpeg_data();
    void boundedWaitEndsOverrunningFfmpeg();
    void startsMissedMeanwhileGetOneLine_data();
    void startsMissedMeanwhileGetOneLine();
    void sleepIntoTomorrowsBroadcastRecordsWhatIsLeft();
    void refusesValuesWithNul_data();
    void refusesValuesWithNul();
    void launcherRefusesArgumentsWithNul_data();
    void launcherRefusesArgumentsWithNul();
    void launchedProcessHasDefaultSignals();
    void backOffDoublesUpToItsLongest_data();
    void backOffDoublesUpToItsLongest();
    void retriesUntilTheProgrammeEnds();
    void droppedStreamResumesIntoOneFile();
    void existingRecordingIsNeverOverwritten();

private:
    QString expand(QString text) const;
    QStringList expand(QStringList list) const;
    QString settingsText(const QString& ffmpegdir, const QString& data4,
                         const QString& url = QStringLiteral("http://127.0.0.1:9/live.aac")) const;
    RecordingJob makeJob(const IniFile& settings);
    RecordingResult run(const IniFile& settings, Clock::time_point due);
    RecordingResult run(const IniFile& settings, const DueRun& due);
    QStringList ffmpegArguments() const;
    static QStringList standardArguments(const QString& url, const QString& seconds, const QString& titleTag,
                                         const QString& track, const QString& output);
    QStringList hiddenFiles() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeClock> m_clock;
    QStringList m_events;
    std::unique_ptr<TimePassingLauncher> m_launcher;
    ProgrammeFields m_programme;
    int m_programmeCopies = 0;
    RecordingPolicy m_policy;
    QByteArray m_path;
    int m_savedStdin = -1;
};

void TestRecordingJob::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_clock = std::make_unique<FakeClock>(localMoment(2024, 5, 6, 6, 45));
    m_events.clear();
    m_launcher = std::make_unique<TimePassingLauncher>(*m_clock, m_events);
    m_programme = programmeFieldsOf(
        readRecorderSettings(
            parseSettings(QStringLiteral("[CH1]\nchannel = Programme A\nfile_name = lesson\ndulation = 15\n")))
            .slot(1));
    m_programmeCopies = 0;
    m_policy = RecordingPolicy{};

    qputenv("FAKE_FFMPEG_ARGS", QFile::encodeName(m_dir->filePath(QStringLiteral("args.txt"))));
    qunsetenv("FAKE_FFMPEG_OUTPUT");
    qunsetenv("FAKE_FFMPEG_EXIT");
    qunsetenv("FAKE_FFMPEG_SIGNAL");
    qunsetenv("FAKE_FFPROBE_SECONDS");

    // Copies of the fake in a directory with a blank, and in a directory put in front of PATH.
    const QString fake = testsupport::dataPath(QStringLiteral("fake_ffmpeg.sh"));
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("ff mpeg")));
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("bin")));
    QVERIFY(QFile::copy(fake, m_dir->filePath(QStringLiteral("ff mpeg/ffmpeg"))));
    QVERIFY(QFile::copy(fake, m_dir->filePath(QStringLiteral("bin/kelbaru-fake-ffmpeg"))));
    // Each with its ffprobe beside it.
    const QString probe = testsupport::dataPath(QStringLiteral("fake_ffprobe.sh"));
    QVERIFY(QFile::copy(probe, m_dir->filePath(QStringLiteral("ff mpeg/ffprobe"))));
    QVERIFY(QFile::copy(probe, m_dir->filePath(QStringLiteral("bin/kelbaru-fake-ffprobe"))));
    m_path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(m_dir->filePath(QStringLiteral("bin"))) + ':' + m_path);

    // Our stdin a pipe, so that FFmpeg reading /dev/null shows it was not handed ours.
    int ends[2];
    QCOMPARE(::pipe(ends), 0);
    m_savedStdin = ::dup(STDIN_FILENO);
    QCOMPARE(::dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
    ::close(ends[0]);
    ::close(ends[1]);
}

void TestRecordingJob::cleanup()
{
    qputenv("PATH", m_path);
    ::dup2(m_savedStdin, STDIN_FILENO);
    ::close(m_savedStdin);
}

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

RecordingJob TestRecordingJob::makeJob(const IniFile& settings)
{
    return RecordingJob(
        readRecorderSettings(settings).station, *m_clock, *m_launcher,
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

QStringList TestRecordingJob::ffmpegArguments() const
{
    QFile file(m_dir->filePath(QStringLiteral("args.txt")));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // The recording run's arguments end with what its stdin was; those of the finishing run follow.
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const auto end = std::find_if(lines.begin(), lines.end(),
                                  [](const QString& line) { return line.startsWith(QStringLiteral("stdin=")); });
    return end == lines.end() ? lines : lines.mid(0, int(end - lines.begin()) + 1);
}

QStringList TestRecordingJob::standardArguments(const QString& url, const QString& seconds, const QString& titleTag,
                                                const QString& track, const QString& output)
{
    // The working file beside the final one, hidden, in fragments that survive a crash.
    const QFileInfo final(output);
    const QString part = final.path() + QStringLiteral("/.") + final.fileName() + QStringLiteral(".part1.mp4");
    return texts({"-i"}) << url << QStringLiteral("-t") << seconds
                         << texts({"-acodec", "copy", "-bsf:a", "aac_adtstoasc", "-f", "mp4", "-movflags",
                                   "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000",
                                   "-flush_packets", "1", "-metadata"})
                         << titleTag << texts({"-metadata", "artist=NHK", "-metadata", "album=NHK", "-metadata"})
                         << track << part;
}

QStringList TestRecordingJob::hiddenFiles() const
{
    QStringList found;
    QDirIterator it(m_dir->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).fileName().startsWith(QLatin1Char('.'))) {
            found << path;
        }
    }
    return found;
}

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
    QTest::newRow("23:59 on new year's eve")
        << QDateTime(QDate(2023, 12, 31), QTime(23, 59)) << QStringLiteral("30") << QStringLiteral("1800")
        << QStringLiteral("20231231") << QStringLiteral("20231231_2359") << QStringLiteral("31");
    QTest::newRow("full-width duration, seconds of the start dropped")
        << QDateTime(QDate(2025, 1, 1), QTime(0, 0, 59)) << QStringLiteral("１５") << QStringLiteral("900")
        << QStringLiteral("20250101") << QStringLiteral("20250101_0000") << QStringLiteral("01");
}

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
    m_clock->set(moment);
    m_programme.minutes = minutesOf(utf8(minutes));
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("\"{data}/fake_ffmpeg.sh\""), QStringLiteral("{tmp}/"),
                                   QStringLiteral("http://radio.example/live.aac")));

    const RecordingResult result = run(settings, moment);

    const QString output = m_dir->filePath(QStringLiteral("lesson_%1.m4a").arg(stamp));
    QCOMPARE(m_events,
             QStringList({kPlayerStopped, QStringLiteral("録音中です %1 秒").arg(seconds), kLaunch,
                          QStringLiteral("録音終了 %1").arg(stamp), kJoin, kProbe}));
    QCOMPARE(ffmpegArguments(),
             standardArguments(QStringLiteral("http://radio.example/live.aac"), seconds,
                               QStringLiteral("title=Programme A %1").arg(date), QStringLiteral("track=%1").arg(day),
                               output)
                 << QStringLiteral("stdin=/dev/null"));
    QCOMPARE(result.outcome, Outcome::Recorded);
    QCOMPARE(QString::fromStdString(result.outputPath), output);
    QVERIFY(QFile::exists(output));
    QCOMPARE(hiddenFiles(), QStringList());
    QCOMPARE(m_programmeCopies, 1);
}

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
    QTest::newRow("prefix with extra options")
        << QStringLiteral("\"{data}/fake_ffmpeg.sh\" -loglevel error\t-nostats") << tmp << url << "Programme A"
        << "lesson" << texts({"-loglevel", "error", "-nostats"}) << tag << output;
    QTest::newRow("quoted executable path with a blank")
        << QStringLiteral("\"{tmp}/ff mpeg/ffmpeg\" -hide_banner") << tmp << url << "Programme A"
        << "lesson" << texts({"-hide_banner"}) << tag << output;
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
    QVERIFY(QDir().mkpath(QFileInfo(output).path()));
    m_programme.title = utf8(title);
    m_programme.fileBase = utf8(fileBase);
    const IniFile settings = parseSettings(settingsText(ffmpegdir, data4, url));

    const RecordingResult result = run(settings, m_clock->now());

    QCOMPARE(
        ffmpegArguments(),
        prefixArguments + standardArguments(url, QStringLiteral("900"), titleTag, QStringLiteral("track=06"), output)
            << QStringLiteral("stdin=/dev/null"));
    QCOMPARE(result.outcome, Outcome::Recorded);
    QVERIFY(QFile::exists(output));
}

void TestRecordingJob::reportsWhatWentWrong_data()
{
    QTest::addColumn<QString>("data4");
    QTest::addColumn<QByteArray>("outputMode");
    QTest::addColumn<QByteArray>("exitStatus");
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<QByteArray>("probedSeconds"); // what ffprobe finds in the final file; empty: plenty
    QTest::addColumn<QStringList>("report"); // after the end message
    QTest::addColumn<Outcome>("outcome");

    const QString tmp = QStringLiteral("{tmp}/");
    const QString output = QStringLiteral("{tmp}/lesson_20240506_0645.m4a");
    QTest::newRow("nonzero exit")
        << tmp << QByteArray() << QByteArray("1") << QByteArray() << QByteArray()
        << QStringList({QStringLiteral("FFmpeg がエラーで終了しました 終了コード 1: ") + output, kJoin, kProbe})
        << Outcome::RecordedWithFaults;
    QTest::newRow("ended by a signal") << tmp << QByteArray() << QByteArray() << QByteArray("TERM") << QByteArray()
                                       << QStringList({QStringLiteral("FFmpeg がシグナル 15 で終了しました: ") + output,
                                                       kJoin, kProbe})
                                       << Outcome::RecordedWithFaults;
    QTest::newRow("no file left") << tmp << QByteArray("none") << QByteArray() << QByteArray() << QByteArray()
                                  << QStringList({QStringLiteral("録音ファイルがありません: ") + output})
                                  << Outcome::RecordedWithFaults;
    QTest::newRow("empty file") << tmp << QByteArray("empty") << QByteArray() << QByteArray() << QByteArray()
                                << QStringList({QStringLiteral("録音ファイルが空です: ") + output})
                                << Outcome::RecordedWithFaults;
    QTest::newRow("missing output directory")
        << QStringLiteral("{tmp}/missing/") << QByteArray() << QByteArray() << QByteArray() << QByteArray()
        << texts({"FFmpeg がエラーで終了しました 終了コード 1: {tmp}/missing/lesson_20240506_0645.m4a",
                  "録音ファイルがありません: {tmp}/missing/lesson_20240506_0645.m4a"})
        << Outcome::RecordedWithFaults;
    // The length comes from the audio in the file, not from the time FFmpeg ran.
    QTest::newRow("12 s of audio in the file")
        << tmp << QByteArray() << QByteArray() << QByteArray() << QByteArray("12.4")
        << QStringList(
               {kJoin, kProbe, QStringLiteral("録音が 12 秒しかありません（予定 900 秒、欠落 0 秒）: ") + output})
        << Outcome::RecordedWithFaults;
    QTest::newRow("a little short is no fault")
        << tmp << QByteArray() << QByteArray() << QByteArray() << QByteArray("811") << QStringList({kJoin, kProbe})
        << Outcome::Recorded;
    QTest::newRow("no audio found") << tmp << QByteArray() << QByteArray() << QByteArray() << QByteArray("0")
                                    << QStringList({kJoin, kProbe,
                                                    QStringLiteral("仕上げた録音ファイルに音声が見つかりません "
                                                                   "途中のファイルを残します: ")
                                                        + output})
                                    << Outcome::RecordedWithFaults;
}

void TestRecordingJob::reportsWhatWentWrong()
{
    QFETCH(QString, data4);
    QFETCH(QByteArray, outputMode);
    QFETCH(QByteArray, exitStatus);
    QFETCH(QByteArray, signal);
    QFETCH(QByteArray, probedSeconds);
    QFETCH(QStringList, report);
    QFETCH(Outcome, outcome);

    if (!outputMode.isEmpty()) {
        qputenv("FAKE_FFMPEG_OUTPUT", outputMode);
    }
    if (!exitStatus.isEmpty()) {
        qputenv("FAKE_FFMPEG_EXIT", exitStatus);
    }
    if (!signal.isEmpty()) {
        qputenv("FAKE_FFMPEG_SIGNAL", signal);
    }
    if (!probedSeconds.isEmpty()) {
        qputenv("FAKE_FFPROBE_SECONDS", probedSeconds);
    }
    const IniFile settings = parseSettings(settingsText(QStringLiteral("\"{data}/fake_ffmpeg.sh\""), data4));

    const RecordingResult result = run(settings, m_clock->now());

    // However FFmpeg fared, the end message comes first, then what went wrong.
    QCOMPARE(m_events,
             QStringList({kPlayerStopped, QStringLiteral("録音中です 900 秒"), kLaunch,
                          QStringLiteral("録音終了 20240506_0645")})
                 + expand(report));
    QCOMPARE(result.outcome, outcome);
    // A final file that was not made sound keeps the parts it would be made of; otherwise nothing is left.
    const bool made = report.contains(kProbe) && outcome == Outcome::Recorded;
    if (made) {
        QCOMPARE(hiddenFiles(), QStringList());
    }
}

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

    QFile plain(m_dir->filePath(QStringLiteral("not executable")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.write("#!/bin/sh\n");
    plain.close();
    const IniFile settings = parseSettings(settingsText(ffmpegdir, QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, m_clock->now());

    const QString reason = QString::fromStdString(std::system_category().message(error));
    QCOMPARE(m_events,
             QStringList({kPlayerStopped, QStringLiteral("録音中です 900 秒"), kLaunch,
                          QStringLiteral("録音終了 20240506_0645"),
                          QStringLiteral("FFmpeg を起動できません %1: %2").arg(expand(executable), reason)}));
    QCOMPARE(result.outcome, Outcome::NotStarted);
}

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
    QTest::newRow("duration empty") << good << "" << duration;
    QTest::newRow("duration zero") << good << "0" << duration + texts({"「0」"});
    QTest::newRow("duration negative") << good << "-5" << duration + texts({"「-5」"});
    QTest::newRow("duration beyond a week") << good << "10081" << duration + texts({"「10081」"});
    QTest::newRow("ffmpegdir missing") << QStringLiteral("[SECTION1]\ndata4 = {tmp}/\nstreamurl = http://x/\n") << "15"
                                       << texts({"[SECTION1]", "ffmpegdir"});
    QTest::newRow("ffmpegdir empty") << QStringLiteral(
        "[SECTION1]\nffmpegdir =\ndata4 = {tmp}/\nstreamurl = http://x/\n")
                                     << "15" << texts({"[SECTION1]", "ffmpegdir"});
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

void TestRecordingJob::lateStartRecordsWhatIsLeft_data()
{
    QTest::addColumn<QString>("minutes");
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<QStringList>("lines"); // log lines between the stopped player and FFmpeg's launch
    QTest::addColumn<QString>("seconds"); // asked of FFmpeg; empty when it must not start
    QTest::addColumn<QString>("stamp");

    QTest::newRow("on time") << "15" << 0 << texts({"録音中です 900 秒"}) << "900"
                             << "20240506_0645";
    QTest::newRow("clock a little behind") << "15" << -1500 << texts({"録音中です 900 秒"}) << "900"
                                           << "20240506_0644";
    QTest::newRow("within the tolerance") << "15" << 1900 << texts({"録音中です 900 秒"}) << "900"
                                          << "20240506_0645";
    QTest::newRow("2 s late") << "15" << 2000
                              << texts({"開始が 2 秒遅れました 残り 898 秒を録音します", "録音中です 898 秒"}) << "898"
                              << "20240506_0645";
    QTest::newRow("55 s late, 1 minute") << "1" << 55000
                                         << texts({"開始が 55 秒遅れました 残り 5 秒を録音します", "録音中です 5 秒"})
                                         << "5"
                                         << "20240506_0645";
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
    m_clock->set(due + std::chrono::milliseconds(lateMs));
    m_programme.minutes = minutesOf(utf8(minutes));
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("{data}/fake_ffmpeg.sh"), QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, due);

    if (seconds.isEmpty()) {
        QCOMPARE(m_events, QStringList({kPlayerStopped}) + lines);
        QCOMPARE(m_launcher->starts, 0);
        QCOMPARE(result.outcome, Outcome::Missed);
        return;
    }
    QCOMPARE(m_events,
             QStringList({kPlayerStopped}) + lines
                 + QStringList({kLaunch, QStringLiteral("録音終了 %1").arg(stamp), kJoin, kProbe}));
    const QStringList arguments = ffmpegArguments();
    QCOMPARE(arguments.value(arguments.indexOf(QStringLiteral("-t")) + 1), seconds);
    QCOMPARE(arguments.value(arguments.size() - 2),
             m_dir->filePath(QStringLiteral(".lesson_%1.m4a.part1.mp4").arg(stamp)));
    QVERIFY(QFile::exists(m_dir->filePath(QStringLiteral("lesson_%1.m4a").arg(stamp))));
    QCOMPARE(result.outcome, Outcome::Recorded);
}

void TestRecordingJob::boundedWaitEndsOverrunningFfmpeg_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArray>("interruptsNeeded");
    QTest::addColumn<QStringList>("report"); // from the launch on
    QTest::addColumn<bool>("fileLeft");

    const QString interrupting = QStringLiteral("FFmpeg が 3 秒を過ぎても終わらないため中断します");
    const QString end = QStringLiteral("録音終了 20240506_0645");
    const QString output = QStringLiteral("{tmp}/lesson_20240506_0645.m4a");
    // The working file's fragments are whole however FFmpeg was ended, so the parts are joined either way.
    QTest::newRow("ends at the first SIGINT") << "fake_ffmpeg_overrun.sh" << QByteArray("1")
                                              << QStringList({kLaunch, interrupting, end, kJoin, kProbe}) << true;
    QTest::newRow("ends at the second SIGINT") << "fake_ffmpeg_overrun.sh" << QByteArray("2")
                                               << QStringList({kLaunch, interrupting, end, kJoin, kProbe}) << true;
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
    m_clock->set(due + 58s);
    m_programme.minutes = minutesOf("1");
    const IniFile settings = parseSettings(settingsText(QStringLiteral("{data}/") + script, QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, due);

    QCOMPARE(m_events.mid(m_events.indexOf(kLaunch)), expand(report));
    QCOMPARE(ffmpegArguments().value(3), QStringLiteral("2"));
    QCOMPARE(QFile::exists(m_dir->filePath(QStringLiteral("lesson_20240506_0645.m4a"))), fileLeft);
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
}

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
    QTest::newRow("three starts, today's found on time")
        << 3 << 1
        << QStringList{QStringLiteral("録音できませんでした 2024-05-03 06:45 から 3 回分 「Programme A」") + tail,
                       QStringLiteral("録音中です 600 秒")}
        << QStringLiteral("600");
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
    due.found = due.due + std::chrono::seconds(lateSeconds);
    due.skipped = skipped;
    due.firstSkipped = due.due - std::chrono::hours(24 * skipped);
    m_clock->set(due.found);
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
    QCOMPARE(m_events.mid(0, lines.size() + 2), QStringList({kPlayerStopped}) + lines + QStringList({kLaunch}));
    const QStringList arguments = ffmpegArguments();
    QCOMPARE(arguments.value(arguments.indexOf(QStringLiteral("-t")) + 1), seconds);
    QCOMPARE(result.outcome, Outcome::Recorded);
}

void TestRecordingJob::sleepIntoTomorrowsBroadcastRecordsWhatIsLeft()
{
    // A daily 10-minute programme at 06:45; asleep from before today's start until 3 minutes into tomorrow's.
    m_clock->set(localMoment(2024, 5, 6, 6, 0));
    m_programme.minutes = minutesOf("10");
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("{data}/fake_ffmpeg.sh"), QStringLiteral("{tmp}/")));
    const RecordingJob job = makeJob(settings);
    std::vector<RecordingResult> results;
    Timetable timetable(*m_clock);
    QVERIFY(!armWeekPattern(timetable, 0, "06:45", [&](const DueRun& due) { results.push_back(job.run(due)); }));

    m_clock->set(localMoment(2024, 5, 7, 6, 48));
    QCOMPARE(timetable.runDue(), 1);

    QCOMPARE(m_events,
             (QStringList{kPlayerStopped,
                          QStringLiteral("録音できませんでした 2024-05-06 06:45 「Programme A」: "
                                         "開始時刻に間に合いませんでした (スリープ中か前の録音中でした)"),
                          QStringLiteral("開始が 180 秒遅れました 残り 420 秒を録音します"),
                          QStringLiteral("録音中です 420 秒"), kLaunch, QStringLiteral("録音終了 20240507_0648"), kJoin,
                          kProbe}));
    QCOMPARE(int(results.size()), 1);
    QCOMPARE(results[0].outcome, Outcome::Recorded);
    QVERIFY(QFile::exists(m_dir->filePath(QStringLiteral("lesson_20240507_0648.m4a"))));
    // Tomorrow's start stays tomorrow's: nothing piles up, nothing is skipped.
    QCOMPARE(timetable.nextDue(), std::optional(localMoment(2024, 5, 8, 6, 45)));
}

void TestRecordingJob::refusesValuesWithNul_data()
{
    QTest::addColumn<QString>("ffmpegdir");
    QTest::addColumn<QString>("data4");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("fileBase");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("line");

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

    QCOMPARE(m_events, (QStringList{kPlayerStopped, line}));
    QCOMPARE(m_launcher->starts, 0);
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("args.txt"))));
    QCOMPARE(result.outcome, Outcome::Refused);
}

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
    arguments[std::size_t(index)] += std::string("\0x", 2);

    PosixProcessLauncher launcher;
    auto child = launcher.start(arguments);

    QVERIFY(!child);
    QCOMPARE(QString::fromStdString(child.error()), QString::fromStdString(std::system_category().message(EINVAL)));
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("args.txt"))));
}

namespace {

// SigBlk or SigIgn of a /proc status file.
quint64 signalMask(const QByteArray& status, const QByteArray& field)
{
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
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

void TestRecordingJob::launchedProcessHasDefaultSignals()
{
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
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction saved
    {
    };
    QCOMPARE(::sigaction(SIGINT, &ignore, &saved), 0);
    std::thread launching([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        ownStatus = readAll(QStringLiteral("/proc/thread-self/status"));
        PosixProcessLauncher launcher;
        // cp, not a shell: a shell sets its own signal mask at start-up and would hide the one it was given.
        auto child = launcher.start({"cp", "/proc/self/status", childStatus.toStdString()});
        if (!child) {
            error = child.error();
            return;
        }
        exit = child.value()->waitFor(std::chrono::seconds(60));
    });
    launching.join();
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

void TestRecordingJob::backOffDoublesUpToItsLongest_data()
{
    QTest::addColumn<int>("retry");
    QTest::addColumn<int>("seconds");

    const int expected[] = {1, 2, 4, 8, 15, 15, 15};
    for (int retry = 0; retry < 7; ++retry) {
        QTest::addRow("retry %d", retry) << retry << expected[retry];
    }
    QTest::newRow("very many retries") << 1000 << 15;
}

void TestRecordingJob::backOffDoublesUpToItsLongest()
{
    QFETCH(int, retry);
    QFETCH(int, seconds);

    QCOMPARE(PartedRecording::backOff(RecordingPolicy{}, retry), std::chrono::milliseconds(seconds * 1000));
}

namespace {

// "<-t value> <output>" of each recording run of the fake FFmpeg.
QStringList partsRun(const QString& argsFile)
{
    QFile file(argsFile + QStringLiteral(".parts"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

void TestRecordingJob::retriesUntilTheProgrammeEnds()
{
    // A stream that never answers: every attempt fails after a second, the waits between them grow, and the
    // last one starts while more than a few seconds are left.
    qputenv("FAKE_FFMPEG_OUTPUT", "none");
    qputenv("FAKE_FFMPEG_EXIT", "1");
    m_launcher->recordingTakes = 1s;
    QList<int> pauses;
    m_policy.pause = [&](std::chrono::milliseconds wait) {
        pauses << int(wait.count() / 1000);
        m_clock->advance(wait);
    };
    m_programme.minutes = minutesOf("1");
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("{data}/fake_ffmpeg.sh"), QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, m_clock->now());

    QCOMPARE(pauses, QList<int>({1, 2, 4, 8, 15, 15, 15}));
    QStringList asked;
    for (const QString& part : partsRun(m_dir->filePath(QStringLiteral("args.txt")))) {
        asked << part.section(QLatin1Char(' '), 0, 0);
    }
    QCOMPARE(asked, texts({"60", "58", "55", "50", "41", "25", "9"}));
    const QString output = m_dir->filePath(QStringLiteral("lesson_20240506_0645.m4a"));
    QCOMPARE(m_events.mid(0, 6),
             QStringList({kPlayerStopped, QStringLiteral("録音中です 60 秒"), kLaunch,
                          QStringLiteral("FFmpeg がエラーで終了しました 終了コード 1: ") + output,
                          QStringLiteral("配信が途切れました 再接続します"), kLaunch}));
    QCOMPARE(
        m_events.mid(m_events.size() - 2),
        QStringList({QStringLiteral("録音終了 20240506_0645"), QStringLiteral("録音ファイルがありません: ") + output}));
    QCOMPARE(m_launcher->starts, 7);
    QCOMPARE(result.gapSeconds, 59);
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
    QCOMPARE(hiddenFiles(), QStringList());
}

void TestRecordingJob::droppedStreamResumesIntoOneFile()
{
    // The first part ends after 12 s of a 15-minute programme, the second after 100 s, the third records the rest.
    m_launcher->partTakes = {12s, 100s};
    m_policy.pause = [&](std::chrono::milliseconds wait) { m_clock->advance(wait); };
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("{data}/fake_ffmpeg.sh"), QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, m_clock->now());

    const QString drop = QStringLiteral("配信が途切れました 再接続します");
    const QString back = QStringLiteral("録音を再開しました（欠落 1 秒）");
    QCOMPARE(m_events,
             QStringList({kPlayerStopped, QStringLiteral("録音中です 900 秒"), kLaunch, drop, kLaunch, back, drop,
                          kLaunch, back, QStringLiteral("録音終了 20240506_0645"), kJoin, kProbe}));
    // Each part asks for what is left when it starts, and the parts are joined in the order they were made.
    const QString base = QStringLiteral(".lesson_20240506_0645.m4a.part%1.mp4");
    const QString args = m_dir->filePath(QStringLiteral("args.txt"));
    QCOMPARE(partsRun(args),
             QStringList({QStringLiteral("900 ") + m_dir->filePath(base.arg(1)),
                          QStringLiteral("887 ") + m_dir->filePath(base.arg(2)),
                          QStringLiteral("786 ") + m_dir->filePath(base.arg(3))}));
    QFile join(args + QStringLiteral(".join"));
    QVERIFY(join.open(QIODevice::ReadOnly));
    const QStringList joined = QString::fromUtf8(join.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(joined.mid(joined.size() - 3),
             QStringList({QStringLiteral("file '%1'").arg(base.arg(1)), QStringLiteral("file '%1'").arg(base.arg(2)),
                          QStringLiteral("file '%1'").arg(base.arg(3))}));
    QVERIFY(joined.contains(QStringLiteral("title=Programme A 20240506")));
    QVERIFY(joined.contains(QStringLiteral("+faststart")));
    QCOMPARE(result.parts, 3);
    QCOMPARE(result.gapSeconds, 2);
    QCOMPARE(result.outcome, Outcome::RecordedWithFaults);
    QVERIFY(QFile::exists(m_dir->filePath(QStringLiteral("lesson_20240506_0645.m4a"))));
    QCOMPARE(hiddenFiles(), QStringList());
}

void TestRecordingJob::existingRecordingIsNeverOverwritten()
{
    // A restart within the same minute finds the earlier recordings of that minute.
    for (const char* name : {"lesson_20240506_0645.m4a", "lesson_20240506_0645_2.m4a"}) {
        QFile earlier(m_dir->filePath(QString::fromUtf8(name)));
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier recording");
    }
    const IniFile settings =
        parseSettings(settingsText(QStringLiteral("{data}/fake_ffmpeg.sh"), QStringLiteral("{tmp}/")));

    const RecordingResult result = run(settings, m_clock->now());

    const QString output = m_dir->filePath(QStringLiteral("lesson_20240506_0645_3.m4a"));
    QCOMPARE(m_events.mid(0, 3),
             QStringList({kPlayerStopped, QStringLiteral("同じ名前の録音があるため %1 に保存します").arg(output),
                          QStringLiteral("録音中です 900 秒")}));
    QCOMPARE(QString::fromStdString(result.outputPath), output);
    QCOMPARE(result.outcome, Outcome::Recorded);
    for (const char* name : {"lesson_20240506_0645.m4a", "lesson_20240506_0645_2.m4a"}) {
        QFile earlier(m_dir->filePath(QString::fromUtf8(name)));
        QVERIFY(earlier.open(QIODevice::ReadOnly));
        QCOMPARE(earlier.readAll(), QByteArray("earlier recording"));
    }
    QFile made(output);
    QVERIFY(made.open(QIODevice::ReadOnly));
    QCOMPARE(made.readAll(), QByteArray("joined audio"));
}

QTEST_GUILESS_MAIN(TestRecordingJob)
#include "tst_recording_job.moc"
