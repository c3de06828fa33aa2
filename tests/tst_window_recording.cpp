// The whole road of a recording through the window: the timetable comes due on the monitor thread,
// the gate decides, FFmpeg (a stand-in script) runs, and the log and the listen button tell the user.

#include "app/main_window.h"
#include "player/vlc_media_player.h"
#include "settings/ini_file.h"
#include "support/fake_clock.h"
#include "support/silent_player.h"
#include "support/stream_server.h"
#include "support/test_support.h"
#include "support/tsan_qt_suppressions.h"

#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

using namespace std::chrono_literals;
using testsupport::localMoment;

class TestWindowRecording : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void dueMomentRecordsWhenReservationIsOn();
    void dueMomentWithReservationOffIsUsedUp();
    void missedStartIsReported();
    void recordingStopsLivePlayback();

private:
    IniFile settings(const QString& streamUrl = QStringLiteral("http://127.0.0.1:9/live"));
    std::unique_ptr<Velto_rec> makeWindow(const IniFile& settings, WindowParts parts = {});
    static QStringList logLines(QWidget& window);
    static void reserve(QWidget& window);

    std::unique_ptr<QTemporaryDir> m_dir;
    testsupport::FakeClock m_clock;
    QString m_argsFile;
};

void TestWindowRecording::initTestCase()
{
    qputenv("TZ", "Asia/Tokyo");
    tzset();
}

void TestWindowRecording::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_argsFile = m_dir->filePath(QStringLiteral("args.txt"));
    qputenv("FAKE_FFMPEG_ARGS", QFile::encodeName(m_argsFile));
    m_clock.set(localMoment(2026, 12, 14, 6, 44)); // Monday
}

IniFile TestWindowRecording::settings(const QString& streamUrl)
{
    QByteArray text = "[SECTION1]\nffmpegdir = \"" + testsupport::dataPath(QStringLiteral("fake_ffmpeg.sh")).toUtf8()
        + "\"\ndata4 = " + m_dir->path().toUtf8() + "/\nstreamurl = " + streamUrl.toUtf8() + "\n";
    for (int slot = 1; slot <= 10; ++slot) {
        text += "[CH" + QByteArray::number(slot) + "]\nchannel = 番組 " + QByteArray::number(slot)
            + "\nback_color = background-color: #fff\nstime = 06:45\ndulation = 15\nfile_name = prog"
            + QByteArray::number(slot) + "\nweek_table = 1\nweek_comment = 説明\n";
    }
    Expected<IniFile, LoadError> parsed = IniFile::parse(text.toStdString(), "settings_kelbaru.ini");
    if (!parsed) {
        qFatal("%s", parsed.error().message().c_str());
    }
    return std::move(parsed).value();
}

std::unique_ptr<Velto_rec> TestWindowRecording::makeWindow(const IniFile& settings, WindowParts parts)
{
    parts.clock = &m_clock;
    if (!parts.makePlayer) {
        parts.makePlayer = [] {
            return Expected<std::unique_ptr<MediaPlayer>, QString>(std::make_unique<testsupport::SilentPlayer>());
        };
    }
    return std::make_unique<Velto_rec>(settings, std::move(parts));
}

QStringList TestWindowRecording::logLines(QWidget& window)
{
    return window.findChild<QTextEdit*>(QStringLiteral("lbl7"))->toPlainText().split(QLatin1Char('\n'));
}

void TestWindowRecording::reserve(QWidget& window)
{
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("btn6")), Qt::LeftButton);
}

void TestWindowRecording::dueMomentRecordsWhenReservationIsOn()
{
    const IniFile ini = settings();
    const auto window = makeWindow(ini);
    reserve(*window);
    m_clock.set(localMoment(2026, 12, 14, 6, 45));

    QTRY_VERIFY(logLines(*window).contains(QStringLiteral("録音終了 20261214_0645")));
    const QStringList lines = logLines(*window);
    QCOMPARE(lines.mid(1, 3), (QStringList{"予約を開始しました", "録音中です 900 秒", "録音終了 20261214_0645"}));

    QFile args(m_argsFile);
    QVERIFY(args.open(QIODevice::ReadOnly));
    const QStringList arguments = QString::fromUtf8(args.readAll()).split(QLatin1Char('\n'));
    QVERIFY(arguments.contains(QStringLiteral("title=番組 1 20261214")));
    QVERIFY(arguments.contains(m_dir->filePath(QStringLiteral("prog1_20261214_0645.m4a"))));

    // Monday's entry is now due a week later; Tuesday's comes next.
    QTRY_COMPARE(window->timetable().nextDue(), std::optional(localMoment(2026, 12, 15, 6, 45)));
}

void TestWindowRecording::dueMomentWithReservationOffIsUsedUp()
{
    const IniFile ini = settings();
    const auto window = makeWindow(ini);
    m_clock.set(localMoment(2026, 12, 14, 6, 45));
    QTRY_COMPARE(window->timetable().nextDue(), std::optional(localMoment(2026, 12, 15, 6, 45)));

    // Opening the gate afterwards does not bring the moment back.
    m_clock.set(localMoment(2026, 12, 14, 6, 46));
    reserve(*window);
    QTest::qWait(600);
    QCOMPARE(logLines(*window), (QStringList{"説明", "予約を開始しました"}));
    QVERIFY(!QFile::exists(m_argsFile));
}

void TestWindowRecording::missedStartIsReported()
{
    const IniFile ini = settings();
    const auto window = makeWindow(ini);
    reserve(*window);
    // Asleep from before the start until after the programme's end.
    m_clock.set(localMoment(2026, 12, 14, 7, 10));
    QTRY_COMPARE(logLines(*window).size(), 3);
    QVERIFY2(logLines(*window).last().startsWith(QStringLiteral("録音できませんでした 2026-12-14 06:45 「番組 1」")),
             qPrintable(logLines(*window).last()));
    QVERIFY(!QFile::exists(m_argsFile));
    QTRY_COMPARE(window->timetable().nextDue(), std::optional(localMoment(2026, 12, 15, 6, 45)));
}

void TestWindowRecording::recordingStopsLivePlayback()
{
#ifdef KELBARU_TSAN
    // libVLC's plugins are loaded with dlopen and not built for ThreadSanitizer; their thread-local
    // storage alone is reported as racing. The normal and AddressSanitizer runs cover this one.
    QSKIP("libVLC cannot run under ThreadSanitizer");
#endif
    testsupport::StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.route(QStringLiteral("live"), testsupport::StreamServer::Response::endless());
    const IniFile ini = settings(server.url(QStringLiteral("live")));
    WindowParts parts;
    parts.settleTime = 1500ms;
    parts.makePlayer = [] {
        Expected<std::unique_ptr<VlcMediaPlayer>, QString> made = VlcMediaPlayer::create();
        if (!made) {
            return Expected<std::unique_ptr<MediaPlayer>, QString>(made.error());
        }
        return Expected<std::unique_ptr<MediaPlayer>, QString>(std::unique_ptr<MediaPlayer>(std::move(made).value()));
    };
    const auto window = makeWindow(ini, std::move(parts));
    auto* btn4 = window->findChild<QPushButton*>(QStringLiteral("btn4"));
    QTest::mouseClick(btn4, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(btn4->text(), QStringLiteral("再生を停止"), 20000);
    // Give libVLC time to reach its playing state before the watchdog's first look.
    QTest::qWait(3000);
    QCOMPARE(btn4->text(), QStringLiteral("再生を停止"));

    reserve(*window);
    QVERIFY(!btn4->isEnabled());
    m_clock.set(localMoment(2026, 12, 14, 6, 45));
    QTRY_VERIFY(logLines(*window).contains(QStringLiteral("録音中です 900 秒")));
    QTRY_COMPARE(btn4->text(), QStringLiteral("Play"));
}

QTEST_MAIN(TestWindowRecording)
#include "tst_window_recording.moc"
