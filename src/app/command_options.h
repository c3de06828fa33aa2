#pragma once

#include "settings/expected.h"
#include "settings/failure.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The recorder's command line. Without options it starts as it always has: settings from the
// usual places, slot 1 chosen, reservation off.
namespace command_options {

struct Options
{
    std::optional<QString> settingsFile; // --settings FILE
    // --programme N[,N...], each 1 to 10, without repeats: the first is chosen, the others are marked.
    QList<int> programmes;
    bool reserve = false; // --reserve
    bool hidden = false; // --hidden: to the tray without the window, where there is a tray
};

// Whether --help or --version was asked for; they need neither a screen nor settings.
bool asksForInfo(const QStringList& arguments);
// The text to print for them. Needs the application object (QCoreApplication will do).
QString infoText(const QStringList& arguments);

// Whether no screen can be had: neither a display nor a Qt platform is named. Qt would end the program before it
// could read the options, so a mistake in them is reported first.
bool withoutScreen(const QStringList& arguments);

// The options, or a Japanese message naming the bad one (the caller exits with status 2). It happened nowhere but on
// the command line, so the failure's place is empty.
Expected<Options, Failure> parse(const QStringList& arguments);

} // namespace command_options
