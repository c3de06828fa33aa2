#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <unistd.h>

namespace single_instance {

Expected<Held, QString> acquire(const QString& settingsPath, const QString& lockDirectory)
{
    const QFileInfo settings(settingsPath);
    const QString canonical =
        settings.canonicalFilePath().isEmpty() ? settings.absoluteFilePath() : settings.canonicalFilePath();
    const QByteArray key = QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
    QDir().mkpath(lockDirectory);
    const QString lockPath =
        QDir(lockDirectory).filePath(QStringLiteral("kelbaru-recorder-%1.lock").arg(QString::fromLatin1(key)));
    auto lock = std::make_unique<QLockFile>(lockPath);
    // A held lock never goes stale by age (a recorder runs for weeks); one whose process is gone does.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        return Held{std::move(lock), {}};
    }
    if (lock->error() == QLockFile::LockFailedError) {
        qint64 pid = 0;
        QString host;
        QString application;
        lock->getLockInfo(&pid, &host, &application);
        return QStringLiteral("設定ファイル %1 を使うケルバRecorder がすでに動いています（プロセス %2）。\n"
                              "同じ番組を二重に録音しないよう、こちらは起動しません。")
            .arg(canonical)
            .arg(pid);
    }
    return Held{
        nullptr,
        QStringLiteral("多重起動を防ぐロックファイル %1 を作れません（二つ目の起動を止められません）").arg(lockPath)};
}

QString defaultLockDirectory()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    // Qt refuses a runtime directory that others may read; the lock must still not land in the
    // current directory.
    return runtime.isEmpty() ? QDir::tempPath() + QStringLiteral("/kelbaru-recorder-%1").arg(::getuid()) : runtime;
}

} // namespace single_instance
