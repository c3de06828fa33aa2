#pragma once

#include <optional>
#include <string>
#include <string_view>

// The example settings file, with comments on every key: what a new user copies and edits.

// Its installed copy beside the running program, or, for a build that was not installed, the one in the source
// tree it was built from; nullopt when neither is there.
std::optional<std::string> exampleSettingsPath();
// The same for a program whose executable lies in `programDirectory`.
std::optional<std::string> exampleSettingsPath(std::string_view programDirectory);
