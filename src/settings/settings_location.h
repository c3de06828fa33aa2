#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where the recorder and the checker look for the settings file when no option names one: the
// current directory first, as always; then the user's configuration folder, so that a recorder
// started from the desktop menu (in the home folder) finds it too.
namespace settings_location {

inline constexpr char fileName[] = "settings_kelbaru.ini";

// A folder of the user's by the XDG rule: $<variable> when it is an absolute path, else $HOME/<underHome>;
// none when neither is set. For example userFolder("XDG_CONFIG_HOME", ".config").
std::optional<std::string> userFolder(const char* variable, std::string_view underHome);

// $XDG_CONFIG_HOME/kelbaru-recorder/settings_kelbaru.ini (by default under ~/.config): the user's own file, and
// where a first run puts a new one; none without a home folder.
std::optional<std::string> userFile();

// Every place looked at, in order: ./settings_kelbaru.ini (relative to the current directory), then userFile().
std::vector<std::string> candidates();

// The first candidate where something is (whatever it is), or none when there is nothing at any of them.
std::optional<std::string> existing();

// The file named on the command line, else the first candidate that exists (whatever it is: a
// folder there is reported when it is read), else the first candidate.
std::string resolve(const std::optional<std::string>& named);

} // namespace settings_location
