#include "app/startup.h"

#include "settings/settings_check.h"
#include "settings/settings_location.h"

#include <QFileInfo>

namespace startup {

namespace {

QString whatToDo()
{
    return QStringLiteral("設定ファイルを直してから、もう一度起動してください。\n"
                          "kelbaru-check %1 を実行すると、直すべき箇所がすべて表示されます。")
        .arg(QString::fromUtf8(settings_location::fileName));
}

} // namespace

std::optional<FetchError> missingWindowValue(const IniFile& settings)
{
    const std::string first = settings_check::slotSection(1);
    std::vector<std::pair<std::string, std::string>> needed = {{first, "week_comment"}};
    for (int slot = 1; slot <= settings_check::slotCount; ++slot) {
        needed.emplace_back(settings_check::slotSection(slot), "channel");
        needed.emplace_back(settings_check::slotSection(slot), "back_color");
    }
    for (const char* key : {"stime", "dulation", "file_name", "week_table", "channel"}) {
        needed.emplace_back(first, key);
    }
    for (const auto& [section, key] : needed) {
        Expected<std::string, FetchError> value = settings.get(section, key);
        if (!value) {
            return value.error();
        }
    }
    return std::nullopt;
}

QString missingFileMessage(const QString& absolutePath)
{
    const std::vector<std::string> places = settings_location::candidates();
    const QString configured =
        places.size() > 1 ? QFileInfo(QString::fromStdString(places.back())).path() + QLatin1Char('/') : QString();
    return QStringLiteral("設定ファイル %1 が見つからないため、ケルバRecorder を起動できません。\n"
                          "起動するフォルダか %3 に %2 を置いてください（見本: examples/settings_kelbaru.ini）。")
        .arg(absolutePath, QString::fromUtf8(settings_location::fileName),
             configured.isEmpty() ? QStringLiteral("~/.config/kelbaru-recorder/") : configured);
}

QString loadErrorMessage(const LoadError& error)
{
    return QStringLiteral("設定ファイルを読めないため、ケルバRecorder を起動できません。\n%1\n%2")
        .arg(QString::fromStdString(error.message()), whatToDo());
}

QString missingValueMessage(const QString& absolutePath, const FetchError& error)
{
    return QStringLiteral("設定ファイル %1 に必要な値がないため、ケルバRecorder を起動できません。\n%2\n%3")
        .arg(absolutePath, QString::fromStdString(error.message()), whatToDo());
}

} // namespace startup
