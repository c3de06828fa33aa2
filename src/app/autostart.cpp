/*
 * Turns login start on and off by saving or deleting one .desktop file, and tells whether it is on
 * by looking for that file. The constructor works out the path once, and write(), remove() and
 * isOn() share it. write() builds the recorder's own command line and passes it through execLine()
 * before it touches the disk, so refused arguments leave no folder and no entry behind. The option
 * names it writes have to match those command_options reads at login.
 */
#include "app/autostart.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <algorithm>

namespace {

Failure failure(const QString& text, const QString& where)
{
    return {text.toStdString(), where.toStdString()};
}

// Quoted as the desktop entry format asks: inside double quotes, a backslash before ", `, $ and \, and every %
// doubled (field codes). The whole value is then a string, whose own escape doubles each backslash again.
QString quotedArgument(const QString& argument)
{
    // For example, a$b becomes "a\$b" here and "a\\$b" once execLine() has doubled the backslash,
    // while 50% becomes "50%%".
    QString quoted;
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
        if (c == QLatin1Char('%')) {
            quoted += QLatin1Char('%');
        }
    }
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// quotedArgument() passes control characters through unchanged, so a line feed would end the Exec
// line early; execLine() therefore asks here first.
bool carriable(const QString& argument)
{
    return std::none_of(argument.begin(), argument.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

} // namespace

Autostart::Autostart(QString folder, QString program, QString settingsFile)
    : m_folder(std::move(folder))
    , m_program(std::move(program))
    , m_settingsFile(std::move(settingsFile))
{
    // Named after the settings file, so that each recorder finds its own entry and no other.
    const QByteArray tag =
        QCryptographicHash::hash(m_settingsFile.toUtf8(), QCryptographicHash::Sha256).toHex().left(12);
    // The digest is of the path's text, not of the file's contents, so editing the settings keeps
    // the entry's name.
    m_entryPath =
        m_folder + QStringLiteral("/kelbaru-recorder-") + QString::fromLatin1(tag) + QStringLiteral(".desktop");
}

QString Autostart::defaultFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

bool Autostart::isOn() const
{
    // Only existence counts: the entry is not read, so one written for other programmes is still
    // on.
    return QFileInfo(m_entryPath).isFile();
}

std::optional<QString> Autostart::execLine(const QStringList& arguments)
{
    QStringList quoted;
    for (const QString& argument : arguments) {
        if (!carriable(argument)) {
            return std::nullopt;
        }
        quoted << quotedArgument(argument);
    }
    // Doubling comes last, over the joined line, so that it also reaches the backslashes
    // quotedArgument() added.
    return quoted.join(QLatin1Char(' ')).replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

Expected<void, Failure> Autostart::write(const std::vector<int>& programmes) const
{
    QStringList numbers;
    for (const int slot : programmes) {
        numbers << QString::number(slot);
    }
    QStringList arguments{m_program, QStringLiteral("--settings"), m_settingsFile};
    // Without programmes the option is left out, because command_options refuses a list with no
    // number in it. Slots 3 and 1 become "3,1"; the order matters, as the first is the one chosen.
    if (!numbers.isEmpty()) {
        arguments << QStringLiteral("--programme") << numbers.join(QLatin1Char(','));
    }
    arguments << QStringLiteral("--reserve") << QStringLiteral("--hidden");
    const std::optional<QString> exec = execLine(arguments);
    if (!exec) {
        return failure(QStringLiteral("ログイン時の起動を設定できません: "
                                      "設定ファイルかプログラムのパスに改行などの制御文字があります（%1）")
                           .arg(m_settingsFile),
                       m_settingsFile);
    }
    if (!QDir().mkpath(m_folder)) {
        return failure(QStringLiteral("ログイン時の起動を設定できません: フォルダ %1 を作れません").arg(m_folder),
                       m_folder);
    }
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=ケルバRecorder\n"
                                        "Comment=ログイン時に起動して予約を続けます\n"
                                        "Exec=%1\n"
                                        "Icon=kelbaru-recorder\n"
                                        "Terminal=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(*exec);
    QSaveFile file(m_entryPath);
    // QSaveFile writes to a temporary file that commit() puts in place, so a failure at any of
    // these steps leaves an earlier entry as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        return failure(
            QStringLiteral("ログイン時の起動を設定できません: %1（%2）").arg(m_entryPath, file.errorString()),
            m_entryPath);
    }
    return {};
}

Expected<void, Failure> Autostart::remove() const
{
    QFile file(m_entryPath);
    // An entry that is already gone counts as removed, so a second call succeeds too.
    if (file.exists() && !file.remove()) {
        return failure(
            QStringLiteral("ログイン時の起動を取りやめられません: %1（%2）").arg(m_entryPath, file.errorString()),
            m_entryPath);
    }
    return {};
}
