#pragma once

#include "player/media_player.h"
#include "player/player_threads.h"
#include "settings/expected.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>

struct libvlc_instance_t;

// The program's one libVLC player.
//
// libVLC's stop waits for its input thread, which may sit in a network read for as long as a
// server keeps a dead connection open. So no libVLC call is made by the caller's thread: the
// commands run on a player thread of its own, and each start gets a fresh libVLC player, which is
// stopped and released on a thread of its own once done with. A stop that hangs therefore holds
// up nothing: not the window, not a recording, not the next start. The player's state comes from
// libVLC's events, and from its log where libVLC has no event: an audio output it cannot open.
class VlcMediaPlayer final : public MediaPlayer
{
public:
    // How long libVLC may take to connect to the stream's server, in milliseconds, where it honours it.
    static constexpr int connectTimeoutMs = 5000;
    // How long the destructor waits for the player's threads before it lets them go.
    static constexpr std::chrono::milliseconds shutdownBound{1500};

    // The program passes no options of its own (tests choose an audio output); the connection bound
    // above always applies. When libVLC cannot make its instance or a player, the answer is a log line
    // saying which, so the window can keep listening disabled instead of crashing.
    static Expected<std::unique_ptr<VlcMediaPlayer>, Failure> create(const QStringList& options = {});

    // Waits at most about shutdownBound for a stop stuck in libVLC (a few seconds more should the
    // player thread itself be stuck), then lets it finish on its own.
    ~VlcMediaPlayer() override;
    VlcMediaPlayer(const VlcMediaPlayer&) = delete;
    VlcMediaPlayer& operator=(const VlcMediaPlayer&) = delete;

    Expected<void, Failure> play() override;
    bool isPlaying() const override;
    void stop() override;
    void setMediaLocation(const QString& url) override;
    bool hasPlayedSinceStart() const override;
    // What libVLC's log said when the sound found no audio output.
    std::optional<Failure> missingAudioOutput() const override;

    // The address handed in last; empty before the first one.
    QString mediaLocation() const;

    // libVLC players told to stop whose stop has not returned yet.
    int stopsUnderWay() const;

private:
    struct Engine;

    explicit VlcMediaPlayer(libvlc_instance_t* instance);

    std::shared_ptr<Engine> m_engine; // shared with the player thread's commands
    CommandThread m_commands;
};
