#pragma once

#include "settings/expected.h"

#include <QLockFile>
#include <QString>
#include <memory>

// One recorder per settings file: two would record every programme twice into the same file.
//
// The lock is a file in the user's runtime directory, named after the settings file's canonical
// path. A lock left behind by a recorder that crashed (its process is gone) is taken over.
namespace single_instance {

struct Held
{
    std::unique_ptr<QLockFile> lock; // released when destroyed; null when no lock could be made
    QString warning; // why not: a lock that cannot be made costs a warning, never the recorder
};

// The held lock, or the Japanese message for a second recorder on the same settings file.
Expected<Held, QString> acquire(const QString& settingsPath, const QString& lockDirectory);

// Where the locks live: the runtime directory ($XDG_RUNTIME_DIR).
QString defaultLockDirectory();

} // namespace single_instance
