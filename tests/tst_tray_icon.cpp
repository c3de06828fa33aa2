#include "app/main_window.h"
#include "app/message_box.h"
#include "app/tray_icon.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "support/app_window.h"
#include "support/fake_clock.h"
#include "support/held_launcher.h"
#include "support/settings_fixture.h"
#include "support/silent_player.h"
#include "support/test_support.h"
#include "support/tray_desktop.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <memory>

namespace {

// One entry per line of the log shown in the window, so contains() and count() on the result
// compare whole lines, not parts of them. The window must have a text edit named lbl7, as the
// pointer is used unchecked.
QStringList logLines(const QWidget& window)
{
    return window.findChild<QTextEdit*>(QStringLiteral("lbl7"))->toPlainText().split(QLatin1Char('\n'));
}

// The visible message balloons of the tray (Qt draws them itself where the tray is an X11 one), by their text.
QStringList balloons()
{
    QStringList texts;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // QBalloonTip is private to Qt and has no public header to cast to, so the class is told
        // by its name.
        if (widget->isVisible() && QLatin1String(widget->metaObject()->className()) == QLatin1String("QBalloonTip")) {
            for (const QLabel* label : widget->findChildren<QLabel*>()) {
                texts << label->text();
            }
        }
    }
    return texts;
}

// Samples the icon at (50, 50) of 64 x 64, in its lower right part. The tests tell the looks apart
// by this one pixel, so a redrawn icon must still change there.
QColor cornerColour(const QIcon& icon)
{
    return icon.pixmap(64, 64).toImage().pixelColor(50, 50);
}

} // namespace

// Points at the desktop that lives in main(), which sets it before the tests run and keeps it
// until they have ended.
testsupport::TrayDesktop* g_desktop = nullptr;

class TestTrayIcon : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void iconIsDockedAndSaysIdle();
    void lookAndTooltipFollowTheRecorder();
    void menuTurnsTheReservationOnAndOff();
    void closingHidesTheWindowAndSaysSoOnce();
    void quittingSaysWhatGoesOn_data();
    void quittingSaysWhatGoesOn();
    void quittingWhileReservedAsksFirst_data();
    void quittingWhileReservedAsksFirst();
    void startsHiddenToTheTray_data();
    void startsHiddenToTheTray();
    void closeEndsTheProgramOnceTheTrayHasGone();

    void init();

private:
    // Members go in reverse order, so the tray icon is destroyed before the window and the app it
    // was built on.
    struct Recorder
    {
        std::unique_ptr<testsupport::AppWindow> window;
        std::unique_ptr<TrayIcon> tray;
        // Counts the calls of the quit callback, which stands in for ending the program: a test
        // can choose Quit and go on.
        int quits = 0;
    };
    std::unique_ptr<Recorder> makeRecorder();

    // The recorders hold a plain pointer to this clock. Each recorder is local to its test and so
    // is gone before init() replaces the clock for the next one.
    std::unique_ptr<testsupport::FakeClock> m_clock;
    // Unlike the clock, the launcher and the folder are shared by all the tests of a run.
    testsupport::HeldLauncher m_launcher;
    QTemporaryDir m_folder;
};

// When a check fails here, Qt Test skips the tests, so none of them needs to test g_desktop for
// null again.
void TestTrayIcon::initTestCase()
{
    QVERIFY(m_folder.isValid());
    QVERIFY2(g_desktop && g_desktop->hasTray(), "Xvfb or its tray did not start");
    QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
}

void TestTrayIcon::init()
{
    // A clock of each test's own: a recording's time is measured on it, so it never goes back.
    m_clock = std::make_unique<testsupport::FakeClock>(testsupport::localMoment(2026, 12, 14, 5, 0)); // a Monday
}

std::unique_ptr<TestTrayIcon::Recorder> TestTrayIcon::makeRecorder()
{
    testsupport::WindowParts parts;
    parts.launcher = &m_launcher;
    auto recorder = std::make_unique<Recorder>();
    // With recordings kept in the test's folder.
    recorder->window = std::make_unique<testsupport::AppWindow>(
        testsupport::fixtureWith(QStringLiteral("window_clean.ini"),
                                 {{"SECTION1", "data4", m_folder.path() + QLatin1Char('/')}}),
        *m_clock, std::move(parts));
    Recorder* made = recorder.get();
    recorder->tray = std::make_unique<TrayIcon>(recorder->window->app(), **recorder->window, [made] { ++made->quits; });
    return recorder;
}

void TestTrayIcon::iconIsDockedAndSaysIdle()
{
    const auto recorder = makeRecorder();
    QVERIFY(recorder->tray->icon().isVisible());
    // Taken into the tray's own window, where a user sees it.
    QTRY_VERIFY_WITH_TIMEOUT(g_desktop->tool({QStringLiteral("docked"), QStringLiteral("tst_tray_icon")}, 1), 30000);
    QCOMPARE(recorder->tray->icon().toolTip(), QStringLiteral("ケルバRecorder: 予約していません"));
    QCOMPARE(recorder->tray->look(), TrayIcon::Look::Idle);
    QVERIFY(!recorder->window->app().status().ticking());
}

void TestTrayIcon::lookAndTooltipFollowTheRecorder()
{
    const auto recorder = makeRecorder();
    Velto_rec& window = **recorder->window;
    TrayIcon& tray = *recorder->tray;
    QSystemTrayIcon& icon = tray.icon();
    const RecorderStatus& ticker = recorder->window->app().status();
    const QColor idle = cornerColour(icon.icon());
    // Idle is grey: the program's own red dot would read as recording.
    QVERIFY2(std::abs(idle.red() - idle.green()) < 40 && std::abs(idle.red() - idle.blue()) < 40,
             qPrintable(idle.name()));

    testsupport::turnReservationOn(window);
    QCOMPARE(tray.look(), TrayIcon::Look::Reserved);
    QCOMPARE(icon.toolTip(),
             QStringLiteral("ケルバRecorder: 次の録音: 12月14日（月）06:45 から 15 分「まいにち英会話」"));
    QVERIFY(cornerColour(icon.icon()) != idle);
    QVERIFY(!ticker.ticking());
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("btn6")), Qt::LeftButton);
    QCOMPARE(tray.look(), TrayIcon::Look::Idle);
    QCOMPARE(icon.toolTip(), QStringLiteral("ケルバRecorder: 予約していません"));
    QCOMPARE(cornerColour(icon.icon()), idle);

    m_clock->advance(std::chrono::hours(4)); // 09:00
    window.recordNow();
    QTRY_COMPARE(tray.look(), TrayIcon::Look::Recording);
    QCOMPARE(icon.toolTip(), QStringLiteral("ケルバRecorder: 録音中「まいにち英会話」 00:00 / 15:00"));
    const QColor dot = cornerColour(icon.icon());
    QVERIFY2(dot.red() > 200 && dot.green() < 60 && dot.blue() < 60, qPrintable(dot.name()));
    QVERIFY(ticker.ticking());
    // The tooltip follows the programme's time while it records, reserved or not.
    m_clock->advance(std::chrono::seconds(192));
    QTRY_COMPARE(icon.toolTip(), QStringLiteral("ケルバRecorder: 録音中「まいにち英会話」 03:12 / 15:00"));
    testsupport::turnReservationOn(window);
    QCOMPARE(tray.look(), TrayIcon::Look::Recording);

    const std::vector<RecordingStatus> running = recorder->window->app().core().recordings();
    QCOMPARE(running.size(), std::size_t(1));
    recorder->window->app().core().stopRecording(running.front().id);
    QTRY_COMPARE(tray.look(), TrayIcon::Look::Reserved);
    QCOMPARE(icon.toolTip(),
             QStringLiteral("ケルバRecorder: 次の録音: 12月15日（火）06:45 から 15 分「まいにち英会話」"));
    // Idle again: no wake-ups.
    QVERIFY(!ticker.ticking());
}

void TestTrayIcon::menuTurnsTheReservationOnAndOff()
{
    const auto recorder = makeRecorder();
    Velto_rec& window = **recorder->window;
    RecorderApp& app = recorder->window->app();
    QMenu* menu = recorder->tray->icon().contextMenu();
    QVERIFY(menu);
    auto* reservation = menu->findChild<QAction*>(QStringLiteral("trayReservation"));
    auto* btn6 = window.findChild<QPushButton*>(QStringLiteral("btn6"));
    // Its text says what it does; no tick beside it, which beside 「録音予約をキャンセル」 read as the opposite.
    QVERIFY(reservation && !reservation->isCheckable());
    QCOMPARE(reservation->text(), QStringLiteral("録音予約する"));

    reservation->trigger();
    QVERIFY(app.reserved());
    QVERIFY(!reservation->isChecked());
    QCOMPARE(reservation->text(), QStringLiteral("録音予約をキャンセル"));
    // The window follows the tray.
    QVERIFY(btn6->isChecked());
    QCOMPARE(btn6->text(), QStringLiteral("録音予約をキャンセル"));
    QVERIFY(logLines(window).contains(QStringLiteral("予約を開始しました")));

    // And the tray follows the window.
    QTest::mouseClick(btn6, Qt::LeftButton);
    QVERIFY(!app.reserved());
    QCOMPARE(reservation->text(), QStringLiteral("録音予約する"));

    reservation->trigger();
    reservation->trigger();
    QVERIFY(!app.reserved());
    QVERIFY(!btn6->isChecked());
    QCOMPARE(logLines(window).count(QStringLiteral("予約をキャンセルしました")), 2);
}

void TestTrayIcon::closingHidesTheWindowAndSaysSoOnce()
{
    const auto recorder = makeRecorder();
    Velto_rec& window = **recorder->window;
    const QString told = QStringLiteral("ウィンドウを閉じてもトレイで録音を続けます（終了はトレイのメニューから）");
    testsupport::turnReservationOn(window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QVERIFY(!window.close());
    QVERIFY(window.isHidden());
    QCOMPARE(logLines(window).count(told), 1);
    QTRY_VERIFY(balloons().contains(told));
    // The recorder runs on behind the hidden window, and a message closing does not end it.
    QVERIFY(recorder->window->app().reserved());
    QVERIFY(!QApplication::quitOnLastWindowClosed());

    auto* show = recorder->tray->icon().contextMenu()->findChild<QAction*>(QStringLiteral("trayShowWindow"));
    show->trigger();
    QVERIFY(window.isVisible());
    QVERIFY(!window.isMinimized());
    // Said the first time only.
    QVERIFY(!window.close());
    QVERIFY(window.isHidden());
    QCOMPARE(logLines(window).count(told), 1);
    QCOMPARE(recorder->quits, 0);
}

void TestTrayIcon::quittingSaysWhatGoesOn_data()
{
    QTest::addColumn<bool>("recording");

    QTest::newRow("idle") << false;
    QTest::newRow("while recording") << true;
}

void TestTrayIcon::quittingSaysWhatGoesOn()
{
    QFETCH(bool, recording);

    const auto recorder = makeRecorder();
    Velto_rec& window = **recorder->window;
    m_clock->advance(std::chrono::hours(4)); // 09:00
    if (recording) {
        window.recordNow();
        QTRY_COMPARE(recorder->tray->look(), TrayIcon::Look::Recording);
    }
    // The action calls the counting callback from makeRecorder(), so the application stays alive
    // for the checks that follow.
    recorder->tray->icon().contextMenu()->findChild<QAction*>(QStringLiteral("trayQuit"))->trigger();
    QCOMPARE(recorder->quits, 1);
    const QString said = QStringLiteral("録音中の番組があります。FFmpeg は最後まで録音を続け、次の起動時に保存します");
    if (recording) {
        // The recording's thread may be handing out its own lines just then: it hands out this one too, and the
        // window shows it a moment later.
        QTRY_VERIFY2(logLines(window).contains(said), qPrintable(recorder->window->allLines().join(QLatin1Char('\n'))));
    } else {
        QVERIFY(!recorder->window->allLines().contains(said));
    }
    // Quitting stops nothing itself: the recording runs until the program lets go of it.
    QCOMPARE(recorder->window->app().core().recordings().size(), std::size_t(recording ? 1 : 0));
}

void TestTrayIcon::quittingWhileReservedAsksFirst_data()
{
    QTest::addColumn<bool>("reserved");
    QTest::addColumn<int>("answer"); // MessageBox::Answer
    QTest::addColumn<int>("quits");

    QTest::newRow("reserved, the user stays") << true << int(MessageBox::Answer::No) << 0;
    QTest::newRow("reserved, the user ends it") << true << int(MessageBox::Answer::Yes) << 1;
    QTest::newRow("not reserved: no question") << false << int(MessageBox::Answer::No) << 1;
}

void TestTrayIcon::quittingWhileReservedAsksFirst()
{
    QFETCH(bool, reserved);
    QFETCH(int, answer);
    QFETCH(int, quits);

    MessageBox::takeAnsweredQuestions();
    const auto recorder = makeRecorder();
    RecorderApp& app = recorder->window->app();
    app.mark(4, true);
    app.setReservation(reserved);
    MessageBox::setNextAnswer(static_cast<MessageBox::Answer>(answer));
    recorder->tray->icon().contextMenu()->findChild<QAction*>(QStringLiteral("trayQuit"))->trigger();
    QCOMPARE(recorder->quits, quits);
    // Monday 05:00: slot 1's 06:45 comes first, slot 4's Monday 21:30 after it.
    const QString question = QStringLiteral(
        "予約中です。終了すると「まいにち英会話」（12月14日（月）06:45）などは録音されません。終了しますか？");
    QCOMPARE(MessageBox::takeAnsweredQuestions(), reserved ? QStringList{question} : QStringList{});
    QCOMPARE(app.reserved(), reserved);

    // However it ends, the log's last lines say what will not be recorded.
    recorder->tray.reset();
    recorder->window->reset();
    const QStringList lines = recorder->window->allLines();
    const QString lost =
        QStringLiteral("予約中のまま終了しました。「まいにち英会話」（12月14日（月）06:45）などは録音されません");
    QCOMPARE(lines.contains(lost), reserved);
    if (reserved) {
        QCOMPARE(lines.mid(lines.size() - 2), (QStringList{lost, QStringLiteral("ケルバRecorder を終了しました")}));
    }
}

void TestTrayIcon::startsHiddenToTheTray_data()
{
    QTest::addColumn<bool>("tray");

    QTest::newRow("with a tray") << true;
    QTest::newRow("without a tray") << false;
}

void TestTrayIcon::startsHiddenToTheTray()
{
    QFETCH(bool, tray);

    // Without a tray, a desktop of its own.
    std::unique_ptr<testsupport::TrayDesktop> bare;
    const testsupport::TrayDesktop* desktop = g_desktop;
    if (!tray) {
        bare = std::make_unique<testsupport::TrayDesktop>(false);
        QVERIFY2(!bare->display().isEmpty(), "Xvfb did not start");
        desktop = bare.get();
    }
    QTemporaryDir home;
    QVERIFY(QFile::copy(testsupport::dataPath(QStringLiteral("window_clean.ini")),
                        home.filePath(QStringLiteral("settings_kelbaru.ini"))));
    QDir(home.path()).mkpath(QStringLiteral("run"));
    QFile::setPermissions(home.filePath(QStringLiteral("run")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = desktop->environment();
    env.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("run")));
    QProcess recorder;
    recorder.setWorkingDirectory(home.path());
    recorder.setProcessEnvironment(env);
    recorder.start(QStringLiteral(KELBARU_RECORDER_EXE), {QStringLiteral("--reserve"), QStringLiteral("--hidden")});
    QVERIFY(recorder.waitForStarted());
    auto stop = qScopeGuard([&recorder] {
        recorder.terminate();
        recorder.waitForFinished(30000);
    });

    QFile log(home.filePath(QStringLiteral("state/kelbaru-recorder/kelbaru-recorder.log")));
    const auto logText = [&log] {
        log.close();
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    };
    const QString started = tray ? QStringLiteral("ウィンドウを開かずにトレイで起動しました")
                                 : QStringLiteral("トレイがないため、--hidden の指定があってもウィンドウを開きます");
    QTRY_VERIFY2_WITH_TIMEOUT(logText().contains(started), qPrintable(logText()), 30000);
    QVERIFY(logText().contains(QStringLiteral("を起動しました（設定ファイル")));
    QVERIFY(logText().contains(QStringLiteral("予約を開始しました")));
    const QString windowTitle = QStringLiteral("ケルバRecorder ver.1_0_1");
    if (tray) {
        QVERIFY(desktop->tool({QStringLiteral("docked"), QStringLiteral("kelbaru-recorder")}).has_value());
        // Everything is set up by the time the icon is in the tray: a window to be shown would be mapped by now.
        const std::optional<QString> shown =
            desktop->tool({QStringLiteral("titles"), QStringLiteral("kelbaru-recorder")}, 1);
        QVERIFY2(!shown || !shown->contains(windowTitle), qPrintable(shown.value_or(QString())));
    } else {
        const std::optional<QString> shown =
            desktop->tool({QStringLiteral("titles"), QStringLiteral("kelbaru-recorder")});
        QVERIFY(shown && shown->contains(windowTitle));
    }
    QCOMPARE(recorder.state(), QProcess::Running);
    stop.dismiss();
    QCOMPARE(::kill(static_cast<pid_t>(recorder.processId()), SIGTERM), 0);
    QVERIFY(recorder.waitForFinished(30000));
    QCOMPARE(recorder.exitCode(), 0);
}

void TestTrayIcon::closeEndsTheProgramOnceTheTrayHasGone()
{
    const auto recorder = makeRecorder();
    Velto_rec& window = **recorder->window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    g_desktop->stopTray();
    // The desktop is shared, so its tray is brought back even when a check below fails.
    auto restart = qScopeGuard([] { g_desktop->startTray(); });
    // Qt learns of the tray's end through X events, so the window may only be closed once Qt
    // reports it gone.
    QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), 30000);

    // The window is the only way to the program left: closing it closes it, and Qt ends the program.
    QVERIFY(window.close());
    // The opposite of closingHidesTheWindowAndSaysSoOnce(), where the same setting is false
    // because the tray is there.
    QVERIFY(QApplication::quitOnLastWindowClosed());
}

// The X server and its tray come first: Qt takes its display when the application is made.
int main(int argc, char** argv)
{
    // Before the test's clock is made: its moments are Tokyo's.
    qputenv("TZ", "Asia/Tokyo");
    tzset();
    testsupport::TrayDesktop desktop(true);
    g_desktop = &desktop;
    desktop.useInThisProcess();
    // No session bus: the tray is the X11 one, and Qt starts no bus of its own.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelbaru-test-bus");
    QApplication app(argc, argv);
    TestTrayIcon test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tray_icon.moc"
