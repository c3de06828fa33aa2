// libFuzzer entry: reads arbitrary bytes as a settings file and then as the recorder does, into typed values
// (times of day, week_table numbers and letters, dulation, the ffmpegdir words), and asks every question the
// program asks of them.
// Besides crashes, hangs and leaks, it stops when a typed value disagrees with its own text.
#include "settings/command_line.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "settings/settings_check.h"
#include "settings/time_of_day.h"
#include "settings/week_table.h"
#include "settings/whole_number.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

// Needs a value from 0 to 99: 7 gives "07" and 42 gives "42", while 100 would put the character
// after '9' in front. The caller checks the range first.
std::string twoDigits(int value)
{
    return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
}

void checkTimeOfDay(const SlotSettings& slot)
{
    // startTime has three states: a failure, a success without a time, and a success with one.
    // This test catches the first, the test of value() below the second.
    if (!slot.startTime) {
        require(!slot.startTime.error().text.empty(), "an unreadable stime says why");
        return;
    }
    if (!slot.startTime.value()) {
        require(slot.pattern.ok() && !slot.pattern.value().usesStartTime(),
                "only a pattern that needs no start time goes without one");
        return;
    }
    const TimeOfDay time = *slot.startTime.value();
    require(time.hour >= 0 && time.hour < 24 && time.minute >= 0 && time.minute < 60 && time.second >= 0
                && time.second < 60,
            "a time of day lies within the day");
    require(slot.startText.text.ok(), "a start time comes from a text");
    const auto again = parseTimeOfDay(*slot.startText);
    require(again.ok() && again.value() == time, "stime reads the same twice");
    // Goes through text built from the parsed fields, so a parser that swaps two of them is caught
    // even if it does so on both reads: 7, 5 and 9 become "07:05:09".
    const auto written =
        parseTimeOfDay(twoDigits(time.hour) + ":" + twoDigits(time.minute) + ":" + twoDigits(time.second));
    require(written.ok() && written.value() == time, "a time of day written as HH:MM:SS reads back the same");
}

// The weekdays the letters of a week_table name, read without the parser: each of 月火水木金土日, except a 日 that
// ends 「曜日」 (unless 曜 follows it, as in 「月曜日曜」).
std::bitset<7> lettersIn(std::string_view text)
{
    // The index serves as bit number and, in checkPattern, is compared with the value of Weekday,
    // so the order must stay Monday 0 to Sunday 6.
    static const std::string_view letters[] = {"月", "火", "水", "木", "金", "土", "日"};
    const std::string_view mark = "曜";
    std::bitset<7> days;
    // Steps through bytes, not letters. A UTF-8 letter starts with a byte that cannot occur inside
    // another, so no match begins in the middle of one. substr cuts a short tail instead of
    // reading past the end.
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        for (std::size_t i = 0; i < 7; ++i) {
            if (text.substr(pos, letters[i].size()) != letters[i]) {
                continue;
            }
            // In 「月曜日」 the 日 starts at byte 6, with 曜 in bytes 3 to 5 and nothing after it, so
            // just bit 0 is set. In 「月曜日曜」 a second 曜 follows at byte 9, so bits 0 and 6 are set.
            // Testing pos first keeps the unsigned subtraction from wrapping.
            const bool endsMark = i == 6 && pos >= mark.size() && text.substr(pos - mark.size(), mark.size()) == mark
                && text.substr(pos + letters[i].size(), mark.size()) != mark;
            if (!endsMark) {
                days.set(i);
            }
        }
    }
    return days;
}

void checkPattern(const SlotSettings& slot)
{
    if (!slot.pattern) {
        require(!slot.pattern.error().text.empty(), "an unreadable week_table says why");
        require(slot.whyNeverDue().has_value(), "an unreadable week_table records nothing, and says so");
        return;
    }
    const WeekPattern& pattern = slot.pattern.value();
    require(slot.patternText.text.ok(), "a week_table comes from a text");
    const auto again = parseWeekTable(*slot.patternText);
    require(again.ok() && again.value() == pattern, "week_table reads the same twice");
    const std::optional<WeekTableRow> row = pattern.row();
    // number() tells which reading the text had. A number is held against the table functions,
    // called with the bare number, and letters against lettersIn.
    if (const std::optional<std::int64_t> number = pattern.number()) {
        const auto asNumber = parseWholeNumber(*slot.patternText);
        require(asNumber.ok() && asNumber.value() == *number, "a week_table number is the text's whole number");
        require(row.has_value() == weekTableRow(*number).has_value(), "a number's row is the table's");
        require(pattern.words() == describePattern(*number), "a number's days are the table's");
        require(pattern.usesStartTime() == patternUsesStartTime(*number),
                "a number needs a start time as the table says");
    } else {
        // Letters: the days are exactly the letters written, Monday first, in words as written in letters.
        require(!parseWholeNumber(*slot.patternText).ok(), "weekday letters are no whole number");
        require(row.has_value(), "weekday letters always record");
        const std::bitset<7> written = lettersIn(*slot.patternText);
        require(written.any(), "weekday letters name a day");
        if (written.all()) {
            require(row->kind == WeekTableRow::Kind::Daily, "all seven days are every day");
        } else {
            // armed collects the days seen and last the latest index. The first day passes because
            // armed is empty; after it an index must be strictly higher, so 0, 2, 4 passes while
            // 0, 2, 2 or 2, 0 stops the run.
            std::bitset<7> armed;
            std::size_t last = 0;
            for (const Weekday day : row->days) {
                const auto index = static_cast<std::size_t>(day);
                require(armed.none() || index > last, "weekdays are registered Monday first, each once");
                armed.set(index);
                last = index;
            }
            require(row->kind == WeekTableRow::Kind::Weekly && armed == written, "the letters' days are armed");
            // Sizes count bytes: a weekday letter takes three in UTF-8, so Monday, Wednesday and
            // Friday give nine.
            require(row->words.size() == written.count() * std::string_view("月").size(),
                    "the days in words are one letter each");
        }
    }
    if (!row) {
        require(pattern.words().empty(), "a number outside the table has no days");
        require(!pattern.usesStartTime(), "a number outside the table needs no start time");
        require(slot.whyNeverDue().has_value(), "a number outside the table records nothing, and says so");
        return;
    }
    require(pattern.words() == row->words && !row->words.empty(), "a row's days have words");
    // Comparing the two truth values checks both directions: a Weekly row must name days, and a
    // row of another kind must not.
    require((row->kind == WeekTableRow::Kind::Weekly) == !row->days.empty(), "weekly rows, and only they, name days");
    require(pattern.usesStartTime() == (row->kind != WeekTableRow::Kind::Every),
            "every row but the interval needs a start time");
    // ok() also holds for a start time that is absent without a failure, as an interval row may
    // have, and such a row must record too.
    if (slot.startTime.ok()) {
        require(!slot.whyNeverDue().has_value(), "a row with a usable start time records");
    }
}

void checkDuration(const SlotSettings& slot)
{
    if (!slot.minutes) {
        require(!slot.minutes.error().text.empty(), "an unusable dulation says why");
        return;
    }
    require(slot.minutes.value() >= 1 && slot.minutes.value() <= settings_check::longestProgrammeMinutes,
            "a programme lasts a minute to a week");
    require(slot.durationText.text.ok(), "a length comes from a text");
    const auto again = settings_check::parseDuration(*slot.durationText);
    require(again.ok() && again.value() == slot.minutes.value(), "dulation reads the same twice");
}

void checkFfmpegCommand(const StationSettings& station)
{
    if (!station.ffmpegdir) {
        require(station.ffmpegCommand.empty(), "no words without an ffmpegdir");
        require(!station.ffmpegdir.reason().empty(), "a missing ffmpegdir says why");
        return;
    }
    // Works out the expected words apart from the reader: the text is split first and the tilde
    // replaced afterwards, so blanks in the home folder's name do not split the word.
    std::vector<std::string> words = splitCommandLine(*station.ffmpegdir);
    // The executable's leading ~/ is the home folder, when there is one to name and the text has no NUL.
    const char* home = std::getenv("HOME");
    if (!words.empty() && words.front().starts_with("~/") && home != nullptr && home[0] == '/'
        && (*station.ffmpegdir).find('\0') == std::string::npos) {
        std::string folder = home;
        // HOME may end in slashes, while the rest of the word keeps its own: "/home/u/" and
        // "~/bin/ffmpeg" give "/home/u/bin/ffmpeg". A HOME of "/" shrinks to nothing and gives
        // "/bin/ffmpeg".
        while (!folder.empty() && folder.back() == '/') {
            folder.pop_back();
        }
        words.front() = folder + words.front().substr(1);
    }
    require(station.ffmpegCommand == words, "ffmpegdir splits the same twice");
    // Each word quoted and the words joined by a blank: the same words come back.
    std::string quoted;
    // Quotes keep a word with blanks in one piece: the two words a b and c become "a b" "c". A
    // quote inside a word would end it early, hence the check before it is added.
    for (const std::string& word : station.ffmpegCommand) {
        require(word.find('"') == std::string::npos, "the quotes are taken out of the words");
        quoted += (quoted.empty() ? "\"" : " \"") + word + "\"";
    }
    require(splitCommandLine(quoted) == station.ffmpegCommand, "quoted words split into themselves");
    // The program's own check of the words must cope with any of them.
    (void)settings_check::ffmpegCommandProblem(station.ffmpegCommand);
}

void checkSlot(const SlotSettings& slot, int number)
{
    require(slot.number == number && slot.section == settings_check::slotSection(number), "slots are in order");
    checkTimeOfDay(slot);
    checkPattern(slot);
    checkDuration(slot);
    // Works one way: a slot with no reason against it must have these values, but a refused one
    // may have them too. buttonStyle is not among them.
    if (!slot.whyNotSelectable()) {
        require(slot.title && slot.startText && slot.durationText && slot.fileBase && slot.patternText && slot.comment
                    && slot.pattern.ok(),
                "a selectable slot has its values");
    }
    require(!slot.summary().empty(), "every slot has a summary");
    for (const SettingText* text : {&slot.title, &slot.startText, &slot.durationText, &slot.fileBase, &slot.patternText,
                                    &slot.comment, &slot.buttonStyle}) {
        if (!*text) {
            require(!text->shown().empty(), "a missing value is shown as something");
            require(!text->fetchMessage().empty(), "a missing value says why");
        } else if ((**text).find('\0') == std::string::npos) {
            require(text->shown() == **text, "a value is shown as it is");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto ini = IniFile::parse(bytes, "settings_kelbaru.ini");
    // A file that does not parse gives nothing to type; fuzz_ini_file.cpp checks that such a
    // failure has a text.
    if (!ini.ok()) {
        return 0;
    }
    const RecorderSettings settings = readRecorderSettings(ini.value());
    checkFfmpegCommand(settings.station);
    // Slots are numbered from 1, so the last number is slotCount itself.
    for (int number = 1; number <= settings_check::slotCount; ++number) {
        checkSlot(settings.slot(number), number);
    }
    for (const settings_check::Finding& finding : settings.findings) {
        require(!finding.reason.empty() && !finding.message().empty(), "a finding says what is wrong");
    }
    // The condition asks whether a value is lacking at all; *missing is then the setting itself,
    // and its negation means that the fetch failed.
    if (const std::optional<SettingText> missing = settings.missingWindowValue()) {
        require(!*missing, "the value the window lacks is one that could not be fetched");
    }
    // What kelbaru-check reports from the same file must cope with it too.
    for (const settings_check::Finding& finding : readRecorderSettings(ini.value()).findings) {
        require(!finding.message().empty(), "a check's finding says what is wrong");
    }
    return 0;
}
