/*
 * Supplies the wording for failure messages, joining the program's own sentence with a reason from
 * elsewhere.
 */
#include "settings/failure.h"

#include <system_error>

std::string systemReason(int error)
{
    return std::system_category().message(error);
}

std::string withReason(std::string_view ours, std::string_view theirs)
{
    std::string text(ours);
    if (!theirs.empty()) {
        text.append("（").append(theirs).append("）");
    }
    return text;
}
