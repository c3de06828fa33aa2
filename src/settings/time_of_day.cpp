/*
 * Reads a time of day by cutting the trimmed text at its colons and checking first the shape of
 * the pieces, then their digits, and last their range.
 */
#include "settings/time_of_day.h"

#include "settings/unicode_text.h"

#include <vector>

namespace {

const char* const expectedForm = "（06:45 や 23:30:00 のように 24 時間制の 時:分 か 時:分:秒 で書いてください）";

bool allAsciiDigits(std::string_view text)
{
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return !text.empty();
}

} // namespace

Expected<TimeOfDay, Failure> parseTimeOfDay(std::string_view text)
{
    const std::string_view body = unicode_text::trimmed(text);
    const std::string quoted = "「" + std::string(text) + "」";
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t colon; (colon = body.find(':', start)) != std::string_view::npos; start = colon + 1) {
        fields.push_back(body.substr(start, colon - start));
    }
    // The piece behind the last colon counts too, so 「6:45:」 has three fields and fails on the
    // empty third.
    fields.push_back(body.substr(start));

    // The count is tested first, so that fields[1] and fields[2] are read only when they exist.
    const bool shapeOk = (fields.size() == 2 || fields.size() == 3) && fields[0].size() >= 1 && fields[0].size() <= 2
        && fields[1].size() == 2 && (fields.size() == 2 || fields[2].size() == 2);
    bool digitsOk = shapeOk;
    for (const std::string_view f : fields) {
        digitsOk = digitsOk && allAsciiDigits(f);
    }
    if (!digitsOk) {
        return Failure{"時刻として読めません: " + quoted + expectedForm, {}};
    }
    // At most two digits get here, so n stays below 100 and cannot overflow.
    auto number = [](std::string_view f) {
        int n = 0;
        for (const char c : f) {
            n = n * 10 + (c - '0');
        }
        return n;
    };
    TimeOfDay t{number(fields[0]), number(fields[1]), fields.size() == 3 ? number(fields[2]) : 0};
    // 23:59:59 is the latest time taken; 24:00 is refused.
    if (t.hour > 23 || t.minute > 59 || t.second > 59) {
        return Failure{"ありえない時刻です: " + quoted + expectedForm, {}};
    }
    return t;
}
