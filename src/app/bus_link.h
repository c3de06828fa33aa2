#pragma once

#include "settings/expected.h"
#include "settings/failure.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>

namespace bus_link {

// The system bus's address as libdbus would take it.
QString systemBusAddress();

// Connects to the bus at `address` on a thread of its own, greeting it first within `within` (a bus that does not
// answer would hold a Qt D-Bus connection attempt for ever). `done` comes on `receiver`'s thread, with the
// connection or why there is none (where: the address), unless `receiver` is gone by then.
void connectInBackground(const QString& address, const QString& name, QObject* receiver,
                         std::function<void(const Expected<QDBusConnection, Failure>&)> done,
                         std::chrono::milliseconds within = std::chrono::seconds(3));

// A bus that answered the greeting and then fell silent holds Qt's D-Bus thread in its connection attempt, and Qt
// would wait for that thread when the program ends. True while such an attempt has not come back.
bool connectionHangs();

// The same, waiting for it: for the settings checker.
Expected<QDBusConnection, Failure> connectNow(const QString& address, const QString& name,
                                              std::chrono::milliseconds within = std::chrono::seconds(3));

} // namespace bus_link
