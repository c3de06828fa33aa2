#pragma once

#include <QString>

namespace testsupport {

// Absolute path of a fixture in tests/data.
QString dataPath(const QString& name);

} // namespace testsupport
