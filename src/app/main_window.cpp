#include "app/main_window.h"

#include "app/programme_button.h"
#include "app/recordings_view.h"
#include "app/sealed_text_document.h"
#include "app/status_text.h"
#include "app/stop_button.h"
#include "app/week_plan_view.h"
#include "player/listen_controller.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStringList>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

namespace {

const QString listenButtonStyle = QStringLiteral("background-color: #ffcf54");
const QString reserveButtonStyle = QStringLiteral("background-color: #ff6d86");

// fromStdString reads the bytes as UTF-8.
QString fromStd(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

Velto_rec::Velto_rec(RecorderApp& app, std::chrono::milliseconds settleTime, QWidget* parent)
    : QWidget(parent)
    , m_app(app)
    , m_settleTime(settleTime)
{
    initUI();
    // With what was said before the window was made: the settings' findings, a lock's warning.
    m_logSubscription = m_app.log().subscribe(
        [this](const LogEntry& entry) {
            if (entry.isLine()) {
                takeLogLine(entry);
            }
        },
        ActivityLog::From::Recent);
}

Velto_rec::~Velto_rec()
{
    // Done first, while the members the callback uses still exist. The app must outlive the window
    // for this call to be valid.
    m_app.log().unsubscribe(m_logSubscription);
}

namespace {

// The window's face at this size. Where the face is missing (on most machines), fontconfig's first choice for
// Japanese is often a fixed-width face, which sets every Latin letter as on a typewriter: a proportional Japanese
// face is asked for first, then any sans-serif one.
QFont windowFont(int pointSize)
{
    static const QString family = QStringLiteral("00コミック7");
    static const bool substituted = [] {
        QFont::insertSubstitutions(family,
                                   {QStringLiteral("IPAPGothic"), QStringLiteral("Noto Sans CJK JP"),
                                    QStringLiteral("VL PGothic"), QStringLiteral("TakaoPGothic"),
                                    QStringLiteral("DejaVu Sans")});
        return true;
    }();
    static_cast<void>(substituted);
    QFont font(family, pointSize);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

} // namespace

void Velto_rec::initUI()
{
    const QFont headingFont = windowFont(14);
    const QFont logFont = windowFont(10);
    auto* programmeHeading = new QLabel(QStringLiteral("録音番組選択"), this);
    programmeHeading->setFont(headingFont);
    auto* controlHeading = new QLabel(QStringLiteral("録音操作"), this);
    controlHeading->setFont(headingFont);

    // Read as HTML: its line breaks show as blanks. Markup from the settings is rendered, but what it names is never
    // loaded.
    lbl7 = new QTextEdit(this);
    lbl7->setDocument(new SealedTextDocument(lbl7));
    lbl7->setObjectName(QStringLiteral("lbl7"));
    lbl7->setFont(logFont);
    lbl7->setHtml(m_app.shownComment(m_app.status().chosenSlot()));
    lbl7->document()->setMaximumBlockCount(logLineLimit);

    radioGroup = new QButtonGroup(this);
    for (const SlotSettings& slot : m_app.settings().programmeSlots) {
        auto* mark = new QCheckBox(this);
        mark->setObjectName(QStringLiteral("mark%1").arg(slot.number));
        mark->setToolTip(QStringLiteral("この番組も一緒に予約する"));
        m_marks[static_cast<std::size_t>(slot.number - 1)] = mark;
    }
    radioGroup->setExclusive(true);
    for (const SlotSettings& slot : m_app.settings().programmeSlots) {
        auto* button = new ProgrammeButton(fromStd(slot.title.orEmpty()), this);
        button->setObjectName(QStringLiteral("btn%1").arg(10 + slot.number));
        button->setFont(headingFont);
        button->setStyleSheet(fromStd(slot.buttonStyle.orEmpty()));
        m_choiceButtons[static_cast<std::size_t>(slot.number - 1)] = button;
    }
    for (int slot = 1; slot <= settings_check::slotCount; ++slot) {
        radioGroup->addButton(m_choiceButtons[static_cast<std::size_t>(slot - 1)], slot);
    }
    m_choiceButtons[static_cast<std::size_t>(m_app.status().chosenSlot() - 1)]->setChecked(true);

    btn4 = new QPushButton(ListenController::listenText(), this);
    btn4->setObjectName(QStringLiteral("btn4"));
    btn4->setFont(headingFont);
    btn4->setStyleSheet(listenButtonStyle);
    m_recordNow = new QPushButton(QStringLiteral("今すぐ録音"), this);
    m_recordNow->setObjectName(QStringLiteral("recordNow"));
    m_recordNow->setToolTip(QStringLiteral("選んでいる番組を今から録音します"));
    m_stop = new StopButton(QStringLiteral("録音を停止"), this);
    m_stop->setObjectName(QStringLiteral("stopRecording"));
    m_stop->setEnabled(false);
    m_stopMenu = new QMenu(m_stop);
    m_stopMenu->setObjectName(QStringLiteral("stopMenu"));
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setWordWrap(true);
    m_status->setTextFormat(Qt::PlainText);
    // Room for two lines from the start: a second recording's line would otherwise push the buttons under the
    // user's pointer.
    m_status->setMinimumHeight(2 * m_status->fontMetrics().lineSpacing());
    m_status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    btn6 = new QPushButton(QStringLiteral("録音予約する"), this);
    btn6->setObjectName(QStringLiteral("btn6"));
    btn6->setFont(headingFont);
    btn6->setStyleSheet(reserveButtonStyle);

    auto* programmeBox = new QVBoxLayout;
    programmeBox->setSpacing(3);
    programmeBox->addWidget(programmeHeading);
    for (std::size_t i = 0; i < m_choiceButtons.size(); ++i) {
        auto* row = new QHBoxLayout;
        row->addWidget(m_choiceButtons[i], 1);
        row->addWidget(m_marks[i]);
        programmeBox->addLayout(row);
    }
    auto* controlBox = new QVBoxLayout;
    controlBox->addWidget(controlHeading);
    auto* listenBox = new QHBoxLayout;
    listenBox->addWidget(btn4);
    auto* nowBox = new QHBoxLayout;
    nowBox->addWidget(m_recordNow);
    nowBox->addWidget(m_stop);
    m_recordingsView = new RecordingsView(
        [this](RecordingsView::Deliver deliver) {
            m_app.recentRecordings(RecordingsView::rowLimit, std::move(deliver));
        },
        this);
    m_recordingsView->setObjectName(QStringLiteral("recordingsView"));
    m_weekPlan = new WeekPlanView([this] { return m_app.weekAhead(); }, this);
    m_weekPlan->setObjectName(QStringLiteral("weekPlanView"));
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tabs"));
    m_tabs->addTab(lbl7, QStringLiteral("ログ"));
    m_tabs->addTab(m_recordingsView, QStringLiteral("録音の記録"));
    m_tabs->addTab(m_weekPlan, QStringLiteral("今週の予定"));
    connect(&m_app, &RecorderApp::ledgerChanged, m_recordingsView, &RecordingsView::refresh);
    // The week moves on while the window is open: it is read again whenever it is looked at.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        if (m_tabs->widget(index) == m_weekPlan) {
            m_weekPlan->refresh();
        }
    });
    auto* logBox = new QVBoxLayout;
    logBox->addWidget(m_tabs);
    logBox->addWidget(m_status);
    auto* reserveBox = new QHBoxLayout;
    reserveBox->addWidget(btn6);
    m_startAtLogin = new QCheckBox(QStringLiteral("ログイン時に起動して予約を続ける"), this);
    m_startAtLogin->setObjectName(QStringLiteral("startAtLogin"));
    m_startAtLogin->setToolTip(
        QStringLiteral("ログインすると、いま選んでいる番組と印をつけた番組を予約した状態で、トレイで起動します"));
    m_startAtLogin->setVisible(m_app.offersStartAtLogin());
    auto* windowBox = new QVBoxLayout(this);
    for (QLayout* box :
         std::initializer_list<QLayout*>{programmeBox, controlBox, listenBox, nowBox, logBox, reserveBox}) {
        windowBox->addLayout(box);
    }
    windowBox->addWidget(m_startAtLogin);

    using Handler = void (Velto_rec::*)(bool);
    const std::array<Handler, 10> handlers = {
        &Velto_rec::buttonClicked_1,  &Velto_rec::buttonClicked_2, &Velto_rec::buttonClicked_3,
        &Velto_rec::buttonClicked_4,  &Velto_rec::buttonClicked_5, &Velto_rec::buttonClicked_6,
        &Velto_rec::buttonClicked_7,  &Velto_rec::buttonClicked_8, &Velto_rec::buttonClicked_9,
        &Velto_rec::buttonClicked_10,
    };
    for (std::size_t i = 0; i < handlers.size(); ++i) {
        connect(m_choiceButtons[i], &QRadioButton::clicked, this, handlers[i]);
    }
    for (std::size_t i = 0; i < m_marks.size(); ++i) {
        const int slot = static_cast<int>(i) + 1;
        connect(m_marks[i], &QCheckBox::clicked, this, [this, slot](bool marked) { markChanged(slot, marked); });
    }
    connect(btn4, &QPushButton::clicked, this, &Velto_rec::play_pause);
    connect(m_recordNow, &QPushButton::clicked, this, &Velto_rec::recordNow);
    connect(m_stop, &QPushButton::clicked, this, &Velto_rec::stopRecording);
    connect(&m_app.status(), &RecorderStatus::changed, this, &Velto_rec::followStatus);
    // A new programme's comment starts the log afresh.
    connect(&m_app, &RecorderApp::choosing, lbl7, &QTextEdit::clear);
    connect(&m_app, &RecorderApp::forwardWanted, this, &Velto_rec::bringForward);
    btn6->setCheckable(true);
    connect(btn6, &QPushButton::toggled, this, &Velto_rec::start_toggle);
    connect(m_startAtLogin, &QCheckBox::clicked, &m_app, &RecorderApp::setStartAtLogin);
    connect(&m_app, &RecorderApp::startAtLoginChanged, this, &Velto_rec::followStartAtLogin);
    followStartAtLogin();

    setWindowTitle(QStringLiteral("ケルバRecorder ver.%1")
                       .arg(QStringLiteral(KELBARU_VERSION).replace(QLatin1Char('.'), QLatin1Char('_'))));
    setGeometry(400, 100, 450, 400);

    timer = new QTimer(this);
    timer->setInterval(100);
    connect(timer, &QTimer::timeout, this, &Velto_rec::update_ui);

    if (MediaPlayer* player = m_app.player()) {
        m_listen = new ListenController(
            *player, timer,
            [this] {
                const SettingText& url = m_app.settings().station.streamurl;
                if (!url) {
                    appendLog(fromStd(url.fetchMessage()));
                }
                return fromStd(url.orEmpty());
            },
            [this](const QString& line) { appendLog(line); }, m_settleTime, this);
        connect(m_listen, &ListenController::buttonTextChanged, btn4, &QPushButton::setText);
        m_listen->setDetailLog([this](const QString& line) { m_app.noteInLogFile(line); });
        // The start takes seconds to settle, with the button as it was: the status line says what goes on.
        connect(m_listen, &ListenController::connectingChanged, this, [this](bool connecting) {
            m_connecting = connecting;
            showStatusLines();
        });
    } else {
        // The recorder says why, as it starts.
        btn4->setEnabled(false);
    }
    followStatus();
}

void Velto_rec::appendLog(const QString& text)
{
    m_app.appendLog(text);
}

void Velto_rec::takeLogLine(const LogEntry& entry)
{
    const bool onGuiThread = QThread::currentThread() == QObject::thread();
    {
        std::lock_guard guard(m_pendingLogGuard);
        const bool first = m_pendingLog.empty();
        const bool comment = entry.kind == LogEntry::Kind::Comment;
        // A comment's line breaks are blanks in its markup; a line's would start what looks like a line of its own.
        // A line is shown as plain text, its tag with it; before a comment's markup the tag is text, escaped.
        m_pendingLog.push_back(
            {comment ? fromStd(programmeTag(entry)).toHtmlEscaped() + fromStd(entry.text) : fromStd(shownLine(entry)),
             comment});
        // Posted under the guard, so that the call Qt allocates here is seen to happen before the GUI thread
        // takes the lines and Qt frees it.
        if (first && !onGuiThread) {
            QMetaObject::invokeMethod(this, &Velto_rec::appendPendingLog, Qt::QueuedConnection);
        }
    }
    // On the GUI thread the lines still waiting from other threads go first.
    if (onGuiThread) {
        appendPendingLog();
    }
}

void Velto_rec::appendPendingLog()
{
    std::vector<PendingLine> lines;
    {
        std::lock_guard guard(m_pendingLogGuard);
        // Swapped out so that the lines are shown without holding the guard: other threads can go
        // on logging, and a listener to logAppended may log again. A posted call that finds the
        // queue already emptied shows nothing.
        lines.swap(m_pendingLog);
    }
    for (const PendingLine& line : lines) {
        if (line.comment) {
            appendComment(line.text);
        } else {
            showLogLine(line.text);
        }
    }
}

void Velto_rec::showLogLine(const QString& text)
{
    // QTextEdit::append would take a quoted file name like x<b>y</b> for markup. This is its
    // plain-text branch: a new paragraph in the log's own format. The log follows new lines unless the user has
    // scrolled up to read.
    QScrollBar* scroll = lbl7->verticalScrollBar();
    // Must be read before the insertion, which can raise the maximum and make a view at the bottom
    // look scrolled up.
    const bool atBottom = scroll->value() >= scroll->maximum();
    QTextCursor cursor(lbl7->document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    // An empty document already has one block, and the first line goes into it; inserting another
    // would leave a blank line on top.
    if (!lbl7->document()->isEmpty()) {
        // Fresh formats keep the look of an HTML comment above from carrying over to this line.
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    }
    cursor.insertText(text, QTextCharFormat());
    cursor.endEditBlock();
    if (atBottom) {
        scroll->setValue(scroll->maximum());
    }
    emit logAppended(text);
}

void Velto_rec::appendComment(const QString& comment)
{
    // Unlike showLogLine(), append() guesses whether the text is markup, so a comment written as
    // HTML is shown formatted.
    lbl7->append(comment);
    emit logAppended(comment);
}

void Velto_rec::bringForward()
{
    show();
    // Clears just the minimized bit, so a maximized window comes back maximized. show() before it
    // covers a window that closeEvent() has hidden.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
}

QStringList Velto_rec::logText() const
{
    // An empty log gives a list with one empty string, not an empty list.
    return lbl7->toPlainText().split(QLatin1Char('\n'));
}

void Velto_rec::start_toggle(bool checked)
{
    m_app.setReservation(checked);
    // Also when nothing changed: the button shows what the recorder has.
    followStatus();
}

void Velto_rec::btn_enable()
{
    btn4->setEnabled(m_app.player() != nullptr);
    for (QRadioButton* button : m_choiceButtons) {
        button->setEnabled(true);
    }
    for (QCheckBox* mark : m_marks) {
        mark->setEnabled(true);
    }
}

// Leaves btn6 alone so that the reservation can still be cancelled, and the record-now and stop
// buttons so that both still work during one.
void Velto_rec::btn_disable()
{
    btn4->setEnabled(false);
    for (QRadioButton* button : m_choiceButtons) {
        button->setEnabled(false);
    }
    // The marks are part of the reservation: locked with the choice.
    for (QCheckBox* mark : m_marks) {
        mark->setEnabled(false);
    }
}

void Velto_rec::play_pause()
{
    if (m_listen) {
        m_listen->play_pause();
    }
}

void Velto_rec::update_ui()
{
    if (m_listen) {
        m_listen->update_ui();
    }
}

void Velto_rec::chooseProgramme(int slot)
{
    // A slot that cannot be used leaves the programme as it was, and the buttons follow the status back to it.
    m_app.choose(slot);
}

void Velto_rec::markChanged(int slot, bool marked)
{
    m_app.mark(slot, marked);
}

void Velto_rec::followStartAtLogin()
{
    // What is on disk, also after a failure to write it.
    const QSignalBlocker quiet(m_startAtLogin);
    m_startAtLogin->setChecked(m_app.startsAtLogin());
}

void Velto_rec::recordNow()
{
    m_app.core().recordNow();
}

void Velto_rec::stopRecording()
{
    // A click on the button stops the only one; with several running, it opens the menu that names each.
    if (m_shownRecordings.size() == 1) {
        m_app.core().stopRecording(m_shownRecordings.front().id);
    } else if (m_shownRecordings.size() > 1) {
        openStopMenu();
    }
}

void Velto_rec::openStopMenu()
{
    m_stopMenu->clear();
    for (const ShownRecording& recording : m_shownRecordings) {
        QAction* action = m_stopMenu->addAction(recording.entry);
        // By the id: an entry whose recording has ended meanwhile stops nothing, never another one.
        connect(action, &QAction::triggered, this, [this, id = recording.id] { m_app.core().stopRecording(id); });
    }
    // Opened without waiting for it: the window goes on following the recordings while the user reads the menu.
    m_stopMenu->popup(m_stop->mapToGlobal(QPoint(0, m_stop->height())));
}

void Velto_rec::followStatus()
{
    const RecorderStatus& status = m_app.status();
    // Also when the reservation was turned on or off elsewhere (the tray): the button follows without toggling again.
    const bool reserved = status.reserved();
    if (btn6->isChecked() != reserved) {
        const QSignalBlocker quiet(btn6);
        btn6->setChecked(reserved);
    }
    if (reserved) {
        btn_disable();
        btn6->setText(QStringLiteral("録音予約をキャンセル"));
    } else {
        btn6->setText(QStringLiteral("録音予約する"));
        btn_enable();
    }
    const int chosen = status.chosenSlot();
    m_choiceButtons[static_cast<std::size_t>(chosen - 1)]->setChecked(true);
    const std::set<int> marked = status.markedSlots();
    for (std::size_t i = 0; i < m_marks.size(); ++i) {
        m_marks[i]->setChecked(marked.count(static_cast<int>(i) + 1) > 0);
    }
    // The week's plan follows the programmes chosen and marked, not the status's once-a-second tick.
    if (const std::vector<int> planned = status.reservedSlots(); planned != m_plannedSlots) {
        m_plannedSlots = planned;
        m_weekPlan->refresh();
    }
    const std::vector<RecordingStatus> recordings = status.recordings();
    followRecordings(recordings);
    showStatusLines();
}

void Velto_rec::showStatusLines()
{
    QStringList lines = m_app.status().lines();
    if (m_connecting) {
        lines.prepend(QStringLiteral("接続しています…"));
    }
    m_status->setText(lines.join(QLatin1Char('\n')));
}

void Velto_rec::followRecordings(const std::vector<RecordingStatus>& recordings)
{
    m_stop->setEnabled(!recordings.empty());
    m_stop->setOffersChoice(recordings.size() > 1);
    // An open menu keeps the entries it was opened with.
    m_shownRecordings.clear();
    for (const RecordingStatus& recording : recordings) {
        // With the start, since a programme recorded now may also record from its start time meanwhile. A title's
        // & would be taken for a shortcut mark.
        const QString title = fromStd(recording.title).replace(QLatin1Char('&'), QStringLiteral("&&"));
        m_shownRecordings.push_back(
            {recording.id,
             QStringLiteral("「%1」（%2 から）を停止").arg(title, status_text::start(recording, recordings))});
    }
}

void Velto_rec::setHideOnClose(std::function<bool()> mayHide)
{
    // Kept as a function and asked at each close, so the answer may change while the window lives.
    // An empty one means closing really closes.
    m_mayHide = std::move(mayHide);
}

void Velto_rec::closeEvent(QCloseEvent* event)
{
    if (m_mayHide && m_mayHide()) {
        hide();
        // An ignored close event leaves the window existing but hidden, and bringForward() can
        // show it again.
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

// clang-format off
void Velto_rec::buttonClicked_1(bool) { chooseProgramme(1); }
// The bool that clicked sends is unused: a click on the radio button already checked chooses its
// programme again and shows its comment anew.
void Velto_rec::buttonClicked_2(bool) { chooseProgramme(2); }
void Velto_rec::buttonClicked_3(bool) { chooseProgramme(3); }
void Velto_rec::buttonClicked_4(bool) { chooseProgramme(4); }
void Velto_rec::buttonClicked_5(bool) { chooseProgramme(5); }
void Velto_rec::buttonClicked_6(bool) { chooseProgramme(6); }
void Velto_rec::buttonClicked_7(bool) { chooseProgramme(7); }
void Velto_rec::buttonClicked_8(bool) { chooseProgramme(8); }
void Velto_rec::buttonClicked_9(bool) { chooseProgramme(9); }
void Velto_rec::buttonClicked_10(bool) { chooseProgramme(10); }
// clang-format on
