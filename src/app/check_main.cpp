// kelbaru-check: reads the settings file the way the recorder does and reports, in Japanese, every
// value that would make a recording fail, so a mistake shows today rather than at next week's recording.
//
//   kelbaru-check [FILE]            report; exit 0 when all is well, 1 with findings, 2 when unreadable
//   kelbaru-check --dump-json FILE  every section's values as the recorder would fetch them
//   kelbaru-check --help | --version
// Without FILE it checks the file the recorder would use: ./settings_kelbaru.ini, else the one in
// the configuration folder.

#include "app/bus_link.h"
#include "app/check_options.h"
#include "app/desktop_notifier.h"
#include "app/session_bus.h"
#include "app/example_settings.h"
#include "app/sleep_inhibitor.h"
#include "app/wake_ways.h"
#include "recording/clock.h"
#include "recording/next_recording.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "settings/settings_check.h"
#include "settings/settings_location.h"

#include <QCoreApplication>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::string jsonString(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
                out += escaped;
            } else {
                out += c; // the reader only accepts valid UTF-8, so this stays valid JSON
            }
        }
    }
    return out + "\"";
}

int dumpJson(const std::string& path)
{
    const Expected<IniFile, Failure> loaded = IniFile::load(path);
    if (!loaded) {
        std::cout << "{\"error\": " << jsonString(loaded.error().text) << "}\n";
        return 2;
    }
    const IniFile& ini = loaded.value();
    // Written a section at a time: a section that takes many keys from DEFAULT makes a long dump.
    std::cout << "{\"sections\": {";
    bool firstSection = true;
    std::string out;
    for (const std::string& section : ini.sections()) {
        out = firstSection ? "" : ", ";
        out += jsonString(section);
        out += ": {";
        firstSection = false;
        bool firstKey = true;
        for (const std::string& key : ini.keys(section)) {
            const Expected<std::string, Failure> value = ini.get(section, key);
            out += firstKey ? "" : ", ";
            out += jsonString(key);
            out += ": ";
            out += value ? jsonString(value.value()) : "null";
            firstKey = false;
        }
        out += "}";
        std::cout << out;
    }
    std::cout << "}}\n";
    return 0;
}

// What the timetable would record next for the slot, in the words the recorder's log uses.
std::string comingRecording(const SlotSettings& slot, const Clock& clock)
{
    // A value with a NUL is reported among the findings and makes no number or time here.
    const std::optional<Clock::time_point> due = slot.pattern && slot.startTime
        ? firstDueMoment(slot.pattern.value(), slot.startTime.value(), clock)
        : std::nullopt;
    if (!due) {
        return "この番組は録音されません";
    }
    return "次の録音: " + describeComingRecording(*due, slot);
}

// Whether this machine can be kept awake during a recording and woken for the next, as the recorder would find.
void reportSleep()
{
    std::cout << "スリープと録音:\n";
    const Expected<QDBusConnection, Failure> systemBus =
        bus_link::connectNow(bus_link::systemBusAddress(), QStringLiteral("kelbaru-check-system"));
    if (const std::optional<Failure> why = SleepInhibitor::whyCannotInhibit(systemBus, std::chrono::seconds(2))) {
        std::cout << "  録音中のスリープを止められません（" << why->text << "）\n";
    } else {
        std::cout << "  録音中はスリープを止めます（logind）\n";
    }
    const Expected<QDBusConnection, Failure> sessionBus =
        bus_link::connectNow(session_bus::address(), QStringLiteral("kelbaru-check-session"));
    KdeWakeUp kde(sessionBus);
    SystemdTimerWakeUp systemd(sessionBus);
    WakeAlarmHelper helper(WakeAlarmHelper::installedProgram());
    QStringList reasons;
    for (WakeWay* way : std::initializer_list<WakeWay*>{&kde, &systemd, &helper}) {
        if (const std::optional<Failure> why = way->whyUnusable()) {
            reasons << way->name() + QStringLiteral(": ") + QString::fromStdString(why->text);
            continue;
        }
        std::cout << "  次の録音の少し前に、" << way->name().toStdString() << " でスリープから起こします\n";
        return;
    }
    std::cout << "  " << WakeUpPlanner::cannotWakeLine(reasons.join(QStringLiteral("。"))).toStdString() << "\n";
}

int report(const std::string& path, bool named)
{
    const Expected<IniFile, Failure> loaded = IniFile::load(path);
    if (!loaded) {
        std::cout << loaded.error().text << "\n";
        return 2;
    }
    const IniFile& ini = loaded.value();
    if (!ini.fileFound()) {
        std::cout << "設定ファイル " << path << " が見つかりません\n";
        if (!named) {
            std::cout << "次の場所を探しました:\n";
            for (const std::string& place : settings_location::candidates()) {
                std::cout << "  " << place << "\n";
            }
        }
        if (const std::optional<std::string> example = exampleSettingsPath()) {
            std::cout << "見本の設定ファイル " << *example << " をコピーして書き換えてください\n";
        }
        return 2;
    }
    const RecorderSettings settings = readRecorderSettings(ini);
    const std::vector<settings_check::Finding>& findings = settings.findings;
    std::cout << "設定ファイル " << path << " を確かめました\n";
    for (const settings_check::Finding& finding : findings) {
        std::cout << finding.message() << "\n";
    }
    std::cout << "番組:\n";
    const SystemClock clock;
    for (const SlotSettings& slot : settings.programmeSlots) {
        if (settings.slotPresent.at(static_cast<std::size_t>(slot.number - 1))) {
            std::cout << "  " << slot.summary() << "\n";
            std::cout << "      " << comingRecording(slot, clock) << "\n";
        }
    }
    reportSleep();
    const auto problems = std::count_if(findings.begin(), findings.end(),
                                        [](const settings_check::Finding& finding) { return !finding.informational; });
    if (problems == 0) {
        std::cout << "問題はありません\n";
        return 0;
    }
    std::cout << "問題が " << problems << " 件あります\n";
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    const Expected<check_options::Request, Failure> request =
        check_options::parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    if (!request) {
        std::cerr << request.error().text << "\n";
        return 2;
    }
    const std::optional<std::string>& file = request.value().file;
    switch (request.value().action) {
    case check_options::Action::Help:
        std::cout << check_options::helpText();
        return 0;
    case check_options::Action::Version:
        std::cout << check_options::versionText();
        return 0;
    case check_options::Action::DumpJson:
        return dumpJson(*file);
    case check_options::Action::Report:
        break;
    }
    // For the buses and the wake-alarm helper.
    const QCoreApplication application(argc, argv);
    return file ? report(*file, true) : report(settings_location::resolve(std::nullopt), false);
}
