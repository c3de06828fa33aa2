#include "recording/station.h"

namespace {

// Names the settings file and line, since the NUL itself cannot be shown.
std::string nulInSettings(const std::string& fileName, const SettingText& value)
{
    std::string where = "設定ファイル " + fileName;
    if (value.line > 0) {
        where += " の " + std::to_string(value.line) + " 行目";
    }
    return "録音できません: " + where + " [" + value.section + "] " + value.key + " に NUL 文字が含まれています";
}

// Why a recording cannot use the text, or empty. FFmpeg would get a text cut at a NUL while the log shows all of
// it; the settings file can hold one.
std::string problemOf(const std::string& fileName, const SettingText& value)
{
    if (!value) {
        return "録音できません: " + value.fetchMessage();
    }
    if ((*value).find('\0') != std::string::npos) {
        return nulInSettings(fileName, value);
    }
    return {};
}

} // namespace

Expected<Station, std::string> stationFrom(const StationSettings& settings)
{
    for (const SettingText* value : {&settings.ffmpegdir, &settings.data4}) {
        if (std::string problem = problemOf(settings.fileName, *value); !problem.empty()) {
            return problem;
        }
    }
    if (settings.ffmpegCommand.empty() || settings.ffmpegCommand.front().empty()) {
        return "録音できません: 設定ファイルの [" + settings.ffmpegdir.section + "] " + settings.ffmpegdir.key
            + ": FFmpeg の場所が空です";
    }
    Station station;
    station.ffmpegCommand = settings.ffmpegCommand;
    station.folder = *settings.data4;
    station.urlProblem = problemOf(settings.fileName, settings.streamurl);
    station.url = settings.streamurl.orEmpty();
    return station;
}
