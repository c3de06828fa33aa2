#include "app/main_window.h"

#include "player/listen_controller.h"
#include "player/vlc_media_player.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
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

Expected<std::unique_ptr<MediaPlayer>, QString> makeVlcPlayer()
{
    Expected<std::unique_ptr<VlcMediaPlayer>, QString> created = VlcMediaPlayer::create();
    if (!created) {
        return created.error();
    }
    return std::unique_ptr<MediaPlayer>(std::move(created).value());
}

QString fromStd(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

Velto_rec::Velto_rec(RecorderSettings settings, WindowParts parts, QWidget* parent)
    : QWidget(parent)
    , m_settleTime(parts.settleTime)
{
    // Before anything can write to the log.
    m_logSubscription = m_activityLog.subscribe([this](const std::string& line) { takeLogLine(line); });
    Expected<std::unique_ptr<MediaPlayer>, QString> created = parts.makePlayer ? parts.makePlayer() : makeVlcPlayer();
    if (created) {
        m_player = std::move(created).value();
    } else {
        m_playerProblem = created.error();
    }
    RecorderCore::Parts coreParts;
    coreParts.clock = parts.clock;
    coreParts.launcher = parts.launcher;
    coreParts.recordingPolicy = parts.recordingPolicy;
    coreParts.stopListening = [this] {
        if (m_player) {
            m_player->stop();
        }
    };
    coreParts.attentionNeeded = [this](const std::string& summary, const std::string& body) {
        emit attentionNeeded(fromStd(summary), fromStd(body));
    };
    m_core = std::make_unique<RecorderCore>(std::move(settings), m_activityLog, std::move(coreParts));
    initUI();
}

Velto_rec::~Velto_rec()
{
    // The monitor thread first: it may still write to the log and stop the player.
    m_core.reset();
    m_activityLog.unsubscribe(m_logSubscription);
    // What the monitor thread wrote last, say that it left a recording to FFmpeg, still reaches the log file.
    appendPendingLog();
}

void Velto_rec::initUI()
{
    const QFont headingFont(QStringLiteral("00コミック7"), 14);
    const QFont logFont(QStringLiteral("00コミック7"), 10);
    auto* programmeHeading = new QLabel(QStringLiteral("録音番組選択"), this);
    programmeHeading->setFont(headingFont);
    auto* controlHeading = new QLabel(QStringLiteral("録音操作"), this);
    controlHeading->setFont(headingFont);

    // Given to the constructor, the comment is read as HTML: its line breaks show as blanks.
    const SettingText& firstComment = m_core->settings().slot(1).comment;
    bool firstCut = false;
    lbl7 = new QTextEdit(shownComment(firstComment, &firstCut), this);
    lbl7->setObjectName(QStringLiteral("lbl7"));
    lbl7->setFont(logFont);
    lbl7->document()->setMaximumBlockCount(logLineLimit);

    radioGroup = new QButtonGroup(this);
    radioGroup->setExclusive(true);
    for (const SlotSettings& slot : m_core->settings().programmeSlots) {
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
    btn6 = new QPushButton(QStringLiteral("録音予約する"), this);
    btn6->setObjectName(QStringLiteral("btn6"));
    btn6->setFont(headingFont);
    btn6->setStyleSheet(reserveButtonStyle);

    auto* programmeBox = new QVBoxLayout;
    programmeBox->addWidget(programmeHeading);
    for (QRadioButton* button : m_choiceButtons) {
        programmeBox->addWidget(button);
    }
    auto* controlBox = new QVBoxLayout;
    controlBox->addWidget(controlHeading);
    auto* listenBox = new QHBoxLayout;
    listenBox->addWidget(btn4);
    auto* logBox = new QVBoxLayout;
    logBox->addWidget(lbl7);
    auto* reserveBox = new QHBoxLayout;
    reserveBox->addWidget(btn6);
    auto* windowBox = new QVBoxLayout(this);
    for (QLayout* box : std::initializer_list<QLayout*>{programmeBox, controlBox, listenBox, logBox, reserveBox}) {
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
    connect(btn4, &QPushButton::clicked, this, &Velto_rec::play_pause);
    btn6->setCheckable(true);
    connect(btn6, &QPushButton::toggled, this, &Velto_rec::start_toggle);

    setWindowTitle(QStringLiteral("ケルバRecorder ver.%1")
                       .arg(QStringLiteral(KELBARU_VERSION).replace(QLatin1Char('.'), QLatin1Char('_'))));
    setGeometry(400, 100, 450, 400);

    timer = new QTimer(this);
    timer->setInterval(100);
    connect(timer, &QTimer::timeout, this, &Velto_rec::update_ui);

    if (m_player) {
        m_listen = new ListenController(
            *m_player, timer,
            [this] {
                const SettingText& url = m_core->settings().station.streamurl;
                if (!url) {
                    appendLog(fromStd(url.fetchMessage()));
                }
                return fromStd(url.orEmpty());
            },
            [this](const QString& line) { appendLog(line); }, m_settleTime, this);
        connect(m_listen, &ListenController::buttonTextChanged, btn4, &QPushButton::setText);
    } else {
        btn4->setEnabled(false);
        appendLog(m_playerProblem + QStringLiteral(" このため、ネット放送を聴くことはできません（録音はできます）"));
    }

    m_core->start();
}

void Velto_rec::appendStartupWarnings()
{
    for (const settings_check::Finding& finding : m_core->settings().findings) {
        appendLog(fromStd(finding.message()));
    }
}

void Velto_rec::appendLog(const QString& text)
{
    m_activityLog.append(text.toStdString());
}

void Velto_rec::takeLogLine(const std::string& line)
{
    const bool onGuiThread = QThread::currentThread() == QObject::thread();
    {
        std::lock_guard guard(m_pendingLogGuard);
        const bool first = m_pendingLog.empty();
        m_pendingLog.push_back(fromStd(line));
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
    std::vector<QString> lines;
    {
        std::lock_guard guard(m_pendingLogGuard);
        lines.swap(m_pendingLog);
    }
    for (const QString& line : lines) {
        showLogLine(line);
    }
}

void Velto_rec::showLogLine(const QString& text)
{
    // QTextEdit::append would take a quoted file name like x<b>y</b> for markup. This is its
    // plain-text branch: a new paragraph in the log's own format, kept in view when it was.
    const bool atBottom = lbl7->textCursor().atEnd();
    QTextCursor cursor(lbl7->document());
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    if (!lbl7->document()->isEmpty()) {
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    }
    cursor.insertText(text, QTextCharFormat());
    cursor.endEditBlock();
    if (atBottom) {
        lbl7->verticalScrollBar()->setValue(lbl7->verticalScrollBar()->maximum());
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

QStringList Velto_rec::logText() const
{
    return lbl7->toPlainText().split(QLatin1Char('\n'));
}

void Velto_rec::start_toggle(bool checked)
{
    if (checked) {
        m_core->openGate();
        btn_disable();
        btn6->setText(QStringLiteral("録音予約をキャンセル"));
    } else {
        btn6->setText(QStringLiteral("録音予約する"));
        btn_enable();
        m_core->closeGate();
    }
}

void Velto_rec::btn_enable()
{
    btn4->setEnabled(m_player != nullptr);
    for (QRadioButton* button : m_choiceButtons) {
        button->setEnabled(true);
    }
}

void Velto_rec::btn_disable()
{
    btn4->setEnabled(false);
    for (QRadioButton* button : m_choiceButtons) {
        button->setEnabled(false);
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
    const SettingText& comment = m_core->settings().slot(slot).comment;
    if (comment) {
        bool cut = false;
        appendComment(shownComment(comment, &cut));
        if (cut) {
            reportCutComment(comment);
        }
    }
    if (!m_core->choose(slot)) {
        m_choiceButtons[static_cast<std::size_t>(m_core->currentSlot() - 1)]->setChecked(true);
    }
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
