#pragma once

#include "player/media_player.h"

#include <atomic>

namespace testsupport {

// A player with nothing to play, for window tests that are not about listening.
class SilentPlayer final : public MediaPlayer
{
public:
    Expected<void, Failure> play() override { return Failure{"再生する放送のアドレスがありません", {}}; }
    bool isPlaying() const override { return false; }
    void stop() override { ++stops; }
    void setMediaLocation(const QString&) override { }
    bool hasPlayedSinceStart() const override { return false; }

    std::atomic<int> stops{0};
};

} // namespace testsupport
