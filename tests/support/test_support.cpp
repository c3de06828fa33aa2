/*
 * Locates fixtures and reads process ids back from files, where text that is no number gives 0.
 */
#include "support/test_support.h"

#include <QFile>

namespace testsupport {

QString dataPath(const QString& name)
{
    return QStringLiteral(KELBARU_TEST_DATA_DIR "/") + name;
}

long processIdIn(const QString& file)
{
    QFile in(file);
    return in.open(QIODevice::ReadOnly) ? in.readAll().trimmed().toLong() : 0;
}

} // namespace testsupport
