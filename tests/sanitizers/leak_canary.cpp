// A leak of ours where the tray's and the window's tests run: a window and a tray icon on a private X server with a
// tray, set up as those tests set theirs up, and one allocation lost on purpose. Its CTest entry passes only when
// LeakSanitizer reports that allocation and nothing else, so neither a suppression nor the platform's set-up can
// come to hide the project's own leaks unnoticed.

#include "support/tray_desktop.h"

#include <QApplication>
#include <QFile>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>
#include <cstdio>

namespace {

char* volatile g_held = nullptr;

// Kept out of line, so that the report names it.
[[gnu::noinline]] void leakOnPurpose()
{
    g_held = new char[77];
    g_held = nullptr;
}

// Whether the process holds an OpenGL driver, which the X tests keep out (see TrayDesktop::environment).
bool openGlDriverLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly)) {
        qFatal("/proc/self/maps does not open");
    }
    const QByteArray text = maps.readAll();
    return text.contains("_dri.so") || text.contains("libGLX_mesa");
}

} // namespace

int main(int argc, char** argv)
{
    testsupport::TrayDesktop desktop(true);
    if (!desktop.hasTray()) {
        qFatal("Xvfb or its tray did not start");
    }
    desktop.useInThisProcess();
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelbaru-test-bus");
    QApplication app(argc, argv);
    QWidget window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        qFatal("the window was not shown");
    }
    QSystemTrayIcon icon(QApplication::style()->standardIcon(QStyle::SP_MediaPlay));
    icon.show();
    QTest::qWait(200);
    if (openGlDriverLoaded()) {
        qFatal("an OpenGL driver was loaded with the window");
    }
    leakOnPurpose();
    std::fputs("leaked on purpose\n", stderr);
    return 0;
}
