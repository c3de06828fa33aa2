#pragma once

#include <string>
#include <string_view>

// What went wrong, as the user reads it: one Japanese sentence that names what is wrong and where, and the place
// itself (a file, a folder, a socket, a line of a message) for whoever needs it apart from the sentence. A library's
// English reason may stand in parentheses inside the sentence, never in place of it.
struct Failure
{
    std::string text;
    std::string where; // empty when it happened nowhere in particular
};

// The system's own words for an errno value.
std::string systemReason(int error);

// Our words, then theirs in parentheses: 「書けません（No space left on device）」. Without theirs, ours alone.
std::string withReason(std::string_view ours, std::string_view theirs);
