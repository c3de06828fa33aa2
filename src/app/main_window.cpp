#include "app/main_window.h"

#include "app/programme_selection.h"
#include "player/listen_controller.h"
#include "player/vlc_media_player.h"
#include "recording/child_process.h"
#include "recording/next_recording.h"
#include "recording/recovery.h"
#include "recording/week_pattern.h"
#include "settings/command_line.h"
#include "settings/ini_file.h"
#include "settings/settings_check.h"
#include "settings/whole_number.h"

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

constexpr std::chrono::milliseconds pollPeriod{200};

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

// A notification's body: the log lines it is about.
QString joinedLines(const std::vector<std::string>& lines)
{
    QStringList joined;
    for (const std::string& line : lines) {
        joined << fromStd(line);
    }
    return joined.join(QLatin1Char('\n'));
}

} // namespace

Velto_rec::Velto_rec(const IniFile& settings, WindowParts parts, QWidget* parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_ownClock(parts.clock ? nullptr : std::make_unique<SystemClock>())
    , m_clock(parts.clock ? *parts.clock : *m_ownClock)
    , m_ownLauncher(parts.launcher ? nullptr : std::make_unique<PosixProcessLauncher>())
    , m_launcher(parts.launcher ? *parts.launcher : *m_ownLauncher)
    , m_settleTime(parts.settleTime)
    , m_recordingPolicy(parts.recordingPolicy)
    , m_timetable(m_clock)
    , m_recordingJob(
          settings, m_clock, m_launcher,
          [this](const std::string& line) {
              m_runLines.push_back(line);
              appendLog(fromStd(line));
          },
          [this] { return m_programme.copy(); },
          [this] {
              if (m_player) {
                  m_player->stop();
              }
          },
          parts.recordingPolicy)
{
    Expected<std::unique_ptr<MediaPlayer>, QString> created = parts.makePlayer ? parts.makePlayer() : makeVlcPlayer();
    if (created) {
        m_player = std::move(created).value();
    } else {
        m_playerProblem = created.error();
    }
    initUI();
}

Velto_rec::~Velto_rec()
{
    running = false;
    m_timetable.wake();
    if (thread.joinable()) {
        thread.join();
    }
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
    const Expected<ProgrammeChoice, settings_check::Finding> first = fetchProgramme(m_settings, 1);
    lbl7 = new QTextEdit(first ? fromStd(first.value().comment) : QString(), this);
    lbl7->setObjectName(QStringLiteral("lbl7"));
    lbl7->setFont(logFont);
    lbl7->document()->setMaximumBlockCount(logLineLimit);

    radioGroup = new QButtonGroup(this);
    radioGroup->setExclusive(true);
    for (int slot = 1; slot <= settings_check::slotCount; ++slot) {
        const std::string section = settings_check::slotSection(slot);
        const Expected<std::string, FetchError> name = m_settings.get(section, "channel");
        const Expected<std::string, FetchError> style = m_settings.get(section, "back_color");
        auto* button = new QRadioButton(name ? fromStd(name.value()) : QString(), this);
        button->setObjectName(QStringLiteral("btn%1").arg(10 + slot));
        button->setFont(headingFont);
        button->setStyleSheet(style ? fromStd(style.value()) : QString());
        m_choiceButtons[static_cast<std::size_t>(slot - 1)] = button;
    }
    for (int slot = 1; slot <= settings_check::slotCount; ++slot) {
        radioGroup->addButton(m_choiceButtons[static_cast<std::size_t>(slot - 1)], slot);
    }
    m_choiceButtons[0]->setChecked(true);

    if (first) {
        // An unusable week_table or stime leaves the timetable empty; the start-up warnings say why.
        const ProgrammeChoice& programme = first.value();
        m_programme.update([&](ProgrammeFields& fields) { fields = programme.fields; });
        const Expected<std::int64_t, std::string> pattern = parseWholeNumber(programme.fields.weekPattern);
        if (pattern) {
            week_select(pattern.value(), programme.fields.startTime);
        }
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
                const Expected<std::string, FetchError> url =
                    m_settings.get(settings_check::generalSection, "streamurl");
                if (!url) {
                    appendLog(fromStd(url.error().message()));
                }
                return url ? fromStd(url.value()) : QString();
            },
            [this](const QString& line) { appendLog(line); }, m_settleTime, this);
        connect(m_listen, &ListenController::buttonTextChanged, btn4, &QPushButton::setText);
    } else {
        btn4->setEnabled(false);
        appendLog(m_playerProblem + QStringLiteral(" このため、ネット放送を聴くことはできません（録音はできます）"));
    }

    running = true;
    job_enable = false;
    thread = std::thread(&Velto_rec::run_monitor, this);
}

void Velto_rec::appendStartupWarnings()
{
    for (const settings_check::Finding& finding : settings_check::checkAll(m_settings)) {
        appendLog(fromStd(finding.message()));
    }
}

void Velto_rec::appendLog(const QString& text)
{
    if (QThread::currentThread() == QObject::thread()) {
        showLogLine(text);
        return;
    }
    bool first = false;
    {
        std::lock_guard guard(m_pendingLogGuard);
        first = m_pendingLog.empty();
        m_pendingLog.push_back(text);
    }
    if (first) {
        QMetaObject::invokeMethod(this, &Velto_rec::appendPendingLog, Qt::QueuedConnection);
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

void Velto_rec::appendComment(const QString& comment)
{
    lbl7->append(comment);
    emit logAppended(comment);
}

QString Velto_rec::comingRecordingLine(const QString& prefix) const
{
    const ProgrammeFields programme = m_programme.copy();
    if (const std::optional<Clock::time_point> due = m_timetable.nextDue()) {
        return prefix + fromStd(describeComingRecording(*due, programme.durationMinutes, programme.title));
    }
    const std::optional<settings_check::Finding> reason = whyNeverDue(m_settings, m_currentSlot, programme);
    return QStringLiteral("この番組は録音されません: %1")
        .arg(reason ? fromStd(reason->message()) : QStringLiteral("[CH%1] 予約表が空です").arg(m_currentSlot.load()));
}

void Velto_rec::choose(int slot)
{
    if (slot >= 1 && slot <= settings_check::slotCount) {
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
        job_enable = true;
        appendLog(QStringLiteral("予約を開始しました"));
        appendLog(comingRecordingLine(QStringLiteral("次の録音: ")));
        btn_disable();
        btn6->setText(QStringLiteral("録音予約をキャンセル"));
    } else {
        job_enable = false;
        btn6->setText(QStringLiteral("録音予約する"));
        btn_enable();
        appendLog(QStringLiteral("予約をキャンセルしました"));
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

std::optional<std::string> Velto_rec::week_select(std::int64_t WEEK_NO, const std::string& s_time)
{
    return armWeekPattern(m_timetable, WEEK_NO, s_time, [this](const DueRun& run) { job(run); });
}

void Velto_rec::chooseProgramme(int slot)
{
    const Expected<ProgrammeChoice, settings_check::Finding> choice = readProgrammeChoice(m_settings, slot);
    const std::string section = settings_check::slotSection(slot);
    if (!choice) {
        // Nothing of the chosen slot becomes current: fields, title and timetable stay as they were.
        lbl7->clear();
        const Expected<std::string, FetchError> comment = m_settings.get(section, "week_comment");
        if (comment) {
            appendComment(fromStd(comment.value()));
        }
        appendLog(fromStd(choice.error().message())
                  + QStringLiteral(" このため、この番組は選べません。「%1」のままです")
                        .arg(fromStd(m_programme.copy().title)));
        m_choiceButtons[static_cast<std::size_t>(m_currentSlot - 1)]->setChecked(true);
        return;
    }
    const ProgrammeChoice& chosen = choice.value();
    m_programme.update([&](ProgrammeFields& fields) {
        fields.startTime = chosen.fields.startTime;
        fields.durationMinutes = chosen.fields.durationMinutes;
        fields.fileBase = chosen.fields.fileBase;
        fields.weekPattern = chosen.fields.weekPattern;
        lbl7->clear();
        appendComment(fromStd(chosen.comment));
        week_select(chosen.pattern, chosen.fields.startTime);
        fields.title = chosen.fields.title;
    });
    m_currentSlot = slot;
    appendLog(comingRecordingLine(QStringLiteral("この番組の次の放送: ")));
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

void Velto_rec::survive(const std::function<void()>& step)
{
    // The monitor thread must outlive anything one step throws, or no recording would start again.
    try {
        step();
    } catch (const std::exception& e) {
        appendLog(QStringLiteral("録音の処理で思わぬ問題が起きました: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        appendLog(QStringLiteral("録音の処理で思わぬ問題が起きました"));
    }
}

void Velto_rec::finishInterruptedRecordings()
{
    const Expected<std::string, FetchError> prefix = m_settings.get(settings_check::generalSection, "ffmpegdir");
    const Expected<std::string, FetchError> data4 = m_settings.get(settings_check::generalSection, "data4");
    if (!prefix || !data4) {
        return; // the start-up warnings already say so
    }
    const std::vector<std::string> words = splitCommandLine(prefix.value());
    if (words.empty() || words.front().empty()) {
        return;
    }
    const std::vector<std::string> lines =
        recoverInterruptedRecordings(data4.value(), words.front(), m_launcher, m_recordingPolicy);
    for (const std::string& line : lines) {
        appendLog(fromStd(line));
    }
    if (!lines.empty()) {
        emit attentionNeeded(QStringLiteral("前回中断された録音があります"), joinedLines(lines));
    }
}

void Velto_rec::run_monitor()
{
    // Before any recording: what a crash left as working files becomes its .m4a. On this thread,
    // since it runs FFmpeg, bounded, and must never hold up the window.
    survive([this] { finishInterruptedRecordings(); });
    while (running) {
        survive([this] {
            m_timetable.runDue();
            // Only now has the entry moved on to its next moment.
            if (std::exchange(m_recordedSinceLastLook, false) && job_enable) {
                appendLog(comingRecordingLine(QStringLiteral("次の録音: ")));
            }
        });
        m_timetable.waitForDue(pollPeriod);
    }
}

void Velto_rec::job(const DueRun& run)
{
    if (job_enable) {
        rec(run);
        m_recordedSinceLastLook = true;
    }
}

void Velto_rec::rec(const DueRun& run)
{
    m_runLines.clear();
    const RecordingResult result = m_recordingJob.run(run);
    QString summary;
    switch (result.outcome) {
    case RecordingResult::Outcome::Recorded:
        return;
    case RecordingResult::Outcome::RecordedWithFaults:
        summary = QStringLiteral("録音に問題がありました");
        break;
    case RecordingResult::Outcome::Missed:
    case RecordingResult::Outcome::NotStarted:
    case RecordingResult::Outcome::Refused:
        summary = QStringLiteral("録音できませんでした");
        break;
    }
    emit attentionNeeded(summary + QStringLiteral("「%1」").arg(fromStd(m_programme.copy().title)),
                         joinedLines(m_runLines));
}
