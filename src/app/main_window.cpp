#include "app/main_window.h"

#include "app/sealed_text_document.h"
#include "app/status_text.h"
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
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

namespace {

const QString listenButtonStyle = QStringLiteral("background-color: #ffcf54");
const QString reserveButtonStyle = QStringLiteral("background-color: #ff6d86");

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
    m_logSubscription = m_app.log().subscribe([this](const LogEntry& entry) {
        if (entry.isLine()) {
            takeLogLine(entry);
        }
    });
    initUI();
}

Velto_rec::~Velto_rec()
{
    m_app.log().unsubscribe(m_logSubscription);
}

void Velto_rec::initUI()
{
    const QFont headingFont(QStringLiteral("00コミック7"), 14);
    const QFont logFont(QStringLiteral("00コミック7"), 10);
    auto* programmeHeading = new QLabel(QStringLiteral("録音番組選択"), this);
    programmeHeading->setFont(headingFont);
    auto* controlHeading = new QLabel(QStringLiteral("録音操作"), this);
    controlHeading->setFont(headingFont);

    // Read as HTML: its line breaks show as blanks. Markup from the settings is rendered, but what it names is never
    // loaded.
    const SettingText& firstComment = m_app.settings().slot(1).comment;
    bool firstCut = false;
    lbl7 = new QTextEdit(this);
    lbl7->setDocument(new SealedTextDocument(lbl7));
    lbl7->setObjectName(QStringLiteral("lbl7"));
    lbl7->setFont(logFont);
    lbl7->setHtml(shownComment(firstComment, &firstCut));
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
        auto* button = new QRadioButton(fromStd(slot.title.orEmpty()), this);
        button->setObjectName(QStringLiteral("btn%1").arg(10 + slot.number));
        button->setFont(headingFont);
        button->setStyleSheet(fromStd(slot.buttonStyle.orEmpty()));
        m_choiceButtons[static_cast<std::size_t>(slot.number - 1)] = button;
    }
    for (int slot = 1; slot <= settings_check::slotCount; ++slot) {
        radioGroup->addButton(m_choiceButtons[static_cast<std::size_t>(slot - 1)], slot);
    }
    m_choiceButtons[0]->setChecked(true);
    if (firstCut) {
        reportCutComment(firstComment);
    }
    appendStartupWarnings();

    btn4 = new QPushButton(ListenController::listenText(), this);
    btn4->setObjectName(QStringLiteral("btn4"));
    btn4->setFont(headingFont);
    btn4->setStyleSheet(listenButtonStyle);
    m_recordNow = new QPushButton(QStringLiteral("今すぐ録音"), this);
    m_recordNow->setObjectName(QStringLiteral("recordNow"));
    m_recordNow->setToolTip(QStringLiteral("選んでいる番組を今から録音します"));
    m_stop = new QPushButton(QStringLiteral("録音を停止"), this);
    m_stop->setObjectName(QStringLiteral("stopRecording"));
    m_stop->setEnabled(false);
    m_stopMenu = new QMenu(m_stop);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setWordWrap(true);
    m_status->setTextFormat(Qt::PlainText);
    btn6 = new QPushButton(QStringLiteral("録音予約する"), this);
    btn6->setObjectName(QStringLiteral("btn6"));
    btn6->setFont(headingFont);
    btn6->setStyleSheet(reserveButtonStyle);

    auto* programmeBox = new QVBoxLayout;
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
    auto* logBox = new QVBoxLayout;
    logBox->addWidget(lbl7);
    logBox->addWidget(m_status);
    auto* reserveBox = new QHBoxLayout;
    reserveBox->addWidget(btn6);
    auto* windowBox = new QVBoxLayout(this);
    for (QLayout* box :
         std::initializer_list<QLayout*>{programmeBox, controlBox, listenBox, nowBox, logBox, reserveBox}) {
        windowBox->addLayout(box);
    }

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
    m_statusTimer = new QTimer(this);
    m_statusTimer->setObjectName(QStringLiteral("statusTimer"));
    m_statusTimer->setInterval(1000);
    connect(m_statusTimer, &QTimer::timeout, this, &Velto_rec::showStatus);
    connect(&m_app, &RecorderApp::recordingsChanged, this, &Velto_rec::followRecordings);
    connect(&m_app, &RecorderApp::reservationChanged, this, &Velto_rec::showReservation);
    btn6->setCheckable(true);
    connect(btn6, &QPushButton::toggled, this, &Velto_rec::start_toggle);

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
            showStatus();
        });
    } else {
        btn4->setEnabled(false);
        appendLog(m_app.playerProblem()
                  + QStringLiteral(" このため、ネット放送を聴くことはできません（録音はできます）"));
    }

    m_app.start();
    showStatus();
}

void Velto_rec::appendStartupWarnings()
{
    for (const settings_check::Finding& finding : m_app.settings().findings) {
        appendLog(fromStd(finding.message()));
    }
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
        m_pendingLog.push_back({fromStd(comment ? entry.text : singleLine(entry.text)), comment});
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
    const bool atBottom = scroll->value() >= scroll->maximum();
    QTextCursor cursor(lbl7->document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    if (!lbl7->document()->isEmpty()) {
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    }
    cursor.insertText(text, QTextCharFormat());
    cursor.endEditBlock();
    if (atBottom) {
        scroll->setValue(scroll->maximum());
    }
    emit logAppended(text);
}

QString Velto_rec::shownComment(const SettingText& comment, bool* cut) const
{
    const QString text = fromStd(comment.orEmpty());
    *cut = text.size() > commentCharacterLimit;
    return *cut ? text.left(commentCharacterLimit) : text;
}

void Velto_rec::reportCutComment(const SettingText& comment)
{
    // Named like a finding of the file: what is wrong, where.
    appendLog(fromStd(comment
                          .finding("番組の説明が長すぎるため、先頭の " + std::to_string(commentCharacterLimit)
                                   + " 文字だけを表示します")
                          .message()));
}

void Velto_rec::appendComment(const QString& comment)
{
    lbl7->append(comment);
    emit logAppended(comment);
}

void Velto_rec::choose(int slot)
{
    if (slot >= 1 && slot <= static_cast<int>(m_choiceButtons.size())) {
        m_choiceButtons[static_cast<std::size_t>(slot - 1)]->click();
    }
}

void Velto_rec::reserve()
{
    btn6->setChecked(true);
}

void Velto_rec::bringForward()
{
    show();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
}

QStringList Velto_rec::logText() const
{
    return lbl7->toPlainText().split(QLatin1Char('\n'));
}

void Velto_rec::start_toggle(bool checked)
{
    m_app.setReservation(checked);
}

void Velto_rec::showReservation(bool on)
{
    // Also when the reservation was turned on or off elsewhere (the tray): the button follows without toggling again.
    const QSignalBlocker quiet(btn6);
    m_reserved = on;
    btn6->setChecked(on);
    if (on) {
        btn_disable();
        btn6->setText(QStringLiteral("録音予約をキャンセル"));
    } else {
        btn6->setText(QStringLiteral("録音予約する"));
        btn_enable();
    }
    showStatus();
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
    // The chosen slot's comment shows even when the slot cannot be used: it may say what to fix.
    lbl7->clear();
    const SettingText& comment = m_app.settings().slot(slot).comment;
    if (comment) {
        bool cut = false;
        // Through the log, so that the log file has it too.
        m_app.log().append(shownComment(comment, &cut).toStdString(), LogEntry::Kind::Comment);
        if (cut) {
            reportCutComment(comment);
        }
    }
    if (!m_app.core().choose(slot)) {
        m_choiceButtons[static_cast<std::size_t>(m_app.core().currentSlot() - 1)]->setChecked(true);
    }
    showStatus();
}

void Velto_rec::markChanged(int slot, bool marked)
{
    if (!m_app.core().mark(slot, marked)) {
        m_marks[static_cast<std::size_t>(slot - 1)]->setChecked(!marked);
    }
    showStatus();
}

void Velto_rec::markProgramme(int slot)
{
    if (slot >= 1 && slot <= static_cast<int>(m_marks.size())
        && !m_marks[static_cast<std::size_t>(slot - 1)]->isChecked()) {
        m_marks[static_cast<std::size_t>(slot - 1)]->click();
    }
}

void Velto_rec::recordNow()
{
    m_app.core().recordNow();
}

void Velto_rec::stopRecording()
{
    // With several running, the button's menu names each; a click on the button itself stops the only one.
    if (m_shownRecordings.size() == 1) {
        m_app.core().stopRecording(m_shownRecordings.front());
    }
}

void Velto_rec::followRecordings()
{
    const std::vector<RecordingStatus> recordings = m_app.core().recordings();
    m_stop->setEnabled(!recordings.empty());
    m_stopMenu->clear();
    m_shownRecordings.clear();
    for (const RecordingStatus& recording : recordings) {
        m_shownRecordings.push_back(recording.id);
    }
    if (recordings.size() > 1) {
        for (const RecordingStatus& recording : recordings) {
            // With the start, since a programme recorded now may also record from its start time meanwhile. A title's
            // & would be taken for a shortcut mark.
            const QString title = fromStd(recording.title).replace(QLatin1Char('&'), QStringLiteral("&&"));
            QAction* action = m_stopMenu->addAction(
                QStringLiteral("「%1」（%2 から）を停止").arg(title, status_text::start(recording, recordings)));
            connect(action, &QAction::triggered, this, [this, id = recording.id] { m_app.core().stopRecording(id); });
        }
        m_stop->setMenu(m_stopMenu);
    } else {
        m_stop->setMenu(nullptr);
    }
    // Ticks only while something records: an idle recorder wakes for nothing.
    if (recordings.empty()) {
        m_statusTimer->stop();
    } else if (!m_statusTimer->isActive()) {
        m_statusTimer->start();
    }
    showStatus();
}

void Velto_rec::showStatus()
{
    QStringList lines = status_text::lines(m_app.core(), m_reserved);
    if (m_connecting) {
        lines.prepend(QStringLiteral("接続しています…"));
    }
    m_status->setText(lines.join(QLatin1Char('\n')));
}

void Velto_rec::setHideOnClose(std::function<bool()> mayHide)
{
    m_mayHide = std::move(mayHide);
}

void Velto_rec::closeEvent(QCloseEvent* event)
{
    if (m_mayHide && m_mayHide()) {
        hide();
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

// clang-format off
void Velto_rec::buttonClicked_1(bool) { chooseProgramme(1); }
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
