#pragma once

#include <string>
#include <string_view>
#include <vector>

// Splits a command line at spaces and tabs outside double quotes. The quotes are removed, and text
// next to a quoted run with no blank between belongs to the same argument. Backslashes are ordinary
// characters, so Windows paths survive; an unclosed quote runs to the end of the line.
std::vector<std::string> splitCommandLine(std::string_view line);
