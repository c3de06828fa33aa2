#include "player/listen_controller.h"
#include "player/vlc_media_player.h"
#include "support/queued_input.h"
#include "support/stream_server.h"

#include <QFileInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using testsupport::StallLimit;
using testsupport::StreamServer;
using Response = StreamServer::Response;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(StreamServer::Response)
Q_DECLARE_METATYPE(std::chrono::milliseconds)

namespace {

const QString kListen = QStringLiteral("現在のネット放送を聴く");
const QString kStop = QStringLiteral("再生を停止");
const QString kEnded = QStringLiteral("Play");
const QString kUnreachable = QStringLiteral("ネットラジオにアクセスできません！");

QString couldNotPlay(const QString& url)
{
    return QStringLiteral("ネットラジオを再生できませんでした（%1）").arg(url);
}

// What the program uses: the real player must be open by then.
constexpr auto kProgramSettle = ListenController::defaultSettleTime;
// For starts that are meant to fail, where nothing waits on libVLC.
constexpr auto kShortSettle = 300ms;
// A stall outlasts every wait of the tests below; then it ends, so that a player that waits for its
// end makes a test fail rather than hang.
constexpr auto kStallLimit = 25s;
// Timer ticks that show an event loop turning: half of what a 20 ms timer gives in a second.
constexpr int kTurningTicks = 25;

const QStringList kSegments = {QStringLiteral("s0.aac"), QStringLiteral("s1.aac"), QStringLiteral("s2.aac")};

// An audio output that works on any machine, sound card or not: libVLC's own, which discards the sound.
// The tests that are not about the audio output use it, so that their log is the same everywhere.
const QStringList kWorkingAudioOutput{QStringLiteral("--aout=adummy")};

// What the window says, in the listener's words.
const QString kNoAudioOutput = QStringLiteral(
    "音を出せる機器がないため、ネット放送の音は聞こえません（スピーカーかヘッドホンがつながっているか、音の設定を確か"
    "めてください）");

// What the log file adds: libVLC's reason.
QString noAudioOutputDetail(const QString& reason)
{
    return QStringLiteral("音を出せる機器がありません（音声出力: %1）").arg(reason);
}

std::unique_ptr<VlcMediaPlayer> makeVlcPlayer(const QStringList& options = kWorkingAudioOutput)
{
    auto created = VlcMediaPlayer::create(options);
    if (!created)
        qFatal("%s", created.error().text.c_str());
    return std::move(created).value();
}

bool isVlc(const StreamServer::Request& request)
{
    return request.header("user-agent").startsWith("VLC/");
}

// Requests for `path` made by the probe, as opposed to those of libVLC.
int probeRequests(const StreamServer& server, const QString& path)
{
    int count = 0;
    for (const auto& request : server.requests())
        count += request.path == QLatin1Char('/') + path && !isVlc(request) ? 1 : 0;
    return count;
}

int vlcRequests(const StreamServer& server, const QString& path)
{
    int count = 0;
    for (const auto& request : server.requests())
        count += request.path == QLatin1Char('/') + path && isVlc(request) ? 1 : 0;
    return count;
}

int vlcSegmentRequests(const StreamServer& server)
{
    int count = 0;
    for (const QString& segment : kSegments)
        count += vlcRequests(server, segment);
    return count;
}

// An HLS station whose playlist is served, but whose segments send their headers and then nothing,
// over a connection that stays open: a dead connection as a player meets it. Returns the playlist's
// address.
QString stalledStation(StreamServer& server)
{
    server.route(QStringLiteral("station.m3u8"), Response::hlsPlaylist(kSegments, 2.0));
    for (const QString& segment : kSegments)
        server.route(segment, Response::stall(0));
    return server.url(QStringLiteral("station.m3u8"));
}

// Counts the turns of the test thread's event loop while the stall lasts.
struct TurnCounter
{
    explicit TurnCounter(const StallLimit& stall)
    {
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [this, &stall] { ticks += stall.lasting() ? 1 : 0; });
        ticker.start();
    }

    QTimer ticker;
    int ticks = 0;
};

// The listen button wired as the window wires it.
struct Listening
{
    Listening(MediaPlayer& player, const QString& url, std::chrono::milliseconds settle)
        : controller(
            player, &watchdog, [url] { return url; }, [this](const QString& line) { log.append(line); }, settle)
    {
        watchdog.setInterval(100);
        QObject::connect(&watchdog, &QTimer::timeout, &controller, &ListenController::update_ui);
        QObject::connect(&button, &QPushButton::clicked, &controller, &ListenController::play_pause);
        QObject::connect(&controller, &ListenController::buttonTextChanged, &button, &QPushButton::setText);
        controller.setDetailLog([this](const QString& line) { detail.append(line); });
    }

    QTimer watchdog;
    QStringList log;
    QStringList detail; // for the log file alone
    QPushButton button{kListen};
    ListenController controller;
};

// A player that never starts, as libVLC's does when it refuses a media it was given.
class RefusingPlayer final : public MediaPlayer
{
public:
    Expected<void, Failure> play() override
    {
        ++plays;
        return Failure{"再生する放送のアドレスがありません", {}};
    }
    bool isPlaying() const override { return false; }
    void stop() override { }
    void setMediaLocation(const QString& url) override { locations.append(url); }
    bool hasPlayedSinceStart() const override { return false; }

    int plays = 0;
    QStringList locations;
};

class PaintCounter : public QWidget
{
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++paints; }
};

} // namespace

class TestPlayer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void vlcPlayerReportsWhatItCannotCreate();
    void vlcPlayerWithoutMediaRefusesAndStopsHarmlessly();
    void firstPressWithReachableStreamPlays();
    void firstPressWithUnreachableStreamStillTries_data();
    void firstPressWithUnreachableStreamStillTries();
    void pressWhilePlayingStopsAndLaterPressesNeverProbe();
    void endedStreamShowsPlayAndRestartsWithoutProbe();
    void stopFromAnotherThreadShowsPlay();
    void pressBeforeWatchdogNoticedEndRestarts();
    void settleWaitKeepsWindowAliveButDefersClicks();
    void pressArrivingDuringSettleIsHandledAfterIt();
    void playerRefusingAfterOpenIsReportedOnce();
    void listenReadsAPlaylistLinkFirst_data();
    void listenReadsAPlaylistLinkFirst();
    void unplayableStartIsLoggedOnce_data();
    void unplayableStartIsLoggedOnce();
    void listenWithoutAudioOutputIsSaidOncePerListen_data();
    void listenWithoutAudioOutputIsSaidOncePerListen();
    void stopWhileStreamStallsReturnsAtOnce();
    void pressToStopWhileStreamStallsKeepsLoopTurning();
    void listenAgainWhileEarlierStopIsStuckPlays();
    void destroyingPlayerWhileItsStopIsStuckReturns();

private:
    std::unique_ptr<StreamServer> m_server;
    QString m_url;
};

void TestPlayer::init()
{
    m_server = std::make_unique<StreamServer>();
    QVERIFY2(m_server->isListening(), qPrintable(m_server->errorString()));
    m_server->route(QStringLiteral("live"), Response::endless());
    m_url = m_server->url(QStringLiteral("live"));
}

void TestPlayer::cleanup()
{
    m_server.reset();
}

void TestPlayer::vlcPlayerReportsWhatItCannotCreate()
{
    const auto created = VlcMediaPlayer::create({QStringLiteral("--no-such-option-anywhere")});

    QVERIFY(!created);
    const QString why = QString::fromStdString(created.error().text);
    QVERIFY2(why.startsWith(QStringLiteral("libVLC を初期化できません")), qUtf8Printable(why));
}

void TestPlayer::vlcPlayerWithoutMediaRefusesAndStopsHarmlessly()
{
    auto player = makeVlcPlayer();

    player->stop();
    std::thread([&] { player->stop(); }).join();
    QVERIFY(!player->play());
    QVERIFY(!player->isPlaying());
    QVERIFY(player->mediaLocation().isEmpty());
}

void TestPlayer::firstPressWithReachableStreamPlays()
{
    auto player = makeVlcPlayer();
    Listening listening(*player, m_url, kProgramSettle);

    listening.button.click();

    QCOMPARE(listening.button.text(), kStop);
    QVERIFY(listening.log.isEmpty());
    QCOMPARE(player->mediaLocation(), m_url);
    QVERIFY(player->isPlaying());
    QVERIFY(listening.watchdog.isActive());
    QCOMPARE(probeRequests(*m_server, QStringLiteral("live")), 1);
    // A few watchdog ticks find it playing and leave the label alone.
    QTest::qWait(350);
    QCOMPARE(listening.button.text(), kStop);
    QVERIFY(listening.watchdog.isActive());
}

void TestPlayer::firstPressWithUnreachableStreamStillTries_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("closed port") << "closed port";
    QTest::newRow("404") << "404";
    QTest::newRow("self-signed HTTPS") << "https";
    QTest::newRow("redirect loop") << "loop";
}

void TestPlayer::firstPressWithUnreachableStreamStillTries()
{
    QFETCH(QString, kind);

    std::unique_ptr<StreamServer> https;
    QString url;
    if (kind == "closed port") {
        QTcpServer socket;
        QVERIFY(socket.listen(QHostAddress::LocalHost));
        url = QStringLiteral("http://127.0.0.1:%1/live").arg(socket.serverPort());
        socket.close();
    } else if (kind == "404") {
        url = m_server->url(QStringLiteral("missing"));
    } else if (kind == "https") {
        https = std::make_unique<StreamServer>(StreamServer::Scheme::Https);
        QVERIFY2(https->isListening(), qPrintable(https->errorString()));
        https->route(QStringLiteral("live"), Response::endless());
        url = https->url(QStringLiteral("live"));
    } else {
        m_server->route(QStringLiteral("a"), Response::redirect(QStringLiteral("b")));
        m_server->route(QStringLiteral("b"), Response::redirect(QStringLiteral("a")));
        url = m_server->url(QStringLiteral("a"));
    }
    auto player = makeVlcPlayer();
    Listening listening(*player, url, kShortSettle);

    listening.button.click();

    QCOMPARE(listening.log, QStringList{kUnreachable});
    QCOMPARE(player->mediaLocation(), url);
    QTRY_COMPARE(listening.button.text(), kEnded);
    QVERIFY(!listening.watchdog.isActive());
    QVERIFY(!player->isPlaying());
    QCOMPARE(listening.log, (QStringList{kUnreachable, couldNotPlay(url)}));
}

void TestPlayer::pressWhilePlayingStopsAndLaterPressesNeverProbe()
{
    auto player = makeVlcPlayer();
    Listening listening(*player, m_url, kProgramSettle);
    listening.button.click();
    QCOMPARE(listening.button.text(), kStop);
    QVERIFY(player->isPlaying());

    listening.button.click();

    QCOMPARE(listening.button.text(), kListen);
    QVERIFY(!player->isPlaying());
    QVERIFY(!listening.watchdog.isActive());
    QTest::qWait(350);
    QCOMPARE(listening.button.text(), kListen);

    // The stream goes away meanwhile: the next press reuses the media, so nobody notices until
    // the watchdog finds nothing playing.
    m_server->route(QStringLiteral("live"), Response::status(404));
    const int vlcBefore = vlcRequests(*m_server, QStringLiteral("live"));
    listening.button.click();

    QTRY_COMPARE(listening.button.text(), kEnded);
    QCOMPARE(listening.log, QStringList{couldNotPlay(m_url)});
    QCOMPARE(probeRequests(*m_server, QStringLiteral("live")), 1);
    QVERIFY(vlcRequests(*m_server, QStringLiteral("live")) > vlcBefore);
}

void TestPlayer::endedStreamShowsPlayAndRestartsWithoutProbe()
{
    auto player = makeVlcPlayer();
    Listening listening(*player, m_url, kProgramSettle);
    listening.button.click();
    QCOMPARE(listening.button.text(), kStop);
    const int vlcBefore = vlcRequests(*m_server, QStringLiteral("live"));

    m_server->disconnectAll();

    QTRY_COMPARE(listening.button.text(), kEnded);
    QVERIFY(!listening.watchdog.isActive());

    listening.button.click();

    QCOMPARE(listening.button.text(), kStop);
    QVERIFY(player->isPlaying());
    QVERIFY(listening.log.isEmpty());
    QCOMPARE(probeRequests(*m_server, QStringLiteral("live")), 1);
    QCOMPARE(vlcRequests(*m_server, QStringLiteral("live")), vlcBefore + 1);
}

void TestPlayer::stopFromAnotherThreadShowsPlay()
{
    auto player = makeVlcPlayer();
    Listening listening(*player, m_url, kProgramSettle);
    QSignalSpy texts(&listening.controller, &ListenController::buttonTextChanged);
    listening.button.click();
    QCOMPARE(listening.button.text(), kStop);

    std::thread recording([&] { player->stop(); });
    recording.join();

    QTRY_COMPARE(listening.button.text(), kEnded);
    QVERIFY(!listening.watchdog.isActive());
    QVERIFY(!player->isPlaying());
    QCOMPARE(texts.count(), 2);
}

void TestPlayer::pressBeforeWatchdogNoticedEndRestarts()
{
    auto player = makeVlcPlayer();
    Listening listening(*player, m_url, kProgramSettle);
    listening.button.click();
    QCOMPARE(listening.button.text(), kStop);

    // No event is processed in between, so the running watchdog has not ticked yet.
    std::thread([&] { player->stop(); }).join();
    bool watchdogWhileSettling = true;
    QTimer::singleShot(0, this, [&] { watchdogWhileSettling = listening.watchdog.isActive(); });
    listening.button.click();

    QVERIFY(!watchdogWhileSettling);
    QCOMPARE(listening.button.text(), kStop);
    QVERIFY(player->isPlaying());
    QVERIFY(listening.watchdog.isActive());
    QTest::qWait(350);
    QCOMPARE(listening.button.text(), kStop);
}

void TestPlayer::settleWaitKeepsWindowAliveButDefersClicks()
{
    auto player = makeVlcPlayer();
    Listening listening(*player, m_url, kProgramSettle);
    listening.button.show();
    PaintCounter other;
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&listening.button));
    QVERIFY(QTest::qWaitForWindowExposed(&other));

    bool settling = true;
    bool queuedCallWhileSettling = false;
    int paintsWhileSettling = 0;
    QStringList labelsAtClick;
    // Connected after play_pause, so it sees the label the press left behind.
    connect(&listening.button, &QPushButton::clicked, this, [&] { labelsAtClick.append(listening.button.text()); });

    QTimer::singleShot(200, this, [&] {
        testsupport::queueClick(&listening.button);
        // A log line from the monitor thread arrives as a queued call.
        std::thread([&] {
            QMetaObject::invokeMethod(
                this, [&] { queuedCallWhileSettling = settling; }, Qt::QueuedConnection);
        }).join();
        const int before = other.paints;
        other.update();
        QTimer::singleShot(300, this, [&, before] { paintsWhileSettling = settling ? other.paints - before : 0; });
    });

    listening.controller.play_pause();
    settling = false;

    QCOMPARE(listening.button.text(), kStop);
    QVERIFY(queuedCallWhileSettling);
    QVERIFY(paintsWhileSettling > 0);
    QVERIFY(labelsAtClick.isEmpty());

    // The deferred click now arrives as a press on a playing stream.
    QTRY_COMPARE(labelsAtClick.size(), 1);
    QCOMPARE(labelsAtClick.first(), kListen);
    QVERIFY(!player->isPlaying());
    QVERIFY(!listening.watchdog.isActive());
}

void TestPlayer::pressArrivingDuringSettleIsHandledAfterIt()
{
    auto player = makeVlcPlayer();
    Listening listening(*player, m_url, kProgramSettle);
    QSignalSpy texts(&listening.controller, &ListenController::buttonTextChanged);
    bool pressedWhileSettling = false;
    QTimer::singleShot(200, this, [&] {
        pressedWhileSettling = texts.isEmpty();
        listening.controller.play_pause();
    });

    listening.controller.play_pause();

    QVERIFY(pressedWhileSettling);
    QCOMPARE(texts.size(), 2);
    QCOMPARE(texts.at(0).at(0).toString(), kStop);
    QCOMPARE(texts.at(1).at(0).toString(), kListen);
    QVERIFY(!player->isPlaying());
    QVERIFY(!listening.watchdog.isActive());
}

void TestPlayer::playerRefusingAfterOpenIsReportedOnce()
{
    RefusingPlayer player;
    Listening listening(player, m_url, kShortSettle);
    const QStringList expected{QStringLiteral("ネットラジオを再生できません（%1）").arg(m_url)};

    listening.button.click();

    QCOMPARE(listening.log, expected);
    QCOMPARE(player.locations, QStringList{m_url});
    QCOMPARE(player.plays, 2);
    QCOMPARE(listening.button.text(), kListen);
    QVERIFY(!listening.watchdog.isActive());

    // Each press tries afresh, once.
    listening.button.click();

    QCOMPARE(listening.log, expected + expected);
    QCOMPARE(player.locations.size(), 2);
    QCOMPARE(probeRequests(*m_server, QStringLiteral("live")), 2);
}

void TestPlayer::listenReadsAPlaylistLinkFirst_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<Response>("answer");
    QTest::addColumn<bool>("named"); // the player gets the stream it names, not the link
    QTest::addColumn<QString>("line"); // a pattern; {link} and {live} stand for the addresses

    QTest::newRow(".pls") << "listen.pls" << Response::document("audio/x-scpls", "[playlist]\nFile1=../live\n") << true
                          << "^再生リスト {link} の放送アドレス: {live}$";
    QTest::newRow("an unreadable .m3u") << "listen.m3u" << Response::status(404) << false
                                        << "^再生リスト {link} を読めません（.*404.*） そのまま再生します$";
}

void TestPlayer::listenReadsAPlaylistLinkFirst()
{
    QFETCH(QString, path);
    QFETCH(Response, answer);
    QFETCH(bool, named);
    QFETCH(QString, line);

    m_server->route(path, answer);
    const QString link = m_server->url(path);
    RefusingPlayer player;
    Listening listening(player, link, kShortSettle);

    listening.button.click();

    QCOMPARE(player.locations, QStringList{named ? m_url : link});
    const QRegularExpression said(QString(line)
                                      .replace(QStringLiteral("{link}"), QRegularExpression::escape(link))
                                      .replace(QStringLiteral("{live}"), QRegularExpression::escape(m_url)));
    QVERIFY2(listening.log.filter(said).size() == 1, qPrintable(listening.log.join(QLatin1Char('\n'))));
    QVERIFY2(listening.log.filter(QStringLiteral("再生リスト")).size() == 1,
             qPrintable(listening.log.join(QLatin1Char('\n'))));
    QCOMPARE(m_server->requestCount(path), named ? 1 : 2);
    QCOMPARE(probeRequests(*m_server, QStringLiteral("live")), named ? 1 : 0);
}

void TestPlayer::unplayableStartIsLoggedOnce_data()
{
    QTest::addColumn<Response>("answer");
    QTest::addColumn<int>("linesPerPress");
    // A stream that plays must be open when the watchdog first looks; one that fails cannot be.
    QTest::addColumn<std::chrono::milliseconds>("settle");

    QTest::newRow("web page") << Response::document(
        "text/html; charset=utf-8",
        "<!DOCTYPE html>\n<html><head><title>番組表</title></head><body><p>ただいま準備中です</p>"
        "</body></html>\n") << 1
                              << std::chrono::milliseconds(kShortSettle);
    QTest::newRow("plain text") << Response::status(200) << 1 << std::chrono::milliseconds(kShortSettle);
    QTest::newRow("stream that plays, then ends") << Response::finite(1.0) << 0 << kProgramSettle;
}

void TestPlayer::unplayableStartIsLoggedOnce()
{
    QFETCH(Response, answer);
    QFETCH(int, linesPerPress);
    QFETCH(std::chrono::milliseconds, settle);
    m_server->route(QStringLiteral("live"), answer);
    auto player = makeVlcPlayer();
    Listening listening(*player, m_url, settle);

    QStringList expected;
    for (int press = 1; press <= 2; ++press) {
        listening.button.click();
        QTRY_COMPARE_WITH_TIMEOUT(listening.button.text(), kEnded, 20000);
        // Long enough for a second line to show up, were there one.
        QTest::qWait(500);
        for (int line = 0; line < linesPerPress; ++line)
            expected.append(couldNotPlay(m_url));
        QCOMPARE(listening.log, expected);
    }
    QCOMPARE(probeRequests(*m_server, QStringLiteral("live")), 1);
    QCOMPARE(vlcRequests(*m_server, QStringLiteral("live")), 2);
}

void TestPlayer::listenWithoutAudioOutputIsSaidOncePerListen_data()
{
    QTest::addColumn<QStringList>("options");
    // What libVLC said about the output, as the line gives it; empty where the sound has an output.
    QTest::addColumn<QString>("reason");

    // What the program meets on a machine without a sound card: libVLC picks ALSA, whose default device
    // is not there. Elsewhere the default output may well work.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!QFileInfo::exists(QStringLiteral("/dev/snd")) && !qEnvironmentVariableIsSet("PULSE_SERVER")
        && !QFileInfo::exists(runtime + QStringLiteral("/pulse/native"))) {
        QTest::newRow("no sound card, the program's own options")
            << QStringList() << QStringLiteral("alsa: cannot open ALSA device \"default\": No such file or directory");
    }
    QTest::newRow("device that cannot be opened")
        << QStringList{QStringLiteral("--aout=alsa"), QStringLiteral("--alsa-audio-device=kelbaru-no-such-device")}
        << QStringLiteral("alsa: cannot open ALSA device \"kelbaru-no-such-device\": No such file or directory");
    QTest::newRow("no output module at all")
        << QStringList{QStringLiteral("--aout=none")} << QStringLiteral("no suitable audio output module");
    QTest::newRow("output that works") << kWorkingAudioOutput << QString();
}

void TestPlayer::listenWithoutAudioOutputIsSaidOncePerListen()
{
    QFETCH(QStringList, options);
    QFETCH(QString, reason);
    auto player = makeVlcPlayer(options);
    Listening listening(*player, m_url, kProgramSettle);
    QSignalSpy ticks(&listening.watchdog, &QTimer::timeout);

    QStringList expected;
    QStringList expectedDetail;
    for (int listen = 1; listen <= 2; ++listen) {
        listening.button.click();
        // Silent or not, it plays on, and the button offers to stop it.
        QCOMPARE(listening.button.text(), kStop);
        if (!reason.isEmpty()) {
            expected.append(kNoAudioOutput);
            expectedDetail.append(noAudioOutputDetail(reason));
        }
        QTRY_COMPARE_WITH_TIMEOUT(listening.log, expected, 20000);
        // libVLC's English goes to the log file alone.
        QCOMPARE(listening.detail, expectedDetail);
        QTRY_VERIFY_WITH_TIMEOUT(player->hasPlayedSinceStart(), 20000);

        // libVLC tries the output again for each block of sound, and the watchdog keeps looking: the line is
        // said once all the same. Where there is an output, this is the time it had to go wrong.
        const int seen = ticks.count();
        QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= seen + 20, 20000);
        QCOMPARE(listening.log, expected);
        QCOMPARE(listening.detail, expectedDetail);
        QVERIFY(player->isPlaying());
        QCOMPARE(listening.button.text(), kStop);

        listening.button.click();
        QCOMPARE(listening.button.text(), kListen);
        QCOMPARE(listening.log, expected);
    }
    QCOMPARE(vlcRequests(*m_server, QStringLiteral("live")), 2);
}

void TestPlayer::stopWhileStreamStallsReturnsAtOnce()
{
    const QString url = stalledStation(*m_server);
    auto player = makeVlcPlayer();
    std::jthread recording;
    StallLimit stall(*m_server, kSegments, kStallLimit);
    player->setMediaLocation(url);
    QVERIFY(player->play().ok());
    // libVLC is open and waits for the first segment's body.
    QTRY_VERIFY_WITH_TIMEOUT(player->isPlaying() && vlcSegmentRequests(*m_server) > 0, 20000);

    TurnCounter loop(stall);
    std::atomic<bool> returned{false};
    std::atomic<bool> playingAfterStop{true};
    std::atomic<bool> stalledWhenReturned{false};
    recording = std::jthread([&] {
        player->stop();
        stalledWhenReturned = stall.lasting();
        playingAfterStop = player->isPlaying();
        returned = true;
    });

    // At once means while the stream still stalls: a stop that waited for libVLC would return only after the
    // stall's end, however long the machine makes either take.
    QTRY_VERIFY_WITH_TIMEOUT(returned, static_cast<int>(std::chrono::milliseconds(2 * kStallLimit).count()));
    QVERIFY(stalledWhenReturned);
    QVERIFY(!playingAfterStop);
    QVERIFY(!player->hasPlayedSinceStart());
    QTRY_VERIFY(loop.ticks >= kTurningTicks);
    // libVLC's own stop is still waiting for the stream, elsewhere.
    QCOMPARE(player->stopsUnderWay(), 1);
    QVERIFY(stall.lasting());

    stall.end();
    QTRY_COMPARE_WITH_TIMEOUT(player->stopsUnderWay(), 0, 20000);
}

void TestPlayer::pressToStopWhileStreamStallsKeepsLoopTurning()
{
    const QString url = stalledStation(*m_server);
    auto player = makeVlcPlayer();
    StallLimit stall(*m_server, kSegments, kStallLimit);
    Listening listening(*player, url, kProgramSettle);
    listening.button.click();
    QCOMPARE(listening.button.text(), kStop);
    QTRY_VERIFY_WITH_TIMEOUT(vlcSegmentRequests(*m_server) > 0, 20000);
    QVERIFY(player->isPlaying());

    TurnCounter loop(stall);
    listening.button.click();

    QCOMPARE(listening.button.text(), kListen);
    QVERIFY(!player->isPlaying());
    QTRY_VERIFY(loop.ticks >= kTurningTicks);
    QCOMPARE(player->stopsUnderWay(), 1);
    QVERIFY(stall.lasting());
    // The listener stopped it: no complaint.
    QVERIFY(listening.log.isEmpty());
}

void TestPlayer::listenAgainWhileEarlierStopIsStuckPlays()
{
    const QString url = stalledStation(*m_server);
    auto player = makeVlcPlayer();
    StallLimit stall(*m_server, kSegments, kStallLimit);
    player->setMediaLocation(url);
    QVERIFY(player->play().ok());
    QTRY_VERIFY_WITH_TIMEOUT(player->isPlaying() && vlcSegmentRequests(*m_server) > 0, 20000);
    player->stop();
    QTRY_COMPARE(player->stopsUnderWay(), 1);

    // The station is back for new connections; the stalled one stays stalled.
    for (const QString& segment : kSegments)
        m_server->route(segment, Response::finite(2.0));
    const int playlists = vlcRequests(*m_server, QStringLiteral("station.m3u8"));
    QVERIFY(player->play().ok());

    QTRY_VERIFY_WITH_TIMEOUT(player->isPlaying() && player->hasPlayedSinceStart(), 20000);
    QVERIFY(vlcRequests(*m_server, QStringLiteral("station.m3u8")) > playlists);
    QCOMPARE(player->stopsUnderWay(), 1);
    QVERIFY(stall.lasting());

    player->stop();
    QVERIFY(!player->isPlaying());
    stall.end();
    QTRY_COMPARE_WITH_TIMEOUT(player->stopsUnderWay(), 0, 20000);
}

void TestPlayer::destroyingPlayerWhileItsStopIsStuckReturns()
{
    const QString url = stalledStation(*m_server);
    StallLimit stall(*m_server, kSegments, kStallLimit);
    auto player = makeVlcPlayer();
    player->setMediaLocation(url);
    QVERIFY(player->play().ok());
    QTRY_VERIFY_WITH_TIMEOUT(player->isPlaying() && vlcSegmentRequests(*m_server) > 0, 20000);

    const auto before = std::chrono::steady_clock::now();
    player.reset();
    const auto took = std::chrono::steady_clock::now() - before;

    QVERIFY2(took < 4 * VlcMediaPlayer::shutdownBound,
             qPrintable(QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(took).count())));
    QVERIFY(stall.lasting());
    // The stuck stop, let go, ends by itself once the stall does; a use of anything already gone would
    // show here under the sanitizers.
    stall.end();
    QTest::qWait(1000);
}

QTEST_MAIN(TestPlayer)
#include "tst_player.moc"
