// The ledger of recordings on a real SQLite file: what it keeps, what it sets aside, what it says was missed while
// no recorder ran, the week ahead, and the keeping of the newest recordings among real files.
#include "ledger/keep_newest.h"
#include "ledger/ledger.h"
#include "ledger/moments.h"
#include "ledger/rows.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "support/fake_clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using ledger::Ledger;
using ledger::Recording;
using ledger::Reserved;
using ledger::State;
using testsupport::FakeClock;
using testsupport::localMoment;

// Runs the ledger against real SQLite databases and, where the keeping of recordings is tested,
// real files, all under temporary folders. A test typically opens a ledger with a log sink, feeds
// it rows, reservations or saved files, and then compares three views: what the ledger returns,
// what a separate read-only SQLite connection finds in the file, and which lines the sink
// received. Closing one ledger and opening another on the same path stands for a restart of the
// recorder, and two ledgers with different settings files stand for two recorders sharing one
// database. Time comes from fixed local moments or a fake clock, so no result depends on the day
// the tests run. The later tests follow a recording from its end or recovery, through the row made
// of it, to the deletion of its files.
Q_DECLARE_METATYPE(Clock::time_point)
Q_DECLARE_METATYPE(State)
Q_DECLARE_METATYPE(RecordingResult::Outcome)

namespace {

// What the ledger said, for the test to look at.
class Said
{
public:
    // The returned function keeps a pointer to this object, so a Said must outlive the ledgers
    // given its sink. The tests ensure that by declaring it before the ledger, since locals are
    // destroyed in reverse order.
    Ledger::LogSink sink()
    {
        // The lock is needed because ledgers opened or used on different threads share one Said in
        // the tests with two recorders.
        return [this](const std::string& line) {
            std::lock_guard guard(m_guard);
            m_lines << QString::fromStdString(line);
        };
    }
    // Returns a copy made under the lock, so a caller can go through the lines while another
    // thread still adds to them.
    QStringList lines() const
    {
        std::lock_guard guard(m_guard);
        return m_lines;
    }

private:
    // Mutable so that the const lines() can lock it.
    mutable std::mutex m_guard;
    QStringList m_lines;
};

// Each statement's first column of every row, read by SQLite itself, beside the ledger.
QStringList column(const QString& path, const QString& sql)
{
    // Errors are not reported apart: a file that cannot be opened or a statement that does not
    // compile gives an empty list, the same as a query without rows. A comparison with expected
    // values then fails, but a test that expects nothing could not tell the difference.
    sqlite3* db = nullptr;
    QStringList values;
    // Read-only, so that a check can neither create a missing database nor change the one under
    // test.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                // For an SQL NULL the text pointer is null and the entry becomes an empty string,
                // so a NULL still counts as one row here.
                values << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            }
        }
        // Finalizing a null statement does nothing, which covers the case where preparing failed.
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return values;
}

// One statement's first column as text, of its first row.
QString scalar(const QString& path, const char* sql)
{
    // value(0) gives an empty string when there is no first row, where an index would be out of
    // range.
    return column(path, QString::fromUtf8(sql)).value(0);
}

// Builds a row for a fifteen-minute programme: Complete gets 900 seconds recorded and 0 missing,
// and every other state gets 0 recorded and 900 missing. The file and its size stay unset, so a
// test that wants a partial recording or a named file sets those fields afterwards.
Recording recording(int slot, const std::string& programme, Clock::time_point start, State state)
{
    Recording row;
    row.slot = slot;
    row.programme = programme;
    row.startsAt = start;
    row.plannedSeconds = 900;
    row.recordedSeconds = state == State::Complete ? 900 : 0;
    row.missingSeconds = 900 - row.recordedSeconds;
    row.state = state;
    return row;
}

// The week table "1" stands for Monday to Friday here, as the moments expected in the tests for
// missed programmes and the week ahead show.
Reserved weekdayMornings()
{
    return Reserved{1, "まいにち英会話", 15, "1", "06:45"};
}

// The week table "6" stands for Saturday. Together with the weekday programme it lets a test check
// that moments of two programmes come back merged in order of time.
Reserved saturdayMusic()
{
    return Reserved{7, "週末の音楽", 50, "6", "09:30"};
}

// Opening with WriteOnly truncates, so calling this on an existing path replaces its content. The
// tests for keeping use that to change a file's size behind the ledger's back.
bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The row a recording of Monday's 06:45 English lesson leaves when it ended with these files, or was closed during
// it with its one file named.
Recording endedWith(const QStringList& files, RecordingResult::Outcome outcome = RecordingResult::Outcome::Recorded,
                    Clock::time_point due = localMoment(2027, 1, 4, 6, 45))
{
    // An Abandoned outcome carries neither recorded seconds nor a list of files, just the one
    // output path. The other outcomes get the full 900 seconds and every file in the order given.
    // The sizes come from whatever is on disk when rowOf runs, so a test that needs them must
    // write the files before calling this.
    ledger::Finished finished;
    finished.slot = 1;
    finished.programme = "まいにち英会話";
    finished.minutes = 15;
    finished.due = DueRun{due};
    finished.result.outcome = outcome;
    // value(0) yields an empty name for an empty list, so the call does not need at least one
    // file.
    finished.result.outputPath = files.value(0).toStdString();
    if (outcome != RecordingResult::Outcome::Abandoned) {
        finished.result.recordedSeconds = 900;
        for (const QString& file : files) {
            finished.result.outputPaths.push_back(file.toStdString());
        }
    }
    return ledger::rowOf(finished);
}

// The files of the row whose first file is `first`, with what became of each, "name bytes fate" in order.
QStringList filesOfRow(const QString& ledgerPath, const QString& first)
{
    // SQLite has no function for the last part of a path, so it is built from two others. The
    // inner replace gives the path's characters without slashes, rtrim strips those from the end
    // until it meets a slash, and the outer replace removes the folder that is left. From
    // '/srv/rec/a.m4a' rtrim leaves '/srv/rec/', and the result is 'a.m4a'. An unknown size shows
    // as '-', because joining a NULL would turn the whole text into NULL.
    return column(ledgerPath,
                  QStringLiteral("SELECT replace(f.file, rtrim(f.file, replace(f.file, '/', '')), '') || ' ' || "
                                 "ifnull(f.file_bytes, '-') || ' ' || f.file_fate FROM recording_files f "
                                 "JOIN recordings r ON r.id = f.recording_id WHERE r.file = '%1' ORDER BY f.position")
                      .arg(first));
}

} // namespace

// Qt Test finds the tests through the private slots and runs them in the order declared, with
// initTestCase before them. A slot whose name ends in _data fills the table for the test of the
// same name, which then runs once per row. Each test that opens a ledger uses its own temporary
// folder, so rows do not carry over from one to the next.
class TestLedger : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rowsAreKeptAndReadBack();
    void aRecoveredFileUpdatesItsRow();
    void twoRecordersWriteAtOnce();
    void unusableFileIsSetAside_data();
    void unusableFileIsSetAside();
    void folderThatCannotHoldTheLedger_data();
    void folderThatCannotHoldTheLedger();
    void companionThatIsNoFileHoldsUpNothing_data();
    void companionThatIsNoFileHoldsUpNothing();
    void lockedLedgerCostsOneLine();
    void missedWhileNoRecorderRan_data();
    void missedWhileNoRecorderRan();
    void missedAreCountedOnce();
    void missedSummaryNamesTheFirst();
    void weekAheadListsEveryReservedMoment();
    void rowOfARecording_data();
    void rowOfARecording();
    void skippedMomentsBecomeRows();
    void keepDeletesOnlyWhatTheLedgerMade();
    void keepDeletesEveryFileOfASplitRecording_data();
    void keepDeletesEveryFileOfASplitRecording();
    void versionOneLedgerIsBroughtUpToDate_data();
    void versionOneLedgerIsBroughtUpToDate();
    void orphanRowFromTheFileName_data();
    void orphanRowFromTheFileName();
    void savedOrphanTakesItsRow();
    void laterFilesOfARecoveredRecordingJoinItsRow_data();
    void laterFilesOfARecoveredRecordingJoinItsRow();

private:
    // The "state" subfolder does not exist in a new temporary folder. Tests that open a ledger
    // without creating it first thereby also require the ledger to make its own folder.
    QString path(const QTemporaryDir& dir) const { return dir.filePath(QStringLiteral("state/recordings.sqlite3")); }
};

void TestLedger::initTestCase()
{
    // The expected texts and weekdays are local times, so the zone is fixed before any moment is
    // converted; tzset makes the C library take up the new value. Tokyo has no daylight saving
    // time, which keeps adding 24 hours and moving to the same time next day equal.
    qputenv("TZ", "Asia/Tokyo");
    tzset();
}

void TestLedger::rowsAreKeptAndReadBack()
{
    QTemporaryDir dir;
    Said said;
    {
        // The inner scope closes this ledger before the next one opens the file, so the rows read
        // below must have come from disk and not from memory.
        Ledger ledger(path(dir).toStdString(), "/home/a/settings.ini", said.sink());
        QVERIFY(ledger.isOpen());
        Recording row = recording(1, "まいにち英会話", localMoment(2027, 1, 4, 6, 45), State::Gaps);
        // Recorded and missing seconds still add up to the planned 900: 870 and 30.
        row.recordedSeconds = 870;
        row.missingSeconds = 30;
        row.gapSeconds = 30;
        row.file = "/srv/rec/eikaiwa_20270104_0645.m4a";
        row.fileBytes = 1234;
        row.reason = "途中で 30 秒途切れました";
        QVERIFY(ledger.write(row));
        QVERIFY(ledger.write(recording(4, "ビジネス英語", localMoment(2027, 1, 4, 21, 30), State::Failed)));
    }
    // Opened again, as the next start does: the rows are there, the latest start first.
    Ledger again(path(dir).toStdString(), "/home/a/settings.ini", said.sink());
    const std::vector<Recording> rows = again.recent(10);
    QCOMPARE(rows.size(), std::size_t(2));
    // The evening recording of slot 4 starts at 21:30 and was written last, the morning one at
    // 06:45, so it is the first of the two.
    QCOMPARE(rows[0].programme, std::string("ビジネス英語"));
    QCOMPARE(rows[1].state, State::Gaps);
    QCOMPARE(rows[1].gapSeconds, std::int64_t(30));
    QCOMPARE(rows[1].file, std::optional<std::string>("/srv/rec/eikaiwa_20270104_0645.m4a"));
    QCOMPARE(rows[1].startsAt, localMoment(2027, 1, 4, 6, 45));
    QCOMPARE(rows[1].reason, std::string("途中で 30 秒途切れました"));
    // A recording without a file comes back as an empty optional, not as an empty name.
    QCOMPARE(rows[0].file, std::optional<std::string>());
    // Creating a new ledger, writing to it and opening it again must not produce any log line.
    QVERIFY(said.lines().isEmpty());

    // What another program reading the file finds: the documented columns, the version and the journal.
    const QString file = path(dir);
    // The ledger is still open while this second connection reads, so the checks also show that
    // another program can read beside a running recorder.
    QCOMPARE(scalar(file, "PRAGMA user_version"), QString::number(Ledger::schemaVersion));
    // WAL mode is stored in the database file itself, which is why a connection that never asked
    // for it reports it.
    QCOMPARE(scalar(file, "PRAGMA journal_mode"), QStringLiteral("wal"));
    // One NULL among the joined columns would make the whole text NULL, so this comparison also
    // proves that each of them is filled.
    QCOMPARE(scalar(file, "SELECT starts_at || ' ' || state || ' ' || missing_seconds FROM recordings WHERE slot = 1"),
             QStringLiteral("2027-01-04 06:45:00 gaps 30"));
    QCOMPARE(scalar(file,
                    "SELECT programme || ' ' || planned_seconds || ' ' || recorded_seconds || ' ' || settings_file"
                    " FROM recordings WHERE slot = 1"),
             QStringLiteral("まいにち英会話 900 870 /home/a/settings.ini"));
    QCOMPARE(scalar(file, "SELECT count(*) FROM recordings WHERE file IS NULL"), QStringLiteral("1"));
    // Texts that look like SQL stay texts.
    QVERIFY(again.write(recording(2, "x'); DROP TABLE recordings; --", localMoment(2027, 1, 5, 7, 0), State::Missed)));
    // The text comes back unchanged, and the query itself shows that the table still exists. The
    // row is in front because 5 January is the latest start so far.
    QCOMPARE(again.recent(10).front().programme, std::string("x'); DROP TABLE recordings; --"));
}

void TestLedger::aRecoveredFileUpdatesItsRow()
{
    QTemporaryDir dir;
    Said said;
    Ledger ledger(path(dir).toStdString(), "/s.ini", said.sink());
    Recording row = recording(3, "ラジオ英会話", localMoment(2027, 1, 4, 6, 0), State::Failed);
    row.file = "/srv/rec/radio_20270104_0600.m4a";
    // write returns the id of the row, or nothing on failure. The id is kept to prove further down
    // that later calls update this row and do not insert another.
    const std::optional<std::int64_t> id = ledger.write(row);
    QVERIFY(id);
    // The row is found by its file name. With 600 of 900 seconds saved, the missing time becomes
    // 300 and the state goes from Failed to Short.
    ledger.saved("/srv/rec/radio_20270104_0600.m4a", 600, 4096);
    // No row names this file and no orphan row is passed along, so the call must leave the ledger
    // as it is; the count of one below checks that.
    ledger.saved("/srv/rec/another.m4a", 900, 10);
    const std::vector<Recording> rows = ledger.recent(10);
    QCOMPARE(rows.size(), std::size_t(1));
    QCOMPARE(rows[0].id, *id);
    QCOMPARE(rows[0].state, State::Short);
    QCOMPARE(rows[0].recordedSeconds, std::int64_t(600));
    QCOMPARE(rows[0].missingSeconds, std::int64_t(300));
    QCOMPARE(rows[0].fileBytes, std::optional<std::int64_t>(4096));

    // A row written again for the same file is the same row, not a second one.
    row.state = State::Complete;
    // The file name decides which row is meant, so the same id comes back although the state has
    // changed.
    QCOMPARE(ledger.write(row), id);
    QCOMPARE(ledger.recent(10).size(), std::size_t(1));
}

void TestLedger::twoRecordersWriteAtOnce()
{
    QTemporaryDir dir;
    Said said;
    // Two connections to one file with different settings files. The settings file is what
    // separates one recorder's rows from another's, even for the same slot and minute.
    Ledger first(path(dir).toStdString(), "/first.ini", said.sink());
    Ledger second(path(dir).toStdString(), "/second.ini", said.sink());
    constexpr int each = 40;
    // Each thread uses a ledger of its own, so the threads meet in SQLite's locking and in the
    // shared log sink. Return values are not checked here: a lost write shows in the counts after
    // the threads end, and a reported one in the log.
    auto writeMany = [](Ledger& ledger, int slot) {
        for (int i = 0; i < each; ++i) {
            // Moving the start by a minute per turn gives 40 distinct recordings, from 00:00 to
            // 00:39, so none can be taken for a repeat of an earlier one.
            ledger.write(
                recording(slot, "番組", localMoment(2027, 1, 1, 0, 0) + std::chrono::minutes(i), State::Complete));
            // Heartbeats alternate with rows so that both kinds of write compete for the single
            // write lock SQLite grants.
            ledger.heartbeat(localMoment(2027, 1, 2, 0, 0) + std::chrono::seconds(i));
        }
    };
    // std::ref hands the thread the ledger itself; without it std::thread would try to copy the
    // object.
    std::thread a(writeMany, std::ref(first), 1);
    std::thread b(writeMany, std::ref(second), 2);
    // Both threads must have ended before the log and the ledgers are read.
    a.join();
    b.join();
    QVERIFY2(said.lines().isEmpty(), qPrintable(said.lines().join(QLatin1Char('\n'))));
    // Each sees its own rows only; the file has both.
    QCOMPARE(first.recent(1000).size(), std::size_t(each));
    QCOMPARE(second.recent(1000).size(), std::size_t(each));
    QCOMPARE(first.recent(1000).front().slot, 1);
    QCOMPARE(second.recent(1000).front().slot, 2);
    QCOMPARE(scalar(path(dir), "SELECT count(*) FROM recordings"), QString::number(2 * each));
}

void TestLedger::unusableFileIsSetAside_data()
{
    // "setup" chooses how the test builds the unusable file, "said" is the start of the expected
    // log line, and "asideName" is what must follow the ledger's file name in the name of the file
    // set aside.
    QTest::addColumn<QByteArray>("setup");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("asideName");
    QTest::newRow("not a database") << QByteArray("garbage") << QStringLiteral("録音の台帳が壊れています")
                                    << QStringLiteral(".damaged-");
    QTest::newRow("damaged pages") << QByteArray("pages") << QStringLiteral("録音の台帳が壊れています")
                                   << QStringLiteral(".damaged-");
    QTest::newRow("from a newer version")
        << QByteArray("newer") << QStringLiteral("録音の台帳が新しい版のケルバRecorderのものです")
        << QStringLiteral(".newer-");
}

void TestLedger::unusableFileIsSetAside()
{
    QFETCH(QByteArray, setup);
    QFETCH(QString, said);
    QFETCH(QString, asideName);
    QTemporaryDir dir;
    const QString file = path(dir);
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    if (setup == "garbage") {
        // Plain text without an SQLite header, long enough to fill several pages.
        QVERIFY(writeBytes(file, QByteArray("これはデータベースではありません").repeated(200)));
    } else {
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(file).constData(), &db), SQLITE_OK);
        // The newer case is an intact database whose user_version of 99 lies above the current
        // one, so the version alone makes it unusable. The other case needs bulk: 2000 rows of 200
        // random bytes make about 400,000 bytes, which puts the middle of the file well inside the
        // table's pages and far from the header.
        const char* sql = setup == "newer"
            ? "PRAGMA user_version = 99; CREATE TABLE future (x); INSERT INTO future VALUES (1);"
            : "CREATE TABLE filler (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
              " INSERT INTO filler SELECT randomblob(200) FROM n;";
        QCOMPARE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
        // Closed before the damage is done, so that the connection has nothing left to write over
        // it.
        sqlite3_close(db);
        if (setup == "pages") {
            // Scribbled over in the middle, the header left whole.
            QFile damaged(file);
            QVERIFY(damaged.open(QIODevice::ReadWrite));
            QVERIFY(damaged.seek(damaged.size() / 2));
            // With SQLite's default page size of 4096 bytes, 8192 bytes in a row cover at least
            // one page completely wherever they begin. A look at the header alone would not notice
            // this.
            QVERIFY(damaged.write(QByteArray(8192, '\x5a')) == 8192);
        }
    }
    QFile original(file);
    QVERIFY(original.open(QIODevice::ReadOnly));
    // The bytes are taken before the ledger sees the file, to prove afterwards that the file set
    // aside was neither repaired nor cut short.
    const QByteArray before = original.readAll();
    original.close();

    Said lines;
    Ledger ledger(file.toStdString(), "/s.ini", lines.sink());
    // Setting a file aside must still end in an open, usable ledger, not in one that gives up.
    QVERIFY(ledger.isOpen());
    // Checked before the value is used, because the next line dereferences the optional.
    QVERIFY(ledger.setAside());
    const QString aside = QString::fromStdString(*ledger.setAside());
    // Just the beginning of the name is compared; what follows the suffix is left open here.
    QVERIFY2(QFileInfo(aside).fileName().startsWith(QStringLiteral("recordings.sqlite3") + asideName),
             qPrintable(aside));
    // Beside, whole, as it was.
    QCOMPARE(QFileInfo(aside).path(), QFileInfo(file).path());
    QFile kept(aside);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), before);
    // One line is expected, and it must name both the ledger's path and the new place, so that a
    // user can find the old file.
    QCOMPARE(lines.lines().size(), 1);
    QVERIFY(lines.lines().first().startsWith(said));
    QVERIFY(lines.lines().first().contains(file));
    QVERIFY(lines.lines().first().contains(aside));
    // A fresh ledger in its place.
    QVERIFY(ledger.write(recording(1, "番組", localMoment(2027, 1, 4, 6, 45), State::Complete)));
    // The count of one shows that the new ledger began empty and took over nothing from the file
    // set aside.
    QCOMPARE(ledger.recent(10).size(), std::size_t(1));
    QCOMPARE(scalar(file, "PRAGMA user_version"), QString::number(Ledger::schemaVersion));
}

void TestLedger::folderThatCannotHoldTheLedger_data()
{
    QTest::addColumn<bool>("readOnlyFolder");
    QTest::newRow("a file where the folder should be") << false;
    QTest::newRow("a read-only folder") << true;
}

void TestLedger::folderThatCannotHoldTheLedger()
{
    QFETCH(bool, readOnlyFolder);
    QTemporaryDir dir;
    QString file;
    if (readOnlyFolder) {
        // Root is not held back by permission bits, so the folder would accept the ledger and the
        // test would prove nothing.
        if (::geteuid() == 0) {
            QSKIP("root writes into a read-only folder");
        }
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("locked")));
        // Mode 0555 lets the folder be listed and entered, but nothing can be created in it.
        QVERIFY(::chmod(QFile::encodeName(dir.filePath(QStringLiteral("locked"))).constData(), 0555) == 0);
        file = dir.filePath(QStringLiteral("locked/recordings.sqlite3"));
    } else {
        // A plain file takes the name of the folder the ledger needs, so the folder cannot be
        // created.
        QVERIFY(writeBytes(dir.filePath(QStringLiteral("state")), "a file"));
        file = dir.filePath(QStringLiteral("state/recordings.sqlite3"));
    }
    Said said;
    {
        // The scope ends the ledger before the lines are counted, so a line written while closing
        // would count too.
        Ledger ledger(file.toStdString(), "/s.ini", said.sink());
        QVERIFY(!ledger.isOpen());
        // Every use goes on quietly, with nothing written: the recorder records without it.
        QVERIFY(!ledger.write(recording(1, "番組", localMoment(2027, 1, 4, 6, 45), State::Complete)));
        ledger.heartbeat(localMoment(2027, 1, 4, 7, 0));
        QVERIFY(ledger.catchUpMissed(localMoment(2027, 1, 4, 7, 0)).empty());
        QVERIFY(ledger.recent(10).empty());
    }
    if (readOnlyFolder) {
        ::chmod(QFile::encodeName(dir.filePath(QStringLiteral("locked"))).constData(), 0755);
    }
    // The failed opening is reported once; the write, heartbeat, catch-up and reading that
    // followed added nothing.
    QCOMPARE(said.lines().size(), 1);
    QVERIFY2(said.lines().first().startsWith(QStringLiteral("録音の台帳を開けません")),
             qPrintable(said.lines().first()));
    QVERIFY(said.lines().first().contains(file));
}

void TestLedger::companionThatIsNoFileHoldsUpNothing_data()
{
    // "companion" is the suffix SQLite adds to the database name, "fifo" chooses between a named
    // pipe and a folder under that name, and "works" says whether the ledger is expected to be
    // usable in spite of it.
    QTest::addColumn<QString>("companion");
    QTest::addColumn<bool>("fifo");
    QTest::addColumn<bool>("works");
    // SQLite removes a journal it finds in its way and writes its own.
    QTest::newRow("a FIFO as the journal") << QStringLiteral("-wal") << true << true;
    QTest::newRow("a FIFO as the shared index") << QStringLiteral("-shm") << true << false;
    QTest::newRow("a folder as the journal") << QStringLiteral("-wal") << false << false;
}

void TestLedger::companionThatIsNoFileHoldsUpNothing()
{
    // SQLite opens the journal and the shared index itself: neither may hold up the start (CTest's timeout would
    // end a test that hangs here), nor be taken for a damaged ledger that is set aside.
    QFETCH(QString, companion);
    QFETCH(bool, fifo);
    QFETCH(bool, works);
    QTemporaryDir dir;
    const QString file = path(dir);
    // The folder is created here because the odd companion must be in place before the ledger
    // first opens.
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    const QByteArray odd = QFile::encodeName(file + companion);
    QVERIFY(fifo ? ::mkfifo(odd.constData(), 0600) == 0 : ::mkdir(odd.constData(), 0700) == 0);
    Said said;
    {
        Ledger ledger(file.toStdString(), "/s.ini", said.sink());
        // The main file is not at fault in any of these cases, so nothing may be moved away, not
        // even when the ledger cannot be used.
        QVERIFY(!ledger.setAside());
        const bool wrote =
            ledger.write(recording(1, "番組", localMoment(2027, 1, 4, 6, 45), State::Complete)).has_value();
        QCOMPARE(wrote, works);
        // A ledger that cannot work returns no rows; one that works returns the row just written.
        QCOMPARE(ledger.recent(10).size(), std::size_t(works ? 1 : 0));
    }
    if (works) {
        QVERIFY(said.lines().isEmpty());
        return;
    }
    QVERIFY2(said.lines().size() == 1, qPrintable(said.lines().join(QStringLiteral(" / "))));
    QVERIFY2(said.lines().first().startsWith(QStringLiteral("録音の台帳を開けません")),
             qPrintable(said.lines().first()));
    QVERIFY(said.lines().first().contains(file));
}

void TestLedger::lockedLedgerCostsOneLine()
{
    QTemporaryDir dir;
    Said said;
    Ledger ledger(path(dir).toStdString(), "/s.ini", said.sink());
    QVERIFY(ledger.isOpen());
    // Another program holds the write lock beyond the busy timeout.
    sqlite3* other = nullptr;
    // A plain connection plays the other program. It opens the file after the ledger has created
    // it.
    QCOMPARE(sqlite3_open(QFile::encodeName(path(dir)).constData(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
    // write. The lock is held until the ROLLBACK.
    QCOMPARE(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    QVERIFY(!ledger.write(recording(1, "番組", localMoment(2027, 1, 4, 6, 45), State::Complete)));
    // Another day's row, so the second failure is a new write and not a repeat of the first. Both
    // fail, yet the log holds a single line.
    QVERIFY(!ledger.write(recording(1, "番組", localMoment(2027, 1, 5, 6, 45), State::Complete)));
    QCOMPARE(said.lines().size(), 1);
    QVERIFY2(said.lines().first().startsWith(QStringLiteral("録音の台帳に書き込めません")),
             qPrintable(said.lines().first()));
    QVERIFY(said.lines().first().contains(path(dir)));
    // Nothing was changed in the transaction, so the rollback merely gives the lock back.
    QCOMPARE(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    // Once the lock is gone, writing works again without a word.
    QVERIFY(ledger.write(recording(1, "番組", localMoment(2027, 1, 6, 6, 45), State::Complete)));
    // Still the one line from before: neither the recovery nor the successful write is reported.
    QCOMPARE(said.lines().size(), 1);
}

void TestLedger::missedWhileNoRecorderRan_data()
{
    // Columns of this type work because Clock::time_point is declared as a metatype at the top;
    // State and the recording's outcome need the same for their tables. "missed" holds the
    // expected rows as text, in order of time.
    QTest::addColumn<Clock::time_point>("lastAlive");
    QTest::addColumn<Clock::time_point>("start");
    QTest::addColumn<QStringList>("missed");

    // Weekdays at 06:45 and Saturdays at 09:30; 2027-01-04 is a Monday.
    QTest::newRow("closed over the weekend")
        << localMoment(2027, 1, 8, 22, 0) << localMoment(2027, 1, 11, 7, 0)
        << QStringList{"2027-01-09 09:30:00 週末の音楽", "2027-01-11 06:45:00 まいにち英会話"};
    // The run ends at 07:00 and the next begins at 07:10, with no reserved start between them, so
    // nothing may be reported.
    QTest::newRow("closed a few minutes between moments")
        << localMoment(2027, 1, 5, 7, 0) << localMoment(2027, 1, 5, 7, 10) << QStringList{};
    // The gap is just 90 seconds long, from 06:44:30 to 06:46, but 06:45 lies inside it.
    QTest::newRow("closed just before a start") << localMoment(2027, 1, 5, 6, 44, 30) << localMoment(2027, 1, 5, 6, 46)
                                                << QStringList{"2027-01-05 06:45:00 まいにち英会話"};
    // The end of the gap is inclusive: a programme due at the very moment of starting counts as
    // missed.
    QTest::newRow("a start at the very moment of starting")
        << localMoment(2027, 1, 5, 6, 0) << localMoment(2027, 1, 5, 6, 45)
        << QStringList{"2027-01-05 06:45:00 まいにち英会話"};
    // Weeks away: only the last eight days count (from 2027-01-21 07:00 on).
    QTest::newRow("weeks away") << localMoment(2027, 1, 1, 0, 0) << localMoment(2027, 1, 29, 7, 0)
                                << QStringList{
                                       "2027-01-22 06:45:00 まいにち英会話", "2027-01-23 09:30:00 週末の音楽",
                                       "2027-01-25 06:45:00 まいにち英会話", "2027-01-26 06:45:00 まいにち英会話",
                                       "2027-01-27 06:45:00 まいにち英会話", "2027-01-28 06:45:00 まいにち英会話",
                                       "2027-01-29 06:45:00 まいにち英会話"};
}

void TestLedger::missedWhileNoRecorderRan()
{
    QFETCH(Clock::time_point, lastAlive);
    QFETCH(Clock::time_point, start);
    QFETCH(QStringList, missed);
    QTemporaryDir dir;
    Said said;
    FakeClock clock(lastAlive);
    {
        Ledger ledger(path(dir).toStdString(), "/s.ini", said.sink());
        // This is the earlier run. No heartbeat is sent, so the time passed with the reservation
        // is the one sign of when that run was last alive, and the search for missed starts has to
        // begin there.
        ledger.reserve({weekdayMornings(), saturdayMusic()}, clock.now());
    }
    clock.set(start);
    // A new ledger on the same file knows the reservations and the last sign of life from the
    // database alone.
    Ledger ledger(path(dir).toStdString(), "/s.ini", said.sink());
    QStringList found;
    // catchUpMissed both returns the missed rows and stores them; the comparison with recent()
    // further down checks the second half.
    for (const Recording& row : ledger.catchUpMissed(clock.now())) {
        QCOMPARE(row.state, State::Missed);
        QCOMPARE(row.recordedSeconds, std::int64_t(0));
        QCOMPARE(row.missingSeconds, row.plannedSeconds);
        found << QString::fromStdString(ledger::localText(row.startsAt) + " " + row.programme);
    }
    // The order counts too: for the weekend case Saturday's music must come before Monday's lesson
    // although it belongs to another slot.
    QCOMPARE(found, missed);
    QCOMPARE(int(ledger.recent(100).size()), missed.size());
    // Catching up also records the new start as the latest sign of life. It is compared in whole
    // seconds, the precision of the stored epoch.
    QCOMPARE(ledger.lastAlive(), std::optional<Clock::time_point>(std::chrono::floor<std::chrono::seconds>(start)));
    QVERIFY(said.lines().isEmpty());
}

void TestLedger::missedAreCountedOnce()
{
    QTemporaryDir dir;
    Said said;
    FakeClock clock(localMoment(2027, 1, 4, 5, 0));
    Ledger ledger(path(dir).toStdString(), "/s.ini", said.sink());
    // The same slot and programme under another settings file, to show that neither recorder uses
    // up what the other has missed.
    Ledger other(path(dir).toStdString(), "/other.ini", said.sink());
    ledger.reserve({weekdayMornings()}, clock.now());
    other.reserve({weekdayMornings()}, clock.now());
    // Monday's was recorded (the recorder closed after it); Tuesday's and Wednesday's came while none ran.
    ledger.write(recording(1, "まいにち英会話", localMoment(2027, 1, 4, 6, 45), State::Complete));
    clock.set(localMoment(2027, 1, 6, 12, 0));
    // From Monday 05:00 to Wednesday 12:00 the programme was due three times. Monday's start
    // already has a row, so two remain, beginning with Tuesday's.
    const std::vector<Recording> missed = ledger.catchUpMissed(clock.now());
    QCOMPARE(missed.size(), std::size_t(2));
    QCOMPARE(missed.front().startsAt, localMoment(2027, 1, 5, 6, 45));
    // A second start finds them known, and nothing reserved any more: this run reserves its own.
    QVERIFY(ledger.catchUpMissed(clock.now() + 24h).empty());
    // Thursday's 06:45 lies within the 24 hours added above, yet it is not reported: the first
    // catch-up cleared this recorder's reservations, and without them there is nothing to look
    // for.
    QVERIFY(ledger.reserved().empty());
    // Monday's recording and the two missed rows; the second catch-up has added none.
    QCOMPARE(ledger.recent(10).size(), std::size_t(3));
    // The other recorder's reservation and rows are its own.
    QCOMPARE(other.reserved().size(), std::size_t(1));
    // This recorder has no row for Monday, so for it Monday, Tuesday and Wednesday are all missed.
    QCOMPARE(other.catchUpMissed(clock.now()).size(), std::size_t(3));
}

void TestLedger::missedSummaryNamesTheFirst()
{
    std::vector<Recording> missed;
    for (const Clock::time_point at :
         {localMoment(2027, 1, 5, 6, 45), localMoment(2027, 1, 6, 6, 45), localMoment(2027, 1, 9, 9, 30)}) {
        // The programme follows from the date, so that the third row differs from the first and
        // the summary can be seen to use the first one's name.
        missed.push_back(
            recording(1, at == localMoment(2027, 1, 9, 9, 30) ? "週末の音楽" : "まいにち英会話", at, State::Missed));
    }
    QCOMPARE(
        QString::fromStdString(ledger::missedSummary(missed)),
        QStringLiteral("前回の終了から録音できなかった番組があります: 1月5日（火）06:45「まいにち英会話」ほか 2 件"));
    // With one row left, the tail that counts the others must disappear; with three it said two
    // more.
    missed.resize(1);
    QCOMPARE(QString::fromStdString(ledger::missedSummary(missed)),
             QStringLiteral("前回の終了から録音できなかった番組があります: 1月5日（火）06:45「まいにち英会話」"));
    // No missed rows give an empty text, so a caller can tell that there is nothing to say.
    QVERIFY(ledger::missedSummary({}).empty());
}

void TestLedger::weekAheadListsEveryReservedMoment()
{
    // Saturday 2027-01-02 10:00: this Saturday's 09:30 is gone, next Saturday's is within the week.
    FakeClock clock(localMoment(2027, 1, 2, 10, 0));
    // The week runs from Saturday the 2nd 10:00 to Saturday the 9th 10:00. It holds five weekday
    // lessons and the music on the 9th at 09:30, six moments in all.
    const std::vector<ledger::Moment> week = ledger::weekAhead({weekdayMornings(), saturdayMusic()}, clock.now());
    QStringList shown;
    for (const ledger::Moment& moment : week) {
        shown << QString::fromStdString(ledger::momentLine(moment));
    }
    QCOMPARE(shown,
             (QStringList{"1月4日（月）06:45「まいにち英会話」", "1月5日（火）06:45「まいにち英会話」",
                          "1月6日（水）06:45「まいにち英会話」", "1月7日（木）06:45「まいにち英会話」",
                          "1月8日（金）06:45「まいにち英会話」", "1月9日（土）09:30「週末の音楽」"}));
    // The last moment is the Saturday one, so its length and slot show that a moment carries the
    // data of its own programme.
    QCOMPARE(week.back().minutes, std::int64_t(50));
    QCOMPARE(week.back().slot, 7);
    // A moment exactly a week ahead is in; the present one is not.
    clock.set(localMoment(2027, 1, 4, 6, 45));
    const std::vector<ledger::Moment> fromMonday = ledger::weekAhead({weekdayMornings()}, clock.now());
    // Monday the 4th at 06:45 is the present and left out. Tuesday to Friday give four, and Monday
    // the 11th at 06:45, exactly seven days on, is the fifth.
    QCOMPARE(fromMonday.size(), std::size_t(5));
    QCOMPARE(fromMonday.front().at, localMoment(2027, 1, 5, 6, 45));
    QCOMPARE(fromMonday.back().at, localMoment(2027, 1, 11, 6, 45));
    // A rhythm of its own is bounded; a programme that no longer reads gives nothing.
    const std::vector<ledger::Moment> rhythm = ledger::weekAhead(
        {Reserved{10, "テスト録音", 1, "8", ""}, Reserved{9, "壊れた番組", 5, "12", "06:00"}}, clock.now());
    // The programme with the week table "12" contributes nothing, so all 24 moments belong to the
    // other, which would otherwise go on through the whole week.
    QCOMPARE(rhythm.size(), std::size_t(24));
    // The starts lie 70 seconds apart: the programme's one minute and ten seconds more.
    QCOMPARE(rhythm[1].at - rhythm[0].at, Clock::time_point::duration(70s));
}

void TestLedger::rowOfARecording_data()
{
    // "recorded" is the length in seconds, where -1 means that the result carries no length. The
    // planned time is 900 seconds throughout, and "missing" is what the row must show against it.
    QTest::addColumn<RecordingResult::Outcome>("outcome");
    QTest::addColumn<double>("recorded");
    QTest::addColumn<int>("gaps");
    QTest::addColumn<State>("state");
    QTest::addColumn<int>("missing");
    using Outcome = RecordingResult::Outcome;
    // 899.6 seconds leave 1 second missing, since the fraction does not count as a recorded
    // second. A shortfall that small still makes the recording Complete.
    QTest::newRow("whole") << Outcome::Recorded << 899.6 << 0 << State::Complete << 1;
    QTest::newRow("late start") << Outcome::Recorded << 780.0 << 0 << State::Short << 120;
    // Gaps of 45 seconds decide the state, but the missing time is measured against the plan: 900
    // - 840 = 60.
    QTest::newRow("with gaps") << Outcome::RecordedWithFaults << 840.0 << 45 << State::Gaps << 60;
    // The same outcome as the row before, but without gaps, so the state is Short.
    QTest::newRow("stream ended early") << Outcome::RecordedWithFaults << 300.0 << 0 << State::Short << 600;
    // Without a recorded length the row is Failed, even though the outcome is the same as for a
    // recording with faults.
    QTest::newRow("nothing recorded") << Outcome::RecordedWithFaults << -1.0 << 0 << State::Failed << 900;
    QTest::newRow("ffmpeg did not start") << Outcome::NotStarted << -1.0 << 0 << State::Failed << 900;
    QTest::newRow("found after its end") << Outcome::Missed << -1.0 << 0 << State::Missed << 900;
    // The user's stop keeps a state of its own and is not reported as Short, although 780 seconds
    // are missing.
    QTest::newRow("stopped by the user") << Outcome::Stopped << 120.0 << 0 << State::Stopped << 780;
    QTest::newRow("closed during it") << Outcome::Abandoned << -1.0 << 0 << State::Failed << 900;
}

void TestLedger::rowOfARecording()
{
    QFETCH(RecordingResult::Outcome, outcome);
    QFETCH(double, recorded);
    QFETCH(int, gaps);
    QFETCH(State, state);
    QFETCH(int, missing);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("eikaiwa_20270104_0645.m4a"));
    // The 777 bytes exist on disk in every case, so whether the row names a size depends on the
    // result and not on the file being there.
    QVERIFY(writeBytes(file, QByteArray(777, 'a')));
    // The relative name given below is resolved against the current folder, which therefore has to
    // be the one holding the file.
    QVERIFY(QDir::setCurrent(dir.path()));

    ledger::Finished finished;
    finished.slot = 1;
    finished.programme = "まいにち英会話";
    finished.minutes = 15;
    finished.due = DueRun{localMoment(2027, 1, 4, 6, 45)};
    finished.result.outcome = outcome;
    finished.result.gapSeconds = gaps;
    finished.result.sentence = "何かがありました";
    // Named as a relative data4 names it: the row holds it absolute.
    finished.result.outputPath = "./eikaiwa_20270104_0645.m4a";
    // A negative number in the table leaves the field unset, which differs from a length of zero.
    if (recorded >= 0) {
        finished.result.recordedSeconds = recorded;
    }
    const Recording row = ledger::rowOf(finished);
    QCOMPARE(row.state, state);
    QCOMPARE(row.missingSeconds, std::int64_t(missing));
    QCOMPARE(row.plannedSeconds, std::int64_t(900));
    QCOMPARE(row.startsAt, localMoment(2027, 1, 4, 6, 45));
    if (recorded >= 0) {
        // The leading "./" must be gone: the row holds the clean absolute path.
        QCOMPARE(row.file, std::optional<std::string>(QFileInfo(file).absoluteFilePath().toStdString()));
        QCOMPARE(row.fileBytes, std::optional<std::int64_t>(777));
    } else if (outcome == RecordingResult::Outcome::Abandoned) {
        // The file the next start saves: its row is brought up to date then.
        QVERIFY(row.file);
        QVERIFY(!row.fileBytes);
    } else {
        // An output path was set here as well, but a recording that came to nothing does not name
        // a file in its row.
        QVERIFY(!row.file);
    }
    // Every case supplies a sentence, and a Complete row drops it. The other states keep it as
    // their reason.
    QCOMPARE(row.reason.empty(), state == State::Complete);
}

void TestLedger::skippedMomentsBecomeRows()
{
    // Asleep from Monday night to Thursday 07:00: Tuesday's and Wednesday's went by, Thursday's is found late.
    ledger::Finished finished;
    finished.slot = 1;
    finished.programme = "まいにち英会話";
    finished.minutes = 15;
    // The three values are the start found due, the number of starts skipped before it and the
    // first of those.
    finished.due =
        DueRun{localMoment(2027, 1, 7, 6, 45), 2, localMoment(2027, 1, 5, 6, 45)};
    // The skipped starts are worked out from the reservation's timetable, beginning with the first
    // one. Thursday, the one found due, is not among them, since it gets its row in another way.
    const std::vector<Recording> rows = ledger::skippedRows(finished, weekdayMornings());
    QCOMPARE(rows.size(), std::size_t(2));
    QCOMPARE(rows[0].startsAt, localMoment(2027, 1, 5, 6, 45));
    QCOMPARE(rows[1].startsAt, localMoment(2027, 1, 6, 6, 45));
    QCOMPARE(rows[1].state, State::Missed);
    QCOMPARE(rows[1].missingSeconds, std::int64_t(900));
    // Without skipped starts there is nothing to add, even though the first skipped moment is
    // still set.
    finished.due.skipped = 0;
    QVERIFY(ledger::skippedRows(finished, weekdayMornings()).empty());
}

void TestLedger::keepDeletesOnlyWhatTheLedgerMade()
{
    QTemporaryDir dir;
    Said said;
    Ledger ledger(path(dir).toStdString(), "/s.ini", said.sink());
    const QString folder = dir.filePath(QStringLiteral("rec"));
    QVERIFY(QDir().mkpath(folder));
    // Makes a file and the matching row together, with the same size in both, which is what makes
    // the file deletable later. Returns the file's path.
    auto recorded = [&](int day, int bytes, int slot = 1) {
        const QString file = folder + QStringLiteral("/eikaiwa_202701%1_0645.m4a").arg(day, 2, 10, QLatin1Char('0'));
        if (!writeBytes(file, QByteArray(bytes, 'r'))) {
            // qFatal and not QVERIFY, because QVERIFY leaves with a plain return and this lambda
            // returns a value.
            qFatal("cannot write a recording");
        }
        Recording row = recording(slot, "まいにち英会話", localMoment(2027, 1, day, 6, 45), State::Complete);
        row.file = file.toStdString();
        row.fileBytes = bytes;
        ledger.write(row);
        return file;
    };
    const QString day4 = recorded(4, 100);
    const QString day5 = recorded(5, 200);
    const QString day6 = recorded(6, 300);
    const QString day7 = recorded(7, 400);
    const QString day8 = recorded(8, 500);
    // Older than the other recordings, but of slot 2. If slots were mixed, this file would be the
    // first to go.
    const QString otherSlot = recorded(1, 50, 2);
    // Files of the same name pattern that the ledger does not list, or no longer knows as it was.
    const QString foreign = folder + QStringLiteral("/eikaiwa_20270101_0645.m4a");
    QVERIFY(writeBytes(foreign, "someone else's"));
    // A recording of 200 bytes gives way to a file of 201, so the size alone gives the replacement
    // away.
    QVERIFY(QFile::remove(day5));
    QVERIFY(writeBytes(day5, QByteArray(201, 'x'))); // replaced by another file since
    QVERIFY(QFile::remove(day6));
    QVERIFY(QFile::link(foreign, day6)); // a link in its place
    // Missed rows name no file, and count for nothing.
    ledger.write(recording(1, "まいにち英会話", localMoment(2027, 1, 9, 6, 45), State::Missed));

    // With keep = 2 the recordings of days 8 and 7 stay; the missed row of day 9 takes up no
    // place. Days 6, 5 and 4 are looked at in that order. The variable named ledger does not hide
    // the namespace here, because a name before :: is not looked up among variables.
    const std::vector<std::string> lines = ledger::keepNewest(ledger, 1, 2);
    QStringList said2;
    for (const std::string& line : lines) {
        said2 << QString::fromStdString(line);
    }
    QCOMPARE(said2,
             (QStringList{"古い録音が台帳の記録と違うため削除しません: " + day6,
                          "古い録音が台帳の記録と違うため削除しません: " + day5,
                          "古い録音を削除しました（keep = 2）: " + day4}));
    QVERIFY(QFileInfo::exists(day8));
    QVERIFY(QFileInfo::exists(day7));
    // exists() follows links and would speak about the target, so the link itself is asked for.
    QVERIFY(QFileInfo(day6).isSymLink());
    QVERIFY(QFileInfo::exists(day5));
    QVERIFY(!QFileInfo::exists(day4));
    QVERIFY(QFileInfo::exists(foreign));
    QVERIFY(QFileInfo::exists(otherSlot));
    // Said once: the rows now say what became of each file.
    QVERIFY(ledger::keepNewest(ledger, 1, 2).empty());
    // A keep of one later takes the next oldest, and nothing of another slot.
    QCOMPARE(ledger::keepNewest(ledger, 1, 1),
             std::vector<std::string>{"古い録音を削除しました（keep = 1）: " + day7.toStdString()});
    QVERIFY(QFileInfo::exists(day8));
    QVERIFY(QFileInfo::exists(otherSlot));
    // Keep 0 reports nothing although day 8 is still there, so it does not mean that everything
    // should go.
    QVERIFY(ledger::keepNewest(ledger, 1, 0).empty());
}

void TestLedger::keepDeletesEveryFileOfASplitRecording_data()
{
    // "change" names what happens to the chosen file before the keeping runs, and "line" is the
    // start of the message expected for that file in place of the one about its deletion.
    QTest::addColumn<int>("part"); // of the oldest recording, from 1; 0 for none
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("line");
    QTest::newRow("every file as recorded") << 0 << QString() << QString();
    QTest::newRow("a later file grew") << 2 << QStringLiteral("grew")
                                       << QStringLiteral("古い録音が台帳の記録と違うため削除しません: ");
    QTest::newRow("a later file replaced by a link")
        << 3 << QStringLiteral("link") << QStringLiteral("古い録音が台帳の記録と違うため削除しません: ");
    QTest::newRow("a later file gone") << 2 << QStringLiteral("gone")
                                       << QStringLiteral("古い録音はもうありません（削除しません）: ");
    QTest::newRow("the first file grew") << 1 << QStringLiteral("grew")
                                         << QStringLiteral("古い録音が台帳の記録と違うため削除しません: ");
}

void TestLedger::keepDeletesEveryFileOfASplitRecording()
{
    QFETCH(int, part);
    QFETCH(QString, change);
    QFETCH(QString, line);
    QTemporaryDir dir;
    Said said;
    Ledger ledger(path(dir).toStdString(), "/s.ini", said.sink());
    const QString folder = dir.filePath(QStringLiteral("rec"));
    QVERIFY(QDir().mkpath(folder));
    // Four mornings, each split by the station's changes of format into three files of their own sizes.
    std::map<int, QStringList> days;
    for (int day = 4; day <= 7; ++day) {
        const QString first = folder + QStringLiteral("/eikaiwa_202701%1_0645").arg(day, 2, 10, QLatin1Char('0'));
        const QStringList files{first + QStringLiteral(".m4a"), first + QStringLiteral("_2.m4a"),
                                first + QStringLiteral("_3.m4a")};
        for (int i = 0; i < files.size(); ++i) {
            // The sizes differ for all twelve files, for example 104, 204 and 304 on day 4 and
            // 105, 205 and 305 on day 5, so a size mixed up between files or days would show.
            QVERIFY(writeBytes(files[i], QByteArray(100 * (i + 1) + day, 'r')));
        }
        // The row is built after the files are written, since their sizes are read from disk at
        // that point.
        QVERIFY(ledger.write(
            endedWith(files, RecordingResult::Outcome::RecordedWithFaults, localMoment(2027, 1, day, 6, 45))));
        days[day] = files;
    }
    // Of the same pattern, and no file of any recording the ledger knows.
    const QString foreign = folder + QStringLiteral("/eikaiwa_20270104_0645_4.m4a");
    QVERIFY(writeBytes(foreign, "someone else's"));
    // Parts count from 1 and the list from 0. For part 0 the name stays empty and matches none of
    // the files below.
    const QString changed = part > 0 ? days[4][part - 1] : QString();
    if (change == QLatin1String("grew")) {
        // 1000 bytes are more than any recorded size, the largest of which is 307.
        QVERIFY(writeBytes(changed, QByteArray(1000, 'x')));
    } else if (change == QLatin1String("link")) {
        QVERIFY(QFile::remove(changed));
        QVERIFY(QFile::link(foreign, changed));
    } else if (change == QLatin1String("gone")) {
        QVERIFY(QFile::remove(changed));
    }

    QStringList expected;
    // Days 7 and 6 are kept, and the rest is handled from the newer day to the older, with the
    // files of a day in their recorded order. One changed file does not spare the others of its
    // recording: they are still expected to be deleted.
    for (const int day : {5, 4}) {
        for (const QString& file : days[day]) {
            expected << (file == changed ? line : QStringLiteral("古い録音を削除しました（keep = 2）: ")) + file;
        }
    }
    QStringList lines;
    for (const std::string& said : ledger::keepNewest(ledger, 1, 2)) {
        lines << QString::fromStdString(said);
    }
    QCOMPARE(lines, expected);
    for (const int day : {4, 5, 6, 7}) {
        for (const QString& file : days[day]) {
            // What must be left are the files of days 6 and 7 and the changed file, unless the
            // change was its removal.
            const bool left = day >= 6 || (file == changed && change != QLatin1String("gone"));
            QVERIFY2(QFileInfo(file).isSymLink() || QFileInfo::exists(file) == left, qPrintable(file));
        }
    }
    QVERIFY(QFileInfo::exists(foreign));
    // For the case without a change the name is empty, which is no link, and both sides are false.
    QCOMPARE(QFileInfo(changed).isSymLink(), change == QLatin1String("link"));
    // Ordered by start, so day 4 comes first. A single file that differs or is gone makes the
    // whole recording "changed", though its other files were deleted.
    const QString fates = QStringLiteral("SELECT file_fate FROM recordings ORDER BY starts_epoch");
    QCOMPARE(column(path(dir), fates),
             (QStringList{part > 0 ? QStringLiteral("changed") : QStringLiteral("deleted"), QStringLiteral("deleted"),
                          QStringLiteral("kept"), QStringLiteral("kept")}));
    const QStringList oldest = filesOfRow(path(dir), days[4][0]);
    QCOMPARE(oldest.size(), 3);
    for (int i = 0; i < oldest.size(); ++i) {
        // The table of files tells them apart: just the chosen part is "changed", and the other
        // two are "deleted".
        QVERIFY2(oldest[i].endsWith(i + 1 == part ? QStringLiteral(" changed") : QStringLiteral(" deleted")),
                 qPrintable(oldest[i]));
    }
    // Said once: the ledger now says what became of each file.
    QVERIFY(ledger::keepNewest(ledger, 1, 2).empty());
    // A keep of one later takes every file of the next oldest, as one recording.
    QCOMPARE(ledger::keepNewest(ledger, 1, 1).size(), std::size_t(3));
    for (const QString& file : days[6]) {
        QVERIFY2(!QFileInfo::exists(file), qPrintable(file));
    }
    for (const QString& file : days[7]) {
        QVERIFY2(QFileInfo::exists(file), qPrintable(file));
    }
    // keepNewest returns its messages to the caller, so none of them may have reached the ledger's
    // own log.
    QVERIFY(said.lines().isEmpty());
}

void TestLedger::versionOneLedgerIsBroughtUpToDate_data()
{
    QTest::addColumn<int>("recorders");
    QTest::newRow("one recorder") << 1;
    QTest::newRow("two recorders at once") << 2;
}

void TestLedger::versionOneLedgerIsBroughtUpToDate()
{
    QFETCH(int, recorders);
    QTemporaryDir dir;
    const QString file = path(dir);
    QVERIFY(QDir().mkpath(QFileInfo(file).path()));
    const QString older = dir.filePath(QStringLiteral("eikaiwa_20270104_0645.m4a"));
    const QString newer = dir.filePath(QStringLiteral("eikaiwa_20270105_0645.m4a"));
    // The sizes match the 400 and 500 bytes stated in the rows inserted below; otherwise the
    // keeping at the end would refuse to delete.
    QVERIFY(writeBytes(older, QByteArray(400, 'a')));
    QVERIFY(writeBytes(newer, QByteArray(500, 'b')));
    // The file as the recorder of version 1 made it and left it.
    {
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(file).constData(), &db), SQLITE_OK);
        // %1 to %3 take the epoch seconds of the three starts, and %4 and %5 the two file paths.
        // The fourth row's start is left for SQLite to compute as %3 + 86400, one day later. Row 1
        // is already deleted and row 4 has no file, so the upgrade meets both special cases.
        const QString sql = QStringLiteral(R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE recordings (
    id INTEGER PRIMARY KEY,
    settings_file TEXT NOT NULL,
    slot INTEGER NOT NULL,
    programme TEXT NOT NULL,
    starts_at TEXT NOT NULL,
    starts_epoch INTEGER NOT NULL,
    planned_seconds INTEGER NOT NULL,
    recorded_seconds INTEGER NOT NULL,
    missing_seconds INTEGER NOT NULL,
    gap_seconds INTEGER NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('complete', 'gaps', 'short', 'failed', 'missed', 'stopped')),
    file TEXT,
    file_bytes INTEGER,
    file_fate TEXT NOT NULL DEFAULT 'kept' CHECK (file_fate IN ('kept', 'deleted', 'changed')),
    reason TEXT NOT NULL DEFAULT '',
    by_user INTEGER NOT NULL DEFAULT 0,
    written_at TEXT NOT NULL
);
CREATE INDEX recordings_by_programme ON recordings (settings_file, slot, starts_epoch);
CREATE TABLE reservations (
    settings_file TEXT NOT NULL,
    slot INTEGER NOT NULL,
    programme TEXT NOT NULL,
    minutes INTEGER NOT NULL,
    week_table TEXT NOT NULL,
    stime TEXT NOT NULL,
    PRIMARY KEY (settings_file, slot)
);
CREATE TABLE heartbeats (
    settings_file TEXT PRIMARY KEY,
    alive_epoch INTEGER NOT NULL,
    alive_at TEXT NOT NULL,
    pid INTEGER NOT NULL
);
INSERT INTO recordings VALUES
    (1, '/s.ini', 1, 'まいにち英会話', '2027-01-01 06:45:00', %1, 900, 900, 0, 0, 'complete',
     '/gone/eikaiwa_20270101_0645.m4a', 300, 'deleted', '', 0, '2027-01-01 07:00:00'),
    (2, '/s.ini', 1, 'まいにち英会話', '2027-01-04 06:45:00', %2, 900, 900, 0, 0, 'complete', '%4', 400, 'kept',
     '', 0, '2027-01-04 07:00:00'),
    (3, '/s.ini', 1, 'まいにち英会話', '2027-01-05 06:45:00', %3, 900, 900, 0, 0, 'complete', '%5', 500, 'kept',
     '', 0, '2027-01-05 07:00:00'),
    (4, '/s.ini', 1, 'まいにち英会話', '2027-01-06 06:45:00', %3 + 86400, 900, 0, 900, 0, 'missed', NULL, NULL,
     'kept', 'ケルバRecorder が動いていなかったため録音できませんでした', 0, '2027-01-06 07:00:00');
INSERT INTO heartbeats VALUES ('/s.ini', %3, '2027-01-05 06:45:00', 4242);
PRAGMA user_version = 1;
)sql")
                                .arg(std::chrono::system_clock::to_time_t(localMoment(2027, 1, 1, 6, 45)))
                                .arg(std::chrono::system_clock::to_time_t(localMoment(2027, 1, 4, 6, 45)))
                                .arg(std::chrono::system_clock::to_time_t(localMoment(2027, 1, 5, 6, 45)))
                                .arg(older, newer);
        QCOMPARE(sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr), SQLITE_OK);
        // Closed before any ledger opens the file, as the earlier recorder would have left it.
        sqlite3_close(db);
    }

    Said said;
    // The vector has its full size from the start, so the references held by the threads stay
    // valid, and each thread fills a place of its own.
    std::vector<std::unique_ptr<Ledger>> ledgers(static_cast<std::size_t>(recorders));
    {
        std::vector<std::thread> starts;
        for (std::unique_ptr<Ledger>& ledger : ledgers) {
            // With two recorders both may find version 1 at the same time. One upgrade must
            // succeed and the other must accept its result, without a log line or a file set
            // aside.
            starts.emplace_back([&ledger, &file, &said] {
                ledger = std::make_unique<Ledger>(file.toStdString(), "/s.ini", said.sink());
            });
        }
        // Joined before the first ledger is used; the ledgers themselves live on until the test
        // ends.
        for (std::thread& start : starts) {
            start.join();
        }
    }
    Ledger& ledger = *ledgers.front();
    QVERIFY(ledger.isOpen());
    QVERIFY(!ledger.setAside());
    QVERIFY2(said.lines().isEmpty(), qPrintable(said.lines().join(QLatin1Char('\n'))));
    QCOMPARE(scalar(file, "PRAGMA user_version"), QString::number(Ledger::schemaVersion));
    // The literal number makes a later rise of the schema version show up here, which the
    // comparison with the constant does not.
    QCOMPARE(scalar(file, "PRAGMA user_version"), QStringLiteral("2"));
    // Every row as it was, each one's file its first and only.
    const std::vector<Recording> rows = ledger.recent(10);
    QCOMPARE(rows.size(), std::size_t(4));
    // The latest start comes first, so the rows appear as ids 4, 3, 2 and 1.
    QCOMPARE(rows[0].state, State::Missed);
    QCOMPARE(rows[1].file, std::optional<std::string>(newer.toStdString()));
    QCOMPARE(rows[2].fileBytes, std::optional<std::int64_t>(400));
    QCOMPARE(rows[3].fileFate, ledger::FileFate::Deleted);
    // The heartbeat written by version 1 is still there; opening the ledger alone does not replace
    // it.
    QCOMPARE(ledger.lastAlive(), std::optional<Clock::time_point>(localMoment(2027, 1, 5, 6, 45)));
    QCOMPARE(filesOfRow(file, older), QStringList{QStringLiteral("eikaiwa_20270104_0645.m4a 400 kept")});
    QCOMPARE(filesOfRow(file, newer), QStringList{QStringLiteral("eikaiwa_20270105_0645.m4a 500 kept")});
    QCOMPARE(filesOfRow(file, QStringLiteral("/gone/eikaiwa_20270101_0645.m4a")),
             QStringList{QStringLiteral("eikaiwa_20270101_0645.m4a 300 deleted")});
    // Four recordings but three files: the missed row names none and so gets no entry.
    QCOMPARE(scalar(file, "SELECT count(*) FROM recording_files"), QStringLiteral("3"));

    // Keep takes the older recording's one file as before, and leaves the one already deleted alone.
    QCOMPARE(ledger::keepNewest(ledger, 1, 1),
             std::vector<std::string>{"古い録音を削除しました（keep = 1）: " + older.toStdString()});
    // Keep 1 spares the recording of the 5th. The missed row of the 6th, though newer, does not
    // take its place.
    QVERIFY(!QFileInfo::exists(older));
    QVERIFY(QFileInfo::exists(newer));
    // The fate is stored twice, in the recording's own row and in the table of its files, and both
    // must change together.
    QCOMPARE(scalar(file, "SELECT file_fate FROM recordings WHERE id = 2"), QStringLiteral("deleted"));
    QCOMPARE(filesOfRow(file, older), QStringList{QStringLiteral("eikaiwa_20270104_0645.m4a 400 deleted")});
}

void TestLedger::orphanRowFromTheFileName_data()
{
    // A slot of 0 means that no row may be made of the name. The minute is then not compared and
    // holds a filler.
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("slot");
    QTest::addColumn<Clock::time_point>("minute");
    const Clock::time_point morning = localMoment(2027, 1, 4, 6, 45);
    QTest::newRow("named as recorded") << "/srv/rec/eikaiwa_20270104_0645.m4a" << 1 << morning;
    QTest::newRow("a free name beside another") << "/srv/rec/eikaiwa_20270104_0645_2.m4a" << 1 << morning;
    // Both "eikaiwa" and "eikaiwa_plus" begin this name. The longer one has to win, or the
    // recording would land in slot 1.
    QTest::newRow("the longest file_name that fits") << "/srv/rec/eikaiwa_plus_20270104_0645.m4a" << 2 << morning;
    QTest::newRow("no programme's name") << "/srv/rec/other_20270104_0645.m4a" << 0 << Clock::time_point{};
    // Seven digits where a date needs eight, so the name is not read as one of ours.
    QTest::newRow("a date too short") << "/srv/rec/eikaiwa_2027014_0645.m4a" << 0 << Clock::time_point{};
    QTest::newRow("another kind of file") << "/srv/rec/eikaiwa_20270104_0645.mp3" << 0 << Clock::time_point{};
    // After the minute just a number such as "_2" is accepted.
    QTest::newRow("letters after the minute") << "/srv/rec/eikaiwa_20270104_0645_x.m4a" << 0 << Clock::time_point{};
}

void TestLedger::orphanRowFromTheFileName()
{
    QFETCH(QString, file);
    QFETCH(int, slot);
    QFETCH(Clock::time_point, minute);
    const Expected<IniFile, Failure> ini =
        IniFile::parse("[CH1]\nchannel = まいにち英会話\nfile_name = eikaiwa\ndulation = 15\n"
                       "[CH2]\nchannel = 英会話プラス\nfile_name = eikaiwa_plus\ndulation = 20\n",
                       "settings.ini");
    QVERIFY(ini);
    // The row comes from the file name and the settings alone; these files do not exist and need
    // not.
    const std::optional<Recording> row = ledger::orphanRowOf(file.toStdString(), readRecorderSettings(ini.value()));
    QCOMPARE(row.has_value(), slot != 0);
    if (row) {
        QCOMPARE(row->slot, slot);
        QCOMPARE(row->startsAt, minute);
        // The planned time comes from the matched programme: 15 minutes give 900 seconds, and 20
        // give 1200.
        QCOMPARE(row->plannedSeconds, std::int64_t(slot == 1 ? 900 : 1200));
    }
}

void TestLedger::savedOrphanTakesItsRow()
{
    QTemporaryDir dir;
    Said said;
    Ledger ledger(path(dir).toStdString(), "/s.ini", said.sink());
    // The start after a crash called Monday's 06:45 missed (its recorder died before any heartbeat told otherwise).
    ledger.write(recording(1, "まいにち英会話", localMoment(2027, 1, 4, 6, 45, 3), State::Missed));
    // The missed row starts at 06:45:03, but a file name holds no seconds, so the orphan starts at
    // 06:45:00. The two must be matched by the minute, not by the exact moment.
    Recording orphan = recording(1, "まいにち英会話", localMoment(2027, 1, 4, 6, 45), State::Failed);
    // No row names this file yet, so the missed row of the same minute takes it over. 400 of 900
    // seconds make it Short with 500 missing.
    ledger.saved("/srv/rec/eikaiwa_20270104_0645.m4a", 400, 5000, orphan);
    std::vector<Recording> rows = ledger.recent(10);
    QCOMPARE(rows.size(), std::size_t(1));
    QCOMPARE(rows[0].state, State::Short);
    QCOMPARE(rows[0].file, std::optional<std::string>("/srv/rec/eikaiwa_20270104_0645.m4a"));
    QCOMPARE(rows[0].recordedSeconds, std::int64_t(400));
    QCOMPARE(rows[0].missingSeconds, std::int64_t(500));
    // Tuesday's has no row at all: one is written.
    orphan.startsAt = localMoment(2027, 1, 5, 6, 45);
    ledger.saved("/srv/rec/eikaiwa_20270105_0645.m4a", 900, 9000, orphan);
    rows = ledger.recent(10);
    QCOMPARE(rows.size(), std::size_t(2));
    // The orphan row came in as Failed; the 900 seconds saved fill the plan and make it Complete.
    QCOMPARE(rows[0].state, State::Complete);
    QCOMPARE(rows[0].fileBytes, std::optional<std::int64_t>(9000));
    QCOMPARE(rows[0].startsAt, localMoment(2027, 1, 5, 6, 45));
    // Saved again (a second look), it stays one row.
    ledger.saved("/srv/rec/eikaiwa_20270105_0645.m4a", 900, 9000, orphan);
    // The file now has a row, which is found by name, so the orphan passed along is not written a
    // second time.
    QCOMPARE(ledger.recent(10).size(), std::size_t(2));
    QVERIFY(said.lines().isEmpty());
}

void TestLedger::laterFilesOfARecoveredRecordingJoinItsRow_data()
{
    // What the ledger held before the start that saved the files: the rows of a recorder closed during its
    // recordings (each names the file it was to make), a missed row (its recorder died without a row), or the row of
    // a recording that ended and named all its files. Then each file saved, "name seconds bytes".
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("saved");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("recorded");
    const QString s = QStringLiteral("eikaiwa_20270104_0645");
    // The two later files add their seconds to the row: 300 + 200 + 100 = 600.
    QTest::newRow("closed during a recording split in three")
        << QStringList{"closed " + s + ".m4a"}
        << QStringList{s + ".m4a 300 3000", s + "_2.m4a 200 2000", s + "_3.m4a 100 1000"} << 1 << s + ".m4a"
        << QStringList{s + ".m4a 3000 kept", s + "_2.m4a 2000 kept", s + "_3.m4a 1000 kept"} << 600;
    // The second saving of a file must not add its seconds again, so the sum stays 300 + 200 =
    // 500.
    QTest::newRow("each file saved again")
        << QStringList{"closed " + s + ".m4a"}
        << QStringList{s + ".m4a 300 3000", s + "_2.m4a 200 2000", s + "_2.m4a 200 2000", s + ".m4a 300 3000"} << 1
        << s + ".m4a" << QStringList{s + ".m4a 3000 kept", s + "_2.m4a 2000 kept"} << 500;
    // Here "_2" belongs to the recording's own name, so its second file ends in "_2_2". Cutting
    // off every number would look for a first file that no row names.
    QTest::newRow("closed during a recording given a free name")
        << QStringList{"closed " + s + "_2.m4a"} << QStringList{s + "_2.m4a 300 3000", s + "_2_2.m4a 200 2000"} << 1
        << s + "_2.m4a" << QStringList{s + "_2.m4a 3000 kept", s + "_2_2.m4a 2000 kept"} << 500;
    // Each recording of the minute has its row, under the name it was given.
    QTest::newRow("closed during two recordings of one minute")
        << QStringList{"closed " + s + ".m4a", "closed " + s + "_2.m4a"}
        << QStringList{s + ".m4a 300 3000", s + "_2.m4a 200 2000"} << 2 << s + ".m4a"
        << QStringList{s + ".m4a 3000 kept"} << 300;
    // No row named anything: a later file and a second recording of the minute have the same names.
    QTest::newRow("died without a row") << QStringList{"missed"}
                                        << QStringList{s + ".m4a 300 3000", s + "_2.m4a 200 2000"} << 2 << s + ".m4a"
                                        << QStringList{s + ".m4a 3000 kept"} << 300;
    // A recording that ended named all its files: what a later start saves is another recording.
    QTest::newRow("the recording had ended") << QStringList{"ended " + s + ".m4a"} << QStringList{s + "_2.m4a 200 2000"}
                                             << 2 << s + ".m4a" << QStringList{s + ".m4a - kept"} << 900;
    // The minute's digits are no number of a later file.
    QTest::newRow("the next minute's recording")
        << QStringList{"closed eikaiwa_20270104_1229.m4a"}
        << QStringList{"eikaiwa_20270104_1229.m4a 300 3000", "eikaiwa_20270104_1230.m4a 200 2000"} << 2
        << QStringLiteral("eikaiwa_20270104_1229.m4a") << QStringList{"eikaiwa_20270104_1229.m4a 3000 kept"} << 300;
}

void TestLedger::laterFilesOfARecoveredRecordingJoinItsRow()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, saved);
    QFETCH(int, rows);
    QFETCH(QString, first);
    QFETCH(QStringList, files);
    QFETCH(int, recorded);
    const Expected<IniFile, Failure> ini =
        IniFile::parse("[CH1]\nchannel = まいにち英会話\nfile_name = eikaiwa\ndulation = 15\n", "settings.ini");
    QVERIFY(ini);
    // Read once; the settings supply the programme for each saved file.
    const RecorderSettings settings = readRecorderSettings(ini.value());
    QTemporaryDir dir;
    Said said;
    Ledger ledger(path(dir).toStdString(), "/s.ini", said.sink());
    const QString folder = QStringLiteral("/srv/rec/");
    for (const QString& row : before) {
        const QStringList words = row.split(QLatin1Char(' '));
        if (words[0] == QLatin1String("missed")) {
            // A missed row names no file, so saved files can be matched to it by their minute
            // alone.
            QVERIFY(ledger.write(recording(1, "まいにち英会話", localMoment(2027, 1, 4, 6, 45), State::Missed)));
            continue;
        }
        // "eikaiwa_20270104_HHMM…": its minute.
        const QString& name = words[1];
        // "eikaiwa_" takes 8 characters and "20270104_" another 9, so the hour begins at 17 and
        // the minute at 19. "eikaiwa_20270104_1229.m4a" gives 12 and 29.
        const Clock::time_point due = localMoment(2027, 1, 4, name.mid(17, 2).toInt(), name.mid(19, 2).toInt());
        const bool closed = words[0] == QLatin1String("closed");
        // A closed recording names one file without a length; an ended one has its 900 seconds and
        // its list of files. That difference decides whether a later file may still join the row.
        // The files do not exist, so the ended one's size shows as '-' in the expected text.
        QVERIFY(ledger.write(endedWith(
            {folder + name}, closed ? RecordingResult::Outcome::Abandoned : RecordingResult::Outcome::Recorded, due)));
    }
    // As the start after saves them: one call per file, in the order each recording's files were made.
    for (const QString& file : saved) {
        const QStringList words = file.split(QLatin1Char(' '));
        const std::string path = (folder + words[0]).toStdString();
        // The orphan row is offered for every file, also for later parts, so it is the ledger that
        // has to decide whether to join the file to a row or to write a new one.
        ledger.saved(path, words[1].toLongLong(), words[2].toLongLong(), ledger::orphanRowOf(path, settings));
    }
    QCOMPARE(ledger.recent(10).size(), std::size_t(rows));
    // Counted in the database as well, since recent() is limited to 10 rows and to this recorder.
    QCOMPARE(scalar(path(dir), "SELECT count(*) FROM recordings"), QString::number(rows));
    QCOMPARE(filesOfRow(path(dir), folder + first), files);
    // Comparing the whole list also proves that just one row carries this first file.
    QCOMPARE(column(path(dir),
                    QStringLiteral("SELECT recorded_seconds FROM recordings WHERE file = '%1'").arg(folder + first)),
             QStringList{QString::number(recorded)});
    QVERIFY(said.lines().isEmpty());
}

// Provides a main() with a QCoreApplication, so the tests run without a display. The moc file is
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestLedger)
#include "tst_ledger.moc"
