#include "player/vlc_media_player.h"

#include "player/audio_output_check.h"
#include "player/playback_status.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <vlc/vlc.h>

namespace {

// Ours, with libVLC's words on its latest error in parentheses where it has some.
Failure withVlcReason(std::string_view ours)
{
    const char* message = libvlc_errmsg();
    return {withReason(ours, message ? message : ""), {}};
}

// What libVLC's event callbacks of one start need: lives as long as that start's libVLC player.
struct Listener
{
    std::shared_ptr<PlaybackStatus> status;
    PlaybackStatus::Turn turn;
};

void onPlayerEvent(const libvlc_event_t* event, void* data)
{
    const auto* listener = static_cast<const Listener*>(data);
    switch (event->type) {
    case libvlc_MediaPlayerPlaying:
        listener->status->reportPlaying(listener->turn);
        break;
    // libVLC reaches its playing state even for a web page, and ends at once; only a stream in which
    // it finds a track has anything to play.
    case libvlc_MediaPlayerESAdded:
        listener->status->reportPlayable(listener->turn);
        break;
    case libvlc_MediaPlayerEndReached:
    case libvlc_MediaPlayerEncounteredError:
        listener->status->reportEnded(listener->turn);
        break;
    default:
        break;
    }
}

constexpr libvlc_event_type_t listenedEvents[] = {
    libvlc_MediaPlayerPlaying,
    libvlc_MediaPlayerESAdded,
    libvlc_MediaPlayerEndReached,
    libvlc_MediaPlayerEncounteredError,
};

std::string formatted(const char* format, va_list args)
{
    va_list measuring;
    va_copy(measuring, args);
    const int size = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (size <= 0)
        return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

} // namespace

// The libVLC side. Apart from the status and the audio output check, which libVLC's threads report to,
// touched by the player thread only.
struct VlcMediaPlayer::Engine
{
    Engine(libvlc_instance_t* instance, std::shared_ptr<PlaybackStatus> status)
        : instance(instance)
        , status(std::move(status))
    {
        libvlc_log_set(instance, onLog, this);
    }

    ~Engine()
    {
        retire();
        disposals.finish(shutdownBound);
        // Players still stuck in their stop hold their own reference to the instance, and may log on;
        // this waits for a message being read.
        libvlc_log_unset(instance);
        libvlc_release(instance);
    }

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void start(PlaybackStatus::Turn turn, const std::string& url)
    {
        retire();
        if (!status->isCurrent(turn))
            return; // stopped or started anew before its turn came
        libvlc_media_t* media = libvlc_media_new_location(instance, url.c_str());
        libvlc_media_player_t* player = media ? libvlc_media_player_new_from_media(media) : nullptr;
        if (media)
            libvlc_media_release(media); // the player holds its own reference
        if (!player) {
            status->reportEnded(turn);
            return;
        }
        auto listener = std::make_shared<Listener>(Listener{status, turn});
        libvlc_event_manager_t* events = libvlc_media_player_event_manager(player);
        for (libvlc_event_type_t type : listenedEvents)
            libvlc_event_attach(events, type, onPlayerEvent, listener.get());
        current = player;
        currentListener = std::move(listener);
        if (libvlc_media_player_play(player) != 0)
            status->reportEnded(turn);
    }

    // Hands the current libVLC player to a thread of its own that stops and releases it, however
    // long libVLC takes over it.
    void retire()
    {
        if (!current)
            return;
        disposals.run([player = std::exchange(current, nullptr), listener = std::move(currentListener)] {
            libvlc_media_player_stop(player);
            // No event arrives once it is released, so the listener may go with the task.
            libvlc_media_player_release(player);
        });
    }

    // Called by any of libVLC's threads, for every message of the instance's players.
    static void onLog(void* data, int level, const libvlc_log_t* context, const char* format, va_list args)
    {
        if (level < LIBVLC_ERROR)
            return;
        const char* module = nullptr;
        const char* file = nullptr;
        unsigned line = 0;
        libvlc_log_get_context(context, &module, &file, &line);
        const char* objectType = nullptr;
        const char* header = nullptr;
        std::uintptr_t object = 0;
        libvlc_log_get_object(context, &objectType, &header, &object);
        module = module ? module : "";
        objectType = objectType ? objectType : "";
        const std::string text = formatted(format, args);
        // A log callback replaces libVLC's own printing of its errors, which stays as it was.
        std::fprintf(stderr, "[%016" PRIxPTR "] %s %s error: %s\n", object, module, objectType, text.c_str());

        auto* engine = static_cast<Engine*>(data);
        if (std::optional<std::string> reason = engine->audioOutput.readError(objectType, module, text))
            engine->status->reportNoAudioOutput(*reason);
    }

    libvlc_instance_t* const instance;
    const std::shared_ptr<PlaybackStatus> status;
    AudioOutputCheck audioOutput;
    libvlc_media_player_t* current = nullptr;
    std::shared_ptr<Listener> currentListener;
    DisposalThreads disposals;
};

Expected<std::unique_ptr<VlcMediaPlayer>, Failure> VlcMediaPlayer::create(const QStringList& options)
{
    // The one network bound libVLC 3 offers, and only its accesses that connect through libVLC's own
    // helper honour it (the older HTTP access, RTSP, plain TCP). Its default HTTP access connects and
    // reads without any bound, so a dead server can hold a libVLC call for minutes: the player's
    // threads keep such waits out of everybody's way.
    QStringList all{QStringLiteral("--ipv4-timeout=%1").arg(connectTimeoutMs)};
    all += options;
    std::vector<QByteArray> encoded;
    std::vector<const char*> argv;
    encoded.reserve(static_cast<std::size_t>(all.size()));
    for (const QString& option : all) {
        encoded.push_back(option.toUtf8());
        argv.push_back(encoded.back().constData());
    }

    libvlc_instance_t* instance = libvlc_new(static_cast<int>(argv.size()), argv.data());
    if (!instance)
        return withVlcReason("libVLC を初期化できません");

    // Each start makes its own player; one made now tells whether libVLC can make them at all.
    libvlc_media_player_t* trial = libvlc_media_player_new(instance);
    if (!trial) {
        Failure error = withVlcReason("libVLC のプレーヤーを作れません");
        libvlc_release(instance);
        return error;
    }
    libvlc_media_player_release(trial);
    return std::unique_ptr<VlcMediaPlayer>(new VlcMediaPlayer(instance));
}

VlcMediaPlayer::VlcMediaPlayer(libvlc_instance_t* instance)
    : m_engine(std::make_shared<Engine>(instance, std::make_shared<PlaybackStatus>()))
{
}

VlcMediaPlayer::~VlcMediaPlayer()
{
    m_engine->status->requestStop();
    m_commands.post([engine = m_engine] {
        engine->retire();
        engine->disposals.finish(shutdownBound);
    });
    m_commands.finish(shutdownBound + CommandThread::defaultFinishBound);
}

Expected<void, Failure> VlcMediaPlayer::play()
{
    PlaybackStatus::StartRequest request = m_engine->status->requestStart();
    switch (request.answer) {
    case PlaybackStatus::StartRequest::Answer::NoMedia:
        return Failure{"再生する放送のアドレスがありません", {}};
    case PlaybackStatus::StartRequest::Answer::Repeat:
        return {};
    case PlaybackStatus::StartRequest::Answer::Started:
        break;
    }
    m_commands.post(
        [engine = m_engine, turn = request.turn, url = std::move(request.url)] { engine->start(turn, url); });
    return {};
}

bool VlcMediaPlayer::isPlaying() const
{
    return m_engine->status->isPlaying();
}

void VlcMediaPlayer::stop()
{
    m_engine->status->requestStop();
    m_commands.post([engine = m_engine] { engine->retire(); });
}

void VlcMediaPlayer::setMediaLocation(const QString& url)
{
    if (m_engine->status->setUrl(url.toStdString()))
        m_commands.post([engine = m_engine] { engine->retire(); });
}

bool VlcMediaPlayer::hasPlayedSinceStart() const
{
    return m_engine->status->hasPlayedSinceStart();
}

std::optional<Failure> VlcMediaPlayer::missingAudioOutput() const
{
    const std::string reported = m_engine->status->noAudioOutput();
    if (reported.empty())
        return std::nullopt;
    return Failure{withReason("音を出せる機器がありません", "音声出力: " + reported), {}};
}

QString VlcMediaPlayer::mediaLocation() const
{
    return QString::fromStdString(m_engine->status->url());
}

int VlcMediaPlayer::stopsUnderWay() const
{
    return m_engine->disposals.running();
}
