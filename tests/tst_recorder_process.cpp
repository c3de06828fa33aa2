// The recorder as a user starts it: a process in a directory holding (or lacking) its settings file.

#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestRecorderProcess : public QObject
{
    Q_OBJECT

private slots:
    void refusesToStart_data();
    void refusesToStart();
    void closingTheWindowEndsTheProgram();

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
    QTest::addColumn<QString>("fixture"); // empty: no settings file at all
    QTest::addColumn<QStringList>("messageParts");

    QTest::newRow("missing file") << QString() << QStringList{"settings_kelbaru.ini が見つからない", "examples/"};
    QTest::newRow("malformed file") << "window_malformed.ini"
                                    << QStringList{"19 行目", "this line is not a key", "kelbaru-check"};
    QTest::newRow("missing back_color") << "window_no_back_color.ini"
                                        << QStringList{"[CH4] back_color", "がありません", "kelbaru-check"};
}

void TestRecorderProcess::refusesToStart()
{
    QFETCH(QString, fixture);
    QFETCH(QStringList, messageParts);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    if (!fixture.isEmpty()) {
        QVERIFY(QFile::copy(testsupport::dataPath(fixture), dir.filePath(QStringLiteral("settings_kelbaru.ini"))));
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
    if (fixture.isEmpty()) {
        QVERIFY2(stderrText.contains(QDir(dir.path()).absoluteFilePath(QStringLiteral("settings_kelbaru.ini"))),
                 qPrintable(stderrText));
    }
}

void TestRecorderProcess::closingTheWindowEndsTheProgram()
{
    // A real X server, so that the window is closed the way a window manager closes it.
    QProcess xvfb;
    xvfb.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
    QVERIFY2(xvfb.waitForStarted(), "Xvfb is not installed");
    QTRY_VERIFY_WITH_TIMEOUT(xvfb.canReadLine(), 20000);
    const QString display = QStringLiteral(":") + QString::fromUtf8(xvfb.readLine()).trimmed();

    QTemporaryDir dir;
    QVERIFY(QFile::copy(testsupport::dataPath(QStringLiteral("window_clean.ini")),
                        dir.filePath(QStringLiteral("settings_kelbaru.ini"))));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess recorder;
    recorder.setWorkingDirectory(dir.path());
    recorder.setProcessEnvironment(env);
    recorder.start(QStringLiteral(KELBARU_RECORDER_EXE), QStringList());
    QVERIFY(recorder.waitForStarted());

    auto closeWindow = [&] {
        QProcess closer;
        closer.setProcessEnvironment(env);
        closer.start(QStringLiteral("python3"),
                     {QStringLiteral(KELBARU_TEST_SUPPORT_DIR "/x11_close_window.py"), "kelbaru-recorder"});
        closer.waitForFinished(10000);
        return closer.exitStatus() == QProcess::NormalExit && closer.exitCode() == 0;
    };
    // The window appears once the recorder has loaded its settings and libVLC. Not QTRY: closing
    // must happen exactly once.
    bool closed = false;
    QElapsedTimer waited;
    waited.start();
    while (!closed && waited.elapsed() < 30000) {
        closed = closeWindow();
        if (!closed) {
            QTest::qWait(200);
        }
    }
    QVERIFY2(closed,
             qPrintable(QString::number(recorder.state()) + QString::fromUtf8(recorder.readAllStandardError())));
    QVERIFY(recorder.waitForFinished(10000));
    QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
    QCOMPARE(recorder.exitCode(), 0);
    const QString stderrText = QString::fromUtf8(recorder.readAllStandardError());
    QVERIFY2(!stderrText.contains(QStringLiteral("terminate")) && !stderrText.contains(QStringLiteral("Abort")),
             qPrintable(stderrText));

    xvfb.terminate();
    xvfb.waitForFinished();
}

QTEST_GUILESS_MAIN(TestRecorderProcess)
#include "tst_recorder_process.moc"
