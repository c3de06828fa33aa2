#pragma once

#include "settings/failure.h"

#include <QString>
#include <chrono>
#include <optional>

// The session bus, greeted on a socket of our own within a time limit. libdbus's own greeting has none: a bus whose
// daemon is stopped or hung would hold whoever connects through it (Qt's D-Bus thread, and with it the window) for
// ever. What answers here may be handed to Qt.
namespace session_bus {

// The session bus's address as libdbus would find it without starting anything: the environment's, or the runtime
// directory's bus socket. Empty when there is none; libdbus would autolaunch one.
QString address();

// Why the bus at this address gave no answer to a greeting within the limit (where: the address), or nullopt when
// it answered. Blocks the calling thread up to the limit.
std::optional<Failure> whySilent(const QString& address, std::chrono::milliseconds within,
                                 const QString& busName = QStringLiteral("セッションバス"));

} // namespace session_bus
