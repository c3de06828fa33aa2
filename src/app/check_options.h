#pragma once

#include "settings/expected.h"
#include "settings/failure.h"

#include <optional>
#include <string>
#include <vector>

// kelbaru-check's command line.
namespace check_options {

enum class Action
{
    Report, // check the file and list what is wrong
    DumpJson, // every value as the recorder fetches it
    Help,
    Version,
};

struct Request
{
    Action action = Action::Report;
    std::optional<std::string> file; // nullopt: the file the recorder would use
};

// The arguments after the program's name. A mistake comes back as one Japanese line naming it and saying where the
// help is (no place of its own: where is empty); the caller prints it on stderr and exits with status 2.
Expected<Request, Failure> parse(const std::vector<std::string>& arguments);

std::string helpText();
std::string versionText();

} // namespace check_options
