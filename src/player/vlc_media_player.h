#pragma once

#include "player/media_player.h"
#include "settings/expected.h"

#include <QString>
#include <QStringList>
#include <memory>

struct libvlc_instance_t;
struct libvlc_media_t;
struct libvlc_media_player_t;

// The program's one libVLC player.
class VlcMediaPlayer final : public MediaPlayer
{
public:
    // The program passes no options. When libVLC cannot make its instance or the player, the answer
    // is a log line saying which, so the window can keep listening disabled instead of crashing.
    static Expected<std::unique_ptr<VlcMediaPlayer>, QString> create(const QStringList& options = {});

    ~VlcMediaPlayer() override;
    VlcMediaPlayer(const VlcMediaPlayer&) = delete;
    VlcMediaPlayer& operator=(const VlcMediaPlayer&) = delete;

    int play() override;
    bool isPlaying() const override;
    void stop() override;
    void setMediaLocation(const QString& url) override;

    // The address of the media the player now holds; empty before the first one.
    QString mediaLocation() const;

private:
    VlcMediaPlayer(libvlc_instance_t* instance, libvlc_media_player_t* mediaplayer);

    libvlc_instance_t* instance;
    libvlc_media_t* media = nullptr; // touched by the GUI thread only
    libvlc_media_player_t* mediaplayer;
};
