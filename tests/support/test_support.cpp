#include "support/test_support.h"

namespace testsupport {

QString dataPath(const QString& name)
{
    return QStringLiteral(KELBARU_TEST_DATA_DIR "/") + name;
}

} // namespace testsupport
