#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>
#include <unistd.h>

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
    // `base` for a program of ours that shows its windows here, with the xcb platform. Qt's xcb platform would
    // load the machine's OpenGL driver for its first window (Mesa's, with LLVM, where it is installed) and unload it
    // at exit, and LeakSanitizer then takes what the driver still held for a leak of ours. No test draws with
    // OpenGL: it is kept out, whatever the machine has.
    QProcessEnvironment environment(QProcessEnvironment base = QProcessEnvironment::systemEnvironment()) const;
    // The same for the test's own Qt, before its QApplication is made.
    void useInThisProcess() const;
    // Whether a tray has taken the selection that tray icons look for.
    bool hasTray() const;
    void startTray();
    void stopTray();
    // A window manager (openbox), as a user's desktop has: it frames, places and focuses windows, and a popup's
    // grab meets it. Ready once it has announced itself on the root window.
    bool startWindowManager();

    // Runs x11_window.py with the arguments on this display; its output when it succeeded, on a try or on a later
    // one within half a minute (a window may not be mapped yet).
    std::optional<QString> tool(const QStringList& arguments, int tries = 150) const;

private:
    // Ends with the test's process, also when a failed check or a sanitizer aborts it before the destructor runs.
    class ChildProcess : public QProcess
    {
    protected:
        void setupChildProcess() override;

    private:
        const pid_t m_parent = ::getpid();
    };

    ChildProcess m_xvfb;
    ChildProcess m_tray;
    ChildProcess m_windowManager;
    QString m_display;
};

} // namespace testsupport
