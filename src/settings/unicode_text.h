#pragma once

#include <cstddef>
#include <string_view>

// Helpers for UTF-8 text that has already been validated.
namespace unicode_text {

struct Decoded
{
    char32_t codePoint;
    std::size_t length; // in bytes
};

// Decodes the code point starting at byte `pos`; invalid bytes come back as themselves with length 1.
Decoded decodeAt(std::string_view text, std::size_t pos);

// The white space of users' hand-edited files: ASCII blanks and line separators, the no-break and
// ideographic spaces and every other Unicode space separator.
bool isBlank(char32_t c);

using BlankTest = bool (*)(char32_t);

std::string_view trimmed(std::string_view text, BlankTest blank = isBlank);
std::string_view rightTrimmed(std::string_view text, BlankTest blank = isBlank);
// Number of blank code points before the first non-blank; a tab counts as one.
std::size_t leadingBlankCount(std::string_view text);

// Columns a terminal gives the code point: 2 for East Asian Wide and Fullwidth characters (kana, kanji, hangul,
// full-width forms, most emoji), 0 for combining marks and other characters of no width, 1 for the rest.
int columnsOf(char32_t c);
// Columns of the whole text, the sum of its code points'.
std::size_t displayWidth(std::string_view text);

// Byte offset of the first invalid UTF-8 sequence (overlong forms, surrogates and values beyond
// U+10FFFF included), or npos when the text is valid.
std::size_t firstInvalidUtf8(std::string_view bytes);

} // namespace unicode_text
