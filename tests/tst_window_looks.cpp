// How the window looks in a Japanese desktop: its size whatever the programmes' names, its place kept between
// starts, its faces, and text that can be read in every state.
#include "app/main_window.h"
#include "app/recorder_app.h"
#include "app/window_place.h"
#include "support/app_window.h"
#include "support/fake_clock.h"
#include "support/held_launcher.h"
#include "support/settings_fixture.h"
#include "support/test_support.h"

#include <QApplication>
#include <QFile>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <sys/stat.h>

// Builds whole application windows from a fixture settings file, then measures what a user would
// see: size hints, geometry, font widths, grabbed pixels and button positions. Qt Test calls
// initTestCase() first, then each test slot, once per row where a _data() slot of the same name
// supplies rows. Most tests take their windows from makeWindow(). The clock and the temporary
// folder are shared by the whole run, so the tests that save a window's place use separate paths.
class TestWindowLooks : public QObject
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
    void latinLettersAreSetInAProportionalFace();
    void lockedProgrammesCanBeRead_data();
    void lockedProgrammesCanBeRead();
    void buttonsStayWhenASecondStatusLineComes();

private:
    std::unique_ptr<testsupport::AppWindow> makeWindow(const QList<QStringList>& changes = {});

    testsupport::FakeClock m_clock{testsupport::localMoment(2026, 12, 14, 5, 0)};
    QTemporaryDir m_folder;
};

void TestWindowLooks::initTestCase()
{
    QVERIFY(m_folder.isValid());
}

std::unique_ptr<testsupport::AppWindow> TestWindowLooks::makeWindow(const QList<QStringList>& changes)
{
    // Each inner list names a section, a key and the value to put there, such as CH1, channel and
    // a title; an empty list asks for no changes to the fixture.
    return std::make_unique<testsupport::AppWindow>(
        testsupport::fixtureWith(QStringLiteral("window_clean.ini"), changes), m_clock);
}

void TestWindowLooks::longNamesAreCutAndKeepTheWindowSmall_data()
{
    QTest::addColumn<QString>("title");

    // 52 characters, as the broadcaster's titles run.
    QTest::newRow("52 characters") << QStringLiteral(
        "ラジオ英会話～ハートでつかめ英語の極意～（再放送）とても長い番組名が続きます。さらに続く長い長いタイトルです");
    QTest::newRow("200 characters") << QString(200, QChar(0x82F1));
    // One of the widest letters with no space to wrap at: this row catches a layout that copes
    // with long names only by breaking lines between words.
    QTest::newRow("Latin, no spaces") << QString(120, QLatin1Char('W'));
}

void TestWindowLooks::longNamesAreCutAndKeepTheWindowSmall()
{
    QFETCH(QString, title);
    const auto shortNames = makeWindow();
    const auto longName = makeWindow({{"CH1", "channel", title}});
    // The long name asks for no more room than the window opens with (450 px wide), as the example's names do.
    QVERIFY(shortNames->get()->sizeHint().width() <= 450);
    QVERIFY2(longName->get()->sizeHint().width() <= 450,
             qPrintable(QString::number(longName->get()->sizeHint().width())));
    QVERIFY(longName->get()->minimumSizeHint().width() <= 640);
    QVERIFY(longName->get()->sizeHint().height() <= 800);
    // The button keeps the whole name, and shows it as its tooltip.
    auto* button = longName->get()->findChild<QRadioButton*>(QStringLiteral("btn11"));
    QCOMPARE(button->text(), title);
    QCOMPARE(button->toolTip(), title);
}

void TestWindowLooks::placeIsKeptBetweenStarts()
{
    const QString path = m_folder.filePath(QStringLiteral("kept/window.ini"));
    QFile::remove(path);
    {
        // The inner scope ends the first window before the second is built, as a restart would, so
        // the geometry has to come back through the file.
        const auto window = makeWindow();
        window->get()->setGeometry(60, 40, 480, 560);
        window_place::save(*window->get(), path);
    }
    const auto window = makeWindow();
    window_place::restore(*window->get(), path);
    QCOMPARE(window->get()->geometry(), QRect(60, 40, 480, 560));
}

void TestWindowLooks::placeOffEveryScreenComesBackOnOne()
{
    const QString path = m_folder.filePath(QStringLiteral("gone/window.ini"));
    QFile::remove(path);
    {
        // Last seen on a monitor to the right, since unplugged.
        const auto window = makeWindow();
        window->get()->setGeometry(5000, 3000, 480, 560);
        window_place::save(*window->get(), path);
    }
    const auto window = makeWindow();
    window_place::restore(*window->get(), path);
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY2(screen.contains(window->get()->frameGeometry()),
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(window->get()->x())
                            .arg(window->get()->y())
                            .arg(window->get()->width())
                            .arg(window->get()->height())));
}

void TestWindowLooks::placeFileThatIsNoFileIsLeftAlone_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a FIFO") << QStringLiteral("fifo");
    QTest::newRow("a folder") << QStringLiteral("folder");
    QTest::newRow("/dev/zero") << QStringLiteral("zero");
}

void TestWindowLooks::placeFileThatIsNoFileIsLeftAlone()
{
    QFETCH(QString, kind);
    QString path = m_folder.filePath(QStringLiteral("odd-") + kind);
    if (kind == QLatin1String("fifo")) {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0 || QFile::exists(path));
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(path));
    } else {
        path = QStringLiteral("/dev/zero");
    }
    const auto window = makeWindow();
    window->get()->setGeometry(30, 30, 450, 500);
    // Neither blocks nor reads without end; the window stays where it is.
    window_place::restore(*window->get(), path);
    QCOMPARE(window->get()->geometry(), QRect(30, 30, 450, 500));
    // Nothing is checked after this call: the row passes if save() returns instead of hanging on
    // the odd path.
    window_place::save(*window->get(), path);
}

namespace {

// Relative luminance, from 0 for black to 1 for white. Each sRGB channel is made linear before the
// weights are applied, so a channel of 0.5 counts as about 0.214, not as half.
double luminance(const QColor& colour)
{
    const auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) + 0.0722 * linear(colour.blueF());
}

// The contrast of the darkest pixel against the band's colour, as accessibility guidelines measure it.
double textContrast(const QImage& image, const QColor& band)
{
    double darkest = 1.0;
    for (int y = 0; y < image.height(); ++y) {
        // The left eighth is skipped because a radio button's indicator usually sits there, and
        // its dark outline would count as text. An image 400 pixels wide is read from x = 50.
        for (int x = image.width() / 8; x < image.width(); ++x) {
            darkest = std::min(darkest, luminance(image.pixelColor(x, y)));
        }
    }
    // Black text on a white band gives 1.05 / 0.05 = 21, and a plain band without text gives 1.
    // The text is taken to be darker than the band; lighter text would not raise the result.
    return (luminance(band) + 0.05) / (darkest + 0.05);
}

} // namespace

void TestWindowLooks::latinLettersAreSetInAProportionalFace()
{
    const auto window = makeWindow();
    for (const QString& name : {QStringLiteral("btn11"), QStringLiteral("btn4"), QStringLiteral("lbl7")}) {
        auto* widget = window->get()->findChild<QWidget*>(name);
        QVERIFY(widget);
        // The limit is 60 percent in whole pixels, multiplied before dividing: if ten Ws take 100
        // pixels, ten i's must take fewer than 60. A fixed-width face gives 100 for both and
        // fails.
        const QFontMetrics metrics(widget->font());
        // In a typewriter's face an i is as wide as a W.
        QVERIFY2(metrics.horizontalAdvance(QStringLiteral("iiiiiiiiii"))
                     < metrics.horizontalAdvance(QStringLiteral("WWWWWWWWWW")) * 6 / 10,
                 qPrintable(name + QStringLiteral(": ") + QFontInfo(widget->font()).family()));
    }
}

void TestWindowLooks::lockedProgrammesCanBeRead_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QColor>("band");
    // Pastel bands with no text colour of their own: the style's disabled grey was all there was.
    QTest::newRow("green") << QStringLiteral("btn13") << QColor(0x98, 0xfb, 0x98);
    // The darkest of the three bands, with a luminance of about 0.46, and so the strictest row:
    // its text may have a luminance of at most about 0.06 to reach a contrast of 4.5.
    QTest::newRow("purple") << QStringLiteral("btn15") << QColor(0xdd, 0xa0, 0xdd);
    QTest::newRow("light cyan") << QStringLiteral("btn17") << QColor(0xe0, 0xff, 0xff);
}

void TestWindowLooks::lockedProgrammesCanBeRead()
{
    QFETCH(QString, button);
    QFETCH(QColor, band);
    const auto window = makeWindow();
    window->get()->show();
    QVERIFY(QTest::qWaitForWindowExposed(window->get()));
    window->app().setReservation(true);
    auto* programme = window->get()->findChild<QRadioButton*>(button);
    // Without this check a button that stayed enabled would be measured in its normal text colour,
    // and the test would prove nothing about the locked state.
    QVERIFY(!programme->isEnabled());
    // Positions below are worked out from the image's own size, since on a scaled display a grab
    // has more pixels than the widget's width and height say.
    const QImage image = programme->grab().toImage();
    // The band is the colour the settings give.
    QCOMPARE(image.pixelColor(image.width() - 3, image.height() / 2), band);
    const double contrast = textContrast(image, band);
    QVERIFY2(contrast >= 4.5, qPrintable(QString::number(contrast)));
}

void TestWindowLooks::buttonsStayWhenASecondStatusLineComes()
{
    // Declared before the window, which is given a pointer to it, so that it is destroyed after
    // the window.
    testsupport::HeldLauncher launcher;
    testsupport::WindowParts parts;
    parts.launcher = &launcher;
    const auto window = std::make_unique<testsupport::AppWindow>(
        testsupport::fixtureWith(QStringLiteral("window_clean.ini"),
                                 {{"SECTION1", "data4", m_folder.path() + QLatin1Char('/')}}),
        m_clock, std::move(parts));
    Velto_rec& shown = *window->get();
    shown.show();
    QVERIFY(QTest::qWaitForWindowExposed(&shown));
    // Heights are mapped to the window's own coordinates, because y() alone is relative to the
    // parent and would miss a parent that moved.
    const auto places = [&shown] {
        QList<int> ys;
        for (const QString& name :
             {QStringLiteral("recordNow"), QStringLiteral("stopRecording"), QStringLiteral("btn6")}) {
            ys << shown.findChild<QWidget*>(name)->mapTo(&shown, QPoint(0, 0)).y();
        }
        return ys;
    };
    RecorderCore& core = window->app().core();
    QVERIFY(core.recordNow());
    QTRY_COMPARE(launcher.outputs().size(), 1);
    QTRY_COMPARE(shown.findChild<QLabel*>(QStringLiteral("status"))->text().count(QLatin1Char('\n')), 0);
    // Taken once the first recording has started and the status has no line break, so that a later
    // difference comes from the second line.
    const QList<int> before = places();
    testsupport::clickChoice(shown, 2);
    QVERIFY(core.recordNow());
    QTRY_COMPARE(shown.findChild<QLabel*>(QStringLiteral("status"))->text().count(QLatin1Char('\n')), 1);
    QCOMPARE(places(), before);
}

int main(int argc, char** argv)
{
    // A Japanese desktop's language, as fontconfig takes it: which face it picks for Japanese text depends on it.
    qputenv("FC_LANG", "ja");
    // Created only after FC_LANG is set, so that font matching sees the language from the start;
    // this is why main() is written out here instead of using QTEST_MAIN.
    QApplication app(argc, argv);
    TestWindowLooks test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window_looks.moc"
