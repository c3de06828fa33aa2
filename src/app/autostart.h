#pragma once

#include "settings/expected.h"
#include "settings/failure.h"

#include <QString>
#include <optional>
#include <vector>

// The entry in the desktop's autostart folder that starts this recorder at login, hidden, with the programmes given
// reserved: 「ログイン時に起動して予約を続ける」. One entry per settings file, so that two recorders on two files
// keep one each; whether it is there is the option's state, so nothing else remembers it.
//
// Plain file work, short and bounded (one small file written whole, or removed); GUI thread.
class Autostart
{
public:
    // `folder`: where the desktop looks ($XDG_CONFIG_HOME/autostart); `program` and `settingsFile`: absolute paths
    // the entry starts.
    Autostart(QString folder, QString program, QString settingsFile);

    // $XDG_CONFIG_HOME/autostart, or ~/.config/autostart.
    static QString defaultFolder();

    const QString& entryPath() const { return m_entryPath; }
    bool isOn() const;
    // Writes the entry for these programmes (the first chosen, the others marked), whole or not at all. The reason,
    // in a short Japanese sentence with the path, when it cannot (where: that path).
    Expected<void, Failure> write(const std::vector<int>& programmes) const;
    Expected<void, Failure> remove() const;

    // The Exec line's value for these arguments, quoted as the desktop entry format asks; none when an argument
    // holds a character the format cannot carry (a line break, a control character).
    static std::optional<QString> execLine(const QStringList& arguments);

private:
    QString m_folder;
    QString m_program;
    QString m_settingsFile;
    QString m_entryPath;
};
