#include "player/vlc_media_player.h"

#include <vector>
#include <vlc/vlc.h>

namespace {

QString vlcReason()
{
    const char* message = libvlc_errmsg();
    return message ? QString::fromUtf8(message) : QString();
}

QString withReason(const QString& text)
{
    const QString reason = vlcReason();
    return reason.isEmpty() ? text : text + QStringLiteral("（%1）").arg(reason);
}

} // namespace

Expected<std::unique_ptr<VlcMediaPlayer>, QString> VlcMediaPlayer::create(const QStringList& options)
{
    std::vector<QByteArray> encoded;
    std::vector<const char*> argv;
    encoded.reserve(options.size());
    for (const QString& option : options) {
        encoded.push_back(option.toUtf8());
        argv.push_back(encoded.back().constData());
    }

    libvlc_instance_t* instance = libvlc_new(static_cast<int>(argv.size()), argv.empty() ? nullptr : argv.data());
    if (!instance)
        return withReason(QStringLiteral("libVLC を初期化できません"));

    libvlc_media_player_t* mediaplayer = libvlc_media_player_new(instance);
    if (!mediaplayer) {
        const QString error = withReason(QStringLiteral("libVLC のプレーヤーを作れません"));
        libvlc_release(instance);
        return error;
    }
    return std::unique_ptr<VlcMediaPlayer>(new VlcMediaPlayer(instance, mediaplayer));
}

VlcMediaPlayer::VlcMediaPlayer(libvlc_instance_t* instance, libvlc_media_player_t* mediaplayer)
    : instance(instance)
    , mediaplayer(mediaplayer)
{
}

VlcMediaPlayer::~VlcMediaPlayer()
{
    libvlc_media_player_stop(mediaplayer);
    libvlc_media_player_release(mediaplayer);
    if (media)
        libvlc_media_release(media);
    libvlc_release(instance);
}

int VlcMediaPlayer::play()
{
    return libvlc_media_player_play(mediaplayer);
}

bool VlcMediaPlayer::isPlaying() const
{
    return libvlc_media_player_is_playing(mediaplayer) != 0;
}

void VlcMediaPlayer::stop()
{
    libvlc_media_player_stop(mediaplayer);
}

QString VlcMediaPlayer::mediaLocation() const
{
    if (!media)
        return {};
    char* mrl = libvlc_media_get_mrl(media);
    const QString location = QString::fromUtf8(mrl);
    libvlc_free(mrl);
    return location;
}

void VlcMediaPlayer::setMediaLocation(const QString& url)
{
    libvlc_media_t* next = libvlc_media_new_location(instance, url.toUtf8().constData());
    // With no media the player answers -1 to play, which the listen button reports, rather than
    // quietly playing an address that is no longer the one asked for.
    libvlc_media_player_set_media(mediaplayer, next);
    if (media)
        libvlc_media_release(media);
    media = next;
    if (!media)
        return;
        // Deprecated in libVLC 3 in favour of the asynchronous parse; the synchronous one is wanted
        // here, so that the media is settled before the player is asked to start.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    libvlc_media_parse(media);
#pragma GCC diagnostic pop
}
