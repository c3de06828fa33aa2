/*
 * Stores a window's Qt geometry in an ini file and, when putting it back, moves and shrinks the
 * window to fit a screen. restore() does the fitting even when nothing was read, so a first start
 * passes through it too.
 */
#include "app/window_place.h"

#include "settings/settings_location.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QWidget>
#include <algorithm>

namespace window_place {

namespace {

// Far more than a geometry needs; a larger file is not ours.
constexpr qint64 largestFile = 64 * 1024;

// The window wholly on the screen under its middle, or on the primary screen when no screen is under it.
void keepOnAScreen(QWidget& window)
{
    QScreen* screen = QGuiApplication::screenAt(window.frameGeometry().center());
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    if (!screen) {
        return;
    }
    const QRect available = screen->availableGeometry();
    QRect frame = window.frameGeometry();
    // resize() and width() measure without the window frame, but the frame has to fit as well. On
    // a 1920 wide area with 2 of border, a 2000 wide window shrinks to 1918.
    const QSize border = frame.size() - window.geometry().size();
    const QSize fitting(std::min(window.width(), available.width() - border.width()),
                        std::min(window.height(), available.height() - border.height()));
    if (fitting != window.size()) {
        window.resize(fitting.expandedTo(window.minimumSizeHint()));
        frame = window.frameGeometry();
    }
    // QRect::right() is the last pixel inside, hence the + 1: in 0 to 1919 an 800 wide frame may
    // start at 1120 at most. The std::max keeps the upper bound from falling below the lower one,
    // which std::clamp requires, so a frame wider than the screen starts at its left edge.
    const int x =
        std::clamp(frame.x(), available.left(), std::max(available.left(), available.right() - frame.width() + 1));
    const int y =
        std::clamp(frame.y(), available.top(), std::max(available.top(), available.bottom() - frame.height() + 1));
    if (x != frame.x() || y != frame.y()) {
        window.move(x, y);
    }
}

} // namespace

std::optional<QString> defaultPath()
{
    const std::optional<std::string> state = settings_location::userFolder("XDG_STATE_HOME", ".local/state");
    if (!state) {
        return std::nullopt;
    }
    return QString::fromStdString(*state) + QStringLiteral("/kelbaru-recorder/window.ini");
}

void restore(QWidget& window, const QString& path)
{
    const QFileInfo file(path);
    if (file.isFile() && file.size() <= largestFile) {
        const QSettings saved(path, QSettings::IniFormat);
        const QByteArray geometry = saved.value(QStringLiteral("window/geometry")).toByteArray();
        if (!geometry.isEmpty()) {
            window.restoreGeometry(geometry);
        }
    }
    keepOnAScreen(window);
}

void save(const QWidget& window, const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    // A directory or device at the path is left alone; a missing file is made below.
    if (QFileInfo::exists(path) && !QFileInfo(path).isFile()) {
        return;
    }
    QSettings saved(path, QSettings::IniFormat);
    saved.setValue(QStringLiteral("window/geometry"), window.saveGeometry());
    saved.sync();
}

} // namespace window_place
