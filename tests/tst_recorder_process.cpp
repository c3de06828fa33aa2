// The recorder as a user starts it: a process in a directory holding (or lacking) its settings file.

#include "app/single_instance.h"
#include "ledger/ledger.h"
#include "support/dbus_mock.h"
#include "support/settings_fixture.h"
#include "support/stream_server.h"
#include "support/test_support.h"
#include "support/tray_desktop.h"

#include <QDBusMessage>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>
#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

class TestRecorderProcess : public QObject
{
    Q_OBJECT

private slots:
    void refusesToStart_data();
    void refusesToStart();
    void closingTheWindowEndsTheProgram();
    void closingDuringARecordingLeavesFfmpegRunning_data();
    void closingDuringARecordingLeavesFfmpegRunning();
    void commandLine_data();
    void commandLine();
    void startsWithSettingsFoundElsewhere_data();
    void startsWithSettingsFoundElsewhere();
    void oneRecorderPerSettingsFile();
    void stoppedRecorderIsNotWaitedFor();
    void startWhileTheOtherClosesRuns();
    void secondStartRaisesTheWindow();
    void refusalDialogWaitsForTheUser();
    void firstRunWithoutAScreen();
    void unansweredFolderQuestionHoldsUpNothing();
    void recordingOfACrashedRecorderIsSavedAtNextStart();
    void terminalSignalsLeaveFfmpegRecording_data();
    void terminalSignalsLeaveFfmpegRecording();
    void sessionBusThatDoesNotAnswer_data();
    void sessionBusThatDoesNotAnswer();
    void withoutASessionBusStartsNone();
    void sleepIsHeldOffWhileRecordingUntilTheRecorderDies();
    void reservedRecorderHasTheMachineWokenBeforeTheNextRecording();

private:
    static QProcessEnvironment environment();
};

QProcessEnvironment TestRecorderProcess::environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

void TestRecorderProcess::refusesToStart_data()
{
    // Empty: no settings file at all; ":folder", ":fifo", ":too-large": something in its place that is no
    // readable settings file.
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("messageParts");

    QTest::newRow("missing file") << QString()
                                  << QStringList{"settings_kelbaru.ini が見つからない",
                                                 "examples/settings_kelbaru.ini"};
    QTest::newRow("malformed file") << "window_malformed.ini"
                                    << QStringList{"19 行目", "this line is not a key", "kelbaru-check"};
    QTest::newRow("missing back_color") << "window_no_back_color.ini"
                                        << QStringList{"[CH4] back_color", "がありません", "kelbaru-check"};
    QTest::newRow("folder") << ":folder" << QStringList{"設定ファイルを読めない", "設定ファイルではなくフォルダです"};
    QTest::newRow("FIFO") << ":fifo" << QStringList{"設定ファイルを読めない", "普通のファイルではありません"};
    QTest::newRow("too large") << ":too-large" << QStringList{"設定ファイルを読めない", "大きすぎます"};
}

void TestRecorderProcess::refusesToStart()
{
    QFETCH(QString, fixture);
    QFETCH(QStringList, messageParts);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString settingsPath = dir.filePath(QStringLiteral("settings_kelbaru.ini"));
    if (fixture == QLatin1String(":folder")) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("settings_kelbaru.ini")));
    } else if (fixture == QLatin1String(":fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(settingsPath).constData(), 0600), 0);
    } else if (fixture == QLatin1String(":too-large")) {
        QFile file(settingsPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(17 * 1024 * 1024)); // sparse
    } else if (!fixture.isEmpty()) {
        QVERIFY(QFile::copy(testsupport::dataPath(fixture), settingsPath));
    }
    QProcess recorder;
    recorder.setWorkingDirectory(dir.path());
    recorder.setProcessEnvironment(environment());
    recorder.start(QStringLiteral(KELBARU_RECORDER_EXE), QStringList());
    QVERIFY(recorder.waitForFinished(30000));
    QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
    QCOMPARE(recorder.exitCode(), 1);
    const QString stderrText = QString::fromUtf8(recorder.readAllStandardError());
    for (const QString& part : messageParts) {
        QVERIFY2(stderrText.contains(part), qPrintable(stderrText));
    }
    if (fixture.isEmpty() || fixture.startsWith(QLatin1Char(':'))) {
        QVERIFY2(stderrText.contains(QDir(dir.path()).absoluteFilePath(QStringLiteral("settings_kelbaru.ini"))),
                 qPrintable(stderrText));
    }
}

namespace {

// A private X server, so that windows are clicked and closed the way a user and a window manager do.
class XServer
{
public:
    XServer()
        : display(m_desktop.display())
    {
    }

    // `base` for a recorder that shows its windows here.
    QProcessEnvironment environment(const QProcessEnvironment& base = QProcessEnvironment::systemEnvironment()) const
    {
        return m_desktop.environment(base);
    }

    // Runs x11_window.py with the arguments until it succeeds (the window may not be mapped yet).
    bool act(const QStringList& arguments) const { return output(arguments).has_value(); }

    // The same, and what the tool printed.
    std::optional<QString> output(const QStringList& arguments) const
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 30000) {
            QProcess tool;
            tool.setProcessEnvironment(environment());
            tool.start(QStringLiteral("python3"),
                       QStringList{QStringLiteral(KELBARU_TEST_SUPPORT_DIR "/x11_window.py")} + arguments);
            // Each try runs to its end, however slowly a loaded machine runs it; a try cut short would fail the
            // test as a window that is not there.
            if (tool.waitForFinished(-1) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0) {
                return QString::fromUtf8(tool.readAllStandardOutput());
            }
            QTest::qWait(200);
        }
        return std::nullopt;
    }

private:
    // Only the X server: a recorder started here finds no tray, and closing its window ends it.
    testsupport::TrayDesktop m_desktop{false};

public:
    const QString display;
};

void startRecorder(QProcess& recorder, const XServer& x, const QString& directory, const QString& pidFile = {},
                   const QStringList& arguments = {})
{
    QProcessEnvironment env = x.environment();
    env.insert(QStringLiteral("FAKE_FFMPEG_PID"), pidFile);
    // The log file and the lock stay with the test.
    env.insert(QStringLiteral("XDG_STATE_HOME"), directory + QStringLiteral("/state"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), directory + QStringLiteral("/run"));
    QDir(directory).mkpath(QStringLiteral("run"));
    QFile::setPermissions(directory + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    recorder.setWorkingDirectory(directory);
    recorder.setProcessEnvironment(env);
    recorder.start(QStringLiteral(KELBARU_RECORDER_EXE), arguments);
}

void verifyCleanExit(QProcess& recorder)
{
    // Bounded well below the stand-in FFmpeg's minute, so that a recorder that waited for it still fails here
    // on a loaded machine, where a sanitized start-up and exit alone can take seconds.
    QVERIFY(recorder.waitForFinished(40000));
    QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
    QCOMPARE(recorder.exitCode(), 0);
    const QString stderrText = QString::fromUtf8(recorder.readAllStandardError());
    QVERIFY2(!stderrText.contains(QStringLiteral("terminate")) && !stderrText.contains(QStringLiteral("Abort")),
             qPrintable(stderrText));
}

} // namespace

void TestRecorderProcess::closingTheWindowEndsTheProgram()
{
    const XServer x;
    QVERIFY2(!x.display.isEmpty(), "Xvfb did not start");
    QTemporaryDir dir;
    QVERIFY(QFile::copy(testsupport::dataPath(QStringLiteral("window_clean.ini")),
                        dir.filePath(QStringLiteral("settings_kelbaru.ini"))));
    QProcess recorder;
    startRecorder(recorder, x, dir.path());
    QVERIFY(recorder.waitForStarted());
    const QDir locks(dir.filePath(QStringLiteral("run")));
    QTRY_COMPARE_WITH_TIMEOUT(locks.entryList({QStringLiteral("*.lock")}, QDir::Files).size(), 1, 30000);
    QVERIFY(x.act({"close", "kelbaru-recorder"}));
    verifyCleanExit(recorder);
    // A clean exit gives the one-recorder lock back.
    QCOMPARE(locks.entryList({QStringLiteral("*.lock")}, QDir::Files), QStringList());
}

void TestRecorderProcess::closingDuringARecordingLeavesFfmpegRunning_data()
{
    QTest::addColumn<int>("signal"); // 0: the window's close button

    QTest::newRow("window closed") << 0;
    QTest::newRow("session ends (SIGTERM)") << int(SIGTERM);
    QTest::newRow("terminal (SIGHUP)") << int(SIGHUP);
}

void TestRecorderProcess::closingDuringARecordingLeavesFfmpegRunning()
{
    QFETCH(int, signal);

    const XServer x;
    QVERIFY2(!x.display.isEmpty(), "Xvfb did not start");
    QTemporaryDir dir;
    // Slot 1 records every day, a few seconds from now, through a stand-in that keeps running; in its own folder,
    // where what it leaves is not another test's crash to recover.
    const QString start = QTime::currentTime().addSecs(10).toString(QStringLiteral("HH:mm:ss"));
    QVERIFY(testsupport::writeFixture(
        dir.filePath(QStringLiteral("settings_kelbaru.ini")), QStringLiteral("window_clean.ini"),
        {{"CH1", "stime", start},
         {"CH1", "week_table", "0"},
         {"SECTION1", "ffmpegdir",
          QStringLiteral("\"%1\"").arg(testsupport::dataPath(QStringLiteral("fake_ffmpeg_long.sh")))},
         {"SECTION1", "data4", dir.path() + QLatin1Char('/')}}));

    const QString pidFile = dir.filePath(QStringLiteral("ffmpeg.pid"));
    QProcess recorder;
    // Reserved from the start, so that a slow start still finds the programme on air (it then records
    // the rest) instead of missing a start time that a late click would find already gone.
    startRecorder(recorder, x, dir.path(), pidFile, {QStringLiteral("--reserve")});
    QVERIFY(recorder.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile), 30000);
    QFile pidText(pidFile);
    QVERIFY(pidText.open(QIODevice::ReadOnly));
    const pid_t ffmpeg = pidText.readAll().trimmed().toInt();
    QVERIFY(ffmpeg > 0);

    if (signal == 0) {
        QVERIFY(x.act({"close", "kelbaru-recorder"}));
    } else {
        QCOMPARE(::kill(static_cast<pid_t>(recorder.processId()), signal), 0);
    }
    verifyCleanExit(recorder);
    // Neither waited for nor stopped: the recording goes on without the window.
    QCOMPARE(::kill(ffmpeg, 0), 0);
    ::kill(ffmpeg, SIGKILL);
    // The log file's last lines say where the recording will come from, and that the program ended.
    QFile log(dir.filePath(QStringLiteral("state/kelbaru-recorder/kelbaru-recorder.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(log.readAll()).trimmed().split(QLatin1Char('\n'));
    QVERIFY(lines.size() >= 2);
    QVERIFY2(lines.last().endsWith(QStringLiteral("ケルバRecorder を終了しました")), qPrintable(lines.last()));
    const QString beforeLast = lines.at(lines.size() - 2);
    QVERIFY2(beforeLast.contains(QStringLiteral("次の起動時に保存します")), qPrintable(beforeLast));
    // And the one-recorder lock is given back.
    QCOMPARE(QDir(dir.filePath(QStringLiteral("run"))).entryList({QStringLiteral("*.lock")}, QDir::Files),
             QStringList());
}

namespace {

// Settings in `home` under which slot 1 records `minutes` every day from a few seconds from now, from the live route
// of `server` with the real FFmpeg, into home's rec/. When that recording begins; invalid when they could not be
// written.
QDateTime writeRecordingSoon(const QTemporaryDir& home, const testsupport::StreamServer& server, int minutes)
{
    if (!QDir(home.path()).mkpath(QStringLiteral("rec"))) {
        return {};
    }
    const QDateTime start = QDateTime::currentDateTime().addSecs(3);
    const bool written = testsupport::writeFixture(home.filePath(QStringLiteral("settings_kelbaru.ini")),
                                                   QStringLiteral("window_clean.ini"),
                                                   {{"CH1", "stime", start.time().toString(QStringLiteral("HH:mm:ss"))},
                                                    {"CH1", "dulation", QString::number(minutes)},
                                                    {"CH1", "week_table", "0"},
                                                    {"SECTION1", "ffmpegdir", "ffmpeg -loglevel error"},
                                                    {"SECTION1", "data4", home.path() + QStringLiteral("/rec/")},
                                                    {"SECTION1", "streamurl", server.url(QStringLiteral("live"))}});
    return written ? start : QDateTime();
}

// The working files of the recordings under way in `folder`, hidden as they are.
QFileInfoList workingFilesIn(const QDir& folder)
{
    return folder.entryInfoList({QStringLiteral(".*.part*.mp4")}, QDir::Files | QDir::Hidden);
}

// A recorder in `home` whose log, lock and configuration stay inside it.
QProcessEnvironment privateEnvironment(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/state"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    QDir(home).mkpath(QStringLiteral("run"));
    QFile::setPermissions(home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return env;
}

QString logFileText(const QString& home)
{
    QFile log(home + QStringLiteral("/state/kelbaru-recorder/kelbaru-recorder.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

// The rows of the ledger in `home`, one "slot state file" each, as another program reading the file finds them.
QStringList ledgerRows(const QString& home)
{
    ledger::Ledger reader((home + QStringLiteral("/state/kelbaru-recorder/recordings.sqlite3")).toStdString(),
                          QFile::encodeName(home + QStringLiteral("/settings_kelbaru.ini")).toStdString(), {});
    QStringList rows;
    for (const ledger::Recording& row : reader.recent(100)) {
        rows << QStringLiteral("%1 %2 %3")
                    .arg(row.slot)
                    .arg(QString::fromUtf8(ledger::stateName(row.state).data(),
                                           static_cast<int>(ledger::stateName(row.state).size())),
                         QString::fromStdString(row.file.value_or("-")));
    }
    return rows;
}

void copyFixture(const QString& name, const QString& to)
{
    QDir().mkpath(QFileInfo(to).path());
    QVERIFY(QFile::copy(testsupport::dataPath(name), to));
}

} // namespace

void TestRecorderProcess::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");

    QTest::newRow("help") << QStringList{"--help"} << 0 << "--programme <N";
    QTest::newRow("version") << QStringList{"--version"} << 0 << "ケルバRecorder 1.0.1";
    QTest::newRow("unknown option") << QStringList{"--record-now"} << 2 << "知らないオプションです: record-now";
    QTest::newRow("slot out of range") << QStringList{"--programme", "11"} << 2 << "「11」 は 1〜10 ではありません";
    QTest::newRow("slot not a number") << QStringList{"--programme", "三"} << 2 << "「三」 は 1〜10 ではありません";
    QTest::newRow("slot out of range in a list")
        << QStringList{"--programme", "2,11"} << 2 << "「11」 は 1〜10 ではありません";
    QTest::newRow("settings without a file")
        << QStringList{"--settings"} << 2 << "--settings のあとに値（ファイル）がありません";
    QTest::newRow("stray argument") << QStringList{"settings.ini"} << 2 << "余分な引数があります";
}

void TestRecorderProcess::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, said);

    QTemporaryDir home;
    QProcess recorder;
    recorder.setWorkingDirectory(home.path());
    QProcessEnvironment env = privateEnvironment(home.path());
    env.remove(QStringLiteral("DISPLAY")); // help and version need no screen
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    if (status != 0) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    recorder.setProcessEnvironment(env);
    recorder.start(QStringLiteral(KELBARU_RECORDER_EXE), arguments);
    QVERIFY(recorder.waitForFinished(30000));
    QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
    QCOMPARE(recorder.exitCode(), status);
    const QString text =
        QString::fromUtf8(status == 0 ? recorder.readAllStandardOutput() : recorder.readAllStandardError());
    QVERIFY2(text.contains(said), qPrintable(text));
}

void TestRecorderProcess::startsWithSettingsFoundElsewhere_data()
{
    QTest::addColumn<QString>("place"); // relative to the home folder
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("configuration folder")
        << "config/kelbaru-recorder/settings_kelbaru.ini" << QStringList{"--programme", "4", "--reserve"};
    QTest::newRow("named on the command line")
        << "elsewhere/mine.ini" << QStringList{"--settings", "elsewhere/mine.ini", "--programme", "4", "--reserve"};
}

void TestRecorderProcess::startsWithSettingsFoundElsewhere()
{
    QFETCH(QString, place);
    QFETCH(QStringList, arguments);

    QTemporaryDir home;
    copyFixture(QStringLiteral("window_clean.ini"), home.filePath(place));
    QProcess recorder;
    recorder.setWorkingDirectory(home.path()); // as the desktop menu starts it: no settings file here
    recorder.setProcessEnvironment(privateEnvironment(home.path()));
    recorder.start(QStringLiteral(KELBARU_RECORDER_EXE), arguments);
    QVERIFY(recorder.waitForStarted());
    // Started with slot 4 chosen and reserved, as at login; the log file says so.
    QTRY_VERIFY2_WITH_TIMEOUT(logFileText(home.path()).contains(QStringLiteral("次の録音: ")),
                              qPrintable(logFileText(home.path())), 30000);
    const QString log = logFileText(home.path());
    QVERIFY2(log.contains(QFileInfo(home.filePath(place)).canonicalFilePath()), qPrintable(log));
    // The first line names the programme this run began with, not slot 1.
    const QString first = log.section(QLatin1Char('\n'), 0, 0);
    QVERIFY2(first.contains(QStringLiteral("を起動しました"))
                 && first.contains(QStringLiteral("番組「ビジネス英語」、予約あり")),
             qPrintable(first));
    QVERIFY2(!log.contains(QStringLiteral("まいにち英会話")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("ビジネス英語の説明")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("予約を開始しました")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("21:30 から 15 分「ビジネス英語」")), qPrintable(log));
    QCOMPARE(recorder.state(), QProcess::Running);
    recorder.kill();
    recorder.waitForFinished();
}

namespace {

// The line of `log` that has all of `parts`; empty when none has.
QString lineWith(const QString& log, const QStringList& parts)
{
    for (const QString& line : log.split(QLatin1Char('\n'))) {
        if (std::all_of(parts.begin(), parts.end(), [&line](const QString& part) { return line.contains(part); })) {
            return line;
        }
    }
    return {};
}

QStringList socketsIn(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.socket")}, QDir::System);
}

} // namespace

void TestRecorderProcess::oneRecorderPerSettingsFile()
{
    QTemporaryDir home;
    copyFixture(QStringLiteral("window_clean.ini"), home.filePath(QStringLiteral("settings_kelbaru.ini")));
    auto start = [&](QProcess& recorder, const QStringList& arguments = {}) {
        recorder.setWorkingDirectory(home.path());
        recorder.setProcessEnvironment(privateEnvironment(home.path()));
        recorder.start(QStringLiteral(KELBARU_RECORDER_EXE), arguments);
    };
    auto startLines = [&] { return logFileText(home.path()).count(QStringLiteral("を起動しました")); };
    const QString runtime = home.filePath(QStringLiteral("run"));

    QProcess first;
    start(first);
    QTRY_COMPARE_WITH_TIMEOUT(startLines(), 1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(socketsIn(runtime).size(), 1, 30000);

    // A second start passes its programme and reservation on to the first, and ends.
    QProcess second;
    start(second, {QStringLiteral("--programme"), QStringLiteral("4"), QStringLiteral("--reserve")});
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    const QString said = QString::fromUtf8(second.readAllStandardOutput());
    QVERIFY2(said.contains(QStringLiteral("すでに動いている ケルバRecorder に渡しました")), qPrintable(said));
    QCOMPARE(startLines(), 1);
    QCOMPARE(first.state(), QProcess::Running);
    // The log file is written a moment after the log: its last line is the reservation's.
    QTRY_VERIFY2_WITH_TIMEOUT(!lineWith(logFileText(home.path()), {"次の録音: ", "「ビジネス英語」"}).isEmpty(),
                              qPrintable(logFileText(home.path())), 30000);
    const QString log = logFileText(home.path());
    QVERIFY2(!lineWith(log, {"もう一度起動されたので", "引き継ぎました（--programme 4 --reserve）"}).isEmpty(),
             qPrintable(log));
    QVERIFY2(!lineWith(log, {"この番組の次の放送: ", "「ビジネス英語」"}).isEmpty(), qPrintable(log));
    QVERIFY2(!lineWith(log, {"次の録音: ", "「ビジネス英語」"}).isEmpty(), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("予約を開始しました")), qPrintable(log));

    // A recorder that crashed leaves its lock and its socket behind; the next one takes both over.
    ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
    QVERIFY(first.waitForFinished());
    QCOMPARE(socketsIn(runtime).size(), 1);
    const auto listening = [&] {
        QLocalSocket probe;
        probe.connectToServer(QDir(runtime).filePath(socketsIn(runtime).value(0)));
        return probe.waitForConnected(1000);
    };
    QVERIFY(!listening());
    QProcess third;
    start(third);
    QTRY_COMPARE_WITH_TIMEOUT(startLines(), 2, 30000);
    QCOMPARE(third.state(), QProcess::Running);
    QTRY_VERIFY_WITH_TIMEOUT(listening(), 20000);
    QProcess fourth;
    start(fourth);
    QVERIFY(fourth.waitForFinished(30000));
    QCOMPARE(fourth.exitCode(), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(logFileText(home.path()).count(QStringLiteral("もう一度起動されたので")) == 2,
                              qPrintable(logFileText(home.path())), 30000);
    QCOMPARE(third.state(), QProcess::Running);
    third.kill();
    third.waitForFinished();
}

void TestRecorderProcess::stoppedRecorderIsNotWaitedFor()
{
    QTemporaryDir home;
    copyFixture(QStringLiteral("window_clean.ini"), home.filePath(QStringLiteral("settings_kelbaru.ini")));
    QProcess first;
    first.setWorkingDirectory(home.path());
    first.setProcessEnvironment(privateEnvironment(home.path()));
    first.start(QStringLiteral(KELBARU_RECORDER_EXE), QStringList());
    QTRY_VERIFY_WITH_TIMEOUT(logFileText(home.path()).contains(QStringLiteral("を起動しました")), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(socketsIn(home.filePath(QStringLiteral("run"))).size(), 1, 30000);
    const auto pid = static_cast<pid_t>(first.processId());
    QCOMPARE(::kill(pid, SIGSTOP), 0);
    auto resume = qScopeGuard([pid, &first] {
        ::kill(pid, SIGCONT);
        first.kill();
        first.waitForFinished();
    });

    // It answers nothing: the second start gives up and refuses as before.
    QProcess second;
    second.setWorkingDirectory(home.path());
    second.setProcessEnvironment(privateEnvironment(home.path()));
    second.start(QStringLiteral(KELBARU_RECORDER_EXE), {QStringLiteral("--reserve")});
    QVERIFY(second.waitForFinished(60000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    const QString refusal = QString::fromUtf8(second.readAllStandardError());
    QVERIFY2(refusal.contains(QStringLiteral("すでに動いています")), qPrintable(refusal));
    QVERIFY2(refusal.contains(QString::number(pid)), qPrintable(refusal));
    QVERIFY2(refusal.contains(QStringLiteral("秒待っても応えがありません")), qPrintable(refusal));

    // Resumed, it finds the request of a start that has given up, and leaves it undone.
    QCOMPARE(::kill(pid, SIGCONT), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(
        logFileText(home.path()).contains(QStringLiteral("二つ目の起動はもう待っていませんでした")),
        qPrintable(logFileText(home.path())), 30000);
    const QString log = logFileText(home.path());
    QVERIFY2(!log.contains(QStringLiteral("予約を開始しました")), qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("もう一度起動されたので")), qPrintable(log));
    QCOMPARE(first.state(), QProcess::Running);
}

void TestRecorderProcess::startWhileTheOtherClosesRuns()
{
    QTemporaryDir home;
    copyFixture(QStringLiteral("window_clean.ini"), home.filePath(QStringLiteral("settings_kelbaru.ini")));
    const QProcessEnvironment env = privateEnvironment(home.path());
    // A recorder that is closing: it holds the lock, and takes a second start's request no more; it lets go of
    // the lock as the request comes.
    Expected<single_instance::Held, Failure> acquired = single_instance::acquire(
        home.filePath(QStringLiteral("settings_kelbaru.ini")), home.filePath(QStringLiteral("run")));
    QVERIFY(acquired);
    single_instance::Held closing = std::move(acquired).value();
    QVERIFY(closing.lock);
    QLocalServer server;
    QVERIFY(server.listen(closing.handoverSocket));
    connect(&server, &QLocalServer::newConnection, &server, [&server, &closing] {
        closing.lock.reset();
        delete server.nextPendingConnection();
        server.close();
    });

    QProcess second;
    second.setWorkingDirectory(home.path());
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(KELBARU_RECORDER_EXE), {QStringLiteral("--reserve")});
    const auto guard = qScopeGuard([&second] {
        second.kill();
        second.waitForFinished();
    });
    QTRY_VERIFY2_WITH_TIMEOUT(logFileText(home.path()).contains(QStringLiteral("予約を開始しました")),
                              qPrintable(QString::fromUtf8(second.readAllStandardError())), 30000);
    QCOMPARE(second.state(), QProcess::Running);
}

void TestRecorderProcess::secondStartRaisesTheWindow()
{
    const XServer x;
    QVERIFY2(!x.display.isEmpty(), "Xvfb did not start");
    QTemporaryDir dir;
    QVERIFY(QFile::copy(testsupport::dataPath(QStringLiteral("window_clean.ini")),
                        dir.filePath(QStringLiteral("settings_kelbaru.ini"))));
    QProcess first;
    startRecorder(first, x, dir.path());
    QVERIFY(first.waitForStarted());
    QTRY_COMPARE_WITH_TIMEOUT(socketsIn(dir.filePath(QStringLiteral("run"))).size(), 1, 30000);
    QVERIFY(x.act({"top", "kelbaru-recorder"}));
    // Another window over it, as when the user has gone on to something else.
    QVERIFY(x.act({"cover", "kelbaru-covering"}));
    QVERIFY(x.act({"top", "kelbaru-covering"}));

    QProcess second;
    startRecorder(second, x, dir.path());
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(x.act({"top", "kelbaru-recorder"}));
    QCOMPARE(first.state(), QProcess::Running);
    QVERIFY(x.act({"close", "kelbaru-recorder"}));
    verifyCleanExit(first);
    // A clean exit takes the socket away with the lock.
    QCOMPARE(socketsIn(dir.filePath(QStringLiteral("run"))), QStringList());
}

void TestRecorderProcess::refusalDialogWaitsForTheUser()
{
    const XServer x;
    QVERIFY2(!x.display.isEmpty(), "Xvfb did not start");
    QTemporaryDir home; // no settings file anywhere
    QProcessEnvironment env = x.environment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    QProcess recorder;
    recorder.setWorkingDirectory(home.path());
    recorder.setProcessEnvironment(env);
    recorder.start(QStringLiteral(KELBARU_RECORDER_EXE), QStringList());
    QVERIFY(recorder.waitForStarted());

    // First it offers to make a settings file, in a dialog on the screen, and waits for the answer.
    const std::optional<QString> titles = x.output({"titles", "kelbaru-recorder"});
    QVERIFY(titles);
    QCOMPARE(titles->trimmed(), QStringLiteral("ケルバRecorder"));
    QCOMPARE(recorder.state(), QProcess::Running);

    // Closed, the offer is declined; the refusal is a dialog on the screen too, and the program waits for it.
    QVERIFY(x.act({"close", "kelbaru-recorder"}));
    QString said;
    QTRY_VERIFY2_WITH_TIMEOUT(
        (said += QString::fromUtf8(recorder.readAllStandardError())).contains(QStringLiteral("が見つからないため")),
        qPrintable(said), 30000);
    QVERIFY(x.output({"titles", "kelbaru-recorder"}));
    QCOMPARE(recorder.state(), QProcess::Running);

    QVERIFY(x.act({"close", "kelbaru-recorder"}));
    // A close that reached the offer's window as it went is made again.
    if (!recorder.waitForFinished(10000)) {
        QVERIFY(x.act({"close", "kelbaru-recorder"}));
        QVERIFY(recorder.waitForFinished(10000));
    }
    QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
    QCOMPARE(recorder.exitCode(), 1);
    // Declined, nothing was made: no settings file, no recording folder.
    QVERIFY(!QFileInfo::exists(home.filePath(QStringLiteral("config"))));
    QVERIFY(!QFileInfo::exists(home.filePath(QStringLiteral("Music"))));
}

void TestRecorderProcess::firstRunWithoutAScreen()
{
    QTemporaryDir home; // no settings file anywhere
    const QString example =
        QDir::cleanPath(QStringLiteral(KELBARU_TEST_DATA_DIR "/../../examples/settings_kelbaru.ini"));
    const QString configured = home.filePath(QStringLiteral("config/kelbaru-recorder/"));
    const QProcessEnvironment env = privateEnvironment(home.path());

    // Nobody could answer the offer: the refusal says where the example is and how to copy it.
    QProcess recorder;
    recorder.setWorkingDirectory(home.path());
    recorder.setProcessEnvironment(env);
    recorder.start(QStringLiteral(KELBARU_RECORDER_EXE), QStringList());
    QVERIFY(recorder.waitForFinished(30000));
    QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
    QCOMPARE(recorder.exitCode(), 1);
    const QString refusal = QString::fromUtf8(recorder.readAllStandardError());
    QVERIFY2(refusal.contains(QStringLiteral("が見つからないため")), qPrintable(refusal));
    QVERIFY2(refusal.contains(QStringLiteral("mkdir -p %1 && cp %2 %1").arg(configured, example)), qPrintable(refusal));
    // Nothing made without a yes: no settings file, no recording folder.
    QVERIFY(!QFileInfo::exists(home.filePath(QStringLiteral("config"))));
    QVERIFY(!QFileInfo::exists(home.filePath(QStringLiteral("Music"))));

    // The checker, looking where the recorder looks, names the example too.
    QProcess check;
    check.setWorkingDirectory(home.path());
    check.setProcessEnvironment(env);
    check.start(QStringLiteral(KELBARU_CHECK_EXE), QStringList());
    QVERIFY(check.waitForFinished(30000));
    QCOMPARE(check.exitCode(), 2);
    const QString checked = QString::fromUtf8(check.readAllStandardOutput());
    QVERIFY2(checked.contains(QStringLiteral("見本の設定ファイル %1 をコピーして").arg(example)), qPrintable(checked));
}

namespace {

// The processes other than this one that `matches` picks, by their ids.
QList<pid_t> processesWhere(const std::function<bool(pid_t)>& matches)
{
    QList<pid_t> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (number && pid != ::getpid() && matches(pid)) {
            found << pid;
        }
    }
    return found;
}

// The processes whose command line mentions `text`: how a test finds the FFmpeg a recorder started.
QList<pid_t> processesMentioning(const QString& text)
{
    return processesWhere([&text](pid_t pid) {
        // /proc files claim a size of 0, which QFile believes. A process that ends while it is read fails
        // the read with ESRCH: istream::read takes that as the end, where an istreambuf_iterator throws.
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::string arguments;
        char chunk[4096];
        while (cmdline.read(chunk, sizeof chunk) || cmdline.gcount() > 0) {
            arguments.append(chunk, std::size_t(cmdline.gcount()));
        }
        return QString::fromUtf8(arguments.data(), int(arguments.size())).contains(text);
    });
}

QString runTool(const QString& program, const QStringList& arguments)
{
    QProcess tool;
    tool.start(program, arguments);
    tool.waitForFinished(60000);
    return QString::fromUtf8(tool.readAllStandardOutput() + tool.readAllStandardError());
}

} // namespace

void TestRecorderProcess::unansweredFolderQuestionHoldsUpNothing()
{
    const XServer x;
    QVERIFY2(!x.display.isEmpty(), "Xvfb did not start");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The folder is on a disk not mounted yet, as at a login.
    const QString folder = dir.filePath(QStringLiteral("disk/radio/"));
    QVERIFY(testsupport::writeFixture(dir.filePath(QStringLiteral("settings_kelbaru.ini")),
                                      QStringLiteral("window_clean.ini"), {{"SECTION1", "data4", folder}}));

    QProcess recorder;
    startRecorder(recorder, x, dir.path(), {}, {QStringLiteral("--reserve")});
    QVERIFY(recorder.waitForStarted());
    const auto guard = qScopeGuard([&recorder] {
        recorder.kill();
        recorder.waitForFinished();
    });
    // The question waits for someone to answer it; the recorder runs meanwhile, reserved.
    const auto logged = [&dir] {
        QFile log(dir.filePath(QStringLiteral("state/kelbaru-recorder/kelbaru-recorder.log")));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    };
    QTRY_VERIFY2_WITH_TIMEOUT(logged().contains(QStringLiteral("予約を開始しました")), qPrintable(logged()), 30000);
    // The window and the question.
    const auto windows = [&x] {
        const std::optional<QString> titles = x.output({"titles", "kelbaru-recorder"});
        return titles ? titles->trimmed().split(QLatin1Char('\n')).size() : 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(windows() >= 2, 30000);
    QVERIFY(!QFileInfo::exists(folder));
    QCOMPARE(recorder.state(), QProcess::Running);
}

void TestRecorderProcess::recordingOfACrashedRecorderIsSavedAtNextStart()
{
    testsupport::StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("live"), testsupport::StreamServer::Response::endless());
    QTemporaryDir home;
    // Slot 1 records a minute every day from a few seconds from now, with the real FFmpeg.
    const QDateTime start = writeRecordingSoon(home, server, 1);
    QVERIFY(start.isValid());

    QProcess first;
    first.setWorkingDirectory(home.path());
    first.setProcessEnvironment(privateEnvironment(home.path()));
    // To files, as a desktop session's log takes them: FFmpeg shares them, and a pipe that closed with
    // the recorder would be a hazard for it that a real crash does not set up.
    first.setStandardOutputFile(home.filePath(QStringLiteral("first.out")));
    first.setStandardErrorFile(home.filePath(QStringLiteral("first.err")));
    first.start(QStringLiteral(KELBARU_RECORDER_EXE), {QStringLiteral("--reserve")});
    QVERIFY(first.waitForStarted());
    // Recording into its working file; give it a few seconds of audio.
    const QDir folder(home.filePath(QStringLiteral("rec")));
    const auto workingFiles = [&folder] { return workingFilesIn(folder); };
    QTRY_VERIFY_WITH_TIMEOUT(!workingFiles().isEmpty() && workingFiles().first().size() > 40000, 40000);
    // By its whole path: a recorder tested elsewhere on the machine in the same minute has a part of the same name.
    const QString part = workingFiles().first().absoluteFilePath();
    const QDateTime recording = QDateTime::currentDateTime();

    // The machine goes down, as it were: the recorder and its FFmpeg die without a word.
    ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
    QVERIFY(first.waitForFinished());
    const QList<pid_t> ffmpeg = processesMentioning(part);
    QCOMPARE(ffmpeg.size(), 1);
    ::kill(ffmpeg.first(), SIGKILL);
    QTRY_VERIFY(processesMentioning(part).isEmpty());

    QProcess second;
    second.setWorkingDirectory(home.path());
    second.setProcessEnvironment(privateEnvironment(home.path()));
    second.start(QStringLiteral(KELBARU_RECORDER_EXE), QStringList());
    QTRY_VERIFY2_WITH_TIMEOUT(logFileText(home.path()).contains(QStringLiteral("前回中断された録音を保存しました")),
                              qPrintable(logFileText(home.path())), 60000);
    // The recorder died before it could write its row; the saved file is the ledger's row, and no start called it
    // missed.
    QTRY_VERIFY_WITH_TIMEOUT(!ledgerRows(home.path()).isEmpty(), 20000);
    second.kill();
    second.waitForFinished();
    QVERIFY2(!logFileText(home.path()).contains(QStringLiteral("録音できなかった番組があります")),
             qPrintable(logFileText(home.path())));

    const QFileInfoList saved = folder.entryInfoList({QStringLiteral("eikaiwa_*.m4a")}, QDir::Files);
    QCOMPARE(ledgerRows(home.path()), QStringList{"1 short " + saved.value(0).absoluteFilePath()});
    QCOMPARE(saved.size(), 1);
    // Named after the minute the recording began: not before the start time, not after its file was seen,
    // on either side of a midnight that passes meanwhile.
    const QDateTime named = QDateTime::fromString(saved.first().fileName().mid(8, 13), QStringLiteral("yyyyMMdd_HHmm"));
    QVERIFY2(named.isValid(), qPrintable(saved.first().fileName()));
    const auto minuteOf = [](const QDateTime& moment) {
        return QDateTime(moment.date(), QTime(moment.time().hour(), moment.time().minute()));
    };
    QVERIFY2(minuteOf(start) <= named && named <= minuteOf(recording), qPrintable(saved.first().fileName()));
    QVERIFY(workingFiles().isEmpty());
    const QString path = saved.first().absoluteFilePath();
    QCOMPARE(runTool(QStringLiteral("ffmpeg"), {"-v", "error", "-i", path, "-f", "null", "-"}), QString());
    const QString tags = runTool(
        QStringLiteral("ffprobe"),
        {"-v", "error", "-show_entries", "format=duration:format_tags=title,artist", "-of", "default=nw=1", path});
    QVERIFY2(tags.contains(QStringLiteral("TAG:title=まいにち英会話 ")), qPrintable(tags));
    QVERIFY2(tags.contains(QStringLiteral("TAG:artist=NHK")), qPrintable(tags));
    const double seconds = tags.section(QStringLiteral("duration="), 1).section(QLatin1Char('\n'), 0, 0).toDouble();
    QVERIFY2(seconds >= 2.0, qPrintable(tags));
}

void TestRecorderProcess::terminalSignalsLeaveFfmpegRecording_data()
{
    // What a terminal sends to the whole foreground process group the recorder was started in.
    QTest::addColumn<int>("signal");

    QTest::newRow("terminal closed (SIGHUP)") << int(SIGHUP);
    QTest::newRow("Ctrl+C (SIGINT)") << int(SIGINT);
}

void TestRecorderProcess::terminalSignalsLeaveFfmpegRecording()
{
    QFETCH(int, signal);

    testsupport::StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("live"), testsupport::StreamServer::Response::endless());
    QTemporaryDir home;
    // Slot 1 records two minutes every day from a few seconds from now, with the real FFmpeg.
    QVERIFY(writeRecordingSoon(home, server, 2).isValid());

    // In a process group of its own, as a shell's job is: the signal below must not reach this test.
    QProcess recorder;
    recorder.setWorkingDirectory(home.path());
    recorder.setProcessEnvironment(privateEnvironment(home.path()));
    recorder.setStandardOutputFile(home.filePath(QStringLiteral("recorder.out")));
    recorder.setStandardErrorFile(home.filePath(QStringLiteral("recorder.err")));
    recorder.start(QStringLiteral("setsid"), {QStringLiteral(KELBARU_RECORDER_EXE), QStringLiteral("--reserve")});
    QVERIFY(recorder.waitForStarted());
    const pid_t group = static_cast<pid_t>(recorder.processId());
    QTRY_COMPARE_WITH_TIMEOUT(::getpgid(group), group, 10000);
    QVERIFY(group != ::getpgrp());

    const QDir folder(home.filePath(QStringLiteral("rec")));
    const auto workingFiles = [&folder] { return workingFilesIn(folder); };
    QTRY_VERIFY_WITH_TIMEOUT(!workingFiles().isEmpty() && workingFiles().first().size() > 20000, 40000);
    // By its whole path: a recorder tested elsewhere on the machine in the same minute has a part of the same name.
    const QString part = workingFiles().first().absoluteFilePath();
    const QList<pid_t> ffmpeg = processesMentioning(part);
    QCOMPARE(ffmpeg.size(), 1);
    auto stopFfmpeg = qScopeGuard([&ffmpeg] { ::kill(ffmpeg.first(), SIGKILL); });

    QCOMPARE(::kill(-group, signal), 0);
    QVERIFY(recorder.waitForFinished(30000));
    QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
    QCOMPARE(recorder.exitCode(), 0);
    // FFmpeg was not in the group: it records on into the same working file.
    const qint64 size = workingFiles().first().size();
    QTRY_VERIFY_WITH_TIMEOUT(workingFiles().size() == 1 && workingFiles().first().size() > size + 8000, 30000);
    QCOMPARE(::kill(ffmpeg.first(), 0), 0);
    QCOMPARE(processesMentioning(part), ffmpeg);
    const QString log = logFileText(home.path());
    QVERIFY2(!log.contains(QStringLiteral("配信が途切れました")), qPrintable(log));
}

void TestRecorderProcess::sessionBusThatDoesNotAnswer_data()
{
    QTest::addColumn<bool>("greets");
    QTest::addColumn<bool>("onX11"); // where Qt's own accessibility bridge asks the bus as the window is made

    // The daemon is stopped: it accepts the connection and never reads.
    QTest::newRow("daemon stopped") << false << false;
    QTest::newRow("daemon stopped, on X11") << false << true;
    // It answers the first line of the greeting and then falls silent, as a daemon stopped a moment later.
    QTest::newRow("silent after greeting") << true << false;
}

void TestRecorderProcess::sessionBusThatDoesNotAnswer()
{
    QFETCH(bool, greets);
    QFETCH(bool, onX11);

    QTemporaryDir home;
    QProcess daemon;
    QLocalServer halfBus;
    QList<QLocalSocket*> greeted;
    QString address;
    if (greets) {
        QVERIFY(halfBus.listen(home.filePath(QStringLiteral("bus"))));
        connect(&halfBus, &QLocalServer::newConnection, &halfBus, [&halfBus, &greeted] {
            QLocalSocket* client = halfBus.nextPendingConnection();
            greeted << client;
            connect(client, &QLocalSocket::readyRead, client, [client] {
                if (client->property("answered").toBool() || !client->peek(4096).contains("\r\n")) {
                    return;
                }
                client->readAll();
                client->write("OK 0123456789abcdef0123456789abcdef\r\n");
                client->setProperty("answered", true);
            });
        });
        address = QStringLiteral("unix:path=") + home.filePath(QStringLiteral("bus"));
    } else {
        daemon.start(QStringLiteral("dbus-daemon"),
                     {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY(daemon.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(daemon.canReadLine(), 10000);
        address = QString::fromUtf8(daemon.readLine()).trimmed();
        QCOMPARE(::kill(static_cast<pid_t>(daemon.processId()), SIGSTOP), 0);
    }
    auto resume = qScopeGuard([&daemon] {
        if (daemon.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(daemon.processId()), SIGCONT);
            daemon.terminate();
            daemon.waitForFinished();
        }
    });

    // Slot 1 is due every day a few seconds from now, with an FFmpeg that cannot be started: a recording
    // that needs the user's attention.
    const QString start = QTime::currentTime().addSecs(10).toString(QStringLiteral("HH:mm:ss"));
    QVERIFY(testsupport::writeFixture(home.filePath(QStringLiteral("settings_kelbaru.ini")),
                                      QStringLiteral("window_clean.ini"),
                                      {{"CH1", "stime", start},
                                       {"CH1", "week_table", "0"},
                                       {"SECTION1", "ffmpegdir", home.path() + QStringLiteral("/no-such-ffmpeg")},
                                       {"SECTION1", "data4", home.path() + QLatin1Char('/')}}));

    QProcess recorder;
    QProcessEnvironment env = privateEnvironment(home.path());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    std::optional<XServer> x;
    if (onX11) {
        x.emplace();
        QVERIFY2(!x->display.isEmpty(), "Xvfb did not start");
        env = x->environment(env);
    }
    recorder.setWorkingDirectory(home.path());
    recorder.setProcessEnvironment(env);
    recorder.start(QStringLiteral(KELBARU_RECORDER_EXE), {"--programme", "1", "--reserve"});
    QVERIFY(recorder.waitForStarted());
    // The window and the reservation come up, and the recording is tried at its moment.
    QTRY_VERIFY2_WITH_TIMEOUT(logFileText(home.path()).contains(QStringLiteral("予約を開始しました")),
                              qPrintable(logFileText(home.path())), 30000);
    QTRY_VERIFY2_WITH_TIMEOUT(logFileText(home.path()).contains(QStringLiteral("FFmpeg を起動できません")),
                              qPrintable(logFileText(home.path())), 60000);
    if (greets) {
        QVERIFY(!greeted.isEmpty());
    }

    QCOMPARE(::kill(static_cast<pid_t>(recorder.processId()), SIGTERM), 0);
    QVERIFY(recorder.waitForFinished(30000));
    QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
    QCOMPARE(recorder.exitCode(), 0);
    // The notification about the failed recording was dropped, and the log file says so once.
    const QString log = logFileText(home.path());
    // Ended by the session's SIGTERM, the run still says where it ended.
    QVERIFY2(log.trimmed().endsWith(QStringLiteral("ケルバRecorder を終了しました")), qPrintable(log));
    QCOMPARE(log.count(QStringLiteral("デスクトップ通知を送れませんでした")), 1);
    QVERIFY2(log.contains(QStringLiteral("送れませんでした（セッションバス ") + address), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("録音できませんでした「まいにち英会話」")), qPrintable(log));
    // The lock is given back on this way out too.
    QCOMPARE(QDir(home.filePath(QStringLiteral("run"))).entryList({QStringLiteral("*.lock")}, QDir::Files),
             QStringList());
}

namespace {

// The processes whose parent is this one, by their command name: with this process a subreaper, also those a child
// left behind when it ended.
QList<pid_t> childrenNamed(const QStringList& names)
{
    return processesWhere([&names](pid_t pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) {
            return false;
        }
        // pid (comm) state ppid ...: the name may hold blanks and parentheses, so it ends at the last ')'.
        const QByteArray text = stat.readAll();
        const int open = text.indexOf('(');
        const int close = text.lastIndexOf(')');
        if (open < 0 || close < open) {
            return false;
        }
        const QString name = QString::fromUtf8(text.mid(open + 1, close - open - 1));
        const QList<QByteArray> rest = text.mid(close + 2).split(' ');
        return rest.size() > 1 && rest.at(1).toInt() == ::getpid() && names.contains(name);
    });
}

} // namespace

void TestRecorderProcess::withoutASessionBusStartsNone()
{
    // What the recorder starts and leaves behind comes to this process, where it can be seen and ended.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const QStringList busNames{QStringLiteral("dbus-launch"), QStringLiteral("dbus-daemon")};
    const auto cleanUp = qScopeGuard([&busNames] {
        for (const pid_t pid : childrenNamed(busNames)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    });
    QVERIFY2(childrenNamed(busNames).isEmpty(), "a bus of this test's own is running already");

    const XServer x;
    QVERIFY2(!x.display.isEmpty(), "Xvfb did not start");
    QTemporaryDir dir;
    QVERIFY(QFile::copy(testsupport::dataPath(QStringLiteral("window_clean.ini")),
                        dir.filePath(QStringLiteral("settings_kelbaru.ini"))));
    QProcess recorder;
    // An X display and no bus anywhere: no address, and nothing at the runtime directory's bus.
    QProcessEnvironment env = x.environment();
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), dir.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("HOME"), dir.path());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("run")));
    QFile::setPermissions(dir.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    recorder.setWorkingDirectory(dir.path());
    recorder.setProcessEnvironment(env);
    recorder.start(QStringLiteral(KELBARU_RECORDER_EXE), QStringList());
    QVERIFY(recorder.waitForStarted());
    // Its window is up: Qt's own parts have looked for the bus by now.
    QVERIFY(x.act({"close", "kelbaru-recorder"}));
    verifyCleanExit(recorder);

    const QList<pid_t> left = childrenNamed(busNames);
    QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("%1 bus process(es) left behind").arg(left.size())));
}

void TestRecorderProcess::sleepIsHeldOffWhileRecordingUntilTheRecorderDies()
{
    testsupport::PrivateBus system;
    QVERIFY(system.isRunning());
    testsupport::DBusMock logind(system, true, {QStringLiteral("--template"), QStringLiteral("logind")});
    QVERIFY2(logind.waitForService(QStringLiteral("org.freedesktop.login1")), qPrintable(logind.problem()));
    const QDBusConnection watcher = system.connect();

    testsupport::StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("live"), testsupport::StreamServer::Response::endless());
    QTemporaryDir home;
    // Slot 1 records a minute every day from a few seconds from now, with the real FFmpeg.
    QVERIFY(writeRecordingSoon(home, server, 1).isValid());

    QProcess recorder;
    recorder.setWorkingDirectory(home.path());
    QProcessEnvironment env = privateEnvironment(home.path());
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), system.address());
    recorder.setProcessEnvironment(env);
    recorder.setStandardOutputFile(home.filePath(QStringLiteral("recorder.out")));
    recorder.setStandardErrorFile(home.filePath(QStringLiteral("recorder.err")));
    recorder.start(QStringLiteral(KELBARU_RECORDER_EXE), {QStringLiteral("--reserve")});
    QVERIFY(recorder.waitForStarted());
    const QDir folder(home.filePath(QStringLiteral("rec")));
    const auto workingFiles = [&folder] { return workingFilesIn(folder); };
    // While it records, logind holds the recorder's lock against sleep.
    QTRY_VERIFY_WITH_TIMEOUT(!workingFiles().isEmpty(), 40000);
    QTRY_COMPARE(testsupport::inhibitorWhys(watcher),
                 QStringList{QStringLiteral("「まいにち英会話」を録音しています")});
    const testsupport::Inhibitor lock = testsupport::inhibitors(watcher)->first();
    QCOMPARE(lock.what, QStringLiteral("sleep:idle"));
    QCOMPARE(lock.who, QStringLiteral("ケルバRecorder"));
    QCOMPARE(lock.mode, QStringLiteral("block"));
    QVERIFY(!workingFiles().isEmpty());
    const QString part = workingFiles().first().absoluteFilePath();

    // A crash gives it back: the descriptor goes with the process.
    ::kill(static_cast<pid_t>(recorder.processId()), SIGKILL);
    QVERIFY(recorder.waitForFinished());
    QTRY_COMPARE(testsupport::inhibitorWhys(watcher), QStringList());
    for (const pid_t ffmpeg : processesMentioning(part)) {
        ::kill(ffmpeg, SIGKILL);
    }
    QTRY_VERIFY(processesMentioning(part).isEmpty());
}

void TestRecorderProcess::reservedRecorderHasTheMachineWokenBeforeTheNextRecording()
{
    // KDE's power manager on a session bus of the test's own; cookies count from 41.
    testsupport::PrivateBus session;
    QVERIFY(session.isRunning());
    const QString kde = QStringLiteral("org.kde.Solid.PowerManagement");
    const QString kdePath = QStringLiteral("/org/kde/Solid/PowerManagement");
    testsupport::DBusMock powerDevil(session, false, {kde, kdePath, kde});
    QVERIFY2(powerDevil.waitForService(kde), qPrintable(powerDevil.problem()));
    const QDBusConnection setup = session.connect();
    for (const auto& [method, in, out, code] :
         {std::tuple{"scheduleWakeup", "sot", "u",
                     "self.cookie = getattr(self, 'cookie', 40) + 1\nret = dbus.UInt32(self.cookie)"},
          std::tuple{"clearWakeup", "i", "", ""}}) {
        QDBusMessage call = QDBusMessage::createMethodCall(kde, kdePath, QStringLiteral("org.freedesktop.DBus.Mock"),
                                                           QStringLiteral("AddMethod"));
        call << kde << QString::fromLatin1(method) << QString::fromLatin1(in) << QString::fromLatin1(out)
             << QString::fromLatin1(code);
        QCOMPARE(setup.call(call).type(), QDBusMessage::ReplyMessage);
    }

    QTemporaryDir home;
    QVERIFY(QDir(home.path()).mkpath(QStringLiteral("rec")));
    // Slot 1 records every day, next in an hour.
    const QDateTime start = QDateTime::currentDateTime().addSecs(3600);
    QVERIFY(testsupport::writeFixture(home.filePath(QStringLiteral("settings_kelbaru.ini")),
                                      QStringLiteral("window_clean.ini"),
                                      {{"SECTION1", "data4", home.path() + QStringLiteral("/rec/")},
                                       {"CH1", "stime", start.time().toString(QStringLiteral("HH:mm:ss"))},
                                       {"CH1", "week_table", "0"}}));

    QProcess recorder;
    recorder.setWorkingDirectory(home.path());
    QProcessEnvironment env = privateEnvironment(home.path());
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), session.address());
    recorder.setProcessEnvironment(env);
    recorder.start(QStringLiteral(KELBARU_RECORDER_EXE), {QStringLiteral("--reserve")});
    QVERIFY(recorder.waitForStarted());

    // Two minutes before the programme's start, in Unix seconds, for the recorder's own bus name.
    const qint64 wake = start.toSecsSinceEpoch() - 120;
    const auto scheduled = [&powerDevil] { return powerDevil.calls().filter(QStringLiteral("scheduleWakeup ")); };
    QTRY_COMPARE(scheduled().size(), 1);
    QVERIFY2(scheduled().first().endsWith(QStringLiteral(" \"/jp/kelbaru/Recorder/WakeUp\" %1").arg(wake)),
             qPrintable(scheduled().first()));
    QTRY_VERIFY2(logFileText(home.path())
                     .contains(QStringLiteral("次の録音のため %1 にスリープから起こします（KDE の電源管理）")
                                   .arg(QDateTime::fromSecsSinceEpoch(wake).toString(QStringLiteral("M月d日 HH:mm")))),
                 qPrintable(logFileText(home.path())));

    // Ended as a session's end ends it: nobody is left to record, so the wake-up is taken back.
    ::kill(static_cast<pid_t>(recorder.processId()), SIGTERM);
    QVERIFY(recorder.waitForFinished(30000));
    QTRY_COMPARE(powerDevil.calls().filter(QStringLiteral("clearWakeup ")),
                 QStringList{QStringLiteral("clearWakeup 41")});
}

QTEST_GUILESS_MAIN(TestRecorderProcess)
#include "tst_recorder_process.moc"
