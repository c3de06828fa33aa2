#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <array>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;
class RecorderApp;
class Velto_rec;

// The recorder in the desktop's tray, a view of its status: an icon whose look and tooltip say whether it is idle,
// reserved (and for what) or recording (what, and how far), and a menu that shows the window, turns the reservation
// on or off and quits. While it is there, closing the window hides it and the recordings go on.
//
// Qt asks the session bus whether the desktop has a StatusNotifierItem host the moment a tray icon is asked about,
// on the GUI thread: it must be made before the desktop notifier hands the bus to Qt (see
// RecorderApp::startNotifications), so that a bus that falls silent later cannot hold it.
class TrayIcon : public QObject
{
    Q_OBJECT

public:
    enum class Look
    {
        Idle,
        Reserved,
        Recording,
    };

    // The icon for the window, or null when the desktop has no tray (the window then closes the program).
    static std::unique_ptr<TrayIcon> attach(RecorderApp& app, Velto_rec& window);
    // Shows the window at start-up, unless it starts hidden and there is a tray to reach it from.
    static void showWindowAtStart(RecorderApp& app, Velto_rec& window, const TrayIcon* tray, bool hidden);

    // quit: what 「終了」 does once it has said what goes on without the program.
    TrayIcon(RecorderApp& app, Velto_rec& window, std::function<void()> quit = {}, QObject* parent = nullptr);
    ~TrayIcon() override;

    Look look() const { return m_look; }
    QString toolTip() const;
    QSystemTrayIcon& icon() const { return *m_icon; }
    // What the icon looks like in each state: the program's icon, with a red dot while recording and a clock while
    // reserved.
    static QIcon iconFor(Look look);

    // Asked by the window as it is closed: true when it may hide, the recorder running on in the tray. The first
    // time, it says so.
    bool closeToTray();

public slots:
    void showWindow();
    void quit();

private:
    void follow();

    RecorderApp& m_app;
    Velto_rec& m_window;
    std::function<void()> m_quit;
    bool m_asking = false; // the question before quitting is open
    QAction* m_startAtLogin = nullptr; // in the menu where the option is offered
    QSystemTrayIcon* m_icon = nullptr;
    std::unique_ptr<QMenu> m_menu; // a menu with no parent: the window may be hidden or gone
    QAction* m_reservation = nullptr;
    std::array<QIcon, 3> m_looks;
    Look m_look = Look::Idle;
    bool m_toldAboutClosing = false;
};
