#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// What the live player has been asked for and what libVLC has reported since, shared by the
// threads that ask (the GUI thread, the monitor thread), the player thread and libVLC's own threads
// that deliver its events. Every method may be called from any thread and returns at once.
//
// Every start and every stop opens a new turn. A report counts only for the turn it belongs to, so
// that a player that was told to stop, but is still stuck in libVLC, can no longer make the player
// look as if it were playing.
class PlaybackStatus
{
public:
    using Turn = std::uint64_t;

    struct StartRequest
    {
        enum class Answer
        {
            NoMedia, // there is no address to play
            Repeat, // a start is already under way; nothing new is started
            Started, // the caller starts `url` as turn `turn`
        };
        Answer answer = Answer::NoMedia;
        Turn turn = 0;
        std::string url;
    };

    // Stores the address for the next start. True when a start was under way: it is over now, and the
    // caller lets go of what plays.
    bool setUrl(const std::string& url);
    std::string url() const;

    StartRequest requestStart();
    // Ends the current turn: isPlaying() answers false from now on.
    void requestStop();

    // Whether `turn` is still the current one, i.e. nothing was asked for since.
    bool isCurrent(Turn turn) const;

    // The player reached its playing state.
    void reportPlaying(Turn turn);
    // The stream gave the player something to play.
    void reportPlayable(Turn turn);
    // The start ended by itself: end of stream, an error, or it could not be made.
    void reportEnded(Turn turn);
    // The player's sound found no audio output, for `reason`. libVLC says so in its log, which names no
    // player, so this counts for the start under way, if any; the first reason of a start is kept.
    void reportNoAudioOutput(const std::string& reason);

    bool isPlaying() const;
    // Whether the latest start has found something to play, since it was asked for.
    bool hasPlayedSinceStart() const;
    // Why the latest start's sound has nowhere to go; empty while nothing said so since it was asked for.
    std::string noAudioOutput() const;

private:
    mutable std::mutex m_mutex;
    std::string m_url;
    Turn m_turn = 0;
    bool m_starting = false; // a start was asked for and has neither ended nor been stopped
    bool m_playing = false;
    bool m_played = false;
    std::string m_noAudioOutput;
};
