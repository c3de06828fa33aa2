#pragma once

#include <string>

// What went wrong, as the user reads it: one Japanese sentence that names what is wrong and where, and the place
// itself (a file, a folder, a socket, a line of a message) for whoever needs it apart from the sentence. A library's
// English reason may stand in parentheses inside the sentence, never in place of it.
struct Failure
{
    std::string text;
    std::string where; // empty when it happened nowhere in particular
};
