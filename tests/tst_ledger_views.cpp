// The recordings and the week ahead as the window shows them, on the offscreen platform, fed from a real ledger file.
#include "app/recordings_view.h"
#include "app/week_plan_view.h"
#include "ledger/ledger.h"
#include "ledger/moments.h"
#include "ledger/rows.h"
#include "support/fake_clock.h"

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <ctime>

using ledger::Recording;
using ledger::State;
using testsupport::localMoment;

// Test data rows travel through QVariant, so both types are declared as metatypes before addColumn
// and QFETCH use them. The macro has to stand at global scope, which is why it comes ahead of the
// unnamed namespace.
Q_DECLARE_METATYPE(State)
Q_DECLARE_METATYPE(ledger::FileFate)

namespace {

// Builds a recording of slot 1 planned for 900 seconds, with the missing part derived from the
// recorded one: 870 recorded leaves 30 missing. Id, reason and file fate keep their defaults, so a
// test that depends on one of them sets it afterwards.
Recording row(State state, std::int64_t recorded, std::optional<std::string> file = {})
{
    Recording made;
    made.slot = 1;
    made.programme = "まいにち英会話";
    made.startsAt = localMoment(2027, 1, 5, 6, 45);
    made.plannedSeconds = 900;
    made.recordedSeconds = recorded;
    made.missingSeconds = 900 - recorded;
    made.state = state;
    made.file = std::move(file);
    // Asks the member, not the parameter: the moved-from optional still counts as holding a value,
    // but its string has been moved out. A row without a file keeps its size unset.
    if (made.file) {
        made.fileBytes = 100;
    }
    return made;
}

QStringList rowTexts(const QTableWidget& table, int r)
{
    QStringList texts;
    // Each column has to hold an item, because item() returns null for a cell that was never
    // filled and the text is read without a check.
    for (int column = 0; column < table.columnCount(); ++column) {
        texts << table.item(r, column)->text();
    }
    return texts;
}

// The ledger's rows for the view, read as soon as they are asked for.
RecordingsView::Source readAtOnce(const ledger::Ledger& book)
{
    // The ledger is held by reference, so it has to outlive the view; the tests declare the ledger
    // first for that reason. The rows are delivered before the source returns, so a test may read
    // the table straight after construction or refresh() without running the event loop.
    return [&book](const RecordingsView::Deliver& deliver) { deliver(book.recent(RecordingsView::rowLimit)); };
}

} // namespace

class TestLedgerViews : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rowsShowHowEachRecordingEnded_data();
    void rowsShowHowEachRecordingEnded();
    void buttonsOpenTheRecordingAndItsFolder();
    void followsTheLedgerKeepingTheSelection();
    void rowsThatComeLaterAreAskedForOnceAtATime();
    void splitRecordingSaysItsFiles();
    void weekPlanListsEachMoment();
};

void TestLedgerViews::initTestCase()
{
    // Moments are built from local calendar fields and the expected texts are local times, so the
    // zone is fixed before the first test. tzset() makes the C library take up the changed
    // variable.
    qputenv("TZ", "Asia/Tokyo");
    tzset();
}

void TestLedgerViews::rowsShowHowEachRecordingEnded_data()
{
    QTest::addColumn<State>("state");
    QTest::addColumn<int>("recorded");
    QTest::addColumn<ledger::FileFate>("fate");
    QTest::addColumn<QString>("length");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("standsOut");
    QTest::addColumn<bool>("playable");
    using ledger::FileFate;
    // 900 seconds read as 15 minutes with no seconds part, 870 as 14 × 60 + 30, and 45 without a
    // minutes part. Zero is still written out, as 0 seconds.
    QTest::newRow("complete") << State::Complete << 900 << FileFate::Kept << "15 分 / 15 分"
                              << "完了" << false << true;
    QTest::newRow("gaps") << State::Gaps << 870 << FileFate::Kept << "14 分 30 秒 / 15 分"
                          << "途切れあり" << true << true;
    QTest::newRow("short") << State::Short << 45 << FileFate::Kept << "45 秒 / 15 分"
                           << "短い" << true << true;
    QTest::newRow("failed") << State::Failed << 0 << FileFate::Kept << "0 秒 / 15 分"
                            << "失敗" << true << false;
    QTest::newRow("missed") << State::Missed << 0 << FileFate::Kept << "0 秒 / 15 分"
                            << "録音なし" << true << false;
    // A recording stopped by hand is not highlighted although 780 of its 900 seconds are missing,
    // and what it saved can still be played.
    QTest::newRow("stopped") << State::Stopped << 120 << FileFate::Kept << "2 分 / 15 分"
                             << "停止" << false << true;
    // The fate of the file is added to the status text and disables both buttons, while the
    // recording itself still counts as complete and is not highlighted.
    QTest::newRow("deleted by keep") << State::Complete << 900 << FileFate::Deleted << "15 分 / 15 分"
                                     << "完了（削除済み）" << false << false;
    QTest::newRow("file replaced") << State::Complete << 900 << FileFate::Changed << "15 分 / 15 分"
                                   << "完了（ファイルが変わりました）" << false << false;
}

void TestLedgerViews::rowsShowHowEachRecordingEnded()
{
    QFETCH(State, state);
    QFETCH(int, recorded);
    QFETCH(ledger::FileFate, fate);
    QFETCH(QString, length);
    QFETCH(QString, status);
    QFETCH(bool, standsOut);
    QFETCH(bool, playable);
    // Rows with nothing recorded get no file, as in the failed and missed cases, so their buttons
    // have to stay disabled after the row is selected.
    Recording shown = row(state, recorded, recorded > 0 ? std::optional<std::string>("/srv/rec/a.m4a") : std::nullopt);
    shown.id = 7;
    shown.fileFate = fate;
    shown.reason = "理由の文";
    RecordingsView view([&](const RecordingsView::Deliver& deliver) {
        deliver({shown, row(State::Complete, 900, "/srv/rec/b.m4a")});
    });
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto* table = view.findChild<QTableWidget*>(QStringLiteral("recordingsTable"));
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(rowTexts(*table, 0), (QStringList{"1月5日（火）06:45", "まいにち英会話", length, status}));
    // A cell without a brush is a row that does not stand out. The second row is a plain complete
    // recording and serves as the control: it must stay unmarked whatever the first one shows.
    QCOMPARE(table->item(0, 0)->background().style() != Qt::NoBrush, standsOut);
    QCOMPARE(table->item(1, 0)->background().style(), Qt::NoBrush);
    // Compares the beginning alone, because the reason may be followed by the file's path in the
    // same tooltip.
    QVERIFY(table->item(0, 3)->toolTip().startsWith(QStringLiteral("理由の文")));
    auto* play = view.findChild<QPushButton*>(QStringLiteral("playRecording"));
    auto* folder = view.findChild<QPushButton*>(QStringLiteral("openRecordingFolder"));
    // Nothing is selected after loading, so the button starts disabled. Without this check the
    // comparison after selectRow() could pass on a button that ignores the selection.
    QVERIFY(!play->isEnabled());
    table->selectRow(0);
    QCOMPARE(play->isEnabled(), playable);
    QCOMPARE(folder->isEnabled(), playable);
}

void TestLedgerViews::buttonsOpenTheRecordingAndItsFolder()
{
    QTemporaryDir dir;
    ledger::Ledger book(dir.filePath(QStringLiteral("recordings.sqlite3")).toStdString(), "/s.ini", {});
    // The test does not create the named file, so the enabled buttons rest on what the ledger's
    // row says and not on a look at the disk.
    QVERIFY(book.write(row(State::Complete, 900, "/srv/rec/eikaiwa_20270105_0645.m4a")));
    QVERIFY(book.write(row(State::Missed, 0)));
    RecordingsView view(readAtOnce(book));
    QList<QUrl> opened;
    // The opener collects the addresses instead of handing them to the desktop, so the test starts
    // no player or file manager.
    view.setOpener([&](const QUrl& url) { opened << url; });
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto* table = view.findChild<QTableWidget*>(QStringLiteral("recordingsTable"));
    auto* play = view.findChild<QPushButton*>(QStringLiteral("playRecording"));
    auto* folder = view.findChild<QPushButton*>(QStringLiteral("openRecordingFolder"));
    QCOMPARE(table->rowCount(), 2);
    // The missed row (written later, same start) comes first and has nothing to open.
    QCOMPARE(table->item(0, 3)->text(), QStringLiteral("録音なし"));
    table->selectRow(0);
    QVERIFY(!play->isEnabled());
    table->selectRow(1);
    QTest::mouseClick(play, Qt::LeftButton);
    QTest::mouseClick(folder, Qt::LeftButton);
    // Waits, since an opening may follow its click later. The order is that of the clicks: first
    // the file, then the folder that contains it.
    QTRY_COMPARE(opened.size(), 2);
    QCOMPARE(opened[0], QUrl::fromLocalFile(QStringLiteral("/srv/rec/eikaiwa_20270105_0645.m4a")));
    QCOMPARE(opened[1], QUrl::fromLocalFile(QStringLiteral("/srv/rec")));
}

void TestLedgerViews::followsTheLedgerKeepingTheSelection()
{
    QTemporaryDir dir;
    ledger::Ledger book(dir.filePath(QStringLiteral("recordings.sqlite3")).toStdString(), "/s.ini", {});
    QVERIFY(book.write(row(State::Gaps, 870, "/srv/rec/first.m4a")));
    RecordingsView view(readAtOnce(book));
    auto* table = view.findChild<QTableWidget*>(QStringLiteral("recordingsTable"));
    table->selectRow(0);
    // A recording ends: its row comes on top, and the one selected stays selected.
    Recording later = row(State::Failed, 0);
    // A start one day later sorts above the first recording, which pushes the selected one from
    // row 0 to row 1.
    later.startsAt = localMoment(2027, 1, 6, 6, 45);
    QVERIFY(book.write(later));
    view.refresh();
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(0, 3)->text(), QStringLiteral("失敗"));
    QCOMPARE(table->selectedRanges().size(), 1);
    // The selection has to follow the recording and not the row number. Had it stayed at row 0 it
    // would now be on the failed recording, whose play button is disabled.
    QCOMPARE(table->selectedRanges().first().topRow(), 1);
    QVERIFY(view.findChild<QPushButton*>(QStringLiteral("playRecording"))->isEnabled());
}

void TestLedgerViews::rowsThatComeLaterAreAskedForOnceAtATime()
{
    // A source whose file does not answer yet: the view's asks wait here until the test answers them.
    std::vector<RecordingsView::Deliver> asked;
    // The answers are functions stored in this vector and run in place. Answering the first one
    // adds another, and a reallocation at that point would destroy the function while it is
    // running. Eight places are ample for the three asks made here.
    asked.reserve(8); // an answer asks again from within itself
    // The view asks for its rows while it is being constructed, so one ask is waiting before
    // anything else happens.
    auto view = std::make_unique<RecordingsView>([&](RecordingsView::Deliver deliver) { asked.push_back(deliver); });
    auto* table = view->findChild<QTableWidget*>(QStringLiteral("recordingsTable"));
    QCOMPARE(asked.size(), std::size_t{1});
    QCOMPARE(table->rowCount(), 0);
    // The ledger changes many times while the read is out: one more read, once the first has come.
    for (int i = 0; i < 5; ++i) {
        view->refresh();
    }
    QCOMPARE(asked.size(), std::size_t{1});
    Recording first = row(State::Gaps, 870, "/srv/rec/first.m4a");
    // No ledger hands out ids here, so the test sets them itself. They tell the view which
    // recording the selection belongs to when the second answer arrives.
    first.id = 1;
    asked[0]({first});
    QCOMPARE(table->rowCount(), 1);
    table->selectRow(0);
    // Five refreshes during the open read collapse into one further ask, sent when the first
    // answer arrives: two in total, not six.
    QCOMPARE(asked.size(), std::size_t{2});
    // The later read keeps the selection on the same recording, wherever it is now.
    Recording later = row(State::Failed, 0);
    later.id = 2;
    later.startsAt = localMoment(2027, 1, 6, 6, 45);
    asked[1]({later, first});
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(0, 3)->text(), QStringLiteral("失敗"));
    QCOMPARE(table->selectedRanges().size(), 1);
    QCOMPARE(table->selectedRanges().first().topRow(), 1);
    // Nothing changed while the second read was out, so its answer must not start a third.
    QCOMPARE(asked.size(), std::size_t{2});
    // An answer that comes after the view has gone reaches nothing.
    view->refresh();
    QCOMPARE(asked.size(), std::size_t{3});
    // Destroys the view while its third ask is still open. The stored callback outlives it and is
    // called next, so it has to notice by itself that its view is gone.
    view.reset();
    asked[2]({first});
}

void TestLedgerViews::splitRecordingSaysItsFiles()
{
    QTemporaryDir dir;
    ledger::Ledger book(dir.filePath(QStringLiteral("recordings.sqlite3")).toStdString(), "/s.ini", {});
    // The station changed its format twice during it.
    ledger::Finished finished;
    finished.slot = 1;
    finished.programme = "まいにち英会話";
    finished.minutes = 15;
    finished.due = DueRun{localMoment(2027, 1, 5, 6, 45)};
    finished.result.outcome = RecordingResult::Outcome::RecordedWithFaults;
    finished.result.recordedSeconds = 900;
    finished.result.outputPath = "/srv/rec/eikaiwa_20270105_0645.m4a";
    // The full list repeats the first file, which is also the single output path, and the later
    // files follow in order.
    finished.result.outputPaths = {"/srv/rec/eikaiwa_20270105_0645.m4a", "/srv/rec/eikaiwa_20270105_0645_2.m4a",
                                   "/srv/rec/eikaiwa_20270105_0645_3.m4a"};
    // Goes through rowOf() instead of the row() helper above, so the step from a finished
    // recording with several files to its ledger row is covered as well.
    QVERIFY(book.write(ledger::rowOf(finished)));
    Recording single = row(State::Complete, 900, "/srv/rec/eikaiwa_20270104_0645.m4a");
    // Starts a day earlier, which places the recording with one file in row 1, below the split
    // one.
    single.startsAt = localMoment(2027, 1, 4, 6, 45);
    QVERIFY(book.write(single));
    RecordingsView view(readAtOnce(book));
    QList<QUrl> opened;
    view.setOpener([&](const QUrl& url) { opened << url; });
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto* table = view.findChild<QTableWidget*>(QStringLiteral("recordingsTable"));
    QCOMPARE(table->rowCount(), 2);
    for (int column = 0; column < table->columnCount(); ++column) {
        // The same tooltip is expected on the cells of the whole row: the first path with the
        // number of files, then the other two on lines of their own.
        QCOMPARE(table->item(0, column)->toolTip(),
                 QStringLiteral("/srv/rec/eikaiwa_20270105_0645.m4a（3 個のファイル）\n"
                                "/srv/rec/eikaiwa_20270105_0645_2.m4a\n/srv/rec/eikaiwa_20270105_0645_3.m4a"));
    }
    QCOMPARE(table->item(1, 0)->toolTip(), QStringLiteral("/srv/rec/eikaiwa_20270104_0645.m4a"));
    // Played from its first file.
    table->selectRow(0);
    QTest::mouseClick(view.findChild<QPushButton*>(QStringLiteral("playRecording")), Qt::LeftButton);
    QTRY_COMPARE(opened.size(), 1);
    QCOMPARE(opened[0], QUrl::fromLocalFile(QStringLiteral("/srv/rec/eikaiwa_20270105_0645.m4a")));
}

void TestLedgerViews::weekPlanListsEachMoment()
{
    testsupport::FakeClock clock(localMoment(2027, 1, 8, 12, 0)); // a Friday
    std::vector<ledger::Reserved> reserved = {{1, "まいにち英会話", 15, "1", "06:45"},
                                              {7, "週末の音楽", 50, "6", "09:30"}};
    // The list and the clock are captured by reference, so clearing the list below takes effect at
    // the next refresh().
    WeekPlanView view([&] { return ledger::weekAhead(reserved, clock.now()); });
    auto* table = view.findChild<QTableWidget*>(QStringLiteral("weekPlanTable"));
    // From Friday noon the week holds Saturday the 9th at 09:30 and the weekday mornings of the
    // 11th to the 15th, which is 1 + 5 = 6. This Friday's 06:45 has passed, and next Friday's
    // still lies within seven days.
    QCOMPARE(table->rowCount(), 6);
    QCOMPARE(rowTexts(*table, 0), (QStringList{"1月9日（土）09:30", "週末の音楽", "50 分"}));
    QCOMPARE(rowTexts(*table, 5), (QStringList{"1月15日（金）06:45", "まいにち英会話", "15 分"}));
    // isHidden() tells whether the label itself was hidden. The window is not shown in this test,
    // so isVisible() would be false in both cases and prove nothing.
    QVERIFY(view.findChild<QLabel*>(QStringLiteral("weekPlanEmpty"))->isHidden());
    reserved.clear();
    view.refresh();
    QCOMPARE(table->rowCount(), 0);
    QVERIFY(!view.findChild<QLabel*>(QStringLiteral("weekPlanEmpty"))->isHidden());
}

QTEST_MAIN(TestLedgerViews)
#include "tst_ledger_views.moc"
