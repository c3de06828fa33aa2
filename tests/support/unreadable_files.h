#pragma once

#include "settings/ini_file.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

namespace testsupport {

// The table of settings files that exist but cannot be read, made in `dir`: the columns "path" and "reasonPart",
// the part of the reason the refusal must name. A file it cannot make fails the calling _data function.
inline void addUnreadableFileRows(const QTemporaryDir& dir)
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reasonPart");

    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("folder.ini")));
    QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo.ini"))).constData(), 0600), 0);
    QFile big(dir.filePath(QStringLiteral("big.ini")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    QVERIFY(big.write("[SECTION1]\nk = v\n") > 0);
    // Sparse: larger than the limit by a mebibyte, yet it costs no disk space.
    QVERIFY(big.resize(static_cast<qint64>(IniFile::maxFileBytes) + 1024 * 1024));
    big.close();
    QFile locked(dir.filePath(QStringLiteral("locked.ini")));
    QVERIFY(locked.open(QIODevice::WriteOnly));
    locked.write("[SECTION1]\n");
    locked.close();
    QVERIFY(locked.setPermissions({}));

    QTest::newRow("folder") << dir.filePath(QStringLiteral("folder.ini")) << "設定ファイルではなくフォルダです";
    QTest::newRow("FIFO without a writer")
        << dir.filePath(QStringLiteral("fifo.ini")) << "普通のファイルではありません";
    QTest::newRow("endless device") << "/dev/zero"
                                    << "普通のファイルではありません";
    QTest::newRow("endless random device") << "/dev/urandom"
                                           << "普通のファイルではありません";
    QTest::newRow("larger than the limit") << dir.filePath(QStringLiteral("big.ini")) << "大きすぎます（16 MiB まで）";
    // Reading one's own memory from address 0 fails with EIO: a real read error on a regular file.
    QTest::newRow("read error") << "/proc/self/mem"
                                << "読み込み中にエラーが起きました: ";
    QTest::newRow("no permission") << dir.filePath(QStringLiteral("locked.ini")) << "読む権限がありません";
}

} // namespace testsupport
