// The whole road of a recording through the window: the timetable comes due on the monitor thread,
// the gate decides, FFmpeg (a stand-in script) runs, and the log and the listen button tell the user.

#include "app/main_window.h"
#include "player/vlc_media_player.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "support/app_window.h"
#include "support/fake_clock.h"
#include "support/held_launcher.h"
#include "support/silent_player.h"
#include "support/stream_server.h"
#include "support/test_support.h"
#include "support/tsan_qt_suppressions.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <csignal>

using namespace std::chrono_literals;
using testsupport::localMoment;

using testsupport::WindowParts;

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
    void recordingStartsOnTimeWhileLiveStreamStalls();
    void closingDuringARecordingLeavesFfmpegRecording();
    void programmesRecordedAtOnceEachNameTheirLines_data();
    void programmesRecordedAtOnceEachNameTheirLines();

private:
    IniFile settings(const QString& streamUrl = QStringLiteral("http://127.0.0.1:9/live"),
                     const QString& ffmpeg = QStringLiteral("fake_ffmpeg.sh"));
    testsupport::AppWindow makeWindow(const IniFile& settings, WindowParts parts = {});
    static QStringList logLines(QWidget& window);
    static WindowParts withVlcPlayer(VlcMediaPlayer** made = nullptr);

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

IniFile TestWindowRecording::settings(const QString& streamUrl, const QString& ffmpeg)
{
    QByteArray text = "[SECTION1]\nffmpegdir = \"" + testsupport::dataPath(ffmpeg).toUtf8()
        + "\"\ndata4 = " + m_dir->path().toUtf8() + "/\nstreamurl = " + streamUrl.toUtf8() + "\n";
    for (int slot = 1; slot <= 10; ++slot) {
        text += "[CH" + QByteArray::number(slot) + "]\nchannel = 番組 " + QByteArray::number(slot)
            + "\nback_color = background-color: #fff\nstime = 06:45\ndulation = 15\nfile_name = prog"
            + QByteArray::number(slot) + "\nweek_table = 1\nweek_comment = 説明\n";
    }
    Expected<IniFile, Failure> parsed = IniFile::parse(text.toStdString(), "settings_kelbaru.ini");
    if (!parsed) {
        qFatal("%s", parsed.error().text.c_str());
    }
    return std::move(parsed).value();
}

testsupport::AppWindow TestWindowRecording::makeWindow(const IniFile& settings, WindowParts parts)
{
    return testsupport::AppWindow(settings, m_clock, std::move(parts));
}

WindowParts TestWindowRecording::withVlcPlayer(VlcMediaPlayer** made)
{
    WindowParts parts;
    parts.makePlayer = [made] {
        Expected<std::unique_ptr<VlcMediaPlayer>, Failure> created = VlcMediaPlayer::create();
        if (!created) {
            return Expected<std::unique_ptr<MediaPlayer>, Failure>(created.error());
        }
        if (made) {
            *made = created.value().get();
        }
        return Expected<std::unique_ptr<MediaPlayer>, Failure>(
            std::unique_ptr<MediaPlayer>(std::move(created).value()));
    };
    return parts;
}

QStringList TestWindowRecording::logLines(QWidget& window)
{
    return window.findChild<QTextEdit*>(QStringLiteral("lbl7"))->toPlainText().split(QLatin1Char('\n'));
}

void TestWindowRecording::dueMomentRecordsWhenReservationIsOn()
{
    const IniFile ini = settings();
    const auto window = makeWindow(ini);
    testsupport::turnReservationOn(*window);
    m_clock.set(localMoment(2026, 12, 14, 6, 45));

    QTRY_VERIFY(logLines(*window).contains(QStringLiteral("【番組 1】録音終了 20261214_0645")));
    const QStringList lines = logLines(*window);
    QCOMPARE(lines.mid(1, 4),
             (QStringList{"予約を開始しました", "次の録音: 12月14日（月）06:45 から 15 分「番組 1」",
                          "【番組 1】録音中です 900 秒", "【番組 1】録音終了 20261214_0645"}));

    // Monday's entry is now due a week later; Tuesday's comes next.
    QTRY_COMPARE(window->timetable().nextDue(), std::optional(localMoment(2026, 12, 15, 6, 45)));
    QTRY_COMPARE(logLines(*window).last(), QStringLiteral("次の録音: 12月15日（火）06:45 から 15 分「番組 1」"));

    // Only now is the run over: the end line comes before the parts are joined.
    QFile args(m_argsFile);
    QVERIFY(args.open(QIODevice::ReadOnly));
    const QStringList arguments = QString::fromUtf8(args.readAll()).split(QLatin1Char('\n'));
    QVERIFY(arguments.contains(QStringLiteral("title=番組 1 20261214")));
    // FFmpeg wrote the working file of the recording named after the due moment.
    QVERIFY(arguments.contains(m_dir->filePath(QStringLiteral(".prog1_20261214_0645.m4a.part1.mp4"))));
}

void TestWindowRecording::dueMomentWithReservationOffIsUsedUp()
{
    const IniFile ini = settings();
    const auto window = makeWindow(ini);
    m_clock.set(localMoment(2026, 12, 14, 6, 45));
    QTRY_COMPARE(window->timetable().nextDue(), std::optional(localMoment(2026, 12, 15, 6, 45)));

    // Opening the gate afterwards does not bring the moment back.
    m_clock.set(localMoment(2026, 12, 14, 6, 46));
    testsupport::turnReservationOn(*window);
    QTest::qWait(600);
    QCOMPARE(logLines(*window),
             (QStringList{"説明", "予約を開始しました", "次の録音: 12月15日（火）06:45 から 15 分「番組 1」"}));
    QVERIFY(!QFile::exists(m_argsFile));
}

void TestWindowRecording::missedStartIsReported()
{
    const IniFile ini = settings();
    const auto window = makeWindow(ini);
    testsupport::turnReservationOn(*window);
    // Asleep from before the start until after the programme's end.
    m_clock.set(localMoment(2026, 12, 14, 7, 10));
    QTRY_COMPARE(logLines(*window).size(), 5);
    const QStringList lines = logLines(*window);
    QVERIFY2(lines[3].startsWith(QStringLiteral("【番組 1】録音できませんでした 2026-12-14 06:45 「番組 1」")),
             qPrintable(lines[3]));
    QCOMPARE(lines[4], QStringLiteral("次の録音: 12月15日（火）06:45 から 15 分「番組 1」"));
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
    // The program's own settle time: a shorter one lets a slow machine's libVLC miss it, and the watchdog
    // would then rightly call the start ended.
    const auto window = makeWindow(ini, withVlcPlayer());
    auto* btn4 = window->findChild<QPushButton*>(QStringLiteral("btn4"));
    QTest::mouseClick(btn4, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(btn4->text(), QStringLiteral("再生を停止"), 20000);
    // The watchdog looks every 100 ms; still playing a second later means it found the player playing.
    QTest::qWait(1000);
    QCOMPARE(btn4->text(), QStringLiteral("再生を停止"));

    testsupport::turnReservationOn(*window);
    QVERIFY(!btn4->isEnabled());
    m_clock.set(localMoment(2026, 12, 14, 6, 45));
    QTRY_VERIFY(logLines(*window).contains(QStringLiteral("【番組 1】録音中です 900 秒")));
    QTRY_COMPARE(btn4->text(), QStringLiteral("Play"));
}

void TestWindowRecording::recordingStartsOnTimeWhileLiveStreamStalls()
{
#ifdef KELBARU_TSAN
    QSKIP("libVLC cannot run under ThreadSanitizer");
#endif
    using Response = testsupport::StreamServer::Response;
    testsupport::StreamServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    // The playlist is served; its segments send their headers and then nothing.
    const QStringList segments{QStringLiteral("s0.aac"), QStringLiteral("s1.aac"), QStringLiteral("s2.aac")};
    server.route(QStringLiteral("station.m3u8"), Response::hlsPlaylist(segments, 2.0));
    for (const QString& segment : segments) {
        server.route(segment, Response::stall(0));
    }
    auto segmentRequests = [&] {
        int count = 0;
        for (const QString& segment : segments) {
            count += server.requestCount(segment);
        }
        return count;
    };
    // Outlasts every wait below; then ends, so that a recording that waits for the player fails the
    // test rather than hanging it.
    testsupport::StallLimit stall(server, segments, 30s);
    const IniFile ini = settings(server.url(QStringLiteral("station.m3u8")));
    VlcMediaPlayer* player = nullptr;
    // The program's settle time: the player is open long before it is over, however busy the machine.
    const auto window = makeWindow(ini, withVlcPlayer(&player));
    QVERIFY(player);
    auto* btn4 = window->findChild<QPushButton*>(QStringLiteral("btn4"));
    QTest::mouseClick(btn4, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(
        btn4->text() == QStringLiteral("再生を停止") && player->isPlaying() && segmentRequests() > 0, 20000);

    testsupport::turnReservationOn(*window);
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] { ticks += stall.lasting() ? 1 : 0; });
    ticker.start(20);
    m_clock.set(localMoment(2026, 12, 14, 6, 45));

    // On time means while the player still waits for the stalled stream: a start that waited for the player
    // would come only after the stall's end.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_argsFile) || !stall.lasting(), 60000);
    QVERIFY(QFile::exists(m_argsFile));
    QVERIFY(stall.lasting());
    QTRY_VERIFY(logLines(*window).contains(QStringLiteral("【番組 1】録音中です 900 秒")));
    QTRY_COMPARE(btn4->text(), QStringLiteral("Play"));
    QTRY_VERIFY(ticks >= 25);
    // libVLC's own stop still waits for the stream, out of everybody's way.
    QCOMPARE(player->stopsUnderWay(), 1);
    QVERIFY(stall.lasting());
}

void TestWindowRecording::closingDuringARecordingLeavesFfmpegRecording()
{
    const QString pidFile = m_dir->filePath(QStringLiteral("pid.txt"));
    qputenv("FAKE_FFMPEG_PID", QFile::encodeName(pidFile));
    const IniFile ini = settings(QStringLiteral("http://127.0.0.1:9/live"), QStringLiteral("fake_ffmpeg_long.sh"));
    auto window = makeWindow(ini);
    testsupport::turnReservationOn(*window);
    m_clock.set(localMoment(2026, 12, 14, 6, 45));
    QTRY_VERIFY(QFile::exists(pidFile));
    QTRY_VERIFY(logLines(*window).contains(QStringLiteral("【番組 1】録音中です 900 秒")));
    const auto ffmpeg = static_cast<pid_t>(testsupport::processIdIn(pidFile));
    QVERIFY(ffmpeg > 0);

    QElapsedTimer closing;
    closing.start();
    window.reset();
    // Not a speed check: a window that waited for its recording would take the programme's 15 minutes.
    QVERIFY2(closing.elapsed() < 10000, qPrintable(QString::number(closing.elapsed())));
    qInfo("closed during a recording in %lld ms", static_cast<long long>(closing.elapsed()));

    // FFmpeg records on, and the last line for the log file says so.
    QCOMPARE(::kill(ffmpeg, 0), 0);
    // The last lines for the log file: FFmpeg records on, then the program's end.
    const QStringList written = window.allLines();
    QVERIFY(written.size() >= 2);
    QCOMPARE(written.last(), QStringLiteral("ケルバRecorder を終了しました"));
    QVERIFY2(written.at(written.size() - 2).contains(QStringLiteral("次の起動時に保存します")),
             qPrintable(written.at(written.size() - 2)));
    ::kill(ffmpeg, SIGKILL);
}

void TestWindowRecording::programmesRecordedAtOnceEachNameTheirLines_data()
{
    // How each recording ends, after 「録音中です 900 秒」 and 「録音終了 20261214_0645」; %1 is its file.
    QTest::addColumn<bool>("held"); // FFmpeg held until the user stops it, writing nothing; else it writes its file
    QTest::addColumn<QStringList>("ends");

    QTest::newRow("both saved") << false << QStringList{"保存しました: %1（15 分 0 秒）"};
    QTest::newRow("both stopped before any audio")
        << true << QStringList{"録音を途中で停止しました（ユーザーの操作）: %1", "録音したものはありません: %1"};
}

void TestWindowRecording::programmesRecordedAtOnceEachNameTheirLines()
{
    QFETCH(bool, held);
    QFETCH(QStringList, ends);

    const QString logFile = m_dir->filePath(QStringLiteral("state/kelbaru-recorder.log"));
    testsupport::HeldLauncher launcher;
    WindowParts parts;
    parts.logFilePath = logFile.toStdString();
    if (held) {
        parts.launcher = &launcher;
    }
    const IniFile ini = settings();
    const auto window = makeWindow(ini, std::move(parts));
    // 番組 1 and 番組 2 are both on at 06:45.
    QVERIFY(window.app().mark(2, true));
    testsupport::turnReservationOn(*window);
    m_clock.set(localMoment(2026, 12, 14, 6, 45));
    if (held) {
        QTRY_COMPARE(launcher.mostAtOnce(), 2);
        QTRY_COMPARE(window.app().core().recordings().size(), std::size_t(2));
        for (const RecordingStatus& recording : window.app().core().recordings()) {
            window.app().core().stopRecording(recording.id);
        }
    }
    const auto tagged = [](const QStringList& lines, const QString& tag) {
        QStringList own;
        for (const QString& line : lines) {
            if (line.startsWith(tag)) {
                own << line.mid(tag.size());
            }
        }
        return own;
    };
    const auto expected = [&](int slot) {
        QStringList lines{QStringLiteral("録音中です 900 秒"), QStringLiteral("録音終了 20261214_0645")};
        for (const QString& end : ends) {
            lines << end.arg(m_dir->filePath(QStringLiteral("prog%1_20261214_0645.m4a").arg(slot)));
        }
        return lines;
    };
    for (const int slot : {1, 2}) {
        QTRY_VERIFY2_WITH_TIMEOUT(
            logLines(*window).contains(QStringLiteral("【番組 %1】").arg(slot) + expected(slot).last()),
            qPrintable(logLines(*window).join(QLatin1Char('\n'))), 30000);
    }
    QTRY_COMPARE(window.app().core().recordings().size(), std::size_t(0));

    // The log file has the window's lines after its time stamps.
    QFile file(logFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList written;
    const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "));
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QVERIFY2(stamp.match(line).hasMatch(), qPrintable(line));
        written << line.mid(20);
    }
    const QStringList shown = logLines(*window);
    for (const QStringList& lines : {shown, written}) {
        for (const int slot : {1, 2}) {
            // Each programme's lines, all of them and in order, under its own name.
            QCOMPARE(tagged(lines, QStringLiteral("【番組 %1】").arg(slot)), expected(slot));
            // None of them without it.
            for (const QString& line : expected(slot)) {
                QVERIFY2(!lines.contains(line), qPrintable(line));
            }
        }
        QCOMPARE(tagged(lines, QStringLiteral("【")).size(), expected(1).size() + expected(2).size());
    }
    QCOMPARE(tagged(written, QStringLiteral("【")), tagged(shown, QStringLiteral("【")));
}

QTEST_MAIN(TestWindowRecording)
#include "tst_window_recording.moc"
