// The stop button with several recordings, on a real X server with a window manager, pressed and released through
// the server as a hand on a mouse does: the offscreen platform has no pointer grab and no window manager, so what a
// popup does under them is seen only here.
#include "app/main_window.h"
#include "app/recorder_app.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "support/app_window.h"
#include "support/fake_clock.h"
#include "support/held_launcher.h"
#include "support/silent_player.h"
#include "support/test_support.h"
#include "support/tray_desktop.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <ctime>

namespace {

testsupport::TrayDesktop* g_desktop = nullptr;

QString at(const QPoint& point)
{
    return QStringLiteral("%1,%2").arg(point.x()).arg(point.y());
}

} // namespace

class TestStopMenu : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void clickOpensTheMenuAndStopsOnlyTheChosen_data();
    void clickOpensTheMenuAndStopsOnlyTheChosen();
    void holdingTheButtonStopsNothing();
    void aRecordingEndingUnderTheOpenMenuChangesNoEntry();

private:
    struct Running
    {
        std::unique_ptr<testsupport::AppWindow> window;
        QPushButton* stop = nullptr;
    };
    // Two recordings under way (slot 2 from 09:00, slot 1 from 09:01), the window shown on the screen.
    void startTwoRecordings(Running& running);
    QMenu* shownMenu(const Running& running) const;
    // Clicks the stop button as a user does; `menu` is the menu it opened, with an entry for each recording.
    void clickStop(const Running& running, QMenu*& menu) const;
    void click(const QPoint& point) const;

    testsupport::FakeClock m_clock{testsupport::localMoment(2026, 12, 14, 9, 0)};
    testsupport::HeldLauncher m_launcher;
    QTemporaryDir m_folder;
};

void TestStopMenu::initTestCase()
{
    QVERIFY(m_folder.isValid());
    QVERIFY2(g_desktop && !g_desktop->display().isEmpty(), "Xvfb did not start");
    QVERIFY2(g_desktop->startWindowManager(), "the window manager did not start");
}

void TestStopMenu::startTwoRecordings(Running& running)
{
    QFile fixture(testsupport::dataPath(QStringLiteral("window_clean.ini")));
    if (!fixture.open(QIODevice::ReadOnly)) {
        qFatal("fixture window_clean.ini does not open");
    }
    QString text = QString::fromUtf8(fixture.readAll());
    text.replace(QRegularExpression(QStringLiteral("(?m)^data4 = .*$")),
                 QStringLiteral("data4 = ") + m_folder.path() + QLatin1Char('/'));
    Expected<IniFile, Failure> parsed = IniFile::parse(text.toStdString(), "window_test.ini");
    if (!parsed) {
        qFatal("changed fixture does not parse");
    }
    const IniFile settings = std::move(parsed).value();
    testsupport::WindowParts parts;
    parts.clock = &m_clock;
    parts.launcher = &m_launcher;
    parts.makePlayer = [] {
        return Expected<std::unique_ptr<MediaPlayer>, Failure>(std::make_unique<testsupport::SilentPlayer>());
    };
    m_clock.set(testsupport::localMoment(2026, 12, 14, 9, 0));
    running.window = std::make_unique<testsupport::AppWindow>(readRecorderSettings(settings), std::move(parts));
    Velto_rec& window = **running.window;
    running.stop = window.findChild<QPushButton*>(QStringLiteral("stopRecording"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    RecorderCore& core = running.window->app().core();
    const int before = m_launcher.outputs().size();
    testsupport::clickChoice(window, 2);
    core.recordNow();
    // The clock moves once the first recording has started its FFmpeg: the two start a minute apart.
    QTRY_COMPARE(m_launcher.outputs().size(), before + 1);
    m_clock.advance(std::chrono::minutes(1));
    testsupport::clickChoice(window, 1);
    core.recordNow();
    QTRY_COMPARE(m_launcher.outputs().size(), before + 2);
    QTRY_COMPARE(core.recordings().size(), std::size_t(2));
    QTRY_VERIFY(running.stop->isEnabled());
}

QMenu* TestStopMenu::shownMenu(const Running& running) const
{
    for (QMenu* menu : running.window->get()->findChildren<QMenu*>()) {
        if (menu->isVisible()) {
            return menu;
        }
    }
    return nullptr;
}

void TestStopMenu::clickStop(const Running& running, QMenu*& menu) const
{
    click(running.stop->mapToGlobal(running.stop->rect().center()));
    QTRY_VERIFY(shownMenu(running));
    menu = shownMenu(running);
    QCOMPARE(menu->actions().size(), 2);
}

void TestStopMenu::click(const QPoint& point) const
{
    QVERIFY(g_desktop->tool({QStringLiteral("click"), at(point)}, 1));
}

void TestStopMenu::clickOpensTheMenuAndStopsOnlyTheChosen_data()
{
    QTest::addColumn<int>("entry");
    QTest::addColumn<int>("slotLeft");
    QTest::newRow("the first entry") << 0 << 1;
    QTest::newRow("the second entry") << 1 << 2;
}

void TestStopMenu::clickOpensTheMenuAndStopsOnlyTheChosen()
{
    QFETCH(int, entry);
    QFETCH(int, slotLeft);
    Running running;
    startTwoRecordings(running);
    if (QTest::currentTestFailed()) {
        return;
    }
    RecorderCore& core = running.window->app().core();

    QMenu* menu = nullptr;
    clickStop(running, menu);
    if (QTest::currentTestFailed()) {
        return;
    }
    // The menu is on the screen, where the user can see it: the X server maps it, not only Qt.
    QVERIFY(g_desktop->tool({QStringLiteral("mapped"), QStringLiteral("tst_stop_menu")}, 1));
    // Nothing stops by opening it, also once the status line has been refreshed under it.
    QTest::qWait(1500);
    QCOMPARE(core.recordings().size(), std::size_t(2));
    QVERIFY(menu->isVisible());

    click(menu->mapToGlobal(menu->actionGeometry(menu->actions().at(entry)).center()));
    QTRY_COMPARE(core.recordings().size(), std::size_t(1));
    QCOMPARE(core.recordings().front().slot, slotLeft);
}

void TestStopMenu::holdingTheButtonStopsNothing()
{
    Running running;
    startTwoRecordings(running);
    if (QTest::currentTestFailed()) {
        return;
    }
    RecorderCore& core = running.window->app().core();
    const QPoint button = running.stop->mapToGlobal(running.stop->rect().center());
    // Held over two refreshes of the status line, then let go elsewhere in the window.
    QVERIFY(g_desktop->tool({QStringLiteral("press"), at(button)}, 1));
    QTest::qWait(2500);
    const QPoint elsewhere = running.window->get()->mapToGlobal(QPoint(10, 10));
    QVERIFY(g_desktop->tool({QStringLiteral("release"), at(elsewhere)}, 1));
    QTest::qWait(1500);
    QCOMPARE(core.recordings().size(), std::size_t(2));
    if (QMenu* menu = shownMenu(running)) {
        menu->close();
    }
}

void TestStopMenu::aRecordingEndingUnderTheOpenMenuChangesNoEntry()
{
    Running running;
    startTwoRecordings(running);
    if (QTest::currentTestFailed()) {
        return;
    }
    RecorderCore& core = running.window->app().core();
    QMenu* menu = nullptr;
    clickStop(running, menu);
    if (QTest::currentTestFailed()) {
        return;
    }
    const QStringList before{menu->actions().at(0)->text(), menu->actions().at(1)->text()};

    // Slot 2's recording (the first entry) ends by itself while the user reads the menu.
    core.stopRecording(core.recordings().front().id);
    QTRY_COMPARE(core.recordings().size(), std::size_t(1));
    QTest::qWait(1500);
    QVERIFY(menu->isVisible());
    QCOMPARE(menu->actions().size(), 2);
    QCOMPARE(menu->actions().at(1)->text(), before.at(1));

    // The entry the user chooses is the one that stops: slot 1, named second.
    click(menu->mapToGlobal(menu->actionGeometry(menu->actions().at(1)).center()));
    QTRY_VERIFY(core.recordings().empty());
}

int main(int argc, char** argv)
{
    // Before the test's clock is made: its moments are Tokyo's.
    qputenv("TZ", "Asia/Tokyo");
    tzset();
    testsupport::TrayDesktop desktop(false);
    g_desktop = &desktop;
    desktop.useInThisProcess();
    QApplication app(argc, argv);
    // A menu left open by a failed check is closed, so that a failure ends the test rather than holding it.
    QTimer watchdog;
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
        }
    });
    watchdog.start(20000);
    TestStopMenu test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_stop_menu.moc"
