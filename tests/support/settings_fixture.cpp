/*
 * Reads INI fixtures, rewrites chosen values line by line and hands the result on as text, as a
 * parsed IniFile or as a file on disk. Both fixtureWith() and writeFixture() build on
 * fixtureText(), while loadFixture() parses the file unchanged.
 */
#include "support/settings_fixture.h"

#include "support/test_support.h"

#include <QFile>
#include <QtGlobal>

namespace testsupport {

QString fixtureText(const QString& name, const QList<QStringList>& changes)
{
    QFile file(dataPath(name));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("fixture %s does not open", qPrintable(name));
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    QString section;
    for (QString& line : lines) {
        if (line.startsWith(QLatin1Char('['))) {
            section = line.mid(1, line.indexOf(QLatin1Char(']')) - 1);
        }
        for (const QStringList& change : changes) {
            // The space and equals sign belong to the match, so a change to rate leaves rate_limit
            // alone. A change that matches no line has no effect.
            if (change[0] == section && line.startsWith(change[1] + QStringLiteral(" ="))) {
                line = change[1] + QStringLiteral(" = ") + change[2];
            }
        }
    }
    return lines.join(QLatin1Char('\n'));
}

IniFile fixtureWith(const QString& name, const QList<QStringList>& changes)
{
    Expected<IniFile, Failure> parsed = IniFile::parse(fixtureText(name, changes).toStdString(), name.toStdString());
    if (!parsed) {
        qFatal("changed fixture does not parse: %s", parsed.error().text.c_str());
    }
    return std::move(parsed).value();
}

IniFile loadFixture(const QString& name)
{
    Expected<IniFile, Failure> loaded = IniFile::load(dataPath(name).toStdString());
    // Loading can succeed without a file, so fileFound() is asked too.
    if (!loaded || !loaded.value().fileFound()) {
        qFatal("fixture %s does not load", qPrintable(name));
    }
    return std::move(loaded).value();
}

bool writeFixture(const QString& path, const QString& name, const QList<QStringList>& changes)
{
    QFile file(path);
    // Flushing makes a late write error show in the result.
    return file.open(QIODevice::WriteOnly) && file.write(fixtureText(name, changes).toUtf8()) >= 0 && file.flush();
}

} // namespace testsupport
