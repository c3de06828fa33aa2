#include "settings/unicode_text.h"

namespace unicode_text {

namespace {

unsigned char byteAt(std::string_view text, std::size_t pos)
{
    return static_cast<unsigned char>(text[pos]);
}

bool isContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

} // namespace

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
    if (length == 1 || pos + length > text.size()) {
        return {lead, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byteAt(text, pos + i);
        if (!isContinuation(b)) {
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
        return c >= U'\u2000' && c <= U'\u200A';
    }
}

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
        for (std::size_t i = 1; i < length; ++i) {
            if (!isContinuation(byteAt(bytes, pos + i))) {
                return pos;
            }
        }
        const char32_t cp = decodeAt(bytes, pos).codePoint;
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return pos;
        }
        pos += length;
    }
    return std::string_view::npos;
}

} // namespace unicode_text
