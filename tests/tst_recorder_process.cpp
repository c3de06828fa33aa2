// The recorder as a user starts it: a process in a directory holding (or lacking) its settings file.

#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTime>
#include <csignal>
#include <sys/stat.h>
#include <sys/types.h>

class TestRecorderProcess : public QObject
{
    Q_OBJECT

private slots:
    void refusesToStart_data();
    void refusesToStart();
    void closingTheWindowEndsTheProgram();
    void closingDuringARecordingLeavesFfmpegRunning();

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

    QTest::newRow("missing file") << QString() << QStringList{"settings_kelbaru.ini が見つからない", "examples/"};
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
    {
        m_xvfb.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        if (m_xvfb.waitForStarted() && m_xvfb.waitForReadyRead(20000)) {
            display = QStringLiteral(":") + QString::fromUtf8(m_xvfb.readLine()).trimmed();
        }
    }
    ~XServer()
    {
        m_xvfb.terminate();
        m_xvfb.waitForFinished();
    }

    // Runs x11_window.py with the arguments until it succeeds (the window may not be mapped yet).
    bool act(const QStringList& arguments) const
    {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 30000) {
            QProcess tool;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("DISPLAY"), display);
            tool.setProcessEnvironment(env);
            tool.start(QStringLiteral("python3"),
                       QStringList{QStringLiteral(KELBARU_TEST_SUPPORT_DIR "/x11_window.py")} + arguments);
            if (tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0) {
                return true;
            }
            QTest::qWait(200);
        }
        return false;
    }

    QString display;

private:
    QProcess m_xvfb;
};

void startRecorder(QProcess& recorder, const XServer& x, const QString& directory, const QString& pidFile = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), x.display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("FAKE_FFMPEG_PID"), pidFile);
    recorder.setWorkingDirectory(directory);
    recorder.setProcessEnvironment(env);
    recorder.start(QStringLiteral(KELBARU_RECORDER_EXE), QStringList());
}

void verifyCleanExit(QProcess& recorder)
{
    QVERIFY(recorder.waitForFinished(10000));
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
    QVERIFY(x.act({"close", "kelbaru-recorder"}));
    verifyCleanExit(recorder);
}

void TestRecorderProcess::closingDuringARecordingLeavesFfmpegRunning()
{
    const XServer x;
    QVERIFY2(!x.display.isEmpty(), "Xvfb did not start");
    QTemporaryDir dir;
    QFile fixture(testsupport::dataPath(QStringLiteral("window_clean.ini")));
    QVERIFY(fixture.open(QIODevice::ReadOnly));
    QString settings = QString::fromUtf8(fixture.readAll());
    // Slot 1 records every day, a few seconds from now, through a stand-in that keeps running.
    const QString start = QTime::currentTime().addSecs(10).toString(QStringLiteral("HH:mm:ss"));
    settings.replace(QStringLiteral("stime = 06:45"), QStringLiteral("stime = ") + start);
    settings.replace(QStringLiteral("week_table = 1\nweek_comment = 朝"),
                     QStringLiteral("week_table = 0\nweek_comment = 朝"));
    settings.replace(
        QStringLiteral("ffmpegdir = ffmpeg"),
        QStringLiteral("ffmpegdir = \"%1\"").arg(testsupport::dataPath(QStringLiteral("fake_ffmpeg_long.sh"))));
    QFile file(dir.filePath(QStringLiteral("settings_kelbaru.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(settings.toUtf8());
    file.close();

    const QString pidFile = dir.filePath(QStringLiteral("ffmpeg.pid"));
    QProcess recorder;
    startRecorder(recorder, x, dir.path(), pidFile);
    QVERIFY(recorder.waitForStarted());
    // The reservation button is the window's bottom widget.
    QVERIFY(x.act({"click-bottom", "kelbaru-recorder", "20"}));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile), 30000);
    QFile pidText(pidFile);
    QVERIFY(pidText.open(QIODevice::ReadOnly));
    const pid_t ffmpeg = pidText.readAll().trimmed().toInt();
    QVERIFY(ffmpeg > 0);

    QVERIFY(x.act({"close", "kelbaru-recorder"}));
    verifyCleanExit(recorder);
    // Neither waited for nor stopped: the recording goes on without the window.
    QCOMPARE(::kill(ffmpeg, 0), 0);
    ::kill(ffmpeg, SIGKILL);
}

QTEST_GUILESS_MAIN(TestRecorderProcess)
#include "tst_recorder_process.moc"
