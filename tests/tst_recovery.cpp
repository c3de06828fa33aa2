// What a crash leaves in data4, and who may still be writing it: real FFmpeg, real processes, real files.

#include "recording/activity_log.h"
#include "recording/recorder_core.h"
#include "recording/recovery.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "support/fake_clock.h"
#include "support/recovery_lines.h"
#include "support/test_audio.h"
#include "support/test_support.h"
#include "support/tone_check.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <mutex>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using testsupport::recoverInterruptedRecordings;

namespace {

const QString kFinal = QStringLiteral("lesson_20240506_0645.m4a");

// Lines reported by a background recovery, for the test thread to look at.
class Reported
{
public:
    BackgroundRecovery::Report sink()
    {
        return [this](const std::vector<std::string>& saved, const std::vector<std::string>& lines) {
            std::lock_guard held(m_guard);
            for (const std::string& path : saved) {
                m_saved << QString::fromStdString(path);
            }
            for (const std::string& line : lines) {
                m_lines << QString::fromStdString(line);
            }
        };
    }
    QStringList all() const
    {
        std::lock_guard held(m_guard);
        return m_lines;
    }
    QStringList saved() const
    {
        std::lock_guard held(m_guard);
        return m_saved;
    }
    int count(const QString& part) const { return all().filter(part).size(); }

private:
    mutable std::mutex m_guard;
    QStringList m_lines;
    QStringList m_saved;
};

// A process id that is free: a child that has ended and been reaped.
pid_t freePid()
{
    const pid_t gone = ::fork();
    if (gone == 0) {
        ::_exit(0);
    }
    ::waitpid(gone, nullptr, 0);
    return gone;
}

QStringList hiddenFiles(const QString& dir)
{
    return QDir(dir)
        .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)
        .filter(QRegularExpression(QStringLiteral("^\\.")));
}

} // namespace

class TestRecovery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void hugeOwnerFileIsReadWithinALimit();
    void leftoverIsSavedOrWaits_data();
    void leftoverIsSavedOrWaits();
    void waitingLeftoverIsSavedOnceFree_data();
    void waitingLeftoverIsSavedOnceFree();
    void dueRecordingDoesNotWaitForRecovery();
    void brokenOffJoinIsRemoved_data();
    void brokenOffJoinIsRemoved();
    void emptyOwnerFileWaitsWhileFresh_data();
    void emptyOwnerFileWaitsWhileFresh();
    void partsAreJoinedInTheirOrder_data();
    void partsAreJoinedInTheirOrder();
    void damagedLeftoverIsSavedOnce_data();
    void damagedLeftoverIsSavedOnce();
    void unwritableLeftoverIsToldOnce();

private:
    // A recording's leftovers in the scratch folder: its owner file naming `pid`, and parts with audio.
    void leave(const QByteArray& pid, int parts = 1);
    // A process the test ends in cleanup(); its id.
    pid_t start(const QString& program, const QStringList& arguments);
    // A real recorder, idle, in a home of its own in the scratch folder, started clearly before what the test
    // writes next.
    pid_t startRecorder();
    QString part(int number) const { return m_dir->filePath(QStringLiteral(".%1.part%2.mp4").arg(kFinal).arg(number)); }
    QString owner() const { return m_dir->filePath(QStringLiteral(".%1.owner").arg(kFinal)); }

    QTemporaryDir m_audio;
    std::unique_ptr<QTemporaryDir> m_dir;
    PosixProcessLauncher m_launcher;
    QList<QProcess*> m_processes;
};

void TestRecovery::initTestCase()
{
    qputenv("TZ", "Asia/Tokyo");
    tzset();
    // Three seconds of AAC in fragments, as a working file holds it after a crash.
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "aac", "-f", "mp4",
                  "-movflags", "+frag_keyframe+empty_moov+default_base_moof", m_audio.filePath("part.mp4")});
    QVERIFY(ffmpeg.waitForFinished(60000));
    QCOMPARE(ffmpeg.exitCode(), 0);
}

void TestRecovery::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestRecovery::cleanup()
{
    for (QProcess* process : m_processes) {
        process->kill();
        process->waitForFinished();
        delete process;
    }
    m_processes.clear();
}

void TestRecovery::leave(const QByteArray& pid, int parts)
{
    for (int number = 1; number <= parts; ++number) {
        QVERIFY(QFile::copy(m_audio.filePath(QStringLiteral("part.mp4")), part(number)));
    }
    QFile file(owner());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(pid + '\0' + "-metadata" + '\0' + "title=Programme A 20240506" + '\0' + "-metadata" + '\0' + "artist=NHK"
               + '\0');
}

pid_t TestRecovery::start(const QString& program, const QStringList& arguments)
{
    auto* process = new QProcess;
    m_processes << process;
    process->start(program, arguments);
    return process->waitForStarted() ? static_cast<pid_t>(process->processId()) : 0;
}

pid_t TestRecovery::startRecorder()
{
    const QString home = m_dir->filePath(QStringLiteral("home"));
    QFile fixture(testsupport::dataPath(QStringLiteral("window_clean.ini")));
    QFile settings(home + QStringLiteral("/settings_kelbaru.ini"));
    if (!QDir().mkpath(home + QStringLiteral("/run")) || !fixture.open(QIODevice::ReadOnly)
        || !settings.open(QIODevice::WriteOnly)) {
        return 0;
    }
    QFile::setPermissions(home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    settings.write(fixture.readAll().replace("data4 = /tmp/", "data4 = " + QFile::encodeName(home) + "/"));
    settings.close();
    auto* recorder = new QProcess;
    m_processes << recorder;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    recorder->setProcessEnvironment(env);
    recorder->setWorkingDirectory(home);
    recorder->start(QStringLiteral(KELBARU_RECORDER_EXE), QStringList());
    if (!recorder->waitForStarted()) {
        return 0;
    }
    QTest::qWait(1100); // its start lies clearly before the file written next
    return static_cast<pid_t>(recorder->processId());
}

void TestRecovery::leftoverIsSavedOrWaits_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("outcome"); // saved, ours (left alone without a word), or waits
    QTest::addColumn<QString>("why");

    QTest::newRow("recorder gone") << "gone"
                                   << "saved" << QString();
    // After a restart the new recorder may get the id the old one had.
    QTest::newRow("our own id, no recording of ours under way") << "own-idle"
                                                                << "saved" << QString();
    QTest::newRow("our own id, a recording of ours under way") << "own-recording"
                                                               << "ours" << QString();
    // Read just before the recording finished and took its files: nothing is left to save or to remove.
    QTest::newRow("our own id, the recording ends while it is looked at") << "own-ends"
                                                                          << "ours" << QString();
    QTest::newRow("process 1") << "init"
                               << "saved" << QString();
    QTest::newRow("id reused by another program") << "reused"
                                                  << "saved" << QString();
    QTest::newRow("a recorder that runs") << "recorder"
                                          << "waits"
                                          << "ケルバRecorder（プロセス";
    QTest::newRow("a recorder started after the file") << "late-recorder"
                                                       << "saved" << QString();
    // The recorder was closed; its FFmpeg records on into a folder spelt another way than data4.
    QTest::newRow("FFmpeg writes, folder spelt otherwise") << "writer"
                                                           << "waits"
                                                           << "がまだ書き込んでいます";
    // One still connecting has not opened its part yet, but names it.
    QTest::newRow("FFmpeg connects, folder spelt otherwise") << "connecting"
                                                             << "waits"
                                                             << "がまだ書き込んでいます";
}

void TestRecovery::leftoverIsSavedOrWaits()
{
    QFETCH(QString, kind);
    QFETCH(QString, outcome);
    QFETCH(QString, why);

    const QString dir = m_dir->path();
    pid_t expected = 0;
    QByteArray pid = QByteArray::number(freePid());
    if (kind.startsWith(QLatin1String("own-"))) {
        pid = QByteArray::number(::getpid());
    } else if (kind == QLatin1String("init")) {
        pid = "1";
    } else if (kind == QLatin1String("reused")) {
        pid = QByteArray::number(start(QStringLiteral("sleep"), {QStringLiteral("600")}));
    } else if (kind.endsWith(QLatin1String("recorder"))) {
        expected = startRecorder();
        QVERIFY(expected > 0);
        pid = QByteArray::number(expected);
    }
    leave(pid);
    if (kind == QLatin1String("late-recorder")) {
        QFile file(owner());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    } else if (kind == QLatin1String("writer")) {
        // The second working file is being written, at the pace of a live stream.
        expected = start(QStringLiteral("ffmpeg"),
                         {"-v", "error", "-re", "-f", "lavfi", "-i", "sine=frequency=440:duration=600", "-c:a", "aac",
                          "-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof", "-frag_duration",
                          "500000", dir + QStringLiteral("/./.") + kFinal + ".part2.mp4"});
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part(2)).size() > 0, 30000);
    } else if (kind == QLatin1String("connecting")) {
        QVERIFY(QDir(dir).mkdir(QStringLiteral("sub")));
        expected = start(QStringLiteral("sh"),
                         {"-c", "sleep 600", "sh", dir + QStringLiteral("/sub/../.") + kFinal + ".part2.mp4"});
    }
    const bool recordingEnds = kind == QLatin1String("own-ends");
    const QStringList before = recordingEnds ? QStringList() : hiddenFiles(dir);

    const bool recordingOfOurs = kind == QLatin1String("own-recording");
    const auto ownRecordingRuns = [&] {
        if (recordingEnds) {
            // As a finishing recording does: its parts, then its owner file; asked after, it is no longer under way.
            QFile::remove(part(1));
            QFile::remove(part(2));
            QFile::remove(owner());
        }
        return recordingOfOurs;
    };
    const RecoveryRound round = recoverOnce(dir.toStdString() + "/", {}, ownRecordingRuns);

    const QString finalPath = dir + QLatin1Char('/') + kFinal;
    if (outcome == QLatin1String("saved")) {
        QCOMPARE(int(round.waiting.size()), 0);
        QVERIFY(!round.lines.empty());
        QVERIFY2(QString::fromStdString(round.lines.front())
                     .startsWith(QStringLiteral("前回中断された録音を保存しました: ") + finalPath),
                 round.lines.front().c_str());
        QCOMPARE(round.saved, std::vector<std::string>{finalPath.toStdString()});
        QVERIFY(QFileInfo(finalPath).size() > 0);
        QCOMPARE(hiddenFiles(dir), QStringList());
        return;
    }
    // Nothing touched, and nothing said by the round itself.
    QCOMPARE(int(round.lines.size()), 0);
    QVERIFY(round.saved.empty());
    QCOMPARE(hiddenFiles(dir), before);
    QVERIFY(!QFile::exists(finalPath));
    if (outcome == QLatin1String("ours")) {
        QCOMPARE(int(round.waiting.size()), 0);
        return;
    }
    QCOMPARE(int(round.waiting.size()), 1);
    QCOMPARE(QString::fromStdString(round.waiting.front().finalPath), finalPath);
    const QString reason = QString::fromStdString(waitingReason(round.waiting.front()));
    QVERIFY2(reason.contains(why), qPrintable(reason));
    QVERIFY2(reason.contains(QString::number(expected)), qPrintable(reason));
    QCOMPARE(round.waiting.front().processes, std::vector<pid_t>{expected});
}

void TestRecovery::hugeOwnerFileIsReadWithinALimit()
{
    // 16 MiB of NUL bytes: each one a field, were the file read whole.
    QFile file(owner());
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(16 * 1024 * 1024));
    file.close();
    // A look at nothing first, so that what a look needs anyway (and a sanitizer's own bookkeeping) is in the
    // peak before the huge file is read.
    QTemporaryDir empty;
    QVERIFY(recoverInterruptedRecordings(empty.path().toStdString() + "/").empty());
    rusage before = {};
    QCOMPARE(::getrusage(RUSAGE_SELF, &before), 0);

    const std::vector<std::string> lines = recoverInterruptedRecordings(m_dir->path().toStdString() + "/");

    QCOMPARE(int(lines.size()), 1);
    QVERIFY2(
        QString::fromStdString(lines.front()).startsWith(QStringLiteral("音声のない録音途中のファイルを削除しました")),
        lines.front().c_str());
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
    // Run first, so that the peak so far is this test's. A reader that kept every field would need
    // hundreds of MiB; the file itself is 16.
    rusage after = {};
    QCOMPARE(::getrusage(RUSAGE_SELF, &after), 0);
    QVERIFY2(after.ru_maxrss - before.ru_maxrss < 16 * 1024,
             qPrintable(QStringLiteral("%1 KiB more").arg(after.ru_maxrss - before.ru_maxrss)));
}

void TestRecovery::waitingLeftoverIsSavedOnceFree_data()
{
    QTest::addColumn<bool>("writerEnds");
    QTest::addColumn<int>("lookAgainSeconds");

    // Woken by the end of the process, long before the next regular look.
    QTest::newRow("its writer ends") << true << 3600;
    // The process lives on but no longer names the part: only the regular look finds it free.
    QTest::newRow("its writer lets go and lives on") << false << 4;
}

void TestRecovery::waitingLeftoverIsSavedOnceFree()
{
    QFETCH(bool, writerEnds);
    QFETCH(int, lookAgainSeconds);

    leave(QByteArray::number(freePid()));
    auto* writer = new QProcess;
    m_processes << writer;
    if (writerEnds) {
        // Holds the part open, as FFmpeg does.
        writer->setStandardOutputFile(part(1), QIODevice::Append);
        writer->start(QStringLiteral("sleep"), {QStringLiteral("600")});
    } else {
        writer->start(QStringLiteral("sh"), {"-c", "sleep 3; exec sleep 600", "sh", part(1)});
    }
    QVERIFY(writer->waitForStarted());

    Reported reported;
    BackgroundRecovery recovery(
        m_dir->path().toStdString() + "/", reported.sink(), [] { return false; },
        std::chrono::seconds(lookAgainSeconds));
    const QString finalPath = m_dir->filePath(kFinal);
    QTRY_COMPARE_WITH_TIMEOUT(reported.count(QStringLiteral("まだ保存しません")), 1, 30000);
    QVERIFY2(
        reported.all().first().endsWith(QStringLiteral("書き込んでいます。終わりしだい保存します）: ") + finalPath),
        qPrintable(reported.all().first()));
    if (writerEnds) {
        writer->kill();
    }
    QTRY_VERIFY2_WITH_TIMEOUT(reported.count(QStringLiteral("前回中断された録音を保存しました: ") + finalPath) == 1,
                              qPrintable(reported.all().join(QLatin1Char('\n'))), 60000);
    // The recording saved is named as such, for the notification to offer it.
    QCOMPARE(reported.saved(), QStringList{finalPath});
    // Said once, however many looks it waited for.
    QCOMPARE(reported.count(QStringLiteral("まだ保存しません")), 1);
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

void TestRecovery::dueRecordingDoesNotWaitForRecovery()
{
    // Twenty leftovers to finish at start-up, and a recording due right then.
    const QByteArray gone = QByteArray::number(freePid());
    for (int i = 0; i < 20; ++i) {
        const QString name = QStringLiteral(".old%1_20240506_0645.m4a").arg(i, 2, 10, QLatin1Char('0'));
        QVERIFY(QFile::copy(m_audio.filePath(QStringLiteral("part.mp4")), m_dir->filePath(name + ".part1.mp4")));
        QFile file(m_dir->filePath(name + ".owner"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(gone + '\0');
    }

    QByteArray text = "[SECTION1]\nffmpegdir = \""
        + QFile::encodeName(testsupport::dataPath(QStringLiteral("fake_ffmpeg.sh")))
        + "\"\ndata4 = " + QFile::encodeName(m_dir->path()) + "/\nstreamurl = http://127.0.0.1:9/live\n";
    text += "[CH1]\nchannel = 番組\nback_color = x\nstime = 06:45\ndulation = 1\nfile_name = prog\n"
            "week_table = 8\nweek_comment = 説明\n";
    Expected<IniFile, Failure> parsed = IniFile::parse(text.toStdString(), "settings_kelbaru.ini");
    QVERIFY(parsed);
    testsupport::FakeClock clock;
    clock.set(testsupport::localMoment(2026, 12, 14, 10, 0));
    ActivityLog log;
    std::mutex guard;
    QStringList lines;
    const ActivityLog::Subscription subscription = log.subscribe([&](const LogEntry& entry) {
        const std::string& line = entry.text;
        std::lock_guard held(guard);
        lines << QString::fromStdString(line);
    });
    auto unsubscribe = qScopeGuard([&] { log.unsubscribe(subscription); });
    const auto count = [&](const QString& part) {
        std::lock_guard held(guard);
        return lines.filter(part).size();
    };
    RecorderCore::Parts parts;
    parts.clock = &clock;
    auto core = std::make_unique<RecorderCore>(readRecorderSettings(parsed.value()), log, std::move(parts));
    core->openGate();
    core->start();
    clock.advance(70s);

    // The due recording runs whatever the leftovers' state.
    QTRY_COMPARE_WITH_TIMEOUT(count(QStringLiteral("録音中です")), 1, 20000);

    // Closing stops the recovery: nothing more is reported, and each leftover is either saved whole or left
    // whole for the next start.
    core.reset();
    const int after = count(QString());
    QTest::qWait(2000);
    QCOMPARE(count(QString()), after);
    for (int i = 0; i < 20; ++i) {
        const QString name = QStringLiteral("old%1_20240506_0645.m4a").arg(i, 2, 10, QLatin1Char('0'));
        const bool saved = QFile::exists(m_dir->filePath(name));
        QCOMPARE(QFile::exists(m_dir->filePath(QLatin1Char('.') + name + QStringLiteral(".owner"))), !saved);
        QCOMPARE(QFile::exists(m_dir->filePath(QLatin1Char('.') + name + QStringLiteral(".part1.mp4"))), !saved);
    }
}

void TestRecovery::brokenOffJoinIsRemoved_data()
{
    QTest::addColumn<QString>("joiner");
    QTest::addColumn<bool>("removed");

    QTest::newRow("its joiner is gone") << "gone" << true;
    QTest::newRow("its id now another program's") << "reused" << true;
    QTest::newRow("this process joins it") << "own" << false;
    QTest::newRow("a recorder that runs joins it") << "recorder" << false;
}

void TestRecovery::brokenOffJoinIsRemoved()
{
    QFETCH(QString, joiner);
    QFETCH(bool, removed);

    pid_t pid = 0;
    if (joiner == QLatin1String("gone")) {
        pid = freePid();
    } else if (joiner == QLatin1String("reused")) {
        pid = start(QStringLiteral("sleep"), {QStringLiteral("600")});
    } else if (joiner == QLatin1String("own")) {
        pid = ::getpid();
    } else {
        pid = startRecorder();
    }
    QVERIFY(pid > 0);
    // A join cut off by a crash: the next start saved the recording from its parts, and this file stayed behind.
    const QString joining = m_dir->filePath(QStringLiteral(".%1.joining-%2.m4a").arg(kFinal).arg(pid));
    QVERIFY(QFile::copy(m_audio.filePath(QStringLiteral("part.mp4")), joining));

    const RecoveryRound round = recoverOnce(m_dir->path().toStdString() + "/", {}, [] { return false; });

    QVERIFY(round.saved.empty());
    QVERIFY(round.waiting.empty());
    QCOMPARE(QFile::exists(joining), !removed);
    QStringList lines;
    for (const std::string& line : round.lines) {
        lines << QString::fromStdString(line);
    }
    QCOMPARE(lines.contains(QStringLiteral("仕上げの途中で残ったファイルを削除しました: ") + joining), removed);
    QCOMPARE(hiddenFiles(m_dir->path()), removed ? QStringList() : QStringList{QFileInfo(joining).fileName()});
}

void TestRecovery::emptyOwnerFileWaitsWhileFresh_data()
{
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<bool>("removed");

    // Made exclusively and written right after: a recording claiming its name this moment.
    QTest::newRow("made just now") << 0 << false;
    // What a crash between the two left.
    QTest::newRow("made an hour ago") << 3600 << true;
}

void TestRecovery::emptyOwnerFileWaitsWhileFresh()
{
    QFETCH(int, ageSeconds);
    QFETCH(bool, removed);

    QFile file(owner());
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime));
    file.close();

    const RecoveryRound round = recoverOnce(m_dir->path().toStdString() + "/", {}, [] { return false; });

    QCOMPARE(QFile::exists(owner()), !removed);
    QCOMPARE(int(round.lines.size()), removed ? 1 : 0);
    QVERIFY(round.saved.empty());
    QVERIFY(round.waiting.empty());
}

void TestRecovery::partsAreJoinedInTheirOrder_data()
{
    QTest::addColumn<bool>("nameTaken");

    QTest::newRow("its name is free") << false;
    // A recording of that name was made since (a restart within the same minute): it is kept.
    QTest::newRow("its name is taken") << true;
}

void TestRecovery::partsAreJoinedInTheirOrder()
{
    QFETCH(bool, nameTaken);

    // A recording that dropped often: parts 1, 2 and 10, each two seconds of its own step of the stepped tone.
    // Part 10 comes between 1 and 2 when names are compared as text.
    const QVector<int> steps{1, 2, 3};
    const QVector<int> numbers{1, 2, 10};
    for (int i = 0; i < steps.size(); ++i) {
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {"-v", "error", "-f", "lavfi", "-i",
                      QStringLiteral("sine=frequency=%1:duration=2").arg(testsupport::steppedToneHz(steps[i])), "-c:a",
                      "aac", "-f", "mp4", "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                      part(numbers[i])});
        QVERIFY(ffmpeg.waitForFinished(60000));
        QCOMPARE(ffmpeg.exitCode(), 0);
    }
    QFile file(owner());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::number(freePid()) + '\0' + "-metadata" + '\0' + "title=Programme A 20240506" + '\0');
    file.close();
    const QString usual = m_dir->filePath(kFinal);
    if (nameTaken) {
        QFile earlier(usual);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier recording");
    }

    const RecoveryRound round = recoverOnce(m_dir->path().toStdString() + "/", {}, [] { return false; });

    const QString saved = nameTaken ? m_dir->filePath(QStringLiteral("lesson_20240506_0645_2.m4a")) : usual;
    QCOMPARE(round.saved, std::vector<std::string>{saved.toStdString()});
    const testsupport::HeardSeconds heard = testsupport::heardSeconds(saved);
    QVERIFY2(heard.error.isEmpty(), qPrintable(heard.error));
    QVector<int> order;
    for (const int step : heard.steps) {
        if (order.isEmpty() || order.last() != step) {
            order << step;
        }
    }
    QCOMPARE(order, steps);
    if (nameTaken) {
        QFile earlier(usual);
        QVERIFY(earlier.open(QIODevice::ReadOnly));
        QCOMPARE(earlier.readAll(), QByteArray("earlier recording"));
    }
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

void TestRecovery::damagedLeftoverIsSavedOnce_data()
{
    // Each part "rate/channels/seconds", "/cut500" for one a power cut left at its first 500 bytes.
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QStringList>("saved"); // final files, by name
    QTest::addColumn<QString>("words"); // in the round's lines

    QTest::newRow("a good part, then one of 500 bytes")
        << QStringList{"48000/2/4", "48000/2/3/cut500"} << QStringList{kFinal} << "End of file";
    QTest::newRow("the station came back in another format")
        << QStringList{"48000/2/4", "44100/1/3"} << QStringList{kFinal, "lesson_20240506_0645_2.m4a"}
        << "2 個のファイルに分けて保存しました";
    QTest::newRow("nothing but a part of 500 bytes")
        << QStringList{"48000/2/3/cut500"} << QStringList() << "読める音声がありません";
}

void TestRecovery::damagedLeftoverIsSavedOnce()
{
    QFETCH(QStringList, parts);
    QFETCH(QStringList, saved);
    QFETCH(QString, words);

    QList<double> held;
    bool cut = false;
    for (int i = 0; i < parts.size(); ++i) {
        const QStringList figures = parts[i].split(QLatin1Char('/'));
        const QString made = testsupport::makeAacPart(part(i + 1), figures[0].toInt(), figures[1].toInt(),
                                                      figures[2].toDouble(), 20 + i);
        QVERIFY2(made.isEmpty(), qPrintable(made));
        if (figures.value(3) == QLatin1String("cut500")) {
            QVERIFY(QFile::resize(part(i + 1), 500));
            cut = true;
        } else {
            held << testsupport::decodedSeconds(part(i + 1));
        }
    }
    QFile file(owner());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray::number(freePid()) + '\0' + "-metadata" + '\0' + "title=Programme A 20240506" + '\0');
    file.close();

    const RecoveryRound first = recoverOnce(m_dir->path().toStdString() + "/", {}, [] { return false; });

    QStringList lines;
    for (const std::string& line : first.lines) {
        lines << QString::fromStdString(line);
    }
    const QString log = lines.join(QLatin1Char('\n'));
    QVERIFY2(log.contains(words), qPrintable(log));
    QStringList savedPaths;
    for (const std::string& path : first.saved) {
        savedPaths << QFileInfo(QString::fromStdString(path)).fileName();
    }
    QCOMPARE(savedPaths, saved);
    // Each file saved is said with its own line, and holds what its part held, decoding cleanly.
    for (int i = 0; i < saved.size(); ++i) {
        const QString path = m_dir->filePath(saved[i]);
        QVERIFY2(lines.filter(QStringLiteral("前回中断された録音を保存しました: ") + path).size() == 1,
                 qPrintable(log));
        QCOMPARE(testsupport::decodingErrors(path), QString());
        const double seconds = testsupport::decodedSeconds(path);
        QVERIFY2(std::abs(seconds - held[i]) < 0.05,
                 qPrintable(QStringLiteral("%1 s, not %2").arg(seconds).arg(held[i])));
    }
    // What could not be saved is kept in plain sight under a name no look takes up, and said where.
    const QStringList aside =
        QDir(m_dir->path()).entryList(QStringList{QStringLiteral("*.unreadable*.mp4")}, QDir::Files);
    QCOMPARE(aside.size(), cut ? 1 : 0);
    if (cut) {
        QCOMPARE(QFileInfo(m_dir->filePath(aside.front())).size(), qint64(500));
        QVERIFY2(log.contains(m_dir->filePath(aside.front())), qPrintable(log));
    }
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());

    // The next look, an hour later or at the next start, finds nothing more to say or to do.
    const RecoveryRound second = recoverOnce(m_dir->path().toStdString() + "/", {}, [] { return false; });
    QCOMPARE(int(second.lines.size()), 0);
    QVERIFY(second.saved.empty());
    QCOMPARE(QDir(m_dir->path()).entryList(QStringList{QStringLiteral("*.unreadable*.mp4")}, QDir::Files), aside);
}

void TestRecovery::unwritableLeftoverIsToldOnce()
{
    // The finished file cannot be written where it is made (here a folder in its way, as a full disk would
    // refuse it): each look tries again, the log says so once, and the recording is saved once it can be.
    leave(QByteArray::number(freePid()), 2);
    const QString joining = m_dir->filePath(QStringLiteral(".%1.joining-%2.m4a").arg(kFinal).arg(::getpid()));
    QVERIFY(QDir().mkdir(joining));
    QFile inside(joining + QStringLiteral("/x"));
    QVERIFY(inside.open(QIODevice::WriteOnly));
    inside.close();
    auto removeJoining = qScopeGuard([&] { QDir(joining).removeRecursively(); });

    Reported reported;
    BackgroundRecovery recovery(
        m_dir->path().toStdString() + "/", reported.sink(), [] { return false; }, std::chrono::milliseconds(100));
    QTRY_VERIFY_WITH_TIMEOUT(reported.count(QStringLiteral("録音ファイルを仕上げられませんでした")) >= 1, 30000);
    // Several looks more; however many there were, the line stays one.
    QTest::qWait(1000);
    QCOMPARE(reported.count(QStringLiteral("録音ファイルを仕上げられませんでした")), 1);
    QVERIFY2(reported.all().first().contains(QStringLiteral("途中のファイルを残します")),
             qPrintable(reported.all().first()));
    QVERIFY(reported.saved().isEmpty());
    QVERIFY(QFile::exists(part(1)) && QFile::exists(part(2)) && QFile::exists(owner()));
    QCOMPARE(QDir(m_dir->path()).entryList(QStringList{QStringLiteral("*.unreadable*.mp4")}, QDir::Files),
             QStringList());

    // Once the folder is empty, a look may take it away first: it clears what an earlier join of ours left there.
    QDir(joining).removeRecursively();
    QVERIFY(!QFileInfo::exists(joining));
    const QString finalPath = m_dir->filePath(kFinal);
    QTRY_COMPARE_WITH_TIMEOUT(reported.saved(), QStringList{finalPath}, 30000);
    QCOMPARE(reported.count(QStringLiteral("録音ファイルを仕上げられませんでした")), 1);
    QCOMPARE(testsupport::decodingErrors(finalPath), QString());
    QCOMPARE(hiddenFiles(m_dir->path()), QStringList());
}

QTEST_GUILESS_MAIN(TestRecovery)
#include "tst_recovery.moc"
