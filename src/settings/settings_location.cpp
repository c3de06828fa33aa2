/*
 * Works out which path the settings file should be read from, using the environment and a look at
 * the disk. A named file wins outright; otherwise the candidates are tried in order. The
 * environment is read afresh on each call, so results can change if it or the current directory
 * does.
 */
#include "settings/settings_location.h"

#include <cstdlib>
#include <sys/stat.h>
#include <utility>

namespace settings_location {

std::optional<std::string> userFolder(const char* variable, std::string_view underHome)
{
    // A relative value is ignored, as the XDG rule asks, and HOME is tried instead.
    if (const char* xdg = std::getenv(variable); xdg && xdg[0] == '/') {
        return std::string(xdg);
    }
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
        return std::string(home) + "/" + std::string(underHome);
    }
    return std::nullopt;
}

std::optional<std::string> userFile()
{
    if (const std::optional<std::string> config = userFolder("XDG_CONFIG_HOME", ".config")) {
        return *config + "/kelbaru-recorder/" + fileName;
    }
    return std::nullopt;
}

std::vector<std::string> candidates()
{
    std::vector<std::string> places = {std::string("./") + fileName};
    if (std::optional<std::string> mine = userFile()) {
        places.push_back(std::move(*mine));
    }
    return places;
}

std::optional<std::string> existing()
{
    for (const std::string& place : candidates()) {
        struct stat info
        {
        };
        // lstat alone: looking must not open, and so never wait on, whatever is there.
        if (::lstat(place.c_str(), &info) == 0) {
            return place;
        }
    }
    return std::nullopt;
}

std::string resolve(const std::optional<std::string>& named)
{
    if (named) {
        return *named;
    }
    // candidates() holds at least the current directory's file, so front() is valid even without a
    // home folder.
    return existing().value_or(candidates().front());
}

} // namespace settings_location
