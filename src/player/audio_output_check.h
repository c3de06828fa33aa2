#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Reads libVLC's error messages for the one thing about sound a listener must be told: that it has
// nowhere to go.
//
// libVLC 3 has no event or query for that. On a machine without a sound card it still lists ALSA's
// "default" device, reads the volume as 100 and plays on; only its log says what happens. Each time a
// decoder has sound ready, libVLC tries to open the output, and when it cannot, its audio output logs
// why (the output module in its own words, e.g. alsa's "cannot open ALSA device …", then libVLC's own
// summaries, or "no suitable audio output module" when no module could be loaded at all), and the
// decoder then logs "failed to create audio output".
//
// Messages arrive from any of libVLC's threads; every method may be called from any thread.
class AudioOutputCheck
{
public:
    // The object type libVLC names for the messages of an audio output, and for those of a decoder.
    static constexpr std::string_view outputObject = "audio output";
    static constexpr std::string_view decoderObject = "decoder";

    // Takes one error message of libVLC's log: the type of the object that logged it, the module that
    // did, and its text. When it says that a decoder found no audio output, returns why, in libVLC's
    // words from the output's latest attempt: the output module's own where it gave some.
    std::optional<std::string> readError(std::string_view objectType, std::string_view module, std::string_view text);

private:
    std::mutex m_mutex;
    std::string m_moduleWords; // latest error of an output module, as "module: text"
    std::string m_coreWords; // latest error libVLC's core gave for an audio output
};
