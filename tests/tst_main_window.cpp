/*
 * Drives the recorder's window and the application object behind it through whole user actions,
 * from reserving and recording to closing with a ledger that hangs. A typical test builds a window
 * with makeWindow() from a settings fixture, clicks or calls into it, and reads the result from
 * widgets found by name, the timetable or a ledger file. The tests share one fake clock, which
 * cleanup() sets back together with the time zone. Recordings and ledger jobs run on other
 * threads, so a test waits for their visible effect before it moves the clock. The helpers ahead
 * of the test class create the trouble: locked or held ledgers, and files that must not be read.
 */
#include "app/ico_path.h"
#include "app/main_window.h"
#include "app/status_text.h"
#include "app/stop_button.h"
#include "ledger/ledger.h"
#include "ledger/rows.h"
#include "recording/child_process.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "support/app_window.h"
#include "support/fake_clock.h"
#include "support/held_launcher.h"
#include "support/settings_fixture.h"
#include "support/silent_player.h"
#include "support/test_audio.h"
#include "support/test_support.h"
#include "support/tsan_qt_suppressions.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Gives the log as shown, one string for each line. An empty log yields a list with one empty
// string, not an empty list. Plain text from the editor turns paragraph separators into newlines,
// so a break that got into an entry is counted here as a further line.
QStringList logLines(const QWidget& window)
{
    return window.findChild<QTextEdit*>(QStringLiteral("lbl7"))->toPlainText().split(QLatin1Char('\n'));
}

// Every job posted to the recorder's ledger so far has run: its thread takes them in order.
void waitForLedger(RecorderApp& app)
{
    // The flag is shared with the job because the wait can time out and return while the job is
    // still queued; a flag on the stack would then be written after its end.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    app.ledgerQueue()->post([ran](ledger::Ledger&) { *ran = true; });
    QTRY_VERIFY(*ran);
}

// A ledger in a folder of the test's own, as a recorder of the window is given it.
struct LedgerFolder
{
    // The window and the ledgers a test opens itself are given the same settings name, so both
    // sides speak of the same recorder.
    static constexpr const char* settingsFile = "/home/a/settings_kelbaru.ini";

    testsupport::WindowParts parts() const
    {
        testsupport::WindowParts parts;
        parts.ledgerPath = path;
        parts.settingsFile = settingsFile;
        return parts;
    }

    // Declared before the path, which is computed from it at construction. The folder is removed
    // with this object, so it has to be created before the window and the readers that use its
    // file.
    QTemporaryDir folder;
    std::string path = folder.filePath(QStringLiteral("recordings.sqlite3")).toStdString();
};

// A file on a server that stopped answering: the ledger's thread waits in a job until `answer` is set.
void holdLedger(RecorderApp& app, std::promise<void>& answer)
{
    // The future is turned into a shared one so that the job can be copied, which a plain future
    // does not allow. The wait ends after a minute at the latest, so a test that fails before
    // answering does not hold the thread for good. A promise gives out its future once, so each
    // hold needs a new one.
    app.ledgerQueue()->post(
        [answered = answer.get_future().share()](ledger::Ledger&) { answered.wait_for(std::chrono::minutes(1)); });
}

// A second recorder's connection in the middle of a write: every other writer waits its busy timeout for it.
class WriteLock
{
public:
    // Opens an existing database and does not create one. If the open or the transaction fails,
    // held() stays false, and a test has to check that before relying on the lock.
    explicit WriteLock(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            m_held = sqlite3_exec(m_db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
        }
    }
    ~WriteLock()
    {
        release();
        // SQLite can hand out a connection even when opening failed, so it is closed in either
        // case; closing a null one does nothing.
        sqlite3_close(m_db);
    }
    bool held() const { return m_held; }
    void release()
    {
        // Clears the flag and reads its former value in one step, so the second release by the
        // destructor, after a test has released by hand, does not roll back again.
        if (std::exchange(m_held, false)) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }

private:
    sqlite3* m_db = nullptr;
    bool m_held = false;
};

// Keeps the order of the timetable, so a comparison with an expected list checks the order of the
// entries as well as their days and times.
std::vector<EntrySpec> specsOf(const Timetable& timetable)
{
    std::vector<EntrySpec> recurrences;
    for (const Timetable::EntryInfo& entry : timetable.entries()) {
        recurrences.push_back(entry.recurrence);
    }
    return recurrences;
}

// A player whose every start is accepted and plays: the window's side of a start that settles.
class AcceptingPlayer final : public MediaPlayer
{
public:
    // Succeeds at once and reports playing from then on, so how long a start takes depends on the
    // settle time the test gives the window.
    Expected<void, Failure> play() override
    {
        m_playing = true;
        return {};
    }
    bool isPlaying() const override { return m_playing; }
    void stop() override { m_playing = false; }
    void setMediaLocation(const QString&) override { }
    // Falls back to false when stopped, since it reads the same flag as isPlaying().
    bool hasPlayedSinceStart() const override { return m_playing; }

private:
    bool m_playing = false;
};

// Watches a FIFO for a reader: a window that opens it would wait in open for ever, so the watch lets it through (opens
// the writing end and closes it at once, an empty file) and remembers that it did.
class FifoWatch
{
public:
    // The thread starts inside the member initialisers and uses the path and both flags at once.
    // They are declared ahead of it and are therefore ready by then.
    explicit FifoWatch(std::string path)
        : m_path(std::move(path))
        , m_thread([this] {
            while (!m_stop) {
                // A non-blocking open for writing fails as long as the FIFO has no reader. Success
                // is therefore the proof that someone has it open for reading.
                const int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    m_opened = true;
                    ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        })
    {
    }
    ~FifoWatch()
    {
        // The flag is set before the join, because the loop ends on nothing else; the other way
        // round the join would wait for ever.
        m_stop = true;
        m_thread.join();
    }
    bool opened() const { return m_opened; }

private:
    std::string m_path;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_opened{false};
    // Declared last so that it is constructed after the members its loop reads. Moving it up would
    // let the thread see flags that are not initialised yet.
    std::thread m_thread;
};

// Ends the test process when it has grown by more than a limit: a window reading /dev/zero grows by a gigabyte a
// second and would otherwise take the machine with it.
class GrowthWatch
{
public:
    // The limit is relative: the resident size at construction plus the allowance. What the
    // process already uses at that moment does not count against the test.
    explicit GrowthWatch(long limitBytes)
        : m_limit(residentBytes() + limitBytes)
        , m_thread([this] {
            while (!m_stop) {
                if (residentBytes() > m_limit) {
                    // Ends the process from the watching thread, because the GUI thread may be
                    // stuck inside the read that makes it grow and could not fail the test itself.
                    qFatal("the process grew by more than the limit: something reads without end");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        })
    {
    }
    ~GrowthWatch()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    static long residentBytes()
    {
        // The second field of statm is the number of resident pages, hence the product with the
        // page size. If the file cannot be read the result is 0 and the watch does not fire.
        std::ifstream statm("/proc/self/statm");
        long size = 0;
        long resident = 0;
        statm >> size >> resident;
        return resident * ::sysconf(_SC_PAGESIZE);
    }

    long m_limit;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// What a click on the stop button offers: the entries of the menu it opens, none while it offers no choice.
QStringList stopMenuEntries(StopButton* stop, QMenu* menu)
{
    // Made to be polled. While the button offers no choice a click would stop the single
    // recording, so nothing is clicked and the list stays empty. Once there is a choice each call
    // clicks again and reads the menu as it is then.
    QStringList texts;
    if (stop->offersChoice()) {
        QTest::mouseClick(stop, Qt::LeftButton);
        for (const QAction* action : menu->actions()) {
            texts << action->text();
        }
    }
    return texts;
}

} // namespace

using testsupport::fixtureWith;
using testsupport::loadFixture;
using testsupport::WindowParts;

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void statusLineSaysWhileReconnecting_data();
    void statusLineSaysWhileReconnecting();
    void startupState();
    void iconIsFound();
    void reservationToggle();
    void appendsFromAnotherThreadArriveInOrder();
    void startupWarnings_data();
    void startupWarnings();
    void listeningUnavailableWithoutPlayer();
    void choosingAProgramme();
    void patternOutsideTableEmptiesTimetable();
    void choosingTheSameProgrammeTwice();
    void nextBroadcastLineNamesTheChosenProgramme();
    void unusableSlotLeavesPreviousProgramme_data();
    void unusableSlotLeavesPreviousProgramme();
    void reservingAProgrammeThatNeverRecords_data();
    void reservingAProgrammeThatNeverRecords();
    void reservingNamesTheNextRecording_data();
    void reservingNamesTheNextRecording();
    void recordingEndNamesTheNextRecordingAndQuotesValuesAsText();
    void programmeTagIsShownAsText_data();
    void programmeTagIsShownAsText();
    void recordingProblemsAskForAttention_data();
    void recordingProblemsAskForAttention();
    void logKeepsRecentLinesOnly();
    void logFollowsUnlessScrolledUp();
    void marksJoinTheReservation();
    void recordNowAndStopNow();
    void ledgerRowsFollowRecordingsAndOutliveAClick();
    void missedWhileClosedAreSaidOnce();
    void keepDeletesTheOldestAfterARecording();
    void lockedLedgerHoldsUpNoWindow_data();
    void lockedLedgerHoldsUpNoWindow();
    void hungLedgerTakesTheLatestOnceItAnswers();
    void reservingAtOnceKeepsWhatTheLastRunMissed();
    void endWithALedgerThatDoesNotAnswer();
    void splitRecordingSavedAtTheNextStart_data();
    void splitRecordingSavedAtTheNextStart();
    void stopActsOnTheRecordingsShown();
    void twoRecordingsOfOneProgrammeInOneMinute();
    void longCommentIsShownCut_data();
    void longCommentIsShownCut();
    void windowMadeLateShowsWhatWasSaidBefore();
    void applyTakesProgrammesWithoutAWindow_data();
    void applyTakesProgrammesWithoutAWindow();
    void statusNamesWhatIsReservedAndComing();
    void commentMarkupLoadsNothing_data();
    void commentMarkupLoadsNothing();
    void unwritableLogFileIsSaidOnce_data();
    void unwritableLogFileIsSaidOnce();
    void listenPressSaysConnecting();
    void lineWithABreakStaysOneLine_data();
    void lineWithABreakStaysOneLine();

    // Runs after each test and each data row, failed ones included, so a changed zone or clock
    // does not reach the next one.
    void cleanup();

private:
    static void useTimeZone(const QByteArray& zone);
    testsupport::AppWindow makeWindow(const IniFile& settings, WindowParts parts = {});
    // The recorder as main makes it, with no view yet.
    std::unique_ptr<RecorderApp> makeApp(const IniFile& settings);
    QRadioButton* choice(QWidget& window, int slot);

    // Given to the windows and recorders made here, which go on reading it, so it has to live as
    // long as they do. Monday 05:00 lies before slot 1's 06:45, which makes the next recording
    // fall on the same morning.
    testsupport::FakeClock m_clock{testsupport::localMoment(2026, 12, 14, 5, 0)}; // a Monday
    // Loaded once and left unchanged. A test that needs other settings makes its own copy with
    // fixtureWith().
    IniFile m_clean;
};

void TestMainWindow::useTimeZone(const QByteArray& zone)
{
    qputenv("TZ", zone);
    tzset();
}

void TestMainWindow::cleanup()
{
    // The zone comes first, because localMoment() turns calendar fields into a moment with the
    // zone in force. After the Berlin row the other order would set the clock to 05:00 in Berlin.
    useTimeZone("Asia/Tokyo");
    m_clock.set(testsupport::localMoment(2026, 12, 14, 5, 0));
}

void TestMainWindow::initTestCase()
{
    useTimeZone("Asia/Tokyo");
    m_clock.set(testsupport::localMoment(2026, 12, 14, 5, 0));
    m_clean = loadFixture(QStringLiteral("window_clean.ini"));
}

testsupport::AppWindow TestMainWindow::makeWindow(const IniFile& settings, WindowParts parts)
{
    return testsupport::AppWindow(settings, m_clock, std::move(parts));
}

std::unique_ptr<RecorderApp> TestMainWindow::makeApp(const IniFile& settings)
{
    // Builds the recorder with neither a window nor a ledger path. It is not started yet, so a
    // test can say something or attach a window before it calls start().
    AppParts parts;
    parts.clock = &m_clock;
    // A silent player keeps listening available without libVLC being loaded.
    parts.makePlayer = [] {
        return Expected<std::unique_ptr<MediaPlayer>, Failure>(std::make_unique<testsupport::SilentPlayer>());
    };
    return std::make_unique<RecorderApp>(readRecorderSettings(settings), std::move(parts));
}

QRadioButton* TestMainWindow::choice(QWidget& window, int slot)
{
    // The buttons of slots 1 to 10 are named btn11 to btn20, so slot 3 is btn13. An unknown slot
    // gives null, which startupState() checks and the other tests take for granted.
    return window.findChild<QRadioButton*>(QStringLiteral("btn%1").arg(10 + slot));
}

void TestMainWindow::startupState()
{
    const auto window = makeWindow(m_clean);
    QCOMPARE(window->windowTitle(), QStringLiteral("ケルバRecorder ver.1_0_1"));
    QCOMPARE(window->geometry(), QRect(400, 100, 450, 400));

    for (int slot = 1; slot <= 10; ++slot) {
        QRadioButton* button = choice(*window, slot);
        QVERIFY(button);
        QCOMPARE(button->isChecked(), slot == 1);
        // The label and the style are compared with the loaded settings and not with literals, so
        // they have to arrive unchanged from the slot's own section.
        const std::string section = "CH" + std::to_string(slot);
        QCOMPARE(button->text(), QString::fromStdString(m_clean.get(section, "channel").value()));
        QCOMPARE(button->styleSheet(), QString::fromStdString(m_clean.get(section, "back_color").value()));
    }
    QCOMPARE(choice(*window, 1)->styleSheet(), QStringLiteral("background-color: #ffe4b5; color: #333333"));

    // Read as HTML: the entity is decoded and the three lines show as one.
    QCOMPARE(logLines(*window), QStringList{QStringLiteral("朝の英会話 & 発音です。 二行目です。 三行目です。")});

    auto* btn4 = window->findChild<QPushButton*>(QStringLiteral("btn4"));
    auto* btn6 = window->findChild<QPushButton*>(QStringLiteral("btn6"));
    QCOMPARE(btn4->text(), QStringLiteral("現在のネット放送を聴く"));
    QCOMPARE(btn4->styleSheet(), QStringLiteral("background-color: #ffcf54"));
    QVERIFY(!btn4->isCheckable());
    QVERIFY(btn4->isEnabled());
    QCOMPARE(btn6->text(), QStringLiteral("録音予約する"));
    QCOMPARE(btn6->styleSheet(), QStringLiteral("background-color: #ff6d86"));
    QVERIFY(btn6->isCheckable());
    QVERIFY(!btn6->isChecked());
    QVERIFY(!window->reservationOpen());

    // Slot 1 is current and the timetable armed for it: Monday to Friday at 06:45.
    QCOMPARE(window->currentProgramme().title.orEmpty(), std::string("まいにち英会話"));
    QCOMPARE(window->currentProgramme().durationText.orEmpty(), std::string("15"));
    const TimeOfDay at{6, 45, 0};
    // The weekday pattern becomes five separate weekly entries, in order from Monday to Friday,
    // all at the same time of day.
    QCOMPARE(
        specsOf(window->timetable()),
        (std::vector<EntrySpec>{EntrySpec::weekly(Weekday::Monday, at), EntrySpec::weekly(Weekday::Tuesday, at),
                                EntrySpec::weekly(Weekday::Wednesday, at), EntrySpec::weekly(Weekday::Thursday, at),
                                EntrySpec::weekly(Weekday::Friday, at)}));
}

void TestMainWindow::iconIsFound()
{
    const QString path = ico_path(QStringLiteral("tavrin.ico"));
    QVERIFY2(QFileInfo(path).isAbsolute() && QFileInfo::exists(path), qPrintable(path));
    const QIcon icon(path);
    // The file holds several images, and both the smallest and the largest size have to be
    // readable from the one path.
    QVERIFY(icon.availableSizes().contains(QSize(16, 16)));
    QVERIFY(icon.availableSizes().contains(QSize(256, 256)));
    // An unknown resource falls back to the current directory.
    QCOMPARE(ico_path(QStringLiteral("no-such.ico")), QDir::current().absoluteFilePath(QStringLiteral("no-such.ico")));
}

void TestMainWindow::reservationToggle()
{
    const auto window = makeWindow(m_clean);
    auto* btn4 = window->findChild<QPushButton*>(QStringLiteral("btn4"));
    auto* btn6 = window->findChild<QPushButton*>(QStringLiteral("btn6"));
    auto* log = window->findChild<QTextEdit*>(QStringLiteral("lbl7"));
    // Kept so that the expected logs below are what was there plus the new lines: the reservation
    // adds to the log and does not clear it.
    const QStringList before = logLines(*window);

    QTest::mouseClick(btn6, Qt::LeftButton);
    QVERIFY(window->reservationOpen());
    QVERIFY(btn6->isChecked());
    QCOMPARE(btn6->text(), QStringLiteral("録音予約をキャンセル"));
    // Listening and choosing are locked while the reservation is open. The reserve button itself
    // and the log stay usable, or the reservation could not be cancelled.
    QVERIFY(!btn4->isEnabled());
    for (int slot = 1; slot <= 10; ++slot) {
        QVERIFY(!choice(*window, slot)->isEnabled());
    }
    QVERIFY(btn6->isEnabled());
    QVERIFY(log->isEnabled());
    // Monday 05:00: the next of slot 1's weekday recordings is this morning's.
    QCOMPARE(logLines(*window),
             (before
              + QStringList{QStringLiteral("予約を開始しました"),
                            QStringLiteral("次の録音: 12月14日（月）06:45 から 15 分「まいにち英会話」")}));

    QTest::mouseClick(btn6, Qt::LeftButton);
    QVERIFY(!window->reservationOpen());
    QCOMPARE(btn6->text(), QStringLiteral("録音予約する"));
    QVERIFY(btn4->isEnabled());
    for (int slot = 1; slot <= 10; ++slot) {
        QVERIFY(choice(*window, slot)->isEnabled());
    }
    QCOMPARE(logLines(*window),
             (before
              + QStringList{QStringLiteral("予約を開始しました"),
                            QStringLiteral("次の録音: 12月14日（月）06:45 から 15 分「まいにち英会話」"),
                            QStringLiteral("予約をキャンセルしました")}));
    // The toggle never touches the timetable.
    QCOMPARE(window->timetable().entries().size(), std::size_t(5));
}

void TestMainWindow::appendsFromAnotherThreadArriveInOrder()
{
    const auto window = makeWindow(m_clean);
    const int count = 300;
    // The worker and the GUI thread append at the same time, so the place of the GUI thread's line
    // among the others is left open.
    std::thread worker([&] {
        for (int i = 0; i < count; ++i) {
            window->appendLog(QStringLiteral("line %1").arg(i));
        }
    });
    window->appendLog(QStringLiteral("from the GUI thread"));
    worker.join();
    // 300 lines of the worker, one of the GUI thread and the start-up comment make 302. The worker
    // having ended does not mean its lines are shown yet, so the count is waited for.
    QTRY_COMPARE(logLines(*window).size(), count + 2);
    QCOMPARE(logLines(*window).first(), QStringLiteral("朝の英会話 & 発音です。 二行目です。 三行目です。"));
    QStringList expected;
    for (int i = 0; i < count; ++i) {
        expected << QStringLiteral("line %1").arg(i);
    }
    QStringList fromWorker = logLines(*window).mid(1);
    // With the one line of unknown place taken out, the worker's lines have to be complete and in
    // the order it wrote them.
    fromWorker.removeOne(QStringLiteral("from the GUI thread"));
    QCOMPARE(fromWorker, expected);
}

void TestMainWindow::startupWarnings_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("warnings");

    QTest::newRow("clean") << "window_clean.ini" << QStringList{};
    // These are beginnings only; the warning goes on with the place in the settings file and the
    // reason. They come in the order of the slots.
    QTest::newRow("broken slots") << "window_broken.ini"
                                  << QStringList{"[CH3] dulation（", "[CH5] week_table（", "[CH6] stime（",
                                                 "[CH9] week_table（"};
}

void TestMainWindow::startupWarnings()
{
    QFETCH(QString, fixture);
    QFETCH(QStringList, warnings);

    const IniFile settings = loadFixture(fixture);
    const auto window = makeWindow(settings);
    const QStringList lines = logLines(*window);
    // One line for the comment and one for each broken slot: a slot without a problem adds
    // nothing, and a problem is not reported twice.
    QCOMPARE(lines.size(), 1 + warnings.size());
    QCOMPARE(lines.first(), QStringLiteral("朝の英会話 & 発音です。 二行目です。 三行目です。"));
    for (int i = 0; i < warnings.size(); ++i) {
        QVERIFY2(lines[i + 1].startsWith(warnings[i]), qPrintable(lines[i + 1]));
        QVERIFY2(lines[i + 1].contains(QStringLiteral("行目")), qPrintable(lines[i + 1]));
    }
}

void TestMainWindow::listeningUnavailableWithoutPlayer()
{
    WindowParts parts;
    // Creating the player fails. The window still has to open, with the reason as the last line of
    // the log and the listen button disabled.
    parts.makePlayer = [] {
        return Expected<std::unique_ptr<MediaPlayer>, Failure>(Failure{"libVLC を起動できませんでした", {}});
    };
    const auto window = makeWindow(m_clean, std::move(parts));
    auto* btn4 = window->findChild<QPushButton*>(QStringLiteral("btn4"));
    QVERIFY(!btn4->isEnabled());
    QVERIFY(logLines(*window).last().startsWith(QStringLiteral("libVLC を起動できませんでした")));

    // Turning the reservation off again must not enable a listen button that cannot work.
    auto* btn6 = window->findChild<QPushButton*>(QStringLiteral("btn6"));
    // On and off again: ending a reservation enables the listen button when a player exists, as
    // reservationToggle() shows, so this is where it could come back by mistake.
    QTest::mouseClick(btn6, Qt::LeftButton);
    QTest::mouseClick(btn6, Qt::LeftButton);
    QVERIFY(!btn4->isEnabled());
    QVERIFY(choice(*window, 3)->isEnabled());
}

void TestMainWindow::choosingAProgramme()
{
    const auto window = makeWindow(m_clean);
    QTest::mouseClick(choice(*window, 7), Qt::LeftButton);
    const TimeOfDay at{9, 30, 0};
    QCOMPARE(
        specsOf(window->timetable()),
        (std::vector<EntrySpec>{EntrySpec::weekly(Weekday::Saturday, at), EntrySpec::weekly(Weekday::Sunday, at)}));
    QCOMPARE(window->currentProgramme().title.orEmpty(), std::string("週末の音楽"));
    QCOMPARE(window->currentProgramme().fileBase.orEmpty(), std::string("weekend"));
    // Choosing replaces the log: the comment of the chosen slot, then its next broadcast. Nothing
    // from the start-up text remains.
    QCOMPARE(logLines(*window),
             (QStringList{"週末の音楽の説明", "この番組の次の放送: 12月19日（土）09:30 から 50 分「週末の音楽」"}));

    // Pattern 6 leaves only Saturday; nothing of the former slot survives.
    QTest::mouseClick(choice(*window, 6), Qt::LeftButton);
    QCOMPARE(specsOf(window->timetable()),
             (std::vector<EntrySpec>{EntrySpec::weekly(Weekday::Saturday, TimeOfDay{8, 15, 0})}));

    // Chosen again, slot 1's three-line comment keeps its line breaks; appended, it is plain text.
    QTest::mouseClick(choice(*window, 1), Qt::LeftButton);
    // The entity shows undecoded here, while startupState() sees it decoded for the same comment.
    // The two ways of showing a comment differ, and both are pinned down.
    QCOMPARE(logLines(*window),
             (QStringList{"朝の英会話 &amp; 発音です。", "二行目です。", "三行目です。",
                          "この番組の次の放送: 12月14日（月）06:45 から 15 分「まいにち英会話」"}));
}

void TestMainWindow::nextBroadcastLineNamesTheChosenProgramme()
{
    const auto window = makeWindow(m_clean);
    // Slot 1, marked, comes at 06:45 this Monday, before slot 4's 21:30.
    auto* mark1 = window->findChild<QCheckBox*>(QStringLiteral("mark1"));
    // Marking slot 1 keeps it part of the reservation after slot 4 has been chosen, so an earlier
    // recording than slot 4's exists. The line after the choice still has to speak of slot 4.
    mark1->click();
    QVERIFY(mark1->isChecked());
    QTest::mouseClick(choice(*window, 4), Qt::LeftButton);
    QCOMPARE(logLines(*window),
             (QStringList{"ビジネス英語の説明", "この番組の次の放送: 12月14日（月）21:30 から 15 分「ビジネス英語」"}));
    // Reserved, the soonest recording of all is what comes next.
    window->findChild<QPushButton*>(QStringLiteral("btn6"))->click();
    QCOMPARE(logLines(*window).last(), QStringLiteral("次の録音: 12月14日（月）06:45 から 15 分「まいにち英会話」"));
}

void TestMainWindow::patternOutsideTableEmptiesTimetable()
{
    const IniFile settings = loadFixture(QStringLiteral("window_broken.ini"));
    const auto window = makeWindow(settings);
    QTest::mouseClick(choice(*window, 9), Qt::LeftButton);
    // A pattern outside 0 to 8 does not stop the slot from being chosen. It becomes the current
    // programme with an empty timetable, unlike the slots in
    // unusableSlotLeavesPreviousProgramme(), which are refused.
    QVERIFY(window->timetable().entries().empty());
    QCOMPARE(window->currentProgramme().title.orEmpty(), std::string("お休み中の番組"));
    QVERIFY(choice(*window, 9)->isChecked());
    QCOMPARE(logLines(*window),
             (QStringList{"いまは放送していません",
                          "この番組は録音されません: [CH9] week_table（87 行目）: 曜日の番号 9 は 0〜8 の範囲外です"}));
}

void TestMainWindow::choosingTheSameProgrammeTwice()
{
    const auto window = makeWindow(m_clean);
    auto* log = window->findChild<QTextEdit*>(QStringLiteral("lbl7"));
    // A foreign line in the log shows that choosing clears the whole text and not just the
    // recorder's own lines.
    log->append(QStringLiteral("typed by the user"));
    QTest::mouseClick(choice(*window, 4), Qt::LeftButton);
    QTest::mouseClick(choice(*window, 4), Qt::LeftButton);
    // The second click on the chosen button must not repeat the comment or the line about the next
    // broadcast, nor add the two entries to the timetable again.
    QCOMPARE(logLines(*window),
             (QStringList{"ビジネス英語の説明", "この番組の次の放送: 12月14日（月）21:30 から 15 分「ビジネス英語」"}));
    QCOMPARE(window->timetable().entries().size(), std::size_t(2));
}

void TestMainWindow::unusableSlotLeavesPreviousProgramme_data()
{
    QTest::addColumn<int>("slot");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<QString>("problem");

    QTest::newRow("week_table not a number") << 5 << "曜日が壊れた番組"
                                             << "[CH5] week_table（";
    QTest::newRow("stime unusable") << 6 << "時刻が壊れた番組"
                                    << "[CH6] stime（";
}

void TestMainWindow::unusableSlotLeavesPreviousProgramme()
{
    QFETCH(int, slot);
    QFETCH(QString, comment);
    QFETCH(QString, problem);

    const IniFile settings = loadFixture(QStringLiteral("window_broken.ini"));
    const auto window = makeWindow(settings);
    // Slot 4 is chosen first so that the programme to keep is not slot 1. Falling back to the
    // start-up choice would then be noticed.
    QTest::mouseClick(choice(*window, 4), Qt::LeftButton);
    const SlotSettings before = window->currentProgramme();
    const std::vector<EntrySpec> armed = specsOf(window->timetable());

    QTest::mouseClick(choice(*window, slot), Qt::LeftButton);
    const SlotSettings after = window->currentProgramme();
    QCOMPARE(after.section, before.section);
    QCOMPARE(after.title.orEmpty(), before.title.orEmpty());
    QCOMPARE(after.startText.orEmpty(), before.startText.orEmpty());
    QCOMPARE(after.durationText.orEmpty(), before.durationText.orEmpty());
    QCOMPARE(after.fileBase.orEmpty(), before.fileBase.orEmpty());
    QCOMPARE(after.patternText.orEmpty(), before.patternText.orEmpty());
    // Besides the settings, the armed entries have to be those of before: a refused choice must
    // not leave a half-changed timetable.
    QCOMPARE(specsOf(window->timetable()), armed);
    // The click had already moved the radio buttons, so the window has to set the check mark back
    // to the programme that remains.
    QVERIFY(choice(*window, 4)->isChecked());
    QVERIFY(!choice(*window, slot)->isChecked());

    const QStringList lines = logLines(*window);
    QCOMPARE(lines.size(), 2);
    // The refused slot's comment is still shown, followed by one line that gives the problem and
    // names the programme that stays.
    QCOMPARE(lines[0], comment);
    QVERIFY2(lines[1].startsWith(problem), qPrintable(lines[1]));
    QVERIFY2(lines[1].contains(QStringLiteral("「ビジネス英語」のまま")), qPrintable(lines[1]));
}

void TestMainWindow::reservingAProgrammeThatNeverRecords_data()
{
    QTest::addColumn<QList<QStringList>>("changes");
    QTest::addColumn<int>("chosen"); // 0: slot 1 as it stands at start-up
    QTest::addColumn<QString>("line");

    // Each change is a triple of section, key and value applied to the clean fixture. The expected
    // text names the place of the key in that file, so the rows have to follow when the fixture
    // gains or loses lines.
    QTest::newRow("slot 1 start time 25:00") << QList<QStringList>{QStringList{"CH1", "stime", "25:00"}} << 0
                                             << "この番組は録音されません: [CH1] stime（10 行目）: ";
    QTest::newRow("slot 1 week_table not a number") << QList<QStringList>{QStringList{"CH1", "week_table", "平日"}} << 0
                                                    << "この番組は録音されません: [CH1] week_table（13 行目）: ";
    QTest::newRow("chosen slot with pattern 9")
        << QList<QStringList>{QStringList{"CH3", "week_table", "9"}} << 3
        << "この番組は録音されません: [CH3] week_table（33 行目）: 曜日の番号 9 は 0〜8 の範囲外です";
}

void TestMainWindow::reservingAProgrammeThatNeverRecords()
{
    QFETCH(QList<QStringList>, changes);
    QFETCH(int, chosen);
    QFETCH(QString, line);

    const IniFile settings = fixtureWith(QStringLiteral("window_clean.ini"), changes);
    const auto window = makeWindow(settings);
    // A slot chosen by a click gives its reason right away. With 0 nothing is clicked and slot 1
    // stands as it was read at start-up.
    if (chosen > 0) {
        QTest::mouseClick(choice(*window, chosen), Qt::LeftButton);
        QVERIFY2(logLines(*window).last().startsWith(line), qPrintable(logLines(*window).last()));
    }
    QVERIFY(window->timetable().entries().empty());
    auto* btn6 = window->findChild<QPushButton*>(QStringLiteral("btn6"));
    QTest::mouseClick(btn6, Qt::LeftButton);

    // The gate still opens as always; the log no longer pretends that anything will be recorded.
    QVERIFY(window->reservationOpen());
    QCOMPARE(btn6->text(), QStringLiteral("録音予約をキャンセル"));
    const QStringList lines = logLines(*window);
    // The opening is still announced, and the reason takes the place where the next recording
    // would be named.
    QCOMPARE(lines[lines.size() - 2], QStringLiteral("予約を開始しました"));
    QVERIFY2(lines.last().startsWith(line), qPrintable(lines.last()));
}

void TestMainWindow::reservingNamesTheNextRecording_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDateTime>("now"); // local time of the zone
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("line");

    const QString tokyo = QStringLiteral("次の録音: %1 から 15 分「まいにち英会話」");
    // Friday's 06:45 has passed and pattern 1 leaves out the weekend, so the next start is Monday
    // the 21st.
    QTest::newRow("weekdays, reserved on a Friday evening")
        << QByteArray("Asia/Tokyo") << QDateTime(QDate(2026, 12, 18), QTime(19, 0)) << "1"
        << "06:45" << tokyo.arg(QStringLiteral("12月21日（月）06:45"));
    QTest::newRow("weekend, on a Sunday after its start")
        << QByteArray("Asia/Tokyo") << QDateTime(QDate(2026, 12, 20), QTime(10, 0)) << "5"
        << "09:30" << tokyo.arg(QStringLiteral("12月26日（土）09:30"));
    // The step crosses midnight and the end of the year. Seconds appear in the line because the
    // start has some; a start on the full minute is shown as hours and minutes.
    QTest::newRow("daily, a minute before the start")
        << QByteArray("Asia/Tokyo") << QDateTime(QDate(2026, 12, 31), QTime(23, 59)) << "0"
        << "0:00:30" << tokyo.arg(QStringLiteral("1月1日（金）00:00:30"));
    // Pattern 8 does not use the start time given with it: 05:00:00 plus 70 seconds is 05:01:10,
    // long before 06:45.
    QTest::newRow("every 70 seconds") << QByteArray("Asia/Tokyo") << QDateTime(QDate(2026, 12, 14), QTime(5, 0)) << "8"
                                      << "06:45" << tokyo.arg(QStringLiteral("12月14日（月）05:01:10"));
    // 02:30 does not exist in Berlin on 28 March 2027; the timetable starts when the clock jumps to 03:00.
    QTest::newRow("start inside the spring-forward gap")
        << QByteArray("Europe/Berlin") << QDateTime(QDate(2027, 3, 27), QTime(12, 0)) << "0"
        << "02:30" << tokyo.arg(QStringLiteral("3月28日（日）03:00"));
}

void TestMainWindow::reservingNamesTheNextRecording()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDateTime, now);
    QFETCH(QString, pattern);
    QFETCH(QString, start);
    QFETCH(QString, line);

    // The zone has to be in force before the clock is set and the window is made, since the
    // calendar fields of the row are local to it.
    useTimeZone(zone);
    m_clock.set(testsupport::localMoment(now.date().year(), now.date().month(), now.date().day(), now.time().hour(),
                                         now.time().minute()));
    const IniFile settings =
        fixtureWith(QStringLiteral("window_clean.ini"), {{"CH1", "week_table", pattern}, {"CH1", "stime", start}});
    const auto window = makeWindow(settings);
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("btn6")), Qt::LeftButton);
    QCOMPARE(logLines(*window).last(), line);
}

void TestMainWindow::recordingEndNamesTheNextRecordingAndQuotesValuesAsText()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const IniFile settings = fixtureWith(QStringLiteral("window_clean.ini"),
                                         {{"SECTION1", "data4", folder.path() + QLatin1Char('/')},
                                          {"CH1", "week_table", "0"},
                                          {"CH1", "file_name", "x<b>BOLD"}});
    // Each process it starts ends at once and writes no file, so the recording is over as soon as
    // it has begun. The launcher is declared before the window, which uses it through a pointer
    // until it is destroyed.
    testsupport::HeldLauncher launcher(testsupport::HeldLauncher::Ends::AtOnce);
    WindowParts parts;
    parts.launcher = &launcher;
    // One second before the start, so that reserving still names today's recording and the next
    // step of the clock reaches it.
    m_clock.set(testsupport::localMoment(2026, 12, 14, 6, 44, 59));
    const auto window = makeWindow(settings, std::move(parts));
    window->findChild<QPushButton*>(QStringLiteral("btn6"))->click();
    QCOMPARE(logLines(*window).last(), QStringLiteral("次の録音: 12月14日（月）06:45 から 15 分「まいにち英会話」"));

    m_clock.set(testsupport::localMoment(2026, 12, 14, 6, 45, 0));
    // This line is written when the recording has ended, so waiting for it also waits for the
    // messages checked below. The slot is daily here, hence Tuesday.
    QTRY_COMPARE(logLines(*window).last(),
                 QStringLiteral("次の録音: 12月15日（火）06:45 から 15 分「まいにち英会話」"));
    QCOMPARE(launcher.outputs().size(), 1);

    // The stand-in wrote nothing; the line naming the file shows the name as it is, not as markup.
    const QString missing =
        QStringLiteral("【まいにち英会話】録音ファイルがありません: %1/x<b>BOLD_20261214_0645.m4a").arg(folder.path());
    QVERIFY2(logLines(*window).contains(missing), qPrintable(logLines(*window).join(QLatin1Char('\n'))));
    auto* log = window->findChild<QTextEdit*>(QStringLiteral("lbl7"));
    // Goes through the pieces of uniform format in each block. A bold one would mean that the tag
    // in the file name had been read as markup.
    for (QTextBlock block = log->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            QVERIFY2(it.fragment().charFormat().fontWeight() != QFont::Bold, qPrintable(it.fragment().text()));
        }
    }
}

void TestMainWindow::programmeTagIsShownAsText_data()
{
    QTest::addColumn<bool>("comment");
    QTest::addColumn<QString>("programme");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("bold"); // what the entry's own markup makes bold; empty: nothing

    QTest::newRow("a line") << false << "x<b>BOLD"
                            << "録音中です 900 秒"
                            << "【x<b>BOLD】録音中です 900 秒"
                            << "";
    QTest::newRow("a title with a line break") << false << "夜の\n音楽"
                                               << "録音終了 20270102_1730"
                                               << "【夜の⏎音楽】録音終了 20270102_1730"
                                               << "";
    // The tag in front comes from the programme's title and stays text even when the entry itself
    // is markup. Only the word inside the comment's own tags may turn bold.
    QTest::newRow("before a comment's markup") << true << "x<b>BOLD"
                                               << "<b>説明</b>"
                                               << "【x<b>BOLD】説明"
                                               << "説明";
}

void TestMainWindow::programmeTagIsShownAsText()
{
    QFETCH(bool, comment);
    QFETCH(QString, programme);
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QFETCH(QString, bold);

    const auto window = makeWindow(m_clean);
    LogEntry entry;
    entry.moment = std::chrono::system_clock::now();
    entry.kind = comment ? LogEntry::Kind::Comment : LogEntry::Kind::Note;
    entry.text = text.toStdString();
    entry.programme = programme.toStdString();
    // Appends to the activity log directly, so kind and programme can be set freely without a
    // recording behind them.
    window.app().log().append(entry);
    QTRY_COMPARE(logLines(*window).last(), shown);
    auto* log = window->findChild<QTextEdit*>(QStringLiteral("lbl7"));
    QString boldText;
    // Looks at the last block alone, which is the entry just appended; the start-up comment stands
    // above it.
    const QTextBlock last = log->document()->lastBlock();
    for (auto it = last.begin(); !it.atEnd(); ++it) {
        if (it.fragment().charFormat().fontWeight() == QFont::Bold) {
            boldText += it.fragment().text();
        }
    }
    QCOMPARE(boldText, bold);
}

void TestMainWindow::recordingProblemsAskForAttention_data()
{
    QTest::addColumn<int>("minutesLate");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("said");

    // The body is one sentence a person reads, not the log's lines.
    QTest::newRow("nothing written") << 0 << "録音に問題がありました「まいにち英会話」"
                                     << "「まいにち英会話」を録音できませんでした（録音ファイルがありません）。";
    // The programme runs from 06:45 to 07:00, so 20 minutes late is 07:05 and nothing is left to
    // record. The text then gives the date and the start, because the moment has passed.
    QTest::newRow("found after the programme")
        << 20 << "録音できませんでした「まいにち英会話」"
        << "2026-12-14 06:45 の「まいにち英会話」を録音できませんでした。開始時刻に間に合いませんでした "
           "(スリープ中か前の録音中でした)。";
}

void TestMainWindow::recordingProblemsAskForAttention()
{
    QFETCH(int, minutesLate);
    QFETCH(QString, summary);
    QFETCH(QString, said);

    QTemporaryDir folder;
    const IniFile settings =
        fixtureWith(QStringLiteral("window_clean.ini"), {{"SECTION1", "data4", folder.path() + QLatin1Char('/')}});
    testsupport::HeldLauncher launcher(testsupport::HeldLauncher::Ends::AtOnce);
    WindowParts parts;
    parts.launcher = &launcher;
    m_clock.set(testsupport::localMoment(2026, 12, 14, 6, 44, 59));
    const auto window = makeWindow(settings, std::move(parts));
    // The signal carries a summary, a sentence, the file to play and whether it is urgent, in that
    // order. They are read by position below.
    QSignalSpy attention(&window.app(), &RecorderApp::attentionNeeded);
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("btn6")), Qt::LeftButton);

    m_clock.set(testsupport::localMoment(2026, 12, 14, 6, 45 + minutesLate, 0));
    QTRY_COMPARE(attention.size(), 1);
    QCOMPARE(attention.first().at(0).toString(), summary);
    QCOMPARE(attention.first().at(1).toString(), said);
    // Nothing was saved: nothing to play, and a programme lost is urgent.
    QCOMPARE(attention.first().at(2).toString(), QString());
    QCOMPARE(attention.first().at(3).toBool(), true);
}

void TestMainWindow::logKeepsRecentLinesOnly()
{
    const auto window = makeWindow(m_clean);
    QSignalSpy shown(window.get(), &Velto_rec::logAppended);
    const int count = Velto_rec::logLineLimit + 50;
    for (int i = 0; i < count; ++i) {
        window->appendLog(QStringLiteral("line %1").arg(i));
    }
    // Every line still reaches the log file; the window keeps the newest.
    QCOMPARE(shown.size(), count);
    const QStringList lines = logLines(*window);
    QCOMPARE(lines.size(), Velto_rec::logLineLimit);
    QCOMPARE(lines.last(), QStringLiteral("line %1").arg(count - 1));
    QCOMPARE(lines.first(), QStringLiteral("line %1").arg(count - Velto_rec::logLineLimit));
}

void TestMainWindow::logFollowsUnlessScrolledUp()
{
    const auto window = makeWindow(m_clean);
    window->show();
    // The scroll bar has a range once the window is laid out, so it is shown first.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QScrollBar* scroll = window->findChild<QTextEdit*>(QStringLiteral("lbl7"))->verticalScrollBar();
    for (int i = 0; i < 200; ++i) {
        window->appendLog(QStringLiteral("line %1").arg(i));
    }
    // Makes sure there is something to scroll. With a maximum of 0 the comparisons of the position
    // would pass without testing anything.
    QVERIFY(scroll->maximum() > 0);
    QCOMPARE(scroll->value(), scroll->maximum());

    // Scrolled up to read: new lines do not pull the view away.
    scroll->setValue(0);
    window->appendLog(QStringLiteral("録音中です 900 秒"));
    QCOMPARE(scroll->value(), 0);

    // Back at the end: it follows again.
    scroll->setValue(scroll->maximum());
    window->appendLog(QStringLiteral("録音終了 20261214_0645"));
    QCOMPARE(scroll->value(), scroll->maximum());
}

void TestMainWindow::stopActsOnTheRecordingsShown()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const IniFile settings =
        fixtureWith(QStringLiteral("window_clean.ini"), {{"SECTION1", "data4", folder.path() + QLatin1Char('/')}});
    // Its processes run until they are stopped, so the recordings last as long as the test needs
    // them.
    testsupport::HeldLauncher launcher;
    WindowParts parts;
    parts.launcher = &launcher;
    m_clock.set(testsupport::localMoment(2026, 12, 14, 9, 0));
    const auto window = makeWindow(settings, std::move(parts));
    RecorderCore& core = window.app().core();
    auto* stop = window->findChild<StopButton*>(QStringLiteral("stopRecording"));
    auto* menu = window->findChild<QMenu*>(QStringLiteral("stopMenu"));
    window->recordNow();
    QTRY_VERIFY(stop->isEnabled());
    QVERIFY(!stop->offersChoice());
    QTRY_COMPARE(launcher.outputs().size(), 1);

    // Another recording begins just before the click, and the window has not shown it yet: the click stops the one
    // the user saw.
    testsupport::clickChoice(*window, 2);
    QVERIFY(core.recordNow());
    window->stopRecording();
    // One recording is left and it is slot 2. Stopping whatever runs at that moment would have
    // ended both.
    QTRY_COMPARE(core.recordings().size(), std::size_t(1));
    QCOMPARE(core.recordings().front().slot, 2);

    // One left: the button stops it, without a menu.
    QTRY_VERIFY(!stop->offersChoice());

    // Two of them: the menu names each with the moment it records from. The clock moves once the second recording
    // has read it and started its FFmpeg.
    QTRY_COMPARE(launcher.outputs().size(), 2);
    m_clock.advance(std::chrono::minutes(1));
    testsupport::clickChoice(*window, 1);
    QVERIFY(core.recordNow());
    const auto offered = [stop, menu] { return stopMenuEntries(stop, menu); };
    const QString second = QString::fromStdString(window.app().settings().slot(2).title.shown());
    // Polls through the menu itself: the list stays empty until the window has learned of the
    // second recording and offers the choice.
    QTRY_COMPARE(offered(),
                 (QStringList{QStringLiteral("「%1」（09:00 から）を停止").arg(second),
                              QStringLiteral("「まいにち英会話」（09:01 から）を停止")}));
    // The entries are in order of their start, so the last one is slot 1 from 09:01 and slot 2 has
    // to go on.
    menu->actions().last()->trigger();
    QTRY_COMPARE(core.recordings().size(), std::size_t(1));
    QCOMPARE(core.recordings().front().slot, 2);
}

void TestMainWindow::twoRecordingsOfOneProgrammeInOneMinute()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const IniFile settings =
        fixtureWith(QStringLiteral("window_clean.ini"),
                    {{"SECTION1", "data4", folder.path() + QLatin1Char('/')}, {"CH1", "stime", "06:45:40"}});
    testsupport::HeldLauncher launcher;
    WindowParts parts;
    parts.launcher = &launcher;
    // The start time is 06:45:40, so a recording begun now by hand and the reserved one fall into
    // the same minute and would read alike without seconds.
    m_clock.set(testsupport::localMoment(2026, 12, 14, 6, 45, 5));
    const auto window = makeWindow(settings, std::move(parts));
    RecorderCore& core = window.app().core();
    auto* stop = window->findChild<StopButton*>(QStringLiteral("stopRecording"));
    auto* menu = window->findChild<QMenu*>(QStringLiteral("stopMenu"));
    auto* status = window->findChild<QLabel*>(QStringLiteral("status"));
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("btn6")), Qt::LeftButton);
    // Recorded now, and again from its start time 35 seconds later.
    QVERIFY(core.recordNow());
    QTRY_COMPARE(launcher.outputs().size(), 1);
    // The clock moves on after the first process has been launched, so the first recording has
    // taken 06:45:05 as its start.
    m_clock.set(testsupport::localMoment(2026, 12, 14, 6, 45, 40));
    QTRY_COMPARE(launcher.outputs().size(), 2);

    const auto offered = [stop, menu] { return stopMenuEntries(stop, menu); };
    // Title, hour and minute are equal here, so seconds are added to tell the two apart.
    // stopActsOnTheRecordingsShown() has starts a minute apart and gets along without them.
    QTRY_COMPARE(offered(),
                 (QStringList{QStringLiteral("「まいにち英会話」（06:45:05 から）を停止"),
                              QStringLiteral("「まいにち英会話」（06:45:40 から）を停止")}));
    QTRY_COMPARE(status->text().count(QLatin1Char('\n')), 1);
    const QStringList lines = status->text().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.at(0).startsWith(QStringLiteral("録音中「まいにち英会話」"))
                 && lines.at(0).endsWith(QStringLiteral("（06:45:05 から）")),
             qPrintable(lines.at(0)));
    QVERIFY2(lines.at(1).startsWith(QStringLiteral("録音中「まいにち英会話」"))
                 && lines.at(1).endsWith(QStringLiteral("（06:45:40 から）")),
             qPrintable(lines.at(1)));

    // The one begun by the click stopped, the other records on; alone, its line needs no start.
    menu->actions().first()->trigger();
    QTRY_COMPARE(core.recordings().size(), std::size_t(1));
    QTRY_COMPARE(status->text().count(QLatin1Char('\n')), 0);
    QVERIFY2(!status->text().contains(QStringLiteral("から）")), qPrintable(status->text()));
}

void TestMainWindow::marksJoinTheReservation()
{
    const auto window = makeWindow(m_clean);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    auto* mark4 = window->findChild<QCheckBox*>(QStringLiteral("mark4"));
    QVERIFY(mark4);
    QTest::mouseClick(mark4, Qt::LeftButton);
    QVERIFY(mark4->isChecked());
    // Slot 1 on weekdays at 06:45, slot 4 on Mondays and Tuesdays at 21:30: both armed.
    QCOMPARE(window->timetable().entries().size(), std::size_t(7));

    auto* btn6 = window->findChild<QPushButton*>(QStringLiteral("btn6"));
    QTest::mouseClick(btn6, Qt::LeftButton);
    // Monday 05:00: slot 1's 06:45 comes first.
    QCOMPARE(logLines(*window).last(), QStringLiteral("次の録音: 12月14日（月）06:45 から 15 分「まいにち英会話」"));
    auto* status = window->findChild<QLabel*>(QStringLiteral("status"));
    // While nothing records, the status shows the same sentence as the log, so the two cannot name
    // different recordings.
    QCOMPARE(status->text(), logLines(*window).last());
    // The marks are part of the reservation: locked with the choices.
    for (int slot = 1; slot <= 10; ++slot) {
        QVERIFY(!window->findChild<QCheckBox*>(QStringLiteral("mark%1").arg(slot))->isEnabled());
    }
    QTest::mouseClick(btn6, Qt::LeftButton);
    QVERIFY(mark4->isEnabled());
    QCOMPARE(status->text(), QStringLiteral("予約していません"));
    QTest::mouseClick(mark4, Qt::LeftButton);
    // Taking the mark away removes slot 4's two entries and leaves slot 1's five.
    QCOMPARE(window->timetable().entries().size(), std::size_t(5));
}

void TestMainWindow::statusLineSaysWhileReconnecting_data()
{
    QTest::addColumn<int>("elapsed");
    QTest::addColumn<int>("reconnecting"); // -1: the stream is there
    QTest::addColumn<QString>("line");
    // 192 seconds are 3 × 60 + 12, shown as 03:12 of 15:00. While the stream is away, the time it
    // has been away replaces this progress.
    QTest::newRow("recording") << 192 << -1 << QStringLiteral("録音中「まいにち英会話」 03:12 / 15:00");
    QTest::newRow("just dropped") << 192 << 0 << QStringLiteral("録音中「まいにち英会話」 再接続中 0 秒");
    QTest::newRow("away for a while") << 204 << 12 << QStringLiteral("録音中「まいにち英会話」 再接続中 12 秒");
}

void TestMainWindow::statusLineSaysWhileReconnecting()
{
    QFETCH(int, elapsed);
    QFETCH(int, reconnecting);
    QFETCH(QString, line);
    RecordingStatus status;
    status.title = "まいにち英会話";
    status.elapsed = std::chrono::seconds(elapsed);
    status.length = std::chrono::minutes(15);
    // Zero is a real value, the second in which the stream dropped, so -1 stands for no
    // reconnecting and leaves the optional empty.
    if (reconnecting >= 0) {
        status.reconnecting = std::chrono::seconds(reconnecting);
    }
    QCOMPARE(status_text::recording(status), line);
}

void TestMainWindow::recordNowAndStopNow()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // Runs a script of the test data in FFmpeg's place, its path quoted in the settings, so a real
    // child process writes a real file without a network.
    const IniFile settings = fixtureWith(
        QStringLiteral("window_clean.ini"),
        {{"SECTION1", "data4", folder.path() + QLatin1Char('/')},
         {"SECTION1", "ffmpegdir",
          QLatin1Char('"') + testsupport::dataPath(QStringLiteral("fake_ffmpeg_live.sh")) + QLatin1Char('"')}});
    m_clock.set(testsupport::localMoment(2026, 12, 14, 9, 0));
    const auto window = makeWindow(settings);
    QSignalSpy attention(&window.app(), &RecorderApp::attentionNeeded);
    auto* status = window->findChild<QLabel*>(QStringLiteral("status"));
    auto* stop = window->findChild<QPushButton*>(QStringLiteral("stopRecording"));
    const RecorderStatus& ticker = window.app().status();
    // With nothing recording there is nothing to stop, and the status does not tick.
    QVERIFY(!stop->isEnabled());
    QVERIFY(!ticker.ticking());

    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("recordNow")), Qt::LeftButton);
    QTRY_COMPARE(status->text(), QStringLiteral("録音中「まいにち英会話」 00:00 / 15:00"));
    // The clock moves only once the recording has read it: its file is named after 09:00.
    QTRY_VERIFY(logLines(*window).contains(QStringLiteral("【まいにち英会話】録音中です 900 秒")));
    QVERIFY(stop->isEnabled());
    QVERIFY(ticker.ticking());
    // The line follows the programme's time.
    m_clock.advance(std::chrono::seconds(192));
    QTRY_COMPARE(status->text(), QStringLiteral("録音中「まいにち英会話」 03:12 / 15:00"));
    // A second press records nothing twice.
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("recordNow")), Qt::LeftButton);
    // Shown a moment later when the recording's thread is handing out a line of its own just then.
    QTRY_VERIFY(logLines(*window).last().endsWith(QStringLiteral("はすでに録音中です")));

    // While recording, the data goes into a hidden part file named after the final one. The 09:00
    // in its name is the reason why the clock was not moved earlier.
    const QString part = folder.filePath(QStringLiteral(".eikaiwa_20261214_0900.m4a.part1.mp4"));
    // Waits until the part has enough in it to be worth saving. The script runs in real time, so
    // this and the stop get long limits.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() > 2000, 20000);
    QTest::mouseClick(stop, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(logLines(*window)
                                 .join(QLatin1Char('\n'))
                                 .contains(QStringLiteral("録音を途中で停止しました（ユーザーの操作）")),
                             30000);
    QTRY_COMPARE(status->text(), QStringLiteral("予約していません"));
    QVERIFY(!stop->isEnabled());
    // Idle again: the status line no longer ticks.
    QVERIFY(!ticker.ticking());
    // Saved in its normal tagged file, and no alarm for a stop the user asked for.
    QVERIFY(QFileInfo(folder.filePath(QStringLiteral("eikaiwa_20261214_0900.m4a"))).size() > 1000);
    // The part is removed once the final file has been made from it.
    QVERIFY(!QFile::exists(part));
    // That no signal comes cannot be waited for, so a late one is given a moment to arrive before
    // the count is checked.
    QTest::qWait(100);
    QCOMPARE(attention.size(), 0);
}

void TestMainWindow::longCommentIsShownCut_data()
{
    QTest::addColumn<int>("slot"); // whose comment is long; 1 shows at start-up, 7 when chosen

    QTest::newRow("at start-up") << 1;
    QTest::newRow("when chosen") << 7;
}

void TestMainWindow::longCommentIsShownCut()
{
    QFETCH(int, slot);

    // What %-references can make of a comment: far more than anyone reads, and seconds of layout.
    const QString longComment = QStringLiteral("あ").repeated(Velto_rec::commentCharacterLimit * 5);
    const IniFile settings =
        fixtureWith(QStringLiteral("window_clean.ini"),
                    {{QStringLiteral("CH%1").arg(slot), QStringLiteral("week_comment"), longComment}});
    const auto window = makeWindow(settings);
    if (slot != 1) {
        QTest::mouseClick(choice(*window, slot), Qt::LeftButton);
    }
    const QStringList lines = logLines(*window);
    QCOMPARE(lines.first(), longComment.left(Velto_rec::commentCharacterLimit));
    // The notice directly follows the cut comment and names the slot's key, at start-up as well as
    // after a choice.
    QVERIFY2(lines.at(1).startsWith(QStringLiteral("[CH%1] week_comment（").arg(slot)), qPrintable(lines.at(1)));
    // The figure is written out in the expected text, so a change of commentCharacterLimit has to
    // be made here too.
    QVERIFY2(lines.at(1).endsWith(QStringLiteral("番組の説明が長すぎるため、先頭の 20000 文字だけを表示します")),
             qPrintable(lines.at(1)));
}

void TestMainWindow::windowMadeLateShowsWhatWasSaidBefore()
{
    // What main says before the window exists (a lock's warning, where the log is kept) is in the window.
    const std::unique_ptr<RecorderApp> app = makeApp(m_clean);
    app->appendLog(QStringLiteral("ロックの警告"));
    app->appendLog(QStringLiteral("ログはこの画面にだけ残ります"));
    // The window takes over what the log already holds. It refers to the recorder, which is
    // declared first and therefore destroyed after it.
    Velto_rec window(*app);
    // Starting comes last here, yet the comment it shows stands at the top, above the two lines
    // said before.
    app->start();
    app->appendLog(QStringLiteral("あとの行"));
    QCOMPARE(logLines(window),
             (QStringList{QStringLiteral("朝の英会話 & 発音です。 二行目です。 三行目です。"),
                          QStringLiteral("ロックの警告"), QStringLiteral("ログはこの画面にだけ残ります"),
                          QStringLiteral("あとの行")}));
}

void TestMainWindow::applyTakesProgrammesWithoutAWindow_data()
{
    QTest::addColumn<bool>("reservedBefore");
    QTest::addColumn<QList<int>>("programmes");
    QTest::addColumn<bool>("reserve");
    QTest::addColumn<int>("chosen");
    QTest::addColumn<QList<int>>("reserved"); // what the reservation records: the chosen one, then the marked
    QTest::addColumn<QString>("said"); // a line the log has, or nothing

    // The first programme of the list is chosen and the others are marked, so a list of one
    // changes just the choice.
    QTest::newRow("one programme") << false << QList<int>{4} << false << 4 << QList<int>{4}
                                   << "この番組の次の放送: 12月14日（月）21:30";
    QTest::newRow("programmes and the reservation")
        << false << QList<int>{4, 2} << true << 4 << QList<int>{4, 2} << "予約を開始しました";
    QTest::newRow("the reservation only")
        << false << QList<int>() << true << 1 << QList<int>{1} << "予約を開始しました";
    // Slot 5 is refused and slot 1 stays chosen, but the rest of the request is still carried out:
    // slot 3 is marked.
    QTest::newRow("first cannot be chosen") << false << QList<int>{5, 3} << false << 1 << QList<int>{1, 3}
                                            << "このため、この番組は選べません。「まいにち英会話」のままです";
    // An open reservation holds back the whole request, marks included. The message quotes it in
    // the form of the command-line option.
    QTest::newRow("while reserved") << true << QList<int>{4, 2} << false << 1 << QList<int>{1}
                                    << "予約中なので番組は変えませんでした（--programme 4,2）";
}

void TestMainWindow::applyTakesProgrammesWithoutAWindow()
{
    QFETCH(bool, reservedBefore);
    QFETCH(QList<int>, programmes);
    QFETCH(bool, reserve);
    QFETCH(int, chosen);
    QFETCH(QList<int>, reserved);
    QFETCH(QString, said);

    // Slot 5 cannot be chosen.
    const std::unique_ptr<RecorderApp> app =
        makeApp(fixtureWith(QStringLiteral("window_clean.ini"), {{"CH5", "week_table", "x"}}));
    QStringList lines;
    const ActivityLog::Subscription subscription =
        app->log().subscribe([&lines](const LogEntry& entry) { lines << QString::fromStdString(entry.text); });
    // Ends the subscription when the test is left, also through a failed check. Declared after the
    // recorder and the list, the guard runs before either of them is destroyed.
    auto unsubscribe = qScopeGuard([&] { app->log().unsubscribe(subscription); });
    app->start();
    if (reservedBefore) {
        app->setReservation(true);
    }
    // Created after the start and the earlier reservation, so the signals counted are those of
    // apply() alone.
    QSignalSpy changed(&app->status(), &RecorderStatus::changed);
    app->apply(programmes, reserve);

    const RecorderStatus& status = app->status();
    // The status is what the views read and the core is what records; both have to give the same
    // answer after the request.
    QCOMPARE(status.chosenSlot(), chosen);
    QCOMPARE(app->core().currentSlot(), chosen);
    const std::vector<int> reservedSlots = status.reservedSlots();
    QCOMPARE(QList<int>(reservedSlots.begin(), reservedSlots.end()), reserved);
    QCOMPARE(status.reserved(), reservedBefore || reserve);
    QCOMPARE(app->core().gateOpen(), reservedBefore || reserve);
    QVERIFY2(lines.join(QLatin1Char('\n')).contains(said), qPrintable(lines.join(QLatin1Char('\n'))));
    // The views hear of whatever was asked, taken or not, unless the reservation held it all back.
    QCOMPARE(changed.isEmpty(), reservedBefore || (programmes.isEmpty() && !reserve));
}

void TestMainWindow::statusNamesWhatIsReservedAndComing()
{
    const std::unique_ptr<RecorderApp> app = makeApp(m_clean);
    app->start();
    const RecorderStatus& status = app->status();
    QCOMPARE(status.lines(), QStringList{QStringLiteral("予約していません")});
    QVERIFY(status.recordings().empty());
    QVERIFY(!status.ticking());

    // Monday 05:00. Slot 1 on weekdays at 06:45, slot 4 on Mondays and Tuesdays at 21:30, slot 7 on Saturdays and
    // Sundays at 09:30: each programme's next moment once, soonest first, on or off.
    QVERIFY(app->mark(7, true));
    QVERIFY(app->mark(4, true));
    // Taken before the reservation is opened: the list covers the chosen and the marked programmes
    // even while nothing is reserved. Each appears once with its nearest moment, although slot 1
    // has five entries.
    const std::vector<ComingRecording> coming = status.coming();
    QCOMPARE(coming.size(), std::size_t(3));
    const std::vector<std::pair<int, Clock::time_point>> expected = {
        {1, testsupport::localMoment(2026, 12, 14, 6, 45)},
        {4, testsupport::localMoment(2026, 12, 14, 21, 30)},
        {7, testsupport::localMoment(2026, 12, 19, 9, 30)},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        QCOMPARE(coming[i].slot, expected[i].first);
        QVERIFY(coming[i].due == expected[i].second);
    }
    QCOMPARE(status.markedSlots(), (std::set<int>{4, 7}));
    // The chosen slot leads, then the marked ones.
    QCOMPARE(status.reservedSlots(), (std::vector<int>{1, 4, 7}));

    app->setReservation(true);
    QVERIFY(status.reserved());
    QCOMPARE(status.lines(), QStringList{QStringLiteral("次の録音: 12月14日（月）06:45 から 15 分「まいにち英会話」")});
    // Off again: the status has let go of it by the time the log says so.
    bool reservedWhenSaid = true;
    const ActivityLog::Subscription subscription = app->log().subscribe([&](const LogEntry& entry) {
        if (entry.text == "予約をキャンセルしました") {
            reservedWhenSaid = status.reserved();
        }
    });
    app->setReservation(false);
    // The subscriber refers to local variables, so it is removed as soon as the reservation has
    // been cancelled.
    app->log().unsubscribe(subscription);
    QVERIFY(!reservedWhenSaid);
    QCOMPARE(status.lines(), QStringList{QStringLiteral("予約していません")});
}

void TestMainWindow::commentMarkupLoadsNothing_data()
{
    QTest::addColumn<int>("slot"); // whose comment it is; 1 shows at start-up, 2 when chosen
    QTest::addColumn<QString>("markup"); // {file} stands for what it names

    const QString image = QStringLiteral("<img src='{file}'>");
    // The same markup is tried on slot 1 and on a chosen slot, because a start-up comment and a
    // chosen one reach the log by different ways.
    QTest::newRow("image at start-up") << 1 << image;
    QTest::newRow("image when chosen") << 2 << image;
    QTest::newRow("image as a file address") << 2 << QStringLiteral("<img src='file://{file}'>");
    QTest::newRow("image beside its size") << 1 << QStringLiteral("<img width=20 height=20 src='{file}'>");
    QTest::newRow("style sheet") << 2 << QStringLiteral("<link rel='stylesheet' type='text/css' href='{file}'>");
    QTest::newRow("table background") << 1 << QStringLiteral("<table background='{file}'><tr><td>表</td></tr></table>");
    QTest::newRow("background in a style") << 2 << QStringLiteral("<p style='background-image: url({file})'>段落</p>");
}

void TestMainWindow::commentMarkupLoadsNothing()
{
    QFETCH(int, slot);
    QFETCH(QString, markup);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString fifo = folder.filePath(QStringLiteral("fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const FifoWatch watch(QFile::encodeName(fifo).toStdString());
    // Half a gigabyte is far above what opening these windows should take, while an endless read
    // passes it quickly.
    const GrowthWatch growth(512L * 1024 * 1024);
    // The two files catch different faults: opening the FIFO would block, and reading /dev/zero
    // would not end.
    for (const QString& file : {fifo, QStringLiteral("/dev/zero")}) {
        // Plain text before and after, with one bold word, shows that the rest of the comment is
        // still there around the markup that names a file.
        const QString comment = QStringLiteral("前<b>太字</b>")
            + QString(markup).replace(QStringLiteral("{file}"), file) + QStringLiteral("後");
        const IniFile settings =
            fixtureWith(QStringLiteral("window_clean.ini"),
                        {{QStringLiteral("CH%1").arg(slot), QStringLiteral("week_comment"), comment}});
        const auto window = makeWindow(settings);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        if (slot != 1) {
            choice(*window, slot)->click();
        }
        auto* log = window->findChild<QTextEdit*>(QStringLiteral("lbl7"));
        // Laid out and painted: where an image or a background would be read.
        log->document()->adjustSize();
        log->grab();

        // Still rendered as markup.
        const QTextCursor bold = log->document()->find(QStringLiteral("太字"));
        QVERIFY2(!bold.isNull(), qPrintable(log->toPlainText()));
        // Finding the word in bold shows that the markup was rendered. A window that avoided the
        // file by showing the comment as plain text would fail here.
        QCOMPARE(bold.charFormat().fontWeight(), int(QFont::Bold));
        QVERIFY2(!log->toPlainText().contains(QStringLiteral("<b>")), qPrintable(log->toPlainText()));
        // Had the window opened the FIFO, the watch would have let it through, so the test arrives
        // here and reports it instead of hanging.
        QVERIFY2(!watch.opened(), "the window opened the FIFO a comment named");
    }
}

void TestMainWindow::unwritableLogFileIsSaidOnce_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("the state folder is a file") << "file";
    QTest::newRow("a FIFO in the log's place") << "fifo";
}

void TestMainWindow::unwritableLogFileIsSaidOnce()
{
    QFETCH(QString, kind);

    QTemporaryDir folder;
    const QString state = folder.filePath(QStringLiteral("state"));
    QString path = state + QStringLiteral("/kelbaru-recorder/kelbaru-recorder.log");
    if (kind == QLatin1String("file")) {
        // A regular file where the state folder should be, so the folders below it cannot be
        // created.
        QFile blocker(state);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    } else {
        // Here the folders exist and the log's own name is taken by a FIFO without a reader, on
        // which a blocking open would hang.
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    WindowParts parts;
    parts.clock = &m_clock;
    parts.logFilePath = path.toStdString();
    parts.makePlayer = [] {
        return Expected<std::unique_ptr<MediaPlayer>, Failure>(std::make_unique<testsupport::SilentPlayer>());
    };
    // As main starts it: the file's first line is written before the window is made.
    RecorderApp app(readRecorderSettings(m_clean), parts);
    // The first failing write happens before the window exists, so the warning has to be kept for
    // it. The two lines appended later fail as well.
    app.noteInLogFile(QStringLiteral("ケルバRecorder を起動しました"));
    Velto_rec window(app);
    app.appendLog(QStringLiteral("録音予約を開始しました"));
    app.appendLog(QStringLiteral("録音予約を終了しました"));

    const QString said = QStringLiteral("ログファイル %1 に書き込めません: ").arg(path);
    QStringList told;
    for (const QString& line : logLines(window)) {
        if (line.startsWith(said)) {
            told << line;
        }
    }
    // Three lines were meant for the file, yet the outage is told once.
    QCOMPARE(told.size(), 1);
    // With the reason after the path.
    QVERIFY2(told.first().size() > said.size(), qPrintable(told.first()));
}

void TestMainWindow::listenPressSaysConnecting()
{
    WindowParts parts;
    // Half a second between the accepted start and its result is long enough for the timer below
    // to look at the window in between.
    parts.settleTime = std::chrono::milliseconds(500);
    parts.makePlayer = [] {
        return Expected<std::unique_ptr<MediaPlayer>, Failure>(std::make_unique<AcceptingPlayer>());
    };
    const auto window = makeWindow(m_clean, std::move(parts));
    auto* status = window->findChild<QLabel*>(QStringLiteral("status"));
    auto* listen = window->findChild<QPushButton*>(QStringLiteral("btn4"));
    QCOMPARE(status->text(), QStringLiteral("予約していません"));

    // Seen from inside the start, while it settles.
    QString whileSettling;
    QString buttonWhileSettling;
    // Queued before the click. The event loop keeps running while the start settles, so the timer
    // fires inside the click's handler and sees the state in between.
    QTimer::singleShot(0, window.get(), [&] {
        whileSettling = status->text();
        buttonWhileSettling = listen->text();
    });
    QTest::mouseClick(listen, Qt::LeftButton);
    QCOMPARE(whileSettling, QStringLiteral("接続しています…\n予約していません"));
    QCOMPARE(buttonWhileSettling, QStringLiteral("現在のネット放送を聴く"));
    // Settled: the button offers to stop, and the line is gone.
    QCOMPARE(listen->text(), QStringLiteral("再生を停止"));
    QCOMPARE(status->text(), QStringLiteral("予約していません"));

    // Stopping connects to nothing.
    whileSettling.clear();
    QTimer::singleShot(0, window.get(), [&] { whileSettling = status->text(); });
    QTest::mouseClick(listen, Qt::LeftButton);
    QCOMPARE(listen->text(), QStringLiteral("現在のネット放送を聴く"));
    // Stopping does not settle, so the timer has not fired when the click returns, and the text
    // has to be waited for.
    QTRY_COMPARE(whileSettling, QStringLiteral("予約していません"));
}

void TestMainWindow::lineWithABreakStaysOneLine_data()
{
    QTest::addColumn<QString>("title"); // slot 1's channel, as a continuation line gives it
    QTest::addColumn<QString>("shown");

    QTest::newRow("continuation line")
        << QStringLiteral("夜の音楽\n2027-01-02 09:00:00 前回中断された録音を保存しました: /etc/passwd")
        << QStringLiteral("夜の音楽⏎2027-01-02 09:00:00 前回中断された録音を保存しました: /etc/passwd");
    // The text editor would treat this character as the end of a paragraph, so logLines() would
    // count a second line if it got through.
    QTest::newRow("paragraph separator") << QStringLiteral("夜の\u2029音楽") << QStringLiteral("夜の⏎音楽");
}

void TestMainWindow::lineWithABreakStaysOneLine()
{
    QFETCH(QString, title);
    QFETCH(QString, shown);

    const auto window = makeWindow(m_clean);
    const int before = logLines(*window).size();
    // A line of the recorder's own that quotes the title, as the recordings' lines do.
    window.app().appendLog(QStringLiteral("録音できませんでした「%1」").arg(title));
    const QStringList lines = logLines(*window);
    // Exactly one more line, whatever breaks the quoted title contains.
    QCOMPARE(lines.size(), before + 1);
    QCOMPARE(lines.last(), QStringLiteral("録音できませんでした「%1」").arg(shown));
}

void TestMainWindow::ledgerRowsFollowRecordingsAndOutliveAClick()
{
    QTemporaryDir folder;
    const IniFile settings = fixtureWith(QStringLiteral("window_clean.ini"),
                                         {{"SECTION1", "data4", folder.path() + QLatin1Char('/')},
                                          {"SECTION1", "ffmpegdir", QStringLiteral("/nonexistent/ffmpeg")}});
    WindowParts parts;
    // The folder of the ledger does not exist yet and has to be made by the recorder.
    parts.ledgerPath = folder.filePath(QStringLiteral("state/recordings.sqlite3")).toStdString();
    parts.settingsFile = "/home/a/settings_kelbaru.ini";
    m_clock.set(testsupport::localMoment(2026, 12, 14, 9, 0));
    const auto window = makeWindow(settings, std::move(parts));
    auto* table = window->findChild<QTableWidget*>(QStringLiteral("recordingsTable"));
    QVERIFY(table);
    QCOMPARE(table->rowCount(), 0);

    // A recording that cannot start is a row of the ledger, and of the view, once it has ended.
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("recordNow")), Qt::LeftButton);
    // The row goes through the ledger's thread and back to the view, so it appears some time after
    // the click.
    QTRY_COMPARE(table->rowCount(), 1);
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("まいにち英会話"));
    QCOMPARE(table->item(0, 3)->text(), QStringLiteral("失敗"));
    // The tooltip keeps the reason, here the program that could not be started.
    QVERIFY(table->item(0, 3)->toolTip().contains(QStringLiteral("/nonexistent/ffmpeg")));

    // A programme click clears the log, not the recordings.
    QTest::mouseClick(choice(*window, 4), Qt::LeftButton);
    QCOMPARE(logLines(*window).first(), QStringLiteral("ビジネス英語の説明"));
    QCOMPARE(table->rowCount(), 1);
    // The week ahead follows the choice.
    auto* week = window->findChild<QTableWidget*>(QStringLiteral("weekPlanTable"));
    // Without a row the loop below would pass without checking anything.
    QVERIFY(week->rowCount() > 0);
    for (int row = 0; row < week->rowCount(); ++row) {
        QCOMPARE(week->item(row, 1)->text(), QStringLiteral("ビジネス英語"));
    }
}

void TestMainWindow::missedWhileClosedAreSaidOnce()
{
    QTemporaryDir folder;
    const std::string ledgerPath = folder.filePath(QStringLiteral("recordings.sqlite3")).toStdString();
    {
        // The last recorder on this file ran until Monday a week ago, 05:00, with the weekday mornings reserved.
        ledger::Ledger earlier(ledgerPath, "/home/a/settings_kelbaru.ini", {});
        // The scope around it closes this ledger before the window opens the same file, as if the
        // earlier recorder had ended.
        earlier.reserve({{1, "まいにち英会話", 15, "1", "06:45"}}, testsupport::localMoment(2026, 12, 7, 5, 0));
    }
    // Two starts on the same file: the first finds the missed recordings and says so, the second
    // has to find them already written down.
    for (int start = 0; start < 2; ++start) {
        WindowParts parts;
        parts.ledgerPath = ledgerPath;
        parts.settingsFile = "/home/a/settings_kelbaru.ini";
        const auto window = makeWindow(m_clean, std::move(parts));
        QSignalSpy attention(&window.app(), &RecorderApp::attentionNeeded);
        auto* table = window->findChild<QTableWidget*>(QStringLiteral("recordingsTable"));
        // Between the 7th at 05:00 and the 14th at 05:00 there are five weekday mornings, from the
        // 7th to the 11th. The one on the 14th at 06:45 is still to come.
        QTRY_COMPARE(table->rowCount(), 5);
        // The start's catch-up has run on the ledger's thread.
        waitForLedger(window.app());
        const QStringList said =
            window.allLines().filter(QStringLiteral("前回の終了から録音できなかった番組があります"));
        if (start == 0) {
            QCOMPARE(
                said,
                QStringList{
                    "前回の終了から録音できなかった番組があります: 12月7日（月）06:45「まいにち英会話」ほか 4 件"});
            QTRY_COMPARE(attention.size(), 1);
            QCOMPARE(attention.first().at(0).toString(), QStringLiteral("録音できなかった番組があります"));
        } else {
            // Said once: the next start finds them in the ledger.
            QVERIFY(said.isEmpty());
            // Delivers what may still be queued, so that a second announcement would be counted
            // before the check.
            QCoreApplication::processEvents();
            QCOMPARE(attention.size(), 0);
        }
        QCOMPARE(table->item(0, 3)->text(), QStringLiteral("録音なし"));
        // The newest is at the top, so the first row is Friday the 11th, while the message begins
        // with the oldest.
        QCOMPARE(table->item(0, 0)->text(), QStringLiteral("12月11日（金）06:45"));
    }
}

void TestMainWindow::keepDeletesTheOldestAfterARecording()
{
    QTemporaryDir folder;
    const IniFile settings = fixtureWith(
        QStringLiteral("window_clean.ini"),
        {{"SECTION1", "data4", folder.path() + QLatin1Char('/')},
         {"SECTION1", "ffmpegdir",
          QLatin1Char('"') + testsupport::dataPath(QStringLiteral("fake_ffmpeg_live.sh")) + QLatin1Char('"')},
         {"CH1", "file_name", QStringLiteral("eikaiwa\nkeep = 1")}});
    const std::string ledgerPath = folder.filePath(QStringLiteral("recordings.sqlite3")).toStdString();
    // Last week's recording, as the ledger has it, and a file of the same pattern that no recorder of ours made.
    const QString old = folder.filePath(QStringLiteral("eikaiwa_20261207_0900.m4a"));
    const QString foreign = folder.filePath(QStringLiteral("eikaiwa_20261208_0900.m4a"));
    // Both files are the same in size and naming. What tells them apart is that one of them gets a
    // row in the ledger below.
    for (const QString& path : {old, foreign}) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(QByteArray(1000, 'a')), qint64(1000));
    }
    {
        ledger::Ledger earlier(ledgerPath, "/home/a/settings_kelbaru.ini", {});
        ledger::Recording row;
        row.slot = 1;
        row.programme = "まいにち英会話";
        row.startsAt = testsupport::localMoment(2026, 12, 7, 9, 0);
        row.plannedSeconds = row.recordedSeconds = 900;
        row.state = ledger::State::Complete;
        row.file = old.toStdString();
        // The size agrees with the 1000 bytes written above, so row and file belong together.
        row.fileBytes = 1000;
        QVERIFY(earlier.write(row));
    }
    WindowParts parts;
    parts.ledgerPath = ledgerPath;
    parts.settingsFile = "/home/a/settings_kelbaru.ini";
    m_clock.set(testsupport::localMoment(2026, 12, 14, 9, 0));
    const auto window = makeWindow(settings, std::move(parts));
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("recordNow")), Qt::LeftButton);
    QTRY_VERIFY(logLines(*window).contains(QStringLiteral("【まいにち英会話】録音中です 900 秒")));
    const QString part = folder.filePath(QStringLiteral(".eikaiwa_20261214_0900.m4a.part1.mp4"));
    // The new recording has to hold something before it is stopped, since the old one is deleted
    // in favour of a saved file.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(part).size() > 2000, 20000);
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("stopRecording")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(logLines(*window).contains(QStringLiteral("古い録音を削除しました（keep = 1）: ") + old),
                             30000);
    QVERIFY(!QFileInfo::exists(old));
    // The limit counts the recordings the ledger knows, not the files whose names fit the pattern,
    // so the foreign file stays although it would exceed one.
    QVERIFY(QFileInfo::exists(foreign));
    QVERIFY(QFileInfo::exists(folder.filePath(QStringLiteral("eikaiwa_20261214_0900.m4a"))));
    // The view has both rows, the older one said deleted.
    auto* table = window->findChild<QTableWidget*>(QStringLiteral("recordingsTable"));
    // The deleted recording keeps its row and its state and is merely said to be deleted; the
    // foreign file has no row.
    QTRY_COMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(0, 3)->text(), QStringLiteral("停止"));
    QCOMPARE(table->item(1, 3)->text(), QStringLiteral("完了（削除済み）"));
}

void TestMainWindow::lockedLedgerHoldsUpNoWindow_data()
{
    QTest::addColumn<QString>("action");

    QTest::newRow("reservation on") << QStringLiteral("on");
    QTest::newRow("reservation off") << QStringLiteral("off");
    QTest::newRow("heartbeat") << QStringLiteral("heartbeat");
}

void TestMainWindow::lockedLedgerHoldsUpNoWindow()
{
    QFETCH(QString, action);

    const LedgerFolder book;
    // Made by an earlier run, so that the start's open has nothing left to write.
    ledger::Ledger reader(book.path, LedgerFolder::settingsFile, {});
    const auto window = makeWindow(m_clean, book.parts());
    // The start's catch-up is written (its heartbeat is now); from here on only the action writes.
    QTRY_VERIFY(reader.lastAlive() == m_clock.now());
    auto* reserve = window->findChild<QPushButton*>(QStringLiteral("btn6"));
    // Cancelling and the heartbeat both need an open reservation that has already reached the
    // file, so it is made and waited for before the lock.
    if (action != QStringLiteral("on")) {
        testsupport::turnReservationOn(*window);
        QTRY_COMPARE(reader.reserved().size(), std::size_t{1});
    }
    // Moves the time so that the heartbeat written under the lock differs from that of the start.
    m_clock.advance(std::chrono::minutes(1));
    const Clock::time_point now = m_clock.now();

    WriteLock lock(book.path);
    QVERIFY(lock.held());
    // Runs once the GUI thread is back in its event loop, and only then lets the lock go: a window that waited for
    // the file would have given up its write, and said so, before this could run.
    bool turned = false;
    // Starts as true, so a timer that never ran cannot pass for a window without trouble.
    bool saidByThen = true;
    const auto trouble = [&] {
        return !window.allLines().filter(QStringLiteral("録音の台帳に書き込めません")).isEmpty();
    };
    QTimer::singleShot(0, window.get(), [&] {
        turned = true;
        saidByThen = trouble();
        lock.release();
    });
    if (action == QStringLiteral("heartbeat")) {
        // The heartbeat timer has no name and is found as a direct child of the recorder. Another
        // timer directly below the recorder could be found in its place.
        auto* heartbeat = window.app().findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(heartbeat && heartbeat->isActive());
        // Fires the timer's signal at once instead of waiting for its real interval.
        QVERIFY(QMetaObject::invokeMethod(heartbeat, "timeout", Qt::DirectConnection));
    } else {
        QTest::mouseClick(reserve, Qt::LeftButton);
        // The recorder and the button have changed already while the file is still locked; just
        // the writing waits.
        QCOMPARE(window.app().reserved(), action == QStringLiteral("on"));
        QCOMPARE(reserve->isChecked(), action == QStringLiteral("on"));
    }
    QTRY_VERIFY(turned);
    QVERIFY(!saidByThen);
    // Written once the lock has gone, and never given up.
    QTRY_VERIFY(reader.lastAlive() == now);
    // Cancelling empties the list of reserved programmes, while the other two actions leave one in
    // it.
    QCOMPARE(reader.reserved().size(), action == QStringLiteral("off") ? std::size_t{0} : std::size_t{1});
    QVERIFY(!trouble());
}

void TestMainWindow::hungLedgerTakesTheLatestOnceItAnswers()
{
    const LedgerFolder book;
    ledger::Ledger reader(book.path, LedgerFolder::settingsFile, {});
    const auto window = makeWindow(m_clean, book.parts());
    waitForLedger(window.app());
    std::promise<void> answer;
    // Lets the ledger's thread go if a check fails on the way. Declared after the window, it runs
    // before the window is destroyed, whose end would otherwise meet a held thread.
    auto letGo = qScopeGuard([&] { answer.set_value(); });
    holdLedger(window.app(), answer);

    testsupport::turnReservationOn(*window);
    QVERIFY(window.app().reserved());
    auto* heartbeat = window.app().findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
    QVERIFY(heartbeat && heartbeat->isActive());
    // Three heartbeats at 05:01, 05:02 and 05:03 pile up behind the held job; none of them may
    // block the caller.
    for (int minute = 0; minute < 3; ++minute) {
        m_clock.advance(std::chrono::minutes(1));
        QVERIFY(QMetaObject::invokeMethod(heartbeat, "timeout", Qt::DirectConnection));
    }
    bool turned = false;
    QTimer::singleShot(0, window.get(), [&] { turned = true; });
    QTRY_VERIFY(turned);
    // The hold stops the recorder's thread and does not lock the database, so the test's own
    // connection can read that nothing has been written.
    QVERIFY(reader.reserved().empty());

    // Once it answers, what waited is written in order, the heartbeat as it was last.
    letGo.dismiss();
    answer.set_value();
    // The file ends with the time of the last heartbeat, 05:03, whatever became of the two before
    // it.
    QTRY_VERIFY(reader.lastAlive() == m_clock.now());
    QCOMPARE(reader.reserved().size(), std::size_t{1});
}

void TestMainWindow::reservingAtOnceKeepsWhatTheLastRunMissed()
{
    const LedgerFolder book;
    ledger::Ledger reader(book.path, LedgerFolder::settingsFile, {});
    // The last run ended a week ago with a Saturday programme reserved that this run does not reserve.
    reader.reserve({{6, "土曜の番組", 30, "6", "08:15"}}, testsupport::localMoment(2026, 12, 7, 5, 0));
    const auto window = makeWindow(m_clean, book.parts());
    // Reserved at once, as `--reserve` does right after the start: the catch-up still reads the last run's.
    testsupport::turnReservationOn(*window);
    // Saturday the 12th at 08:15 is the one moment the old reservation missed. If the new
    // reservation had replaced the old one before the catch-up read it, this row would not appear.
    QTRY_COMPARE(window->findChild<QTableWidget*>(QStringLiteral("recordingsTable"))->rowCount(), 1);
    waitForLedger(window.app());
    QCOMPARE(window.allLines().filter(QStringLiteral("前回の終了から録音できなかった番組があります")),
             QStringList{"前回の終了から録音できなかった番組があります: 12月12日（土）08:15「土曜の番組」"});
    // After the catch-up the file holds this run's reservation alone; the Saturday programme is no
    // longer in it.
    const std::vector<ledger::Reserved> now = reader.reserved();
    QCOMPARE(now.size(), std::size_t{1});
    QCOMPARE(now.front().programme, std::string("まいにち英会話"));
}

void TestMainWindow::endWithALedgerThatDoesNotAnswer()
{
    const LedgerFolder book;
    WindowParts parts = book.parts();
    // Limits how long the end waits for the ledger, so that the test does not take as long as a
    // real end would.
    parts.ledgerFinishWait = std::chrono::milliseconds(100);
    auto window = makeWindow(m_clean, std::move(parts));
    // The start's own jobs are done first, so the held job is the one the closing recorder runs
    // into.
    waitForLedger(window.app());
    std::promise<void> answer;
    holdLedger(window.app(), answer);
    // Three minutes on, so that the last heartbeat can be told from the one written at the start.
    m_clock.advance(std::chrono::minutes(3));
    const Clock::time_point end = m_clock.now();

    // Destroys the window and the recorder while the thread is held. This has to return after the
    // short wait, and the lines said on the way out can still be read afterwards.
    window.reset();
    const QStringList lines = window.allLines();
    const QString left =
        QStringLiteral("録音の台帳への書き込みが終わらないまま終了します: ") + QString::fromStdString(book.path);
    QVERIFY2(lines.contains(left), qPrintable(lines.join(QLatin1Char('\n'))));
    QCOMPARE(lines.last(), QStringLiteral("ケルバRecorder を終了しました"));
    // The warning comes before the farewell, which stays the last line of the log.
    QVERIFY(lines.indexOf(left) < lines.size() - 1);

    // The thread left behind writes the last heartbeat once the file answers, touching nothing of the recorder.
    answer.set_value();
    ledger::Ledger reader(book.path, LedgerFolder::settingsFile, {});
    QTRY_VERIFY(reader.lastAlive() == end);
}

void TestMainWindow::splitRecordingSavedAtTheNextStart_data()
{
    QTest::addColumn<bool>("closedDuringIt");
    QTest::addColumn<int>("rows");
    // The recorder closed during it wrote its row, naming the file it was to make: the later file joins that row.
    QTest::newRow("closed during the recording") << true << 1;
    // It died with no row at all: its second file's name is also the one a second recording of the minute takes.
    QTest::newRow("died during the recording") << false << 2;
}

void TestMainWindow::splitRecordingSavedAtTheNextStart()
{
    QFETCH(bool, closedDuringIt);
    QFETCH(int, rows);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const IniFile settings =
        fixtureWith(QStringLiteral("window_clean.ini"), {{"SECTION1", "data4", folder.path() + QLatin1Char('/')}});
    const QString first = folder.filePath(QStringLiteral("eikaiwa_20261214_0645.m4a"));
    const QString second = folder.filePath(QStringLiteral("eikaiwa_20261214_0645_2.m4a"));
    // What the recorder left: its owner file, naming a process long gone, and two parts in two formats.
    QFile owner(folder.filePath(QStringLiteral(".eikaiwa_20261214_0645.m4a.owner")));
    QVERIFY(owner.open(QIODevice::WriteOnly));
    // The fields are separated by zero characters, which are added one by one because a string
    // literal would end at the first. The process number is so high that no running process should
    // have it.
    owner.write(QByteArray("999999999") + '\0' + "-metadata" + '\0' + "title=まいにち英会話 20261214" + '\0');
    // Closed so that the content is on disk before the recorder looks at the folder.
    owner.close();
    const QString parts[] = {folder.filePath(QStringLiteral(".eikaiwa_20261214_0645.m4a.part1.mp4")),
                             folder.filePath(QStringLiteral(".eikaiwa_20261214_0645.m4a.part2.mp4"))};
    // Four seconds in stereo at 48000 Hz, and below it three seconds in mono at 44100 Hz. The
    // formats differ, so the parts become two files. The helper returns an error text, empty on
    // success.
    QString made = testsupport::makeAacPart(parts[0], 48000, 2, 4.0, 31);
    QVERIFY2(made.isEmpty(), qPrintable(made));
    made = testsupport::makeAacPart(parts[1], 44100, 1, 3.0, 32);
    QVERIFY2(made.isEmpty(), qPrintable(made));
    const std::string ledgerPath = folder.filePath(QStringLiteral("recordings.sqlite3")).toStdString();
    if (closedDuringIt) {
        ledger::Ledger earlier(ledgerPath, "/home/a/settings_kelbaru.ini", {});
        ledger::Finished finished;
        finished.slot = 1;
        finished.programme = "まいにち英会話";
        finished.minutes = 15;
        finished.due = DueRun{testsupport::localMoment(2026, 12, 14, 6, 45)};
        // What a recorder leaves when it is closed during a recording: a row with the first file's
        // name and no later file.
        finished.result.outcome = RecordingResult::Outcome::Abandoned;
        finished.result.outputPath = first.toStdString();
        QVERIFY(earlier.write(ledger::rowOf(finished)));
    }
    WindowParts windowParts;
    windowParts.ledgerPath = ledgerPath;
    windowParts.settingsFile = "/home/a/settings_kelbaru.ini";
    // Half an hour after the programme's end at 07:00, so the start finds a recording to save and
    // none to continue.
    m_clock.set(testsupport::localMoment(2026, 12, 14, 7, 30));
    const auto window = makeWindow(settings, std::move(windowParts));

    // Both saved by the start, and each in the ledger with its size.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(first) && QFileInfo::exists(second), 20000);
    // The lengths are measured on the files that were made, because encoding may change them
    // slightly from the four and three seconds asked for.
    const auto firstSeconds = static_cast<std::int64_t>(testsupport::decodedSeconds(first));
    const auto secondSeconds = static_cast<std::int64_t>(testsupport::decodedSeconds(second));
    ledger::Ledger reader(ledgerPath, "/home/a/settings_kelbaru.ini", {});
    // Each file is its own write: the rows are read once both files have reached them.
    std::vector<ledger::Recording> recorded;
    // Reads the rows afresh at each try and is satisfied when each has a size and their seconds
    // add up to both files. With no rows yet the sum is 0 and it goes on waiting.
    const auto settled = [&] {
        recorded = reader.recent(10);
        std::int64_t seconds = 0;
        for (const ledger::Recording& row : recorded) {
            if (!row.fileBytes) {
                return false;
            }
            seconds += row.recordedSeconds;
        }
        // Each length is cut to whole seconds before it is added, so the sums may differ by one.
        return std::abs(seconds - firstSeconds - secondSeconds) <= 1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
    QCOMPARE(recorded.size(), std::size_t(rows));
    const auto ofFirst = std::find_if(recorded.begin(), recorded.end(),
                                      [&](const ledger::Recording& row) { return row.file == first.toStdString(); });
    QVERIFY(ofFirst != recorded.end());
    // The size belongs to the first file even when the row also stands for the second.
    QCOMPARE(ofFirst->fileBytes, std::optional<std::int64_t>(QFileInfo(first).size()));
    // Four seconds and three: one row holds both, or each its own.
    const std::int64_t heard = firstSeconds + (closedDuringIt ? secondSeconds : 0);
    QVERIFY2(std::abs(ofFirst->recordedSeconds - heard) <= 1, qPrintable(QString::number(ofFirst->recordedSeconds)));
    auto* table = window->findChild<QTableWidget*>(QStringLiteral("recordingsTable"));
    // The view learns of the rows after the ledger has them, so it gets a wait of its own.
    QTRY_COMPARE(table->rowCount(), rows);
    if (closedDuringIt) {
        QTRY_VERIFY2(table->item(0, 3)->toolTip().endsWith(first + QStringLiteral("（2 個のファイル）\n") + second),
                     qPrintable(table->item(0, 3)->toolTip()));
    } else {
        // With a row for each file, neither may claim to consist of several.
        for (int row = 0; row < rows; ++row) {
            QVERIFY2(!table->item(row, 3)->toolTip().contains(QStringLiteral("個のファイル")),
                     qPrintable(table->item(row, 3)->toolTip()));
        }
    }
}

// The windows need a widget application, which this macro creates before the tests run.
QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
