/*
 * Reads UTF-8 one code point at a time and builds terminal width, blank trimming and validation on
 * that. decodeAt is the shared step: the loops move on by the length it returns, which is at least
 * 1, so they end on malformed bytes too. Widths come from two sorted range tables. The trimmers
 * return views into the caller's text, which must outlive them. firstInvalidUtf8 adds the checks
 * decodeAt leaves out, such as overlong forms and surrogates.
 */
#include "settings/unicode_text.h"

#include <algorithm>
#include <iterator>

namespace unicode_text {

namespace {

// Plain char may be signed, in which case 0xE3 would compare as negative and miss the lead byte
// tests. pos must be inside the text.
unsigned char byteAt(std::string_view text, std::size_t pos)
{
    return static_cast<unsigned char>(text[pos]);
}

bool isContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

struct Range
{
    char32_t first;
    char32_t last;
};

// East Asian Width W and F, from Unicode's EastAsianWidth.txt, joined where they meet; in order.
constexpr Range wideRanges[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA4C6},   {0xA960, 0xA97C},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6B},   {0xFF01, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x16FF0, 0x16FF1}, {0x17000, 0x18CD5}, {0x18D00, 0x18D08},
    {0x1AFF0, 0x1B2FB}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
    {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
    {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
    {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF},
    {0x1FA70, 0x1FA7C}, {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD}, {0x1FABF, 0x1FAC5}, {0x1FACE, 0x1FADB},
    {0x1FAE0, 0x1FAE8}, {0x1FAF0, 0x1FAF8}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Combining marks and formatting characters that take no column of their own, as terminals treat them.
constexpr Range zeroWidthRanges[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},   {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF},   {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// The ranges must be in ascending order and not overlap, both ends included. upper_bound finds the
// first range starting after c, so only the one before it can hold c: for U+2330 in wideRanges
// that is 0x2329 to 0x232A, which ends too early, so the answer is false.
template <std::size_t N>
bool within(const Range (&ranges)[N], char32_t c)
{
    const Range* after = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                          [](char32_t value, const Range& range) { return value < range.first; });
    return after != std::begin(ranges) && c <= std::prev(after)->last;
}

} // namespace

int columnsOf(char32_t c)
{
    // Checked first: the kana voicing marks U+3099 and U+309A lie inside a wide block but combine.
    if (within(zeroWidthRanges, c)) {
        return 0;
    }
    // Control characters are in neither table, so a tab counts as one column.
    return within(wideRanges, c) ? 2 : 1;
}

std::size_t displayWidth(std::string_view text)
{
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded decoded = decodeAt(text, pos);
        width += static_cast<std::size_t>(columnsOf(decoded.codePoint));
        pos += decoded.length;
    }
    return width;
}

// pos must be less than text.size(). The lead byte gives the length and the top bits, and each
// continuation byte adds six: for E6 9C 88 cp goes 0x6, 0x19C, 0x6708, the letter 月.
Decoded decodeAt(std::string_view text, std::size_t pos)
{
    const unsigned char lead = byteAt(text, pos);
    std::size_t length = 1;
    char32_t cp = lead;
    if (lead >= 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else if (lead >= 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    }
    // ASCII and stray continuation bytes keep length 1 and end here, as does a sequence cut off by
    // the end of the text.
    if (length == 1 || pos + length > text.size()) {
        return {lead, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byteAt(text, pos + i);
        if (!isContinuation(b)) {
            // Only the lead is consumed, so the byte that broke the sequence is decoded on its own
            // next.
            return {lead, 1};
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, length};
}

bool isBlank(char32_t c)
{
    switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U'\x1C':
    case U'\x1D':
    case U'\x1E':
    case U'\x1F':
    case U' ':
    case U'\x85':
    case U'\xA0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
        return true;
    default:
        // U+200B, just past this range, is not blank although columnsOf gives it no width.
        return c >= U'\u2000' && c <= U'\u200A';
    }
}

// Counts code points, neither bytes nor columns: two U+3000 count as 2, though they take six bytes
// and four columns.
std::size_t leadingBlankCount(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decodeAt(text, pos);
        if (!isBlank(d.codePoint)) {
            break;
        }
        ++count;
        pos += d.length;
    }
    return count;
}

namespace {

std::size_t leadingBlankBytes(std::string_view text, BlankTest blank)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Decoded d = decodeAt(text, pos);
        if (!blank(d.codePoint)) {
            break;
        }
        pos += d.length;
    }
    return pos;
}

} // namespace

std::string_view rightTrimmed(std::string_view text, BlankTest blank)
{
    // Walk forward so multi-byte blanks are recognised; remember where the last non-blank ended.
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decodeAt(text, pos);
        pos += d.length;
        if (!blank(d.codePoint)) {
            // Inner blanks are kept because a later non-blank moves end past them: for "a b " end
            // goes to 1, then 3, and stays there. Text with only blanks leaves it at 0, giving an
            // empty view.
            end = pos;
        }
    }
    return text.substr(0, end);
}

std::string_view trimmed(std::string_view text, BlankTest blank)
{
    return rightTrimmed(text.substr(leadingBlankBytes(text, blank)), blank);
}

std::size_t firstInvalidUtf8(std::string_view bytes)
{
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const unsigned char lead = byteAt(bytes, pos);
        if (lead < 0x80) {
            ++pos;
            continue;
        }
        std::size_t length = 0;
        char32_t min = 0;
        // C0 and C1 could only start overlong forms and F5 upwards only values beyond U+10FFFF, so
        // they are refused along with stray continuation bytes.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            min = 0x10000;
        } else {
            return pos;
        }
        if (pos + length > bytes.size()) {
            return pos;
        }
        // Must come before decodeAt, which returns the lead itself for a broken sequence: C2 41
        // would give 0xC2, pass the two-byte minimum of 0x80 and count as valid.
        for (std::size_t i = 1; i < length; ++i) {
            if (!isContinuation(byteAt(bytes, pos + i))) {
                return pos;
            }
        }
        const char32_t cp = decodeAt(bytes, pos).codePoint;
        // min catches overlong forms, as E0 80 80 decodes to 0, below 0x800; F4 90 80 80 gives
        // 0x110000 and fails the upper limit.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return pos;
        }
        pos += length;
    }
    return std::string_view::npos;
}

} // namespace unicode_text
