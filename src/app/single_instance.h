#pragma once

#include "settings/expected.h"
#include "settings/failure.h"

#include <QLockFile>
#include <QString>
#include <memory>
#include <optional>

// One recorder per settings file: two would record every programme twice into the same file.
//
// The lock is a file in the user's runtime directory, named after the settings file's canonical
// path. A lock left behind by a recorder that crashed (its process is gone, or it left the file
// empty) is taken over. Something other than a regular file at the lock path is reported as such.
namespace single_instance {

struct Held
{
    std::unique_ptr<QLockFile> lock; // released when destroyed; null when no lock could be made
    // Why not (where: the lock file or its folder): a lock that cannot be made costs a warning, never the recorder.
    std::optional<Failure> warning;
    // Where the holder listens for a second start on the same settings file; empty without the lock.
    QString handoverSocket;
};

// The held lock, or why a second recorder on the same settings file does not start (where: the settings file).
Expected<Held, Failure> acquire(const QString& settingsPath, const QString& lockDirectory);

// Where the holder of the lock for this settings file listens for a second start: beside the lock, named after
// the same key.
QString handoverSocketPath(const QString& settingsPath, const QString& lockDirectory);

// Where the locks live, from the environment alone: $XDG_RUNTIME_DIR (made when missing), or a
// folder of ours in the temporary directory when it is not set.
QString defaultLockDirectory();

} // namespace single_instance
