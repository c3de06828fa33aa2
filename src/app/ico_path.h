#pragma once

#include <QString>

// The absolute path of a resource file such as "tavrin.ico". Looked for beside an installed
// executable, then in the source tree the build was made from, then in the current directory.
QString ico_path(const QString& relative_path);
