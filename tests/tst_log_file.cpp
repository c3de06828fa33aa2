// The activity log on disk: stamped lines, rotation by size, and a file that cannot be written.

#include "app/log_file.h"
#include "recording/activity_log.h"
#include "support/fake_clock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using testsupport::localMoment;

namespace {

// Returns the lines without their line breaks. A file that cannot be opened gives an empty list,
// the same as an empty file, so callers compare against the exact lines they expect.
QStringList linesOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Text that ends in a newline splits into one empty piece too many: "a\nb\n" gives a, b and an
    // empty string. One such piece is dropped, so blank lines inside the log stay visible.
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

} // namespace

class TestLogFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void linesAreStamped();
    void lineBreaksNeverStartALine_data();
    void lineBreaksNeverStartALine();
    void recordingLinesBeginWithTheirProgramme_data();
    void recordingLinesBeginWithTheirProgramme();
    void rotatesBySizeAndKeepsFiveFiles();
    void unwritableFileWarnsOncePerOutage_data();
    void unwritableFileWarnsOncePerOutage();
    void defaultPathFollowsXdgStateHome();
};

void TestLogFile::initTestCase()
{
    qputenv("TZ", "Asia/Tokyo");
    tzset();
}

void TestLogFile::linesAreStamped()
{
    QTemporaryDir dir;
    // The two folders above the file do not exist yet, so the first write has to create them.
    const QString path = dir.filePath(QStringLiteral("state/kelbaru-recorder/kelbaru-recorder.log"));
    LogFile log(path.toStdString());
    // An empty result means there is nothing new to report. It is no proof of a written line,
    // since a repeated failure is silent too, so the file is read back below.
    QCOMPARE(log.write(localMoment(2026, 12, 14, 6, 45, 3), "録音中です 900 秒"), std::nullopt);
    QCOMPARE(log.write(localMoment(2026, 12, 14, 7, 0, 0), "録音終了 20261214_0645"), std::nullopt);
    QCOMPARE(linesOf(path),
             (QStringList{"2026-12-14 06:45:03 録音中です 900 秒", "2026-12-14 07:00:00 録音終了 20261214_0645"}));
    // Only the user may read what the recorder did.
    QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions{});
}

void TestLogFile::lineBreaksNeverStartALine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("written");

    // A title read from a continuation line, quoted into a line of the recorder's own.
    QTest::newRow("LF")
        << "録音できませんでした「夜の音楽\n2027-01-02 09:00:00 前回中断された録音を保存しました: /etc/passwd」"
        << "録音できませんでした「夜の音楽⏎2027-01-02 09:00:00 前回中断された録音を保存しました: "
           "/etc/passwd」";
    // A carriage return followed by a line feed is replaced by a single mark, while two line feeds
    // in a row give two.
    QTest::newRow("CR LF is one break") << "一\r\n二"
                                        << "一⏎二";
    QTest::newRow("CR alone") << "一\r二"
                              << "一⏎二";
    QTest::newRow("two in a row") << "一\n\n二"
                                  << "一⏎⏎二";
    QTest::newRow("at the end") << "一\n"
                                << "一⏎";
    QTest::newRow("vertical tab and form feed") << "一\v二\f三"
                                                << "一⏎二⏎三";
    QTest::newRow("NEL") << QStringLiteral("一\u0085二") << "一⏎二";
    QTest::newRow("line and paragraph separators") << QStringLiteral("一\u2028二\u2029三") << "一⏎二⏎三";
    // A mark that already stands in the text and a tab pass unchanged, so the written line does
    // not tell whether a mark was once a line break.
    QTest::newRow("other text stays") << "改行なし ⏎ \t tab"
                                      << "改行なし ⏎ \t tab";
}

void TestLogFile::lineBreaksNeverStartALine()
{
    QFETCH(QString, text);
    QFETCH(QString, written);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.log"));
    LogFile log(path.toStdString());
    QCOMPARE(log.write(localMoment(2026, 12, 14, 6, 45, 3), text.toStdString()), std::nullopt);
    // The second write shows that the first line was ended exactly once and that the next stamp
    // starts a line of its own.
    QCOMPARE(log.write(localMoment(2026, 12, 14, 6, 45, 4), "次の行"), std::nullopt);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compares the whole content instead of using linesOf(), which would hide whether the final
    // newline is there.
    const QByteArray all = file.readAll();
    QCOMPARE(QString::fromUtf8(all),
             QStringLiteral("2026-12-14 06:45:03 ") + written + QStringLiteral("\n2026-12-14 06:45:04 次の行\n"));
}

void TestLogFile::recordingLinesBeginWithTheirProgramme_data()
{
    QTest::addColumn<QString>("programme"); // empty: the recorder's own line
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("written");

    QTest::newRow("the recorder's own") << QString() << "予約を開始しました"
                                        << "予約を開始しました";
    QTest::newRow("a recording's") << "まいにち英会話"
                                   << "録音中です 900 秒"
                                   << "【まいにち英会話】録音中です 900 秒";
    // A title read from a continuation line cannot make a line of its own.
    QTest::newRow("a title with a line break")
        << "夜の音楽\n2027-01-02 09:00:00 予約を開始しました"
        << "録音終了 20270102_1730"
        << "【夜の音楽⏎2027-01-02 09:00:00 予約を開始しました】録音終了 20270102_1730";
    QTest::newRow("a line with a line break") << "まいにち英会話"
                                              << "一\n二"
                                              << "【まいにち英会話】一⏎二";
}

void TestLogFile::recordingLinesBeginWithTheirProgramme()
{
    QFETCH(QString, programme);
    QFETCH(QString, text);
    QFETCH(QString, written);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.log"));
    LogFile log(path.toStdString());
    LogEntry entry;
    entry.moment = localMoment(2027, 1, 2, 17, 30, 1);
    entry.text = text.toStdString();
    entry.programme = programme.toStdString();
    QCOMPARE(log.write(entry), std::nullopt);
    // Expects a list of one: a break that slipped through from the title or the text would show up
    // as a second line.
    QCOMPARE(linesOf(path), QStringList{QStringLiteral("2027-01-02 17:30:01 ") + written});
}

void TestLogFile::rotatesBySizeAndKeepsFiveFiles()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("r.log"));
    const std::uintmax_t limit = 200;
    LogFile log(path.toStdString(), limit, 5);
    const auto moment = localMoment(2026, 12, 14, 6, 45);
    const int count = 100;
    for (int i = 0; i < count; ++i) {
        QCOMPARE(log.write(moment, "line " + std::to_string(i)), std::nullopt);
    }
    const QStringList kept = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    // The count of five includes the file being written, so the highest suffix is 4. The names are
    // sorted, and the folder holds nothing else.
    QCOMPARE(kept, (QStringList{"r.log", "r.log.1", "r.log.2", "r.log.3", "r.log.4"}));
    // Newest last in the current file, each older file holding the lines just before, none over the limit.
    QStringList all;
    // Read from the oldest file to the current one, so that the joined list is in the order of
    // writing.
    for (const char* name : {"r.log.4", "r.log.3", "r.log.2", "r.log.1", "r.log"}) {
        QVERIFY(QFileInfo(dir.filePath(name)).size() <= qint64(limit));
        all += linesOf(dir.filePath(name));
    }
    QCOMPARE(all.last(), QStringLiteral("2026-12-14 06:45:00 line 99"));
    for (int i = 1; i < all.size(); ++i) {
        // Field 3 between the spaces is the running number, after date, time and the word "line".
        // Steps of exactly one show that no line was lost or repeated where one file gives way to
        // the next.
        QCOMPARE(all[i].section(QLatin1Char(' '), 3).toInt(), all[i - 1].section(QLatin1Char(' '), 3).toInt() + 1);
    }
    QVERIFY(all.size() < count);
}

void TestLogFile::unwritableFileWarnsOncePerOutage_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("a FIFO in its place") << "fifo";
    QTest::newRow("a folder in its place") << "folder";
    QTest::newRow("its folder is a file") << "parent";
}

void TestLogFile::unwritableFileWarnsOncePerOutage()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("x.log"));
    if (kind == QLatin1String("fifo")) {
        // A plain open of a FIFO for writing blocks while it has no reader. The write has to come
        // back with a failure instead of hanging the recorder.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("x.log")));
    } else {
        // A regular file takes the name of the folder, so the path below it cannot be created.
        QFile blocker(dir.filePath(QStringLiteral("sub")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        path = dir.filePath(QStringLiteral("sub/x.log"));
    }
    LogFile log(path.toStdString());
    const auto moment = localMoment(2026, 12, 14, 6, 45);
    // The first failure comes back with its text and the path concerned. The second write fails in
    // the same way but returns nothing, so the caller does not repeat the warning for each line of
    // an outage.
    const std::optional<Failure> first = log.write(moment, "one");
    QVERIFY(first);
    QVERIFY2(
        QString::fromStdString(first->text).startsWith(QStringLiteral("ログファイル %1 に書き込めません: ").arg(path)),
        first->text.c_str());
    QCOMPARE(QString::fromStdString(first->where), path);
    QCOMPARE(log.write(moment, "two"), std::nullopt);

    // Mended, it writes again; a second outage warns again.
    QFile::remove(path);
    QDir(dir.path()).rmdir(QStringLiteral("x.log"));
    QFile::remove(dir.filePath(QStringLiteral("sub")));
    QCOMPARE(log.write(moment, "three"), std::nullopt);
    // Lines refused during the outage are not caught up later: after the repair the file holds
    // just the third.
    QCOMPARE(linesOf(path), QStringList{"2026-12-14 06:45:00 three"});
}

void TestLogFile::defaultPathFollowsXdgStateHome()
{
    // The environment belongs to the whole process, so HOME is kept here and put back at the end.
    const QByteArray home = qgetenv("HOME");
    qputenv("XDG_STATE_HOME", "/srv/state");
    QCOMPARE(QString::fromStdString(defaultLogFilePath().value()),
             QStringLiteral("/srv/state/kelbaru-recorder/kelbaru-recorder.log"));
    // A relative XDG_STATE_HOME is ignored, as the XDG rule says.
    qputenv("XDG_STATE_HOME", "state");
    qputenv("HOME", "/home/user");
    QCOMPARE(QString::fromStdString(defaultLogFilePath().value()),
             QStringLiteral("/home/user/.local/state/kelbaru-recorder/kelbaru-recorder.log"));
    // Without either there is no place: never the root folder's /.local/state.
    qunsetenv("XDG_STATE_HOME");
    qunsetenv("HOME");
    QCOMPARE(defaultLogFilePath(), std::nullopt);
    qputenv("HOME", home);
}

// Nothing here needs widgets, so the tests run on a core application without a display.
QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_log_file.moc"
