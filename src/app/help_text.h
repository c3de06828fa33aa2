#pragma once

#include <string>
#include <vector>

// The option list of both programs' --help. A terminal gives kana and kanji two columns each, so the descriptions
// are lined up by the columns the text takes on screen rather than by its characters.
namespace help_text {

inline constexpr std::size_t terminalWidth = 80;

struct Entry
{
    std::string names; // "-h, --help", "--settings <ファイル>"
    std::string description;
};

// One line per entry, "  names  description": every description starts at the same column, two blanks after the
// widest names, and a description too long for terminalWidth goes on in that column on the next lines. It breaks
// at blanks and between Japanese characters, never inside a word or a path, and keeps 、。」） off a line's start.
std::string columns(const std::vector<Entry>& entries);

// The text cut into lines of at most `width` columns where it may break (a single piece that is wider stands alone).
std::vector<std::string> wrapped(const std::string& text, std::size_t width);

} // namespace help_text
