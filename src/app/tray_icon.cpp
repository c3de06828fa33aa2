#include "app/tray_icon.h"

#include "app/ico_path.h"
#include "app/main_window.h"
#include "app/message_box.h"
#include "app/recorder_app.h"
#include "app/status_text.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QSignalBlocker>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <utility>

namespace {

const QString programName = QStringLiteral("ケルバRecorder");
const QString reserveText = QStringLiteral("録音予約する");
const QString cancelText = QStringLiteral("録音予約をキャンセル");

// The program's icon with a mark in its lower right corner, where trays leave it visible at 16 pixels.
QIcon marked(const QIcon& base, const std::function<void(QPainter&, const QRectF&)>& mark)
{
    constexpr int size = 64;
    QPixmap pixmap = base.pixmap(size, size);
    // With no usable base icon the mark is drawn on a transparent square, so the state still
    // shows.
    if (pixmap.isNull()) {
        pixmap = QPixmap(size, size);
        pixmap.fill(Qt::transparent);
    }
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // On 64 pixels the mark starts at 28.8 and is 33.28 wide, so it ends at 62.08, just inside the
    // edge.
    mark(painter, QRectF(size * 0.45, size * 0.45, size * 0.52, size * 0.52));
    // Painting ends before the icon takes its copy of the pixmap.
    painter.end();
    return QIcon(pixmap);
}

} // namespace

std::unique_ptr<TrayIcon> TrayIcon::attach(RecorderApp& app, Velto_rec& window)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return nullptr;
    }
    // No quit function is passed, so quit falls back to QCoreApplication::quit.
    return std::make_unique<TrayIcon>(app, window);
}

void TrayIcon::showWindowAtStart(RecorderApp& app, Velto_rec& window, const TrayIcon* tray, bool hidden)
{
    if (hidden && tray) {
        app.appendLog(
            QStringLiteral("ウィンドウを開かずにトレイで起動しました（ウィンドウはトレイのメニューから開きます）"));
        return;
    }
    if (hidden) {
        // Neither a window nor a tray icon: nothing would lead to the program.
        app.appendLog(QStringLiteral("デスクトップにトレイがないため、--hidden の指定があってもウィンドウを開きます"));
    }
    window.show();
}

QIcon TrayIcon::iconFor(Look look)
{
    const QIcon base(ico_path(QStringLiteral("tavrin.ico")));
    switch (look) {
    case Look::Idle:
        // Greyed: the program's own icon carries a red dot, which in a tray reads as recording.
        return QIcon(base.pixmap(64, 64, QIcon::Disabled));
    case Look::Reserved:
        return marked(base, [](QPainter& painter, const QRectF& area) {
            // A clock face: waiting for a time.
            painter.setPen(QPen(QColor(0x20, 0x20, 0x20), area.width() * 0.1));
            painter.setBrush(Qt::white);
            const QRectF face =
                area.adjusted(area.width() * 0.06, area.height() * 0.06, -area.width() * 0.06, -area.height() * 0.06);
            painter.drawEllipse(face);
            const QPointF centre = face.center();
            painter.drawLine(centre, QPointF(centre.x(), face.top() + face.height() * 0.2));
            painter.drawLine(centre, QPointF(face.right() - face.width() * 0.25, centre.y()));
        });
    case Look::Recording:
        return marked(base, [](QPainter& painter, const QRectF& area) {
            painter.setPen(QPen(Qt::white, area.width() * 0.08));
            painter.setBrush(QColor(0xe0, 0x10, 0x10));
            painter.drawEllipse(
                area.adjusted(area.width() * 0.06, area.height() * 0.06, -area.width() * 0.06, -area.height() * 0.06));
        });
    }
    return base;
}

TrayIcon::TrayIcon(RecorderApp& app, Velto_rec& window, std::function<void()> quit, QObject* parent)
    : QObject(parent)
    , m_app(app)
    , m_window(window)
    , m_quit(std::move(quit))
    , m_looks{iconFor(Look::Idle), iconFor(Look::Reserved), iconFor(Look::Recording)}
{
    m_icon = new QSystemTrayIcon(m_looks[0], this);
    m_icon->setObjectName(QStringLiteral("tray"));

    m_menu = std::make_unique<QMenu>();
    m_menu->setObjectName(QStringLiteral("trayMenu"));
    QAction* show = m_menu->addAction(QStringLiteral("ウィンドウを表示"));
    show->setObjectName(QStringLiteral("trayShowWindow"));
    connect(show, &QAction::triggered, this, &TrayIcon::showWindow);
    m_reservation = m_menu->addAction(reserveText);
    m_reservation->setObjectName(QStringLiteral("trayReservation"));
    // Not checkable: its text says what it does, and a tick beside 「録音予約をキャンセル」 read as the opposite.
    connect(m_reservation, &QAction::triggered, this, [this] {
        m_app.setReservation(!m_app.reserved());
        // Also when nothing changed: the entry shows what the recorder has.
        follow();
    });
    if (m_app.offersStartAtLogin()) {
        m_startAtLogin = m_menu->addAction(QStringLiteral("ログイン時に起動して予約を続ける"));
        m_startAtLogin->setObjectName(QStringLiteral("trayStartAtLogin"));
        m_startAtLogin->setCheckable(true);
        m_startAtLogin->setChecked(m_app.startsAtLogin());
        connect(m_startAtLogin, &QAction::triggered, &m_app, &RecorderApp::setStartAtLogin);
        connect(&m_app, &RecorderApp::startAtLoginChanged, this, [this] {
            const QSignalBlocker quiet(m_startAtLogin);
            m_startAtLogin->setChecked(m_app.startsAtLogin());
        });
    }
    m_menu->addSeparator();
    QAction* end = m_menu->addAction(QStringLiteral("終了"));
    end->setObjectName(QStringLiteral("trayQuit"));
    connect(end, &QAction::triggered, this, &TrayIcon::quit);
    m_icon->setContextMenu(m_menu.get());
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            showWindow();
        }
    });

    connect(&m_app.status(), &RecorderStatus::changed, this, &TrayIcon::follow);
    follow();
    m_icon->show();

    // A hidden window is no last window: the program ends from the tray's menu. Qt would otherwise end it when a
    // menu or a message closes while the window is hidden.
    QApplication::setQuitOnLastWindowClosed(false);
    m_window.setHideOnClose([this] { return closeToTray(); });
}

TrayIcon::~TrayIcon()
{
    // The hook captured this object; left in place, the next close of the window would call into a
    // destroyed icon.
    m_window.setHideOnClose({});
    QApplication::setQuitOnLastWindowClosed(true);
}

QString TrayIcon::toolTip() const
{
    return programName + QStringLiteral(": ") + m_app.status().lines().join(QLatin1Char('\n'));
}

bool TrayIcon::closeToTray()
{
    if (!m_icon->isVisible() || !QSystemTrayIcon::isSystemTrayAvailable()) {
        // The tray has gone: the window is the only way to the program, and closing it ends it.
        QApplication::setQuitOnLastWindowClosed(true);
        return false;
    }
    // Told once per icon object; later closes hide the window silently.
    if (!m_toldAboutClosing) {
        m_toldAboutClosing = true;
        const QString told = QStringLiteral("ウィンドウを閉じてもトレイで録音を続けます（終了はトレイのメニューから）");
        m_icon->showMessage(programName, told, QSystemTrayIcon::Information, 10000);
        m_app.appendLog(told);
    }
    return true;
}

void TrayIcon::showWindow()
{
    // Only the minimized bit is cleared, so a maximized window comes back maximized. show alone
    // would not bring a window forward that is already visible behind others, hence raise and
    // activateWindow.
    m_window.setWindowState((m_window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_window.show();
    m_window.raise();
    m_window.activateWindow();
}

void TrayIcon::quit()
{
    // While reserved, ending loses recordings nobody may notice until they are missing: the user is asked, with
    // the soonest named. A session's end comes as a signal, not through here, and is not held up by a question.
    const RecorderStatus& status = m_app.status();
    const QString lost = status.reserved() ? status_text::notRecorded(status.coming(), m_app.settings()) : QString();
    if (!lost.isEmpty()) {
        if (m_asking) {
            return;
        }
        m_asking = true;
        const MessageBox::Answer answer =
            MessageBox::question(QStringLiteral("予約中です。終了すると%1は録音されません。終了しますか？").arg(lost),
                                 QStringLiteral("終了する"), QStringLiteral("終了しない"));
        m_asking = false;
        if (answer == MessageBox::Answer::No) {
            return;
        }
    }
    // The recordings are not stopped: the core lets go of each FFmpeg as the program ends.
    if (m_app.status().recording()) {
        m_app.appendLog(QStringLiteral("録音中の番組があります。FFmpeg は最後まで録音を続け、次の起動時に保存します"));
    }
    if (m_quit) {
        m_quit();
    } else {
        QCoreApplication::quit();
    }
}

void TrayIcon::follow()
{
    const RecorderStatus& status = m_app.status();
    const bool reserved = status.reserved();
    m_reservation->setText(reserved ? cancelText : reserveText);
    const Look look = status.recording() ? Look::Recording : reserved ? Look::Reserved : Look::Idle;
    if (look != m_look) {
        m_look = look;
        m_icon->setIcon(m_looks[static_cast<std::size_t>(look)]);
    }
    // The X11 tray shows it as a QToolTip, which takes a text that looks like markup for rich text and would load
    // an <img> in a programme's title; as escaped rich text it shows as written.
    const QString tip = toolTip();
    m_icon->setToolTip(Qt::mightBeRichText(tip) ? Qt::convertFromPlainText(tip, Qt::WhiteSpaceNormal) : tip);
}
