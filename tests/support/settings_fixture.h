#pragma once

#include "settings/ini_file.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace testsupport {

// A fixture of tests/data with some values changed: {section, key, value} each, the key's line in that section
// written anew. Ends the test program when the fixture cannot be read or its changed text does not parse.
QString fixtureText(const QString& name, const QList<QStringList>& changes = {});
IniFile fixtureWith(const QString& name, const QList<QStringList>& changes = {});
IniFile loadFixture(const QString& name);
// The changed fixture written to `path`, as a settings file a recorder process starts with; false when it cannot be.
bool writeFixture(const QString& path, const QString& name, const QList<QStringList>& changes);

} // namespace testsupport
