#include "settings/whole_number.h"

#include "settings/unicode_text.h"

#include <limits>
#include <optional>

namespace {

std::optional<int> digitValue(char32_t c)
{
    if (c >= U'0' && c <= U'9') {
        return static_cast<int>(c - U'0');
    }
    if (c >= U'\uFF10' && c <= U'\uFF19') { // full-width digits, as an IME types them
        return static_cast<int>(c - U'\uFF10');
    }
    return std::nullopt;
}

// The file separators U+001C to U+001F count as blanks in the settings file but not around numbers.
bool isNumberBlank(char32_t c)
{
    return unicode_text::isBlank(c) && !(c >= U'\x1C' && c <= U'\x1F');
}

} // namespace

Expected<std::int64_t, Failure> parseWholeNumber(std::string_view text)
{
    const std::string_view body = unicode_text::trimmed(text, isNumberBlank);
    const std::string quoted = "「" + std::string(text) + "」";
    if (body.empty()) {
        return Failure{"値が空です（整数を書いてください）", {}};
    }
    std::size_t pos = 0;
    const bool negative = body.front() == '-';
    if (body.front() == '+' || body.front() == '-') {
        ++pos;
    }
    // Accumulate as a negative number so that the most negative 64-bit value fits too.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    bool lastWasDigit = false;
    bool anyDigit = false;
    while (pos < body.size()) {
        const unicode_text::Decoded d = unicode_text::decodeAt(body, pos);
        pos += d.length;
        if (d.codePoint == U'_' && lastWasDigit) {
            lastWasDigit = false;
            continue;
        }
        const std::optional<int> digit = digitValue(d.codePoint);
        if (!digit) {
            return Failure{"整数ではありません: " + quoted, {}};
        }
        if (value < (lowest + *digit) / 10) {
            return Failure{"整数が大きすぎます: " + quoted, {}};
        }
        value = value * 10 - *digit;
        lastWasDigit = true;
        anyDigit = true;
    }
    if (!anyDigit || !lastWasDigit) {
        return Failure{"整数ではありません: " + quoted, {}};
    }
    if (!negative) {
        if (value == lowest) {
            return Failure{"整数が大きすぎます: " + quoted, {}};
        }
        value = -value;
    }
    return value;
}
