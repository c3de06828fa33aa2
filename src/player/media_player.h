#pragma once

#include "settings/expected.h"
#include "settings/failure.h"

#include <QString>
#include <optional>

// The few player operations the listen button and the recording job rely on. One real
// implementation drives libVLC; tests implement it to provoke what libVLC will not do on demand.
//
// Every operation returns at once, whatever the stream or its server does: a stalled stream must
// neither freeze the window nor hold up a recording. Starting and stopping proceed in the background.
class MediaPlayer
{
public:
    virtual ~MediaPlayer() = default;

    // Why not, at once, when the player cannot start, in particular while it has no media. Otherwise the
    // start is under way in the background; asking again meanwhile starts nothing new.
    virtual Expected<void, Failure> play() = 0;
    // True from the moment the stream is open until it ends, fails or is stopped; false from the
    // moment stop() is called.
    virtual bool isPlaying() const = 0;
    // Asks playback to stop and returns at once; harmless when nothing plays. Callable from any thread:
    // the recording job stops the player from the monitor thread.
    virtual void stop() = 0;
    // The network address to play from the next start on, in place of any earlier one; stops what plays.
    virtual void setMediaLocation(const QString& url) = 0;
    // Whether the stream of the latest start has given the player something to play since that start:
    // false from each play() that starts anew until then, and it stays so for a start that fails.
    virtual bool hasPlayedSinceStart() const = 0;
    // Nothing unless the sound of the latest start has nowhere to go, no audio output being usable; then
    // that, with what the player reported about it. Playback goes on meanwhile, silent. A player that
    // always has an output keeps this answer.
    virtual std::optional<Failure> missingAudioOutput() const { return std::nullopt; }
};
