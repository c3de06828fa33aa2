#include "player/listen_controller.h"

#include "player/media_player.h"
#include "recording/stream_playlist.h"
#include "settings/settings_check.h"

#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <thread>
#include <utility>

ListenController::ListenController(MediaPlayer& player, QTimer* watchdog, UrlSource streamUrl, LogSink log,
                                   std::chrono::milliseconds settleTime, QObject* parent)
    : QObject(parent)
    , m_player(player)
    , m_watchdog(watchdog)
    , m_streamUrl(std::move(streamUrl))
    , m_log(std::move(log))
    , m_settleTime(settleTime)
{
}

QString ListenController::listenText()
{
    return QStringLiteral("現在のネット放送を聴く");
}

QString ListenController::stopText()
{
    return QStringLiteral("再生を停止");
}

QString ListenController::endedText()
{
    return QStringLiteral("Play");
}

void ListenController::play_pause()
{
    if (m_busy) {
        // Clicks are deferred by the local event loops themselves; this catches presses that reach
        // us some other way, so that they too count in the state the start ends in.
        m_pressWaiting = true;
        return;
    }
    m_busy = true;
    const bool starting = !m_player.isPlaying();
    if (starting)
        emit connectingChanged(true);
    toggle(false);
    while (std::exchange(m_pressWaiting, false))
        toggle(false);
    m_busy = false;
    if (starting)
        emit connectingChanged(false);
}

void ListenController::toggle(bool mediaJustSet)
{
    if (m_player.isPlaying()) {
        m_startUnjudged = false; // the listener stopped it
        reportMissingAudioOutput(); // perhaps why
        m_player.stop();
        emit buttonTextChanged(listenText());
        m_watchdog->stop();
        return;
    }
    // The player may have ended a moment ago, unseen yet by a running watchdog, which must not
    // stop the new start while it settles.
    m_watchdog->stop();
    reportUnplayedStart();
    reportMissingAudioOutput();
    m_outputUnjudged = false;
    if (!m_player.play()) {
        if (!mediaJustSet) {
            open_file();
            return;
        }
        // Opening again would only get the same answer; the next press tries afresh.
        m_log(QStringLiteral("ネットラジオを再生できません（%1）").arg(m_streamUrl()));
        emit buttonTextChanged(listenText());
        return;
    }
    // Asked twice on purpose; the player accepts the repeat and starts nothing new.
    m_player.play();
    m_startUnjudged = true;
    m_outputUnjudged = true;
    settle();
    emit buttonTextChanged(stopText());
    m_watchdog->start();
}

void ListenController::open_file()
{
    const QString url = playableAddress(m_streamUrl());
    if (!m_probe.probe(QUrl(url)).reachable())
        m_log(QStringLiteral("ネットラジオにアクセスできません！"));
    m_player.setMediaLocation(url);
    toggle(true);
}

QString ListenController::playableAddress(const QString& given)
{
    const std::string link = given.toStdString();
    if (settings_check::playlistLinkOf(link) == settings_check::PlaylistLink::None)
        return given;
    // The playlist is read on a thread of its own, within the reader's bound; the window stays painted and keeps
    // taking log lines meanwhile, and clicks wait until it is over, as during the probe.
    QEventLoop loop;
    StreamAddress address;
    std::thread reader([&] {
        address = resolveStreamAddress(link, m_playlistLimits);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    reader.join();
    std::string line = playlistLine(link, address, "そのまま再生します");
    if (address.outcome == StreamAddress::Outcome::NothingUsable)
        line += " そのまま再生します";
    if (!line.empty())
        m_log(QString::fromStdString(line));
    return QString::fromStdString(address.url);
}

void ListenController::update_ui()
{
    reportMissingAudioOutput();
    if (m_player.isPlaying())
        return;
    m_watchdog->stop();
    reportUnplayedStart();
    stop();
}

void ListenController::stop()
{
    m_player.stop();
    emit buttonTextChanged(endedText());
}

void ListenController::reportUnplayedStart()
{
    if (std::exchange(m_startUnjudged, false) && !m_player.hasPlayedSinceStart())
        m_log(QStringLiteral("ネットラジオを再生できませんでした（%1）").arg(m_streamUrl()));
}

void ListenController::reportMissingAudioOutput()
{
    if (!m_outputUnjudged)
        return;
    const std::optional<Failure> problem = m_player.missingAudioOutput();
    if (!problem)
        return;
    m_outputUnjudged = false;
    // libVLC's reason is English and names a device: for the log file, not for the listener.
    m_log(QStringLiteral("音を出せる機器がないため、ネット放送の音は聞こえません（スピーカーかヘッドホンがつながって"
                         "いるか、音の設定を確かめてください）"));
    if (m_detailLog)
        m_detailLog(QString::fromStdString(problem->text));
}

void ListenController::settle()
{
    // The window stays painted and keeps taking log lines meanwhile; clicks wait until it is over.
    QEventLoop loop;
    QTimer::singleShot(m_settleTime, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}
