#include "settings/settings_location.h"

#include <cstdlib>
#include <sys/stat.h>

namespace settings_location {

std::vector<std::string> candidates()
{
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
        config = std::string(home) + "/.config";
    }
    std::vector<std::string> places = {std::string("./") + fileName};
    if (!config.empty()) {
        places.push_back(config + "/kelbaru-recorder/" + fileName);
    }
    return places;
}

std::string resolve(const std::optional<std::string>& named)
{
    if (named) {
        return *named;
    }
    const std::vector<std::string> places = candidates();
    for (const std::string& place : places) {
        struct stat info{};
        // lstat alone: looking must not open, and so never wait on, whatever is there.
        if (::lstat(place.c_str(), &info) == 0) {
            return place;
        }
    }
    return places.front();
}

} // namespace settings_location
