#pragma once

#include "settings/ini_file.h"
#include "settings/recorder_settings.h"

#include <QString>
#include <optional>

// What the window cannot be built without, and the words a user gets when it is missing.
namespace startup {

// The first value the window needs at construction that cannot be fetched: CH1's comment, every
// slot's name and button style, and CH1's programme values.
std::optional<Failure> missingWindowValue(const RecorderSettings& settings);

// The text of the one dialog shown when the recorder cannot start: what is wrong, where, and what to do.
QString missingFileMessage(const QString& absolutePath);
QString loadErrorMessage(const Failure& error);
QString missingValueMessage(const QString& absolutePath, const Failure& error);

} // namespace startup
