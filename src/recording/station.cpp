#include "recording/station.h"

namespace {

std::string keyOf(const SettingText& value)
{
    return "[" + value.section + "] " + value.key;
}

// Names the settings file and line, since the NUL itself cannot be shown.
Failure nulInSettings(const std::string& fileName, const SettingText& value)
{
    std::string where = "設定ファイル " + fileName;
    if (value.line > 0) {
        where += " の " + std::to_string(value.line) + " 行目";
    }
    return {"録音できません: " + where + " " + keyOf(value) + " に NUL 文字が含まれています", keyOf(value)};
}

// Why a recording cannot use the text, if it cannot. FFmpeg would get a text cut at a NUL while the log shows all
// of it; the settings file can hold one.
std::optional<Failure> problemOf(const std::string& fileName, const SettingText& value)
{
    if (!value) {
        return Failure{"録音できません: " + value.fetchMessage(), keyOf(value)};
    }
    if ((*value).find('\0') != std::string::npos) {
        return nulInSettings(fileName, value);
    }
    return std::nullopt;
}

} // namespace

Expected<Station, Failure> stationFrom(const StationSettings& settings)
{
    for (const SettingText* value : {&settings.ffmpegdir, &settings.data4}) {
        if (std::optional<Failure> problem = problemOf(settings.fileName, *value)) {
            return *std::move(problem);
        }
    }
    if (settings.ffmpegCommand.empty() || settings.ffmpegCommand.front().empty()) {
        return Failure{"録音できません: 設定ファイルの " + keyOf(settings.ffmpegdir) + ": FFmpeg の場所が空です",
                       keyOf(settings.ffmpegdir)};
    }
    Station station;
    station.ffmpegCommand = settings.ffmpegCommand;
    station.folder = *settings.data4;
    station.urlProblem = problemOf(settings.fileName, settings.streamurl);
    station.url = settings.streamurl.orEmpty();
    return station;
}
