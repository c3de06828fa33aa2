#pragma once

#include <QString>
#include <optional>

class QWidget;

// Where the window was and how big, kept between starts in the state folder (never in the settings file, which is
// the user's), and put back on a screen that exists: a window last seen on a monitor since unplugged comes back on
// the one there is.
namespace window_place {

// $XDG_STATE_HOME/kelbaru-recorder/window.ini; none without a home.
std::optional<QString> defaultPath();
// A file that is missing, not a small regular file, or unreadable leaves the window where it is.
void restore(QWidget& window, const QString& path);
void save(const QWidget& window, const QString& path);

} // namespace window_place
