#include "player/audio_output_check.h"

#include <utility>

namespace {

// libVLC's core logs under this module name; anything else is a plugin speaking for itself.
constexpr std::string_view coreModule = "main";
constexpr std::string_view noOutput = "failed to create audio output";

// One line, for a log line: libVLC breaks some of its messages, e.g. after "could not be used:".
std::string oneLine(std::string_view text)
{
    std::string line;
    line.reserve(text.size());
    for (char c : text) {
        const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (space && (line.empty() || line.back() == ' '))
            continue;
        line.push_back(space ? ' ' : c);
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

} // namespace

std::optional<std::string> AudioOutputCheck::readError(std::string_view objectType, std::string_view module,
                                                       std::string_view text)
{
    std::lock_guard lock(m_mutex);
    if (objectType == outputObject) {
        if (module == coreModule)
            m_coreWords = oneLine(text);
        else
            m_moduleWords = std::string(module) + ": " + oneLine(text);
        return std::nullopt;
    }
    if (objectType != decoderObject || text != noOutput)
        return std::nullopt;
    // The next attempt gives its own words; stale ones from an earlier attempt must not stand for them.
    std::string moduleWords = std::exchange(m_moduleWords, {});
    std::string coreWords = std::exchange(m_coreWords, {});
    if (!moduleWords.empty())
        return moduleWords;
    if (!coreWords.empty())
        return coreWords;
    return std::string(noOutput);
}
