#pragma once

#include <QString>

// The few player operations the listen button and the recording job rely on. One real
// implementation drives libVLC; tests implement it to provoke what libVLC will not do on demand.
class MediaPlayer
{
public:
    virtual ~MediaPlayer() = default;

    // 0 when the start was accepted (it then proceeds in the background), -1 when the player cannot
    // start, in particular while it has no media.
    virtual int play() = 0;
    // True from the moment the stream is open until it ends, fails or is stopped.
    virtual bool isPlaying() const = 0;
    // Returns once playback has stopped; harmless when nothing plays. Callable from any thread:
    // the recording job stops the player from the monitor thread.
    virtual void stop() = 0;
    // Makes a media for the network address, hands it to the player in place of any earlier one,
    // and parses it.
    virtual void setMediaLocation(const QString& url) = 0;
};
