// The window's size whatever the programmes' names, and its place kept between starts.
#include "app/main_window.h"
#include "app/recorder_app.h"
#include "app/window_place.h"
#include "support/app_window.h"
#include "support/fake_clock.h"
#include "support/settings_fixture.h"
#include "support/test_support.h"

#include <QFile>
#include <QGuiApplication>
#include <QRadioButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

// Checks size hints and saved geometry on whole application windows built from fixture settings.
// The place tests save from one window and restore into another, so the file is what links the
// two. Others hand save() and restore() a path that is no ordinary file and expect the geometry to
// stay as set. The temporary folder lasts for the whole run, so each test keeps to its own names
// in it and copes with what is already there.
class TestWindowPlace : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void longNamesAreCutAndKeepTheWindowSmall_data();
    void longNamesAreCutAndKeepTheWindowSmall();
    void placeIsKeptBetweenStarts();
    void placeOffEveryScreenComesBackOnOne();
    void placeFileThatIsNoFileIsLeftAlone_data();
    void placeFileThatIsNoFileIsLeftAlone();

private:
    std::unique_ptr<testsupport::AppWindow> makeWindow(const QList<QStringList>& changes = {});

    // No test here moves this clock on, so the windows are all built for the same moment, 05:00 on
    // 14 December 2026.
    testsupport::FakeClock m_clock{testsupport::localMoment(2026, 12, 14, 5, 0)};
    QTemporaryDir m_folder;
};

void TestWindowPlace::initTestCase()
{
    QVERIFY(m_folder.isValid());
}

std::unique_ptr<testsupport::AppWindow> TestWindowPlace::makeWindow(const QList<QStringList>& changes)
{
    return std::make_unique<testsupport::AppWindow>(
        testsupport::fixtureWith(QStringLiteral("window_clean.ini"), changes), m_clock);
}

void TestWindowPlace::longNamesAreCutAndKeepTheWindowSmall_data()
{
    QTest::addColumn<QString>("title");

    // 52 characters, as the broadcaster's titles run.
    QTest::newRow("52 characters") << QStringLiteral(
        "ラジオ英会話～ハートでつかめ英語の極意～（再放送）とても長い番組名が続きます。さらに続く長い長いタイトルです");
    QTest::newRow("200 characters") << QString(200, QChar(0x82F1));
    QTest::newRow("Latin, no spaces") << QString(120, QLatin1Char('W'));
}

void TestWindowPlace::longNamesAreCutAndKeepTheWindowSmall()
{
    QFETCH(QString, title);
    const auto shortNames = makeWindow();
    const auto longName = makeWindow({{"CH1", "channel", title}});
    // The long name asks for no more room than the window opens with (450 px wide), as the example's names do.
    QVERIFY(shortNames->get()->sizeHint().width() <= 450);
    QVERIFY2(longName->get()->sizeHint().width() <= 450,
             qPrintable(QString::number(longName->get()->sizeHint().width())));
    QVERIFY(longName->get()->minimumSizeHint().width() <= 640);
    // A name kept narrow by wrapping over many lines would pass the width checks, but not this
    // one.
    QVERIFY(longName->get()->sizeHint().height() <= 800);
    // The button keeps the whole name, and shows it as its tooltip.
    auto* button = longName->get()->findChild<QRadioButton*>(QStringLiteral("btn11"));
    QCOMPARE(button->text(), title);
    QCOMPARE(button->toolTip(), title);
}

void TestWindowPlace::placeIsKeptBetweenStarts()
{
    const QString path = m_folder.filePath(QStringLiteral("kept/window.ini"));
    QFile::remove(path);
    {
        const auto window = makeWindow();
        window->get()->setGeometry(60, 40, 480, 560);
        window_place::save(*window->get(), path);
    }
    const auto window = makeWindow();
    window_place::restore(*window->get(), path);
    QCOMPARE(window->get()->geometry(), QRect(60, 40, 480, 560));
}

void TestWindowPlace::placeOffEveryScreenComesBackOnOne()
{
    const QString path = m_folder.filePath(QStringLiteral("gone/window.ini"));
    QFile::remove(path);
    {
        // Last seen on a monitor to the right, since unplugged.
        const auto window = makeWindow();
        // The point has to lie beyond the screens of the machine running the test. The size is an
        // ordinary one, so only the position needs correcting on a screen with room for it.
        window->get()->setGeometry(5000, 3000, 480, 560);
        window_place::save(*window->get(), path);
    }
    const auto window = makeWindow();
    window_place::restore(*window->get(), path);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The whole frame has to lie inside the usable part of the primary screen, so a window pulled
    // back only halfway fails. The message gives its position and size.
    QVERIFY2(screen.contains(window->get()->frameGeometry()),
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(window->get()->x())
                            .arg(window->get()->y())
                            .arg(window->get()->width())
                            .arg(window->get()->height())));
}

void TestWindowPlace::placeFileThatIsNoFileIsLeftAlone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a FIFO") << QStringLiteral("fifo");
    QTest::newRow("a folder") << QStringLiteral("folder");
    QTest::newRow("/dev/zero") << QStringLiteral("zero");
}

void TestWindowPlace::placeFileThatIsNoFileIsLeftAlone()
{
    QFETCH(QString, kind);
    QString path = m_folder.filePath(QStringLiteral("odd-") + kind);
    if (kind == QLatin1String("fifo")) {
        // Opening a FIFO for reading normally blocks until something opens it for writing. A path
        // that exists already is accepted, since mkfifo() fails on one.
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0 || QFile::exists(path));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else {
        // Replaces the path in the temporary folder: this device yields zero bytes for as long as
        // it is read.
        path = QStringLiteral("/dev/zero");
    }
    const auto window = makeWindow();
    window->get()->setGeometry(30, 30, 450, 500);
    // Neither blocks nor reads without end; the window stays where it is.
    window_place::restore(*window->get(), path);
    QCOMPARE(window->get()->geometry(), QRect(30, 30, 450, 500));
    window_place::save(*window->get(), path);
}

// Supplies a main() that creates the application object before the test object, as widgets cannot
// be built without one.
QTEST_MAIN(TestWindowPlace)
#include "tst_window_place.moc"
