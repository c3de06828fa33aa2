#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>

namespace testsupport {

// A private X server, with or without a system tray (trayer, an X11 tray program), for the tray's tests. Usable
// before the QApplication exists, so that a test can start its own Qt on this display with the xcb platform.
class TrayDesktop
{
public:
    explicit TrayDesktop(bool withTray);
    ~TrayDesktop();
    TrayDesktop(const TrayDesktop&) = delete;
    TrayDesktop& operator=(const TrayDesktop&) = delete;

    // Empty when the X server did not start.
    const QString& display() const { return m_display; }
    // Whether a tray has taken the selection that tray icons look for.
    bool hasTray() const;
    void startTray();
    void stopTray();

    // Runs x11_window.py with the arguments on this display; its output when it succeeded, on a try or on a later
    // one within half a minute (a window may not be mapped yet).
    std::optional<QString> tool(const QStringList& arguments, int tries = 150) const;

private:
    QProcess m_xvfb;
    QProcess m_tray;
    QString m_display;
};

} // namespace testsupport
