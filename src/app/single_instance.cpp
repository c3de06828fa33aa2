#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace single_instance {

namespace {

Failure cannotGuard(const QString& what, const QString& where)
{
    return {(what + QStringLiteral("（二つ目の起動を止められません）")).toStdString(), where.toStdString()};
}

// The folder of the locks, made private to us when it is missing. The reason when it cannot be used.
std::optional<Failure> ownFolder(const QString& folder)
{
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder)) {
            return cannotGuard(QStringLiteral("多重起動を防ぐロックファイルの置き場所 %1 を作れません").arg(folder),
                               folder);
        }
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    struct stat status = {};
    if (::stat(QFile::encodeName(folder).constData(), &status) != 0) {
        return cannotGuard(QStringLiteral("多重起動を防ぐロックファイルの置き場所 %1 を調べられません: %2")
                               .arg(folder, QString::fromStdString(systemReason(errno))),
                           folder);
    }
    if (!S_ISDIR(status.st_mode)) {
        return cannotGuard(
            QStringLiteral("多重起動を防ぐロックファイルの置き場所 %1 はフォルダではありません").arg(folder), folder);
    }
    // Someone else's folder could hold a lock of their making, or lose ours.
    if (status.st_uid != ::getuid()) {
        return cannotGuard(
            QStringLiteral("多重起動を防ぐロックファイルの置き場所 %1 は別のユーザーのものです").arg(folder), folder);
    }
    return std::nullopt;
}

// Why what is at the lock path is no lock file; nothing when there is nothing or a regular file. Looked at
// before Qt opens it: reading a FIFO there would wait for ever, and a link would lead to someone else's file.
std::optional<Failure> notALockFile(const QString& lockPath)
{
    struct stat status = {};
    if (::lstat(QFile::encodeName(lockPath).constData(), &status) != 0 || S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    const QString what = S_ISDIR(status.st_mode) ? QStringLiteral("フォルダです")
        : S_ISLNK(status.st_mode)                 ? QStringLiteral("シンボリックリンクです")
                                                  : QStringLiteral("普通のファイルではありません");
    return cannotGuard(QStringLiteral("多重起動を防ぐロックファイル %1 が%2").arg(lockPath, what), lockPath);
}

// Canonical, so that every spelling of the file and every link to it come to the same lock.
QString canonicalPath(const QString& settingsPath)
{
    const QFileInfo settings(settingsPath);
    return settings.canonicalFilePath().isEmpty() ? settings.absoluteFilePath() : settings.canonicalFilePath();
}

QString pathFor(const QString& settingsPath, const QString& lockDirectory, const QString& suffix)
{
    const QByteArray key =
        QCryptographicHash::hash(canonicalPath(settingsPath).toUtf8(), QCryptographicHash::Sha256).toHex().left(24);
    return QDir(lockDirectory).filePath(QStringLiteral("kelbaru-recorder-%1%2").arg(QString::fromLatin1(key), suffix));
}

} // namespace

QString handoverSocketPath(const QString& settingsPath, const QString& lockDirectory)
{
    return pathFor(settingsPath, lockDirectory, QStringLiteral(".socket"));
}

Expected<Held, Failure> acquire(const QString& settingsPath, const QString& lockDirectory)
{
    const QString canonical = canonicalPath(settingsPath);
    const auto refused = [&canonical](const QString& text) {
        return Failure{text.toStdString(), canonical.toStdString()};
    };
    if (std::optional<Failure> problem = ownFolder(lockDirectory)) {
        return Held{nullptr, std::move(problem), {}};
    }
    const QString lockPath = pathFor(settingsPath, lockDirectory, QStringLiteral(".lock"));
    if (std::optional<Failure> problem = notALockFile(lockPath)) {
        return Held{nullptr, std::move(problem), {}};
    }
    const auto held = [&](std::unique_ptr<QLockFile> lock) {
        return Held{std::move(lock), {}, handoverSocketPath(settingsPath, lockDirectory)};
    };
    auto lock = std::make_unique<QLockFile>(lockPath);
    // A held lock never goes stale by age (a recorder runs for weeks); one whose process is gone does.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        return held(std::move(lock));
    }
    if (lock->error() == QLockFile::LockFailedError) {
        qint64 pid = 0;
        QString host;
        QString application;
        const auto namesItsHolder = [&] { return lock->getLockInfo(&pid, &host, &application) && pid > 0; };
        if (!namesItsHolder() && (lock->tryLock(1500) || lock->error() != QLockFile::LockFailedError)) {
            // Its writer has finished and gone meanwhile.
            return lock->isLocked()
                ? held(std::move(lock))
                : Held{
                    nullptr,
                    cannotGuard(QStringLiteral("多重起動を防ぐロックファイル %1 を作れません").arg(lockPath), lockPath),
                    {}};
        }
        if (!namesItsHolder()) {
            // A lock file that names no process: one being written this moment, or one a crash or a full
            // disk left empty. Only the second is still so after a few seconds; it guards nothing.
            const QDateTime written = QFileInfo(lockPath).lastModified();
            if (written.isValid() && qAbs(written.secsTo(QDateTime::currentDateTime())) < 5) {
                return refused(QStringLiteral("設定ファイル %1 を使うケルバRecorder が、いま起動しているところです。\n"
                                              "同じ番組を二重に録音しないよう、こちらは起動しません。")
                                   .arg(canonical));
            }
            if (lock->removeStaleLockFile() && lock->tryLock(0)) {
                return held(std::move(lock));
            }
            return Held{
                nullptr,
                cannotGuard(QStringLiteral("多重起動を防ぐロックファイル %1 の中身が読めず、消せません").arg(lockPath),
                            lockPath),
                {}};
        }
        return refused(QStringLiteral("設定ファイル %1 を使うケルバRecorder がすでに動いています（プロセス %2）。\n"
                                      "同じ番組を二重に録音しないよう、こちらは起動しません。")
                           .arg(canonical)
                           .arg(pid));
    }
    return Held{nullptr,
                cannotGuard(QStringLiteral("多重起動を防ぐロックファイル %1 を作れません").arg(lockPath), lockPath),
                {}};
}

QString defaultLockDirectory()
{
    // From the environment alone, never from what exists: Qt's runtime location falls back elsewhere while
    // the folder is missing or open to others, and a library that makes it later would move the lock of the
    // next recorder, which would then not see ours.
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) {
        return QDir::cleanPath(runtime);
    }
    return QDir::tempPath() + QStringLiteral("/kelbaru-recorder-%1").arg(::getuid());
}

} // namespace single_instance
