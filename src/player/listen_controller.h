#pragma once

#include "player/stream_probe.h"
#include "recording/stream_playlist.h"

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>

class MediaPlayer;
class QTimer;

// The listen button's behaviour: play or stop the live stream, probing it when the player has
// nothing to play yet, and watching the player once it runs. A playlist link (.pls, .m3u) is read
// first, as a recording reads it, and the stream it names is played.
//
// Lives on the GUI thread. The window owns the player, the watchdog timer (100 ms, not started)
// and the button. The window wires:
//   - the button's clicked signal to play_pause(),
//   - the watchdog's timeout to update_ui() (this class only starts and stops the timer),
//   - buttonTextChanged to the button's setText.
// The recording job may stop the player from its own thread at any time; the watchdog notices and
// relabels the button. A start that ends without the stream ever having given the player anything to
// play adds one line to the log; so does a start whose sound has no audio output to go to, while it
// plays on silently (a device may come back, and libVLC tries it again).
class ListenController : public QObject
{
    Q_OBJECT

public:
    using UrlSource = std::function<QString()>;
    using LogSink = std::function<void(const QString&)>;

    static constexpr std::chrono::milliseconds defaultSettleTime{5000};

    // `streamUrl` is asked for the address each time it is needed; `log` appends to the activity
    // log; `settleTime` is how long a start is given before the button offers to stop.
    ListenController(MediaPlayer& player, QTimer* watchdog, UrlSource streamUrl, LogSink log,
                     std::chrono::milliseconds settleTime = defaultSettleTime, QObject* parent = nullptr);

    // Where a library's own words for what went wrong go (the log file), beside the log's Japanese line.
    void setDetailLog(LogSink detail) { m_detailLog = std::move(detail); }

    // The button's texts.
    static QString listenText();
    static QString stopText();
    static QString endedText();

public slots:
    // The button's toggle.
    void play_pause();
    // Probes the stream, hands its address to the player, then starts it.
    void open_file();
    // The watchdog's tick.
    void update_ui();
    // Stops the player and shows that playback has ended.
    void stop();

signals:
    void buttonTextChanged(const QString& text);
    // From a press that starts listening until the start has settled: the stream is being reached.
    void connectingChanged(bool connecting);

private:
    void toggle(bool mediaJustSet);
    void settle();
    void reportUnplayedStart();
    void reportMissingAudioOutput();
    // The stream a playlist link names (the log says which), or the address as it is.
    QString playableAddress(const QString& given);

    MediaPlayer& m_player;
    QTimer* m_watchdog;
    UrlSource m_streamUrl;
    LogSink m_log;
    LogSink m_detailLog;
    std::chrono::milliseconds m_settleTime;
    StreamProbe m_probe;
    PlaylistLimits m_playlistLimits;
    bool m_busy = false; // inside play_pause: probing or settling
    bool m_pressWaiting = false;
    bool m_startUnjudged = false; // a start was accepted and nobody has yet seen how it went
    bool m_outputUnjudged = false; // nothing has yet been said about the accepted start's audio output
};
