/*
 * Builds the texts a user reads when the recorder cannot start, and finds the first missing value
 * that prevents it. Each message names the problem first and then a remedy: a copy command when
 * the settings file is absent, or the checker when the file is there but unreadable or incomplete.
 */
#include "app/startup.h"

#include "app/example_settings.h"
#include "settings/recorder_settings.h"
#include "settings/settings_location.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace startup {

namespace {

QString whatToDo()
{
    return QStringLiteral("設定ファイルを直してから、もう一度起動してください。\n"
                          "kelbaru-check %1 を実行すると、直すべき箇所がすべて表示されます。")
        .arg(QString::fromUtf8(settings_location::fileName));
}

// As a shell reads it: quoted when it holds anything but plain path characters.
QString shellWord(const QString& text)
{
    // The pattern needs at least one character, so an empty text is quoted as well.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./~+-]+$"));
    if (plain.match(text).hasMatch() && !text.startsWith(QLatin1Char('~'))) {
        return text;
    }
    QString quoted = text;
    // Nothing can be escaped inside single quotes, so each quote in the text closes the string,
    // adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

std::optional<Failure> missingWindowValue(const RecorderSettings& settings)
{
    const std::optional<SettingText> missing = settings.missingWindowValue();
    if (!missing) {
        return std::nullopt;
    }
    return missing->text.error();
}

QString missingFileMessage(const QString& absolutePath)
{
    // Only the folder of the user's file is kept, with a slash at the end so that cp takes it as a
    // directory.
    const std::optional<std::string> mine = settings_location::userFile();
    const QString configured = mine ? QFileInfo(QFile::decodeName(mine->c_str())).path() + QLatin1Char('/')
                                    : QStringLiteral("~/.config/kelbaru-recorder/");
    // One arg call fills all three places in a single pass, so a path that happens to contain %2
    // is not substituted again.
    QString message = QStringLiteral("設定ファイル %1 が見つからないため、ケルバRecorder を起動できません。\n"
                                     "起動するフォルダか %3 に %2 を置いてください。")
                          .arg(absolutePath, QString::fromUtf8(settings_location::fileName), configured);
    // The command creates the folder first, since cp would fail without it. Paths inside the
    // command are shell-quoted, while the one in the sentence is shown as it is.
    if (const std::optional<std::string> example = exampleSettingsPath()) {
        message += QStringLiteral("\n見本 %1 をコピーして書き換えてください:\n  mkdir -p %2 && cp %3 %2")
                       .arg(QFile::decodeName(example->c_str()), shellWord(configured),
                            shellWord(QFile::decodeName(example->c_str())));
    } else {
        message += QStringLiteral("\n見本の設定ファイルが見つかりません（インストールを確かめてください）。");
    }
    return message;
}

QString loadErrorMessage(const Failure& error)
{
    return QStringLiteral("設定ファイルを読めないため、ケルバRecorder を起動できません。\n%1\n%2")
        .arg(QString::fromStdString(error.text), whatToDo());
}

QString missingValueMessage(const QString& absolutePath, const Failure& error)
{
    return QStringLiteral("設定ファイル %1 に必要な値がないため、ケルバRecorder を起動できません。\n%2\n%3")
        .arg(absolutePath, QString::fromStdString(error.text), whatToDo());
}

} // namespace startup
