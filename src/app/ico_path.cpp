/*
 * Tries a fixed list of folders in order and returns the first match as an absolute path.
 */
#include "app/ico_path.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

QString ico_path(const QString& relative_path)
{
    const QString appDir = QCoreApplication::applicationDirPath();
    const QStringList candidates = {
        appDir + QStringLiteral("/../share/kelbaru-recorder"),
        appDir + QStringLiteral("/resources"),
        QStringLiteral(KELBARU_RESOURCE_DIR),
    };
    for (const QString& dir : candidates) {
        if (QFileInfo::exists(dir + QLatin1Char('/') + relative_path)) {
            return QDir(dir).absoluteFilePath(relative_path);
        }
    }
    // Not checked for existence, so callers get a path even when the file is nowhere.
    return QDir::current().absoluteFilePath(relative_path);
}
