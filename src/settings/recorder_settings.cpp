#include "settings/recorder_settings.h"

#include "settings/command_line.h"
#include "settings/ini_file.h"
#include "settings/week_table.h"
#include "settings/whole_number.h"

#include <cstdlib>
#include <initializer_list>
#include <string_view>

using settings_check::Finding;

namespace {

// The key names of the file. This is the only place that spells them.
constexpr std::string_view ffmpegdirKey = "ffmpegdir";
constexpr std::string_view data4Key = "data4";
constexpr std::string_view streamurlKey = "streamurl";
constexpr std::string_view channelKey = "channel";
constexpr std::string_view stimeKey = "stime";
constexpr std::string_view dulationKey = "dulation";
constexpr std::string_view fileNameKey = "file_name";
constexpr std::string_view weekTableKey = "week_table";
constexpr std::string_view weekCommentKey = "week_comment";
constexpr std::string_view backColorKey = "back_color";
constexpr std::string_view marginBeforeKey = "margin_before";
constexpr std::string_view marginAfterKey = "margin_after";
constexpr std::string_view keepKey = "keep";

SettingText fetch(const IniFile& ini, const std::string& section, std::string_view key)
{
    SettingText setting;
    setting.section = section;
    setting.key = std::string(key);
    setting.line = ini.lineOf(section, key);
    setting.text = ini.get(section, key);
    return setting;
}

// The order matters: the text may be dereferenced only once it is known to be there. Callers use
// this to skip a value that reportFetches has already reported.
bool usable(const SettingText& setting)
{
    return setting && !settings_check::nulProblem(*setting);
}

// An optional key is absent when neither its section nor DEFAULT has it; one that is there but cannot be fetched
// is a finding like any other.
bool absent(const SettingText& setting)
{
    return !setting && setting.line == 0;
}

// A margin as written where it stands (SECTION1 or a slot of its own): a finding for a text that cannot be used.
void reportMarginText(std::vector<Finding>& findings, const SettingText& setting)
{
    if (absent(setting)) {
        return;
    }
    if (!setting) {
        findings.push_back(setting.fetchFinding());
        return;
    }
    if (const Expected<std::int64_t, Failure> seconds = settings_check::parseMargin(*setting); !seconds) {
        findings.push_back(setting.finding(seconds.error().text));
    }
}

void add(std::vector<Finding>& findings, const SettingText& setting, std::optional<Failure> problem)
{
    if (problem) {
        findings.push_back(setting.finding(std::move(problem->text)));
    }
}

// What could not be fetched or holds a NUL, in the order given; a missing section is one finding for all its keys.
void reportFetches(std::vector<Finding>& findings, const IniFile& ini, const std::string& section,
                   std::initializer_list<const SettingText*> settings)
{
    if (!ini.hasSection(section)) {
        findings.push_back({section, {}, 0, "セクション [" + section + "] がありません"});
        return;
    }
    for (const SettingText* setting : settings) {
        if (!*setting) {
            findings.push_back(setting->fetchFinding());
        } else {
            add(findings, *setting, settings_check::nulProblem(**setting));
        }
    }
}

// A leading "~/" means the home folder, as in a shell, so that a file written for one user works for another.
// "~user/" and a "~" alone stay as written. Each expansion is said, and so is a home folder that cannot be used.
std::string withHomeFolder(const std::string& path, const SettingText& setting, std::vector<Finding>& findings)
{
    if (!path.starts_with("~/")) {
        return path;
    }
    const char* home = std::getenv("HOME");
    // A relative HOME is refused because the result would then depend on the current directory.
    if (home == nullptr || home[0] != '/') {
        findings.push_back(setting.finding("「~/」をホームフォルダーにできません（環境変数 HOME がないか、/ で始まって"
                                           "いません）。書かれたとおり「"
                                           + path + "」として扱います"));
        return path;
    }
    std::string expanded = home;
    // Slashes are stripped here because the rest of the path brings its own: HOME "/home/u/" with
    // "~/rec/" gives "/home/u/rec/". HOME "/" shrinks to nothing and gives "/rec/", not "//rec/".
    while (!expanded.empty() && expanded.back() == '/') {
        expanded.pop_back();
    }
    expanded += path.substr(1);
    Finding said = setting.finding("「~/」をホームフォルダーとして「" + expanded + "」にしました");
    said.informational = true;
    findings.push_back(std::move(said));
    return expanded;
}

StationSettings readStation(const IniFile& ini, std::vector<Finding>& findings)
{
    const std::string section(settings_check::generalSection);
    StationSettings station;
    station.fileName = ini.fileName();
    station.ffmpegdir = fetch(ini, section, ffmpegdirKey);
    station.data4 = fetch(ini, section, data4Key);
    station.streamurl = fetch(ini, section, streamurlKey);
    station.marginBefore = fetch(ini, section, marginBeforeKey);
    station.marginAfter = fetch(ini, section, marginAfterKey);
    if (station.ffmpegdir) {
        station.ffmpegCommand = splitCommandLine(*station.ffmpegdir);
    }

    reportFetches(findings, ini, section, {&station.ffmpegdir, &station.data4, &station.streamurl});
    reportMarginText(findings, station.marginBefore);
    reportMarginText(findings, station.marginAfter);
    if (usable(station.ffmpegdir)) {
        // Only the executable: an option that looks like a path is FFmpeg's business.
        if (!station.ffmpegCommand.empty()) {
            station.ffmpegCommand.front() = withHomeFolder(station.ffmpegCommand.front(), station.ffmpegdir, findings);
        }
        add(findings, station.ffmpegdir, settings_check::ffmpegCommandProblem(station.ffmpegCommand));
    }
    if (usable(station.data4)) {
        station.data4.text = withHomeFolder(*station.data4, station.data4, findings);
        add(findings, station.data4, settings_check::outputDirectoryProblem(*station.data4));
    }
    if (usable(station.streamurl)) {
        const std::optional<Failure> problem = settings_check::streamUrlProblem(*station.streamurl);
        add(findings, station.streamurl, problem);
        if (const std::optional<std::string> note = settings_check::streamUrlNote(*station.streamurl);
            !problem && note) {
            Finding said = station.streamurl.finding(*note);
            said.informational = true;
            findings.push_back(std::move(said));
        }
    }
    return station;
}

// Why a text could not be fetched, said as a value's reason is: without the section and key.
Failure unfetched(const SettingText& setting)
{
    return {setting.reason(), setting.text.error().where};
}

Expected<std::optional<TimeOfDay>, Failure> startTimeOf(const SlotSettings& slot)
{
    if (slot.pattern && !slot.pattern.value().usesStartTime()) {
        return std::optional<TimeOfDay>();
    }
    if (!slot.startText) {
        return unfetched(slot.startText);
    }
    const Expected<TimeOfDay, Failure> parsed = parseTimeOfDay(*slot.startText);
    if (!parsed) {
        return parsed.error();
    }
    return std::optional(parsed.value());
}

// Optional: a file without it keeps every recording, as before the key existed.
void readKeep(const IniFile& ini, SlotSettings& slot, std::vector<Finding>& findings)
{
    if (!ini.hasSection(slot.section) || ini.lineOf(slot.section, keepKey) == 0) {
        return;
    }
    slot.keepText = fetch(ini, slot.section, keepKey);
    if (!slot.keepText) {
        findings.push_back(slot.keepText.fetchFinding());
        return;
    }
    if (const std::optional<Failure> nul = settings_check::nulProblem(*slot.keepText)) {
        add(findings, slot.keepText, nul);
        return;
    }
    const Expected<std::int64_t, Failure> count = parseWholeNumber(*slot.keepText);
    if (!count || count.value() < 1) {
        findings.push_back(slot.keepText.finding("残す録音の数 「" + *slot.keepText
                                                 + "」 は 1 以上の整数ではありません。古い録音は削除しません"));
        return;
    }
    slot.keep = count.value();
}

// The seconds of a margin that the slot records with: 0 for one that is absent, cannot be used (SECTION1's was
// reported with SECTION1) or is longer than the programme itself, which is far likelier a slip than a wish.
std::int64_t marginOf(const SettingText& setting, bool own, const SlotSettings& slot, std::vector<Finding>& findings)
{
    if (own) {
        reportMarginText(findings, setting);
    }
    if (!setting) {
        return 0;
    }
    const Expected<std::int64_t, Failure> seconds = settings_check::parseMargin(*setting);
    if (!seconds) {
        return 0;
    }
    if (slot.minutes && seconds.value() > slot.minutes.value() * 60) {
        const std::string whose =
            own ? std::string() : "[" + slot.section + "] の番組「" + slot.title.shown() + "」では";
        findings.push_back(setting.finding(whose + "余裕 「" + *setting + "」 秒が番組の長さ（"
                                           + std::to_string(slot.minutes.value()) + " 分）より長いため使いません。"
                                           + "余裕なしで録音します"));
        return 0;
    }
    return seconds.value();
}

SlotSettings readSlot(const IniFile& ini, int number, const StationSettings& station, std::vector<Finding>& findings)
{
    SlotSettings slot;
    slot.number = number;
    slot.section = settings_check::slotSection(number);
    slot.title = fetch(ini, slot.section, channelKey);
    slot.startText = fetch(ini, slot.section, stimeKey);
    slot.durationText = fetch(ini, slot.section, dulationKey);
    slot.fileBase = fetch(ini, slot.section, fileNameKey);
    slot.patternText = fetch(ini, slot.section, weekTableKey);
    slot.comment = fetch(ini, slot.section, weekCommentKey);
    slot.buttonStyle = fetch(ini, slot.section, backColorKey);
    slot.marginBeforeText = fetch(ini, slot.section, marginBeforeKey);
    slot.marginAfterText = fetch(ini, slot.section, marginAfterKey);
    const bool ownBefore = !absent(slot.marginBeforeText);
    const bool ownAfter = !absent(slot.marginAfterText);
    if (!ownBefore) {
        slot.marginBeforeText = station.marginBefore;
    }
    if (!ownAfter) {
        slot.marginAfterText = station.marginAfter;
    }

    // Parsed from the text as fetched, NUL and all: a NUL makes no pattern and no time.
    slot.pattern = slot.patternText ? parseWeekTable(*slot.patternText)
                                    : Expected<WeekPattern, Failure>(unfetched(slot.patternText));
    slot.startTime = startTimeOf(slot);
    slot.minutes = slot.durationText ? settings_check::parseDuration(*slot.durationText)
                                     : Expected<std::int64_t, Failure>(unfetched(slot.durationText));

    reportFetches(findings, ini, slot.section,
                  {&slot.title, &slot.startText, &slot.durationText, &slot.fileBase, &slot.patternText, &slot.comment,
                   &slot.buttonStyle});
    if (usable(slot.patternText)) {
        add(findings, slot.patternText, settings_check::patternProblem(slot.pattern));
    }
    if (usable(slot.durationText) && !slot.minutes) {
        add(findings, slot.durationText, slot.minutes.error());
    }
    if (usable(slot.fileBase)) {
        add(findings, slot.fileBase, settings_check::fileNameProblem(*slot.fileBase, fileNameKey));
    }
    // startTime fails only where the time is needed, and an unreadable week_table counts as needing it, so
    // both mistakes show at once.
    if (usable(slot.startText) && !slot.startTime) {
        findings.push_back(slot.startText.finding(slot.startTime.error().text + "。この番組は録音されません"));
    }
    // Only for a slot the file has: SECTION1's margins are no news for a slot that is not there.
    if (ini.hasSection(slot.section)) {
        slot.marginBefore = marginOf(slot.marginBeforeText, ownBefore, slot, findings);
        slot.marginAfter = marginOf(slot.marginAfterText, ownAfter, slot, findings);
    }
    readKeep(ini, slot, findings);
    return slot;
}

} // namespace

std::string SettingText::reason() const
{
    return text ? std::string() : fetchReason(text.error());
}

// Copies the place of this text into the finding, which therefore stays valid after the settings
// are gone.
Finding SettingText::finding(std::string why) const
{
    return Finding{section, key, line, std::move(why)};
}

std::string SettingText::shown() const
{
    return usable(*this) ? text.value() : std::string("?");
}

std::optional<Failure> SlotSettings::whyNotSelectable() const
{
    for (const SettingText* setting : {&startText, &durationText, &fileBase, &patternText, &comment, &title}) {
        if (!*setting) {
            return setting->fetchFinding().failure();
        }
    }
    if (!pattern) {
        return patternText.finding(pattern.error().text).failure();
    }
    if (pattern.value().usesStartTime() && !startTime) {
        return startText.finding(startTime.error().text).failure();
    }
    return std::nullopt;
}

std::optional<Failure> SlotSettings::whyNeverDue() const
{
    if (!pattern) {
        return patternText.finding(pattern.error().text).failure();
    }
    if (!startTime) {
        return startText.finding(startTime.error().text).failure();
    }
    // Only a number can fall outside the table.
    if (!pattern.value().row()) {
        return patternText.finding(patternOutOfRange(*pattern.value().number())).failure();
    }
    return std::nullopt;
}

// Works for broken slots too, with "?" or a phrase standing in for what cannot be shown. A slot
// titled News at 06:45 for 30 minutes reads "[CH2] 「News」 <days> 06:45 から 30 分".
std::string SlotSettings::summary() const
{
    std::string when;
    // row is empty both for an unreadable pattern and for a number outside the table; the next
    // test tells the two apart.
    const std::optional<WeekTableRow> row = usable(patternText) && pattern ? pattern.value().row() : std::nullopt;
    if (!usable(patternText) || !pattern) {
        when = "曜日不明";
    } else if (!row) {
        when = "録音しません";
    } else if (row->kind == WeekTableRow::Kind::Every) {
        when = row->words;
    } else {
        // Shows stime as the file spells it, not the parsed time, so even a mistyped one can be
        // recognised.
        when = row->words + " " + startText.shown() + " から";
    }
    return "[" + section + "] 「" + title.shown() + "」 " + when + " " + durationText.shown() + " 分";
}

// Collects pointers in order of importance and returns a copy of the first text that could not be
// fetched. A NUL or a bad value does not count here, only a failed fetch.
std::optional<SettingText> RecorderSettings::missingWindowValue() const
{
    const SlotSettings& first = slot(1);
    std::vector<const SettingText*> needed = {&first.comment};
    for (const SlotSettings& each : programmeSlots) {
        needed.push_back(&each.title);
        needed.push_back(&each.buttonStyle);
    }
    for (const SettingText* setting :
         {&first.startText, &first.durationText, &first.fileBase, &first.patternText, &first.title}) {
        needed.push_back(setting);
    }
    for (const SettingText* setting : needed) {
        if (!*setting) {
            return *setting;
        }
    }
    return std::nullopt;
}

RecorderSettings readRecorderSettings(const IniFile& ini)
{
    RecorderSettings settings;
    settings.station = readStation(ini, settings.findings);
    for (int number = 1; number <= settings_check::slotCount; ++number) {
        const auto index = static_cast<std::size_t>(number - 1);
        settings.programmeSlots[index] = readSlot(ini, number, settings.station, settings.findings);
        settings.slotPresent[index] = ini.hasSection(settings.programmeSlots[index].section);
    }
    return settings;
}
