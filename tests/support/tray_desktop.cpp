/*
 * Runs a private X display for tests, with a tray and a window manager on it when asked. The
 * constructor starts Xvfb and learns the display's name, which the other programs then get through
 * `DISPLAY`. Whether the tray or the window manager is ready is asked of a Python helper script
 * through `tool`, which tries again until it succeeds or its tries run out. The destructor ends
 * the programs in the reverse direction, the display last.
 */
#include "support/tray_desktop.h"

#include <QProcessEnvironment>
#include <csignal>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

// Runs in the child between fork and exec, where only simple system calls are allowed. The death
// signal set here survives the exec, and `_exit` leaves without running the exit handlers copied
// from the test.
void TrayDesktop::ChildProcess::setupChildProcess()
{
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The test ended between the fork and the line above: nobody is left to end this one.
    if (::getppid() != m_parent) {
        ::_exit(1);
    }
}

TrayDesktop::TrayDesktop(bool withTray)
{
    // With `-displayfd 1` Xvfb picks a free display number itself and prints it once it accepts
    // connections, so reading the line also waits for readiness. An output of `99` becomes `:99`;
    // without one `m_display` stays empty and no tray is started.
    m_xvfb.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    if (m_xvfb.waitForStarted() && m_xvfb.waitForReadyRead(20000)) {
        m_display = QStringLiteral(":") + QString::fromUtf8(m_xvfb.readLine()).trimmed();
    }
    if (withTray && !m_display.isEmpty()) {
        startTray();
    }
}

TrayDesktop::~TrayDesktop()
{
    // The window manager and the tray are clients of the display, so they end before Xvfb does.
    if (m_windowManager.state() != QProcess::NotRunning) {
        m_windowManager.terminate();
        m_windowManager.waitForFinished();
    }
    stopTray();
    m_xvfb.terminate();
    m_xvfb.waitForFinished();
}

QProcessEnvironment TrayDesktop::environment(QProcessEnvironment base) const
{
    base.insert(QStringLiteral("DISPLAY"), m_display);
    base.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    base.insert(QStringLiteral("QT_XCB_GL_INTEGRATION"), QStringLiteral("none"));
    return base;
}

void TrayDesktop::useInThisProcess() const
{
    // Starting from an empty environment leaves just the three variables set by `environment`.
    // Call this before the Qt application object is made, since Qt picks its platform and display
    // then.
    const QProcessEnvironment env = environment(QProcessEnvironment());
    for (const QString& name : env.keys()) {
        qputenv(name.toLocal8Bit().constData(), env.value(name).toLocal8Bit());
    }
}

void TrayDesktop::startTray()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    m_tray.setProcessEnvironment(env);
    m_tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_tray.start(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--widthtype", "request"});
    // Ready once it owns the tray selection: an icon made before would find no tray.
    if (m_tray.waitForStarted()) {
        tool({QStringLiteral("tray"), QStringLiteral("-")});
    }
}

bool TrayDesktop::startWindowManager()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    // No user's configuration: the package's defaults, the same on every machine.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("/nonexistent"));
    m_windowManager.setProcessEnvironment(env);
    m_windowManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_windowManager.start(QStringLiteral("openbox"), {"--sm-disable"});
    return m_windowManager.waitForStarted() && tool({QStringLiteral("wm"), QStringLiteral("-")}).has_value();
}

void TrayDesktop::stopTray()
{
    // Does nothing when no tray runs, so a test may stop the tray itself and the destructor can
    // still call this.
    if (m_tray.state() != QProcess::NotRunning) {
        m_tray.terminate();
        m_tray.waitForFinished();
    }
}

bool TrayDesktop::hasTray() const
{
    // A single try: this asks for the state now and does not wait for a tray to appear.
    return tool({QStringLiteral("tray"), QStringLiteral("-")}, 1).has_value();
}

// A run that exits with 0 gives its output, which may be empty, so callers test `has_value()` and
// not the text.
std::optional<QString> TrayDesktop::tool(const QStringList& arguments, int tries) const
{
    for (int i = 0; i < tries; ++i) {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral("python3"),
                   QStringList{QStringLiteral(KELBARU_TEST_SUPPORT_DIR "/x11_window.py")} + arguments);
        // Each try runs to its end, however slowly a loaded machine runs it.
        if (tool.waitForFinished(-1) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0) {
            return QString::fromUtf8(tool.readAllStandardOutput());
        }
        // Pauses only between tries: three failing ones sleep twice, 400 ms in all, besides the
        // time the script takes.
        if (i + 1 < tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    return std::nullopt;
}

} // namespace testsupport
