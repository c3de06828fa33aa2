#include "app/startup.h"

#include "settings/recorder_settings.h"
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

std::optional<FetchError> missingWindowValue(const RecorderSettings& settings)
{
    const std::optional<SettingText> missing = settings.missingWindowValue();
    if (!missing) {
        return std::nullopt;
    }
    return FetchError{missing->section, missing->key, missing->reason};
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
