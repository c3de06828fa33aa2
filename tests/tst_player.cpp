#include "player/listen_controller.h"
#include "player/vlc_media_player.h"
#include "support/queued_input.h"
#include "support/stream_server.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <memory>
#include <thread>

using testsupport::StreamServer;
using Response = StreamServer::Response;
using namespace std::chrono_literals;

namespace {

const QString kListen = QStringLiteral("現在のネット放送を聴く");
const QString kStop = QStringLiteral("再生を停止");
const QString kEnded = QStringLiteral("Play");
const QString kUnreachable = QStringLiteral("ネットラジオにアクセスできません！");

// What the program uses: the real player must be open by then.
constexpr auto kProgramSettle = ListenController::defaultSettleTime;
// For starts that are meant to fail, where nothing waits on libVLC.
constexpr auto kShortSettle = 300ms;

std::unique_ptr<VlcMediaPlayer> makeVlcPlayer()
{
    auto created = VlcMediaPlayer::create();
    if (!created)
        qFatal("%s", qUtf8Printable(created.error()));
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
    }

    QTimer watchdog;
    QStringList log;
    QPushButton button{kListen};
    ListenController controller;
};

// A player that never starts, as libVLC's does when it refuses a media it was given.
class RefusingPlayer final : public MediaPlayer
{
public:
    int play() override
    {
        ++plays;
        return -1;
    }
    bool isPlaying() const override { return false; }
    void stop() override { }
    void setMediaLocation(const QString& url) override { locations.append(url); }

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
    QVERIFY2(created.error().startsWith(QStringLiteral("libVLC を初期化できません")), qUtf8Printable(created.error()));
}

void TestPlayer::vlcPlayerWithoutMediaRefusesAndStopsHarmlessly()
{
    auto player = makeVlcPlayer();

    player->stop();
    std::thread([&] { player->stop(); }).join();
    QCOMPARE(player->play(), -1);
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
    QVERIFY(listening.log.isEmpty());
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

QTEST_MAIN(TestPlayer)
#include "tst_player.moc"
