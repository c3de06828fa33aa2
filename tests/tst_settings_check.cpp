// The settings checker: what a user learns about a hand-edited file before a recording depends on it.

#include "support/test_support.h"
#include "support/unreadable_files.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The default exitCode of -1 marks a run that gave no result. The tests expect 0 for a file
// without problems, 1 for one with problems and 2 for one that is missing or cannot be read or
// parsed, so -1 fails whichever of these a test compares it with.
struct CheckRun
{
    // Stays -1 when the checker did not start, timed out or crashed.
    int exitCode = -1;
    // Standard output only. What the checker writes to standard error stays on its own channel and
    // does not get in here.
    QString output;
};

// Runs the checker as a separate process, so that exit code, output, working directory and
// environment are tested as a user meets them. An empty workingDirectory leaves the child in the
// test's own directory, and the default environment is a copy of the test's.
CheckRun runCheck(const QStringList& arguments, const QString& workingDirectory = {},
                  const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess check;
    check.setWorkingDirectory(workingDirectory);
    check.setProcessEnvironment(environment);
    check.start(QStringLiteral(KELBARU_CHECK_EXE), arguments);
    // waitForFinished also returns false when the program could not be started, so a wrong path, a
    // hang of 30 seconds and a crash all end in the default CheckRun. A crash has to be told apart
    // here because exitCode() is meaningful only after a normal exit.
    if (!check.waitForFinished(30000) || check.exitStatus() != QProcess::NormalExit) {
        return {};
    }
    // With its size: Qt 5 reads a QByteArray as UTF-8 only up to its first NUL.
    const QByteArray output = check.readAllStandardOutput();
    return {check.exitCode(), QString::fromUtf8(output.constData(), output.size())};
}

// Builds the text of one [CHn] section from seven default lines. In overrides, a line "key =
// value" takes the place of the default with that key, or is added if there is none, and a line
// "-key" drops the default without a substitute. Sizes are carried throughout, so a NUL inside an
// override survives.
QByteArray slot(int n, const QByteArray& overrides = {})
{
    QByteArray text = "[CH" + QByteArray::number(n) + "]\n";
    const QList<QByteArray> defaults = {"channel = 番組" + QByteArray::number(n),
                                        "back_color = background-color: #fff",
                                        "stime = 06:45",
                                        "dulation = 15",
                                        "file_name = f" + QByteArray::number(n),
                                        "week_table = 1",
                                        "week_comment = 説明"};
    for (const QByteArray& line : defaults) {
        // The key is the text before the first space, so a default must be written "key = value"
        // with that space.
        const QByteArray key = line.left(line.indexOf(' '));
        // Both tests search the whole of overrides, not line by line. With "stime = x\nweek_table
        // = 8" the two defaults stime and week_table are left out. An override must have a space
        // after its key, or the default stays and the key appears twice, and a value that holds a
        // default's key followed by a space would drop that default too.
        if (!overrides.contains(key + " ") && !overrides.contains("-" + key)) {
            text += line + "\n";
        }
    }
    for (const QByteArray& line : overrides.split('\n')) {
        // Lines that begin with a minus only remove a default and must not reach the file. A
        // negative value such as "keep = -2" is unaffected, because the minus is not at the start
        // of the line.
        if (!line.isEmpty() && !line.startsWith('-')) {
            text += line + "\n";
        }
    }
    return text;
}

} // namespace

// The slots share one temporary folder and a counter for file names. Files made by one test stay
// there for the later ones, so a new fixture needs a name of its own.
class TestSettingsCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void findings_data();
    void findings();
    void cleanFileSummarisesEverySlot();
    void summaryNamesEachSlotsNextRecording();
    void missingAndBrokenFiles();
    void unreadableFiles_data();
    void unreadableFiles();
    void unwritableOutputFolder();
    void homeFolderIsSaidButIsNoProblem();
    void streamAddressIsJudgedByItsForm_data();
    void streamAddressIsJudgedByItsForm();
    void dumpJson();

private:
    // The returned path stays valid as long as m_dir exists. With brokenSlot 0 the overrides are
    // not used, since the slots count from 1.
    QString write(const QByteArray& general, int brokenSlot = 0, const QByteArray& overrides = {});

    // Removed with its contents when the test object is destroyed.
    QTemporaryDir m_dir;
    // Number of files written by write() so far; it makes their names unique.
    int m_files = 0;
};

// Qt Test runs this before the other slots and skips them if it fails, so they can rely on m_dir.
void TestSettingsCheck::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

QString TestSettingsCheck::write(const QByteArray& general, int brokenSlot, const QByteArray& overrides)
{
    QByteArray text = "[SECTION1]\n" + general;
    for (int n = 1; n <= 10; ++n) {
        text += slot(n, n == brokenSlot ? overrides : QByteArray());
    }
    const QString path = m_dir.filePath(QStringLiteral("settings%1.ini").arg(++m_files));
    QFile file(path);
    // A test macro such as QVERIFY cannot be used here, because it returns without a value and
    // this method returns a path. qFatal ends the whole test program instead. The file is closed,
    // and so flushed, when it goes out of scope, before the checker gets to read it.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
        qFatal("cannot write fixture");
    }
    return path;
}

// An empty list in "expected" stands for a file without findings. Otherwise the list holds pieces
// that must occur together in one finding line, and the row must cause exactly one finding, so the
// rest of its file has to be valid.
void TestSettingsCheck::findings_data()
{
    QTest::addColumn<QByteArray>("general");
    QTest::addColumn<int>("brokenSlot");
    QTest::addColumn<QByteArray>("overrides");
    QTest::addColumn<QStringList>("expected");

    // The final slash matters: a data4 that does not end in one is itself a finding, as a later
    // row shows.
    const QByteArray dir = QDir::tempPath().toUtf8() + "/";
    const QByteArray good =
        "ffmpegdir = ffmpeg -loglevel error\ndata4 = " + dir + "\nstreamurl = https://x.example/s\n";
    QTest::newRow("week_table not a number")
        << good << 6 << QByteArray("week_table = 毎週") << QStringList{"[CH6] week_table（", "整数ではありません"};
    QTest::newRow("week_table outside the table")
        << good << 3 << QByteArray("week_table = 12") << QStringList{"[CH3] week_table（", "録音されません"};
    QTest::newRow("full-width week_table is fine") << good << 3 << QByteArray("week_table = ５") << QStringList{};
    QTest::newRow("dulation with a unit")
        << good << 2 << QByteArray("dulation = 15分") << QStringList{"[CH2] dulation（", "「15分」"};
    QTest::newRow("zero minutes") << good << 2 << QByteArray("dulation = 0") << QStringList{"[CH2] dulation（"};
    // A week has 7 x 24 x 60 = 10080 minutes, so 10081 is the first value that is too long.
    QTest::newRow("longer than a week") << good << 2 << QByteArray("dulation = 10081")
                                        << QStringList{"[CH2] dulation（", "10080"};
    QTest::newRow("keep zero") << good << 3 << QByteArray("keep = 0")
                               << QStringList{"[CH3] keep（", "「0」", "1 以上の整数ではありません"};
    QTest::newRow("keep negative") << good << 5 << QByteArray("keep = -2") << QStringList{"[CH5] keep（", "「-2」"};
    QTest::newRow("keep with a unit") << good << 6 << QByteArray("keep = 3件")
                                      << QStringList{"[CH6] keep（", "「3件」"};
    QTest::newRow("keep a fraction") << good << 6 << QByteArray("keep = 2.5") << QStringList{"[CH6] keep（", "「2.5」"};
    // A key that is present but empty is a finding, while the default slots, which have no keep at
    // all, are accepted.
    QTest::newRow("keep empty") << good << 2 << QByteArray("keep =") << QStringList{"[CH2] keep（"};
    QTest::newRow("keep of one is fine") << good << 4 << QByteArray("keep = 1") << QStringList{};
    QTest::newRow("full-width keep is fine") << good << 4 << QByteArray("keep = ３") << QStringList{};
    QTest::newRow("stime unusable") << good << 10 << QByteArray("stime = 25:00")
                                    << QStringList{"[CH10] stime（", "「25:00」"};
    // Two overrides in one row: the unusable time is let pass because week_table is 8. Without the
    // second line it would be reported like 25:00 above.
    QTest::newRow("stime unused by pattern 8")
        << good << 10 << QByteArray("stime = そのうち\nweek_table = 8") << QStringList{};
    // The minus drops the default line, so the key is missing rather than empty. The finding then
    // gives no line number, as there is no line to point at.
    QTest::newRow("missing key") << good << 4 << QByteArray("-file_name")
                                 << QStringList{"[CH4] file_name: キー file_name がありません"};
    // A percent sign starts a reference of the form %(name)s, so one standing alone cannot be
    // resolved.
    QTest::newRow("bad percent") << good << 5 << QByteArray("week_comment = 100%")
                                 << QStringList{"[CH5] week_comment（", "%"};
    QTest::newRow("ffmpeg missing") << "ffmpegdir = /nonexistent/ffmpeg\ndata4 = " + dir + "\nstreamurl = http://x/\n"
                                    << 0 << QByteArray()
                                    << QStringList{"[SECTION1] ffmpegdir（2 行目）", "/nonexistent/ffmpeg"};
    // A bare name is searched on PATH and the message says so, whereas the row above gives a path
    // and has that path repeated.
    QTest::newRow("ffmpeg not on PATH") << "ffmpegdir = no-such-ffmpeg-here -y\ndata4 = " + dir
            + "\nstreamurl = http://x/\n"
                                        << 0 << QByteArray() << QStringList{"[SECTION1] ffmpegdir（", "PATH"};
    QTest::newRow("output directory missing")
        << QByteArray("ffmpegdir = ffmpeg\ndata4 = /nonexistent/rec/\nstreamurl = http://x/\n") << 0 << QByteArray()
        << QStringList{"[SECTION1] data4（3 行目）", "/nonexistent/rec/"};
    // chopped(1) takes off the slash, so the folder exists and the missing separator is the one
    // thing wrong.
    QTest::newRow("output prefix without separator")
        << "ffmpegdir = ffmpeg\ndata4 = " + dir.chopped(1) + "\nstreamurl = http://x/\n"
        << 0 << QByteArray() << QStringList{"[SECTION1] data4（", "末尾に /"};
    QTest::newRow("stream not http") << "ffmpegdir = ffmpeg\ndata4 = " + dir + "\nstreamurl = ftp://x/\n"
                                     << 0 << QByteArray() << QStringList{"[SECTION1] streamurl（4 行目）", "ftp://x/"};
    // The file exists, but with a slash after it it is used as a folder. encodeName gives the path
    // in the bytes of the file system.
    QTest::newRow("output folder is a file")
        << "ffmpegdir = ffmpeg\ndata4 = " + QFile::encodeName(testsupport::dataPath(QStringLiteral("window_clean.ini")))
            + "/\nstreamurl = http://x/\n"
        << 0 << QByteArray()
        << QStringList{"[SECTION1] data4（3 行目）", "フォルダではありません", "window_clean.ini/"};
    QTest::newRow("file_name leaves the folder") << good << 7 << QByteArray("file_name = ../../x")
                                                 << QStringList{"[CH7] file_name（", "/ は使えません", "「../../x」"};
    QTest::newRow("file_name in a subfolder")
        << good << 1 << QByteArray("file_name = sub/x") << QStringList{"[CH1] file_name（", "/ は使えません"};
    // Built from a count and a character, because a literal "\0" would be taken as an empty C
    // string and add nothing.
    const QByteArray nul(1, '\0');
    QTest::newRow("NUL in file_name") << good << 9 << "file_name = a" + nul + "b"
                                      << QStringList{"[CH9] file_name（", "NUL 文字"};
    QTest::newRow("NUL in a comment") << good << 2 << "week_comment = 説明" + nul
                                      << QStringList{"[CH2] week_comment（", "NUL 文字"};
    // The NUL stands in part, but the finding belongs to channel, whose value contains it once the
    // reference is replaced. Part itself must not be reported as well, or there would be two
    // findings.
    QTest::newRow("NUL through a reference")
        << good << 8 << "channel = %(part)s\npart = a" + nul << QStringList{"[CH8] channel（", "NUL 文字"};
    QTest::newRow("NUL in data4") << "ffmpegdir = ffmpeg\ndata4 = " + dir + nul + "x/\nstreamurl = http://x/\n"
                                  << 0 << QByteArray() << QStringList{"[SECTION1] data4（3 行目）", "NUL 文字"};
    QTest::newRow("NUL in streamurl") << "ffmpegdir = ffmpeg\ndata4 = " + dir + "\nstreamurl = http://x/" + nul + "\n"
                                      << 0 << QByteArray() << QStringList{"[SECTION1] streamurl（4 行目）", "NUL 文字"};
    QTest::newRow("NUL in ffmpegdir") << "ffmpegdir = ffmpeg " + nul + "\ndata4 = " + dir + "\nstreamurl = http://x/\n"
                                      << 0 << QByteArray() << QStringList{"[SECTION1] ffmpegdir（2 行目）", "NUL 文字"};
    // Margins are in seconds and written as plain numbers, so the unit makes the value unusable.
    QTest::newRow("margin_before not a number")
        << good + "margin_before = 30秒\n"
        << 0 << QByteArray() << QStringList{"[SECTION1] margin_before（5 行目）", "「30秒」", "余裕なしで録音します"};
    QTest::newRow("negative margin_after of a slot")
        << good << 3 << QByteArray("margin_after = -10") << QStringList{"[CH3] margin_after（", "0 以上"};
    // The slot lasts the default 15 minutes, which is 900 seconds, so 901 is one second too long.
    QTest::newRow("margin of a slot longer than its programme")
        << good << 4 << QByteArray("margin_before = 901") << QStringList{"[CH4] margin_before（", "15 分", "より長い"};
    // 600 seconds fit into the 15 minutes of the other slots but not into the 5 minutes, or 300
    // seconds, of slot 2. The finding is placed at the line in SECTION1 and names the slot it
    // hurts.
    QTest::newRow("margin of SECTION1 longer than one programme")
        << good + "margin_after = 600\n"
        << 2 << QByteArray("dulation = 5")
        << QStringList{"[SECTION1] margin_after（5 行目）", "[CH2]", "番組2", "5 分", "より長い"};
    // Zero is a valid margin for a slot, even where SECTION1 sets 60.
    QTest::newRow("margins that fit") << good + "margin_before = 30\nmargin_after = 60\n"
                                      << 5 << QByteArray("margin_after = 0") << QStringList{};
    QTest::newRow("missing section1 key") << QByteArray("ffmpegdir = ffmpeg\nstreamurl = http://x/\n") << 0
                                          << QByteArray() << QStringList{"[SECTION1] data4: キー data4 がありません"};
}

// Checks one row three ways that must agree: the exit code, the finding lines and the closing
// sentence with the count.
void TestSettingsCheck::findings()
{
    QFETCH(QByteArray, general);
    QFETCH(int, brokenSlot);
    QFETCH(QByteArray, overrides);
    QFETCH(QStringList, expected);

    const CheckRun run = runCheck({write(general, brokenSlot, overrides)});
    QCOMPARE(run.exitCode, expected.isEmpty() ? 0 : 1);
    QStringList findingLines;
    for (const QString& line : run.output.split(QLatin1Char('\n'))) {
        // Findings start in the first column. The summary of a slot also begins with "[CH" but is
        // indented by two spaces, so it is not counted here.
        if (line.startsWith(QLatin1Char('['))) {
            findingLines << line;
        }
    }
    if (expected.isEmpty()) {
        QVERIFY2(findingLines.isEmpty(), qPrintable(run.output));
        QVERIFY(run.output.contains(QStringLiteral("問題はありません")));
        return;
    }
    // One mistake must give one finding; a second line about the same cause would fail here.
    QCOMPARE(findingLines.size(), 1);
    for (const QString& part : expected) {
        QVERIFY2(findingLines.first().contains(part), qPrintable(run.output));
    }
    QVERIFY(run.output.contains(QStringLiteral("問題が 1 件あります")));
}

void TestSettingsCheck::cleanFileSummarisesEverySlot()
{
    // As shipped, the example names no real station: that is its one problem.
    const QString examplePath = testsupport::dataPath(QStringLiteral("../../examples/settings_kelbaru.ini"));
    const CheckRun shipped = runCheck({examplePath});
    QCOMPARE(shipped.exitCode, 1);
    QVERIFY2(shipped.output.contains(QStringLiteral("[SECTION1] streamurl（17 行目）: 見本のままのアドレスです。")),
             qPrintable(shipped.output));
    QVERIFY2(shipped.output.contains(QStringLiteral("問題が 1 件あります")), qPrintable(shipped.output));

    // With a station of the user's own it is clean.
    QFile example(examplePath);
    QVERIFY(example.open(QIODevice::ReadOnly));
    QByteArray text = example.readAll();
    // replace() does nothing when the text is not found, so this makes sure that the copy will
    // really differ from the example.
    QVERIFY(text.contains("streamurl = https://radio.example.jp/"));
    text.replace("streamurl = https://radio.example.jp/", "streamurl = https://radio.kelbaru.jp/");
    const QString own = m_dir.filePath(QStringLiteral("own_example.ini"));
    QFile ownFile(own);
    QVERIFY(ownFile.open(QIODevice::WriteOnly));
    ownFile.write(text);
    // Closing flushes the buffer; the checker is another process and would otherwise find an empty
    // or partial file.
    ownFile.close();
    const CheckRun run = runCheck({own});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.output.contains(QStringLiteral("問題はありません")), qPrintable(run.output));
    QVERIFY2(run.output.contains(QStringLiteral("[CH1] 「まいにち英会話」 月火水木金 06:45 から 15 分")),
             qPrintable(run.output));
    QVERIFY(run.output.contains(QStringLiteral("[CH10] 「テスト録音（70 秒ごと）」 70 秒ごと 1 分")));
    // Counts the indented slot headings of the summary, one for each of the ten slots.
    QCOMPARE(run.output.count(QStringLiteral("\n  [CH")), 10);
}

// Slot 2 gets week_table 9, which is never recorded, so the summary must say that instead of
// naming a date. The other nine slots must each name their next recording.
void TestSettingsCheck::summaryNamesEachSlotsNextRecording()
{
    const QString path =
        write("ffmpegdir = ffmpeg\ndata4 = /tmp/\nstreamurl = http://127.0.0.1/\n", 2, "week_table = 9");
    // The clock is read on both sides of the run. If 06:45 passes in between, the checker may have
    // used either side of it, so the answer for before and the one for after are both accepted.
    const QDateTime before = QDateTime::currentDateTime();
    const CheckRun run = runCheck({path});
    const QDateTime after = QDateTime::currentDateTime();

    // Slot 1 records Monday to Friday at 06:45: the first such moment after now, worked out here on its own.
    auto nextWeekday0645 = [](const QDateTime& now) {
        // The loop needs no end condition: a weekday at 06:45 lies at most a few days ahead. From
        // a Friday at 07:00 that day's moment is past, Saturday (6) and Sunday (7) are skipped,
        // and Monday is returned. At exactly 06:45 the comparison also moves on to a later day.
        for (QDate day = now.date();; day = day.addDays(1)) {
            const QDateTime moment(day, QTime(6, 45));
            if (moment > now && day.dayOfWeek() <= 5) {
                return moment;
            }
        }
    };
    // Monday first, to match dayOfWeek(), which counts from 1 for Monday; hence the minus one
    // below.
    const QStringList weekdays = {"月", "火", "水", "木", "金", "土", "日"};
    // Builds the heading and the line under it as one text with the newlines around them, so that
    // indentation, order and line ends are compared as well.
    auto line = [&](const QDateTime& moment) {
        return QStringLiteral("\n  [CH1] 「番組1」 月火水木金 06:45 から 15 分\n      次の録音: %1月%2日（%3）06:45 "
                              "から 15 分「番組1」\n")
            .arg(moment.date().month())
            .arg(moment.date().day())
            .arg(weekdays[moment.date().dayOfWeek() - 1]);
    };
    QVERIFY2(run.output.contains(line(nextWeekday0645(before))) || run.output.contains(line(nextWeekday0645(after))),
             qPrintable(run.output));
    QVERIFY2(
        run.output.contains(QStringLiteral("[CH2] 「番組2」 録音しません 15 分\n      この番組は録音されません\n")),
        qPrintable(run.output));
    // Ten slots less the one that is not recorded.
    QCOMPARE(run.output.count(QStringLiteral("次の録音: ")), 9);
}

void TestSettingsCheck::missingAndBrokenFiles()
{
    // Without an argument the file of the current directory is checked.
    const CheckRun missing = runCheck({}, m_dir.path());
    QCOMPARE(missing.exitCode, 2);
    QVERIFY2(missing.output.contains(QStringLiteral("./settings_kelbaru.ini が見つかりません")),
             qPrintable(missing.output));
    // A build that was not installed points at the example of its source tree.
    QVERIFY2(missing.output.contains(QStringLiteral("見本の設定ファイル %1 をコピーして書き換えてください")
                                         .arg(QDir::cleanPath(testsupport::dataPath(
                                             QStringLiteral("../../examples/settings_kelbaru.ini"))))),
             qPrintable(missing.output));

    const QString path = m_dir.filePath(QStringLiteral("broken.ini"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[CH1]\nstime = 1\nStime = 2\n");
    file.close();
    const CheckRun broken = runCheck({path});
    QCOMPARE(broken.exitCode, 2);
    QVERIFY2(broken.output.contains(QStringLiteral("3 行目")), qPrintable(broken.output));
}

// The helper supplies the rows along with the columns path and reasonPart that the test fetches.
void TestSettingsCheck::unreadableFiles_data()
{
    testsupport::addUnreadableFileRows(m_dir);
}

// Every file that exists but cannot be read is reported, in both modes, rather than stopping the checker.
void TestSettingsCheck::unreadableFiles()
{
    QFETCH(QString, path);
    QFETCH(QString, reasonPart);

    // Root can read the file whatever its permissions, so this row would not fail as expected. The
    // tag must match the one the helper gives the row. Wrapping it in a QByteArray compares the
    // text; two plain C strings would be compared by address.
    if (QByteArray(QTest::currentDataTag()) == "no permission" && ::geteuid() == 0) {
        QSKIP("permissions do not bind root");
    }
    const CheckRun run = runCheck({path});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.output.contains(QStringLiteral("設定ファイル %1: ").arg(path)), qPrintable(run.output));
    QVERIFY2(run.output.contains(reasonPart), qPrintable(run.output));

    // With --dump-json the error still arrives on standard output as valid JSON, under the key
    // "error", so a program reading it needs no second format.
    const CheckRun dump = runCheck({QStringLiteral("--dump-json"), path});
    QCOMPARE(dump.exitCode, 2);
    const QString error = QJsonDocument::fromJson(dump.output.toUtf8()).object()[QStringLiteral("error")].toString();
    QVERIFY2(error.contains(path) && error.contains(reasonPart), qPrintable(dump.output));
}

void TestSettingsCheck::unwritableOutputFolder()
{
    // A folder this user may not create files in: a read-only one made here, or for root, whom permissions do
    // not stop, /proc/sys.
    QString folder = QStringLiteral("/proc/sys/");
    if (::geteuid() != 0) {
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("readonly")));
        folder = m_dir.filePath(QStringLiteral("readonly")) + QLatin1Char('/');
        // Read and execute for the owner, without write: the folder can be entered and listed, but
        // no file can be created in it.
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    }
    const QByteArray encoded = QFile::encodeName(folder);
    // Asks the system itself, since permissions alone do not settle the matter. Creating a file
    // needs both write and search permission on the folder. If both are granted after all, there
    // is nothing to test.
    if (::access(encoded.constData(), W_OK | X_OK) == 0) {
        QSKIP("no folder here is closed to this user");
    }
    const CheckRun run = runCheck({write("ffmpegdir = ffmpeg\ndata4 = " + encoded + "\nstreamurl = http://x/\n")});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.output.contains(
                 QStringLiteral("[SECTION1] data4（3 行目）: 保存先フォルダに書き込めません: 「%1」").arg(folder)),
             qPrintable(run.output));
    QVERIFY(run.output.contains(QStringLiteral("問題が 1 件あります")));
}

// Replacing "~/" is announced in the same form as a finding, starting in the first column, yet it
// must leave the exit code at 0 and the closing sentence without a problem.
void TestSettingsCheck::homeFolderIsSaidButIsNoProblem()
{
    QTemporaryDir home;
    // The folder must exist inside the made-up home, or the checker would report a missing output
    // folder as well.
    QVERIFY(QDir(home.path()).mkpath(QStringLiteral("ラジオ録音")));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Changes only the copy handed to the child; the test's own HOME stays as it is.
    environment.insert(QStringLiteral("HOME"), home.path());
    const CheckRun run =
        runCheck({write("ffmpegdir = ffmpeg\ndata4 = ~/ラジオ録音/\nstreamurl = http://x/\n")}, {}, environment);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(
        run.output.contains(
            QStringLiteral("\n[SECTION1] data4（3 行目）: 「~/」をホームフォルダーとして「%1/ラジオ録音/」にしました\n")
                .arg(home.path())),
        qPrintable(run.output));
    QVERIFY2(run.output.contains(QStringLiteral("問題はありません")), qPrintable(run.output));

    // Without a home folder the same file records nowhere it means.
    environment.remove(QStringLiteral("HOME"));
    const CheckRun homeless =
        runCheck({write("ffmpegdir = ffmpeg\ndata4 = ~/ラジオ録音/\nstreamurl = http://x/\n")}, {}, environment);
    QCOMPARE(homeless.exitCode, 1);
    QVERIFY2(homeless.output.contains(QStringLiteral("環境変数 HOME がないか")), qPrintable(homeless.output));
}

// The exit code is a column of its own because a finding line need not be a problem: playlist
// addresses are remarked on with exit code 0, while the example's station and a wrong scheme give
// 1.
void TestSettingsCheck::streamAddressIsJudgedByItsForm_data()
{
    QTest::addColumn<QByteArray>("url");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("finding"); // the whole line after the key, or empty for none

    const QString playlist =
        QStringLiteral("再生リストのアドレスです。録音と再生の前に読み、最初の放送のアドレスを使います: ");
    QTest::newRow(".pls") << QByteArray("http://radio.example/listen.pls") << 0
                          << playlist + QStringLiteral("「http://radio.example/listen.pls」");
    // The extension is taken from the path without regard to case. The query ends in .mp3, which
    // must not hide the .M3U before it.
    QTest::newRow(".M3U with a query") << QByteArray("HTTPS://radio.example/a/LISTEN.M3U?sid=1&x=.mp3") << 0
                                       << playlist
            + QStringLiteral("「HTTPS://radio.example/a/LISTEN.M3U?sid=1&x=.mp3」");
    QTest::newRow(".m3u8") << QByteArray("https://radio.example/live.m3u8") << 0
                           << QStringLiteral(
                                  "m3u8 のアドレスです。HLS ならそのまま、放送のアドレスを並べただけのものなら"
                                  "最初の放送のアドレスを使います: 「https://radio.example/live.m3u8」");
    QTest::newRow("a stream") << QByteArray("http://radio.example/live.mp3") << 0 << QString();
    // The counterpart: .pls at the end of the host or of the query does not make a playlist.
    QTest::newRow("an extension in the host or the query only")
        << QByteArray("http://listen.pls/live?type=.pls") << 0 << QString();
    const QString placeholder =
        QStringLiteral("見本のままのアドレスです。放送局のネットラジオのアドレスに書き換えてください: ");
    QTest::newRow("the example's station")
        << QByteArray("https://radio.example.jp/live/high.mp3") << 1
        << placeholder + QStringLiteral("「https://radio.example.jp/live/high.mp3」");
    // The host is compared without regard to case and without the port; in the row after this one
    // a user name before it makes no difference either.
    QTest::newRow("the example's station in capitals, with a port")
        << QByteArray("HTTP://Radio.Example.JP:8000/live") << 1
        << placeholder + QStringLiteral("「HTTP://Radio.Example.JP:8000/live」");
    QTest::newRow("the example's station after a user name")
        << QByteArray("http://me@radio.example.jp/live") << 1
        << placeholder + QStringLiteral("「http://me@radio.example.jp/live」");
    // The host must match as a whole, so a longer name that merely begins with it is accepted.
    QTest::newRow("a station whose name begins like the example's")
        << QByteArray("http://radio.example.jp.example.net/live") << 0 << QString();
    QTest::newRow("the example's name in the path only")
        << QByteArray("http://127.0.0.1/radio.example.jp/live") << 0 << QString();
    // The scheme is judged first: the .pls ending adds no second line.
    QTest::newRow("a playlist by another scheme")
        << QByteArray("mms://radio.example/listen.pls") << 1
        << QStringLiteral("http:// か https:// で始まるアドレスではありません: 「mms://radio.example/listen.pls」");
}

void TestSettingsCheck::streamAddressIsJudgedByItsForm()
{
    QFETCH(QByteArray, url);
    QFETCH(int, exitCode);
    QFETCH(QString, finding);

    const CheckRun run = runCheck({write("ffmpegdir = ffmpeg\ndata4 = /tmp/\nstreamurl = " + url + "\n")});
    QCOMPARE(run.exitCode, exitCode);
    QStringList findingLines;
    for (const QString& line : run.output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('['))) {
            findingLines << line;
        }
    }
    if (finding.isEmpty()) {
        QVERIFY2(findingLines.isEmpty(), qPrintable(run.output));
        return;
    }
    // Stricter than findings(): the entire list is compared, so the wording must match to the last
    // character and there can be no further line.
    QCOMPARE(findingLines, QStringList{QStringLiteral("[SECTION1] streamurl（4 行目）: ") + finding});
    QVERIFY2(
        run.output.contains(exitCode == 0 ? QStringLiteral("問題はありません") : QStringLiteral("問題が 1 件あります")),
        qPrintable(run.output));
}

// Covers the JSON mode for a missing file, a readable one and one that cannot be parsed.
void TestSettingsCheck::dumpJson()
{
    const CheckRun missing = runCheck({QStringLiteral("--dump-json"), m_dir.filePath(QStringLiteral("none.ini"))});
    // A missing file counts as one without sections here and gives exit code 0, unlike the plain
    // check, which ends with 2.
    QCOMPARE(missing.exitCode, 0);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(QJsonDocument::fromJson(missing.output.toUtf8()).object(),
             (QJsonObject{{QStringLiteral("sections"), QJsonObject{}}}));

    const QString path = m_dir.filePath(QStringLiteral("dump.ini"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The value of K holds a quote and a backslash, which JSON has to escape, and a tab at its
    // end, which is stripped as white space. The lone percent sign makes bad impossible to
    // resolve.
    file.write("[DEFAULT]\nshared = 共通\n[CH1]\nK = 1\"\\\t\nbad = 5%\n");
    file.close();
    const CheckRun dump = runCheck({QStringLiteral("--dump-json"), path});
    QCOMPARE(dump.exitCode, 0);
    const QJsonObject ch1 = QJsonDocument::fromJson(dump.output.toUtf8())
                                .object()[QStringLiteral("sections")]
                                .toObject()[QStringLiteral("CH1")]
                                .toObject();
    // Two keys of its own plus shared, which comes from [DEFAULT].
    QCOMPARE(ch1.size(), 3);
    // The key is written K in the file and comes out in lower case.
    QCOMPARE(ch1[QStringLiteral("k")].toString(), QStringLiteral("1\"\\"));
    // isNull() is false for a key that is absent, so this shows that bad is kept with a null value
    // rather than left out, and that it does not spoil the other keys.
    QVERIFY(ch1[QStringLiteral("bad")].isNull());
    QCOMPARE(ch1[QStringLiteral("shared")].toString(), QStringLiteral("共通"));

    // Opening for writing only empties the file, so nothing of the previous content remains.
    file.open(QIODevice::WriteOnly);
    file.write("key = before any section\n");
    file.close();
    const CheckRun failed = runCheck({QStringLiteral("--dump-json"), path});
    QCOMPARE(failed.exitCode, 2);
    QVERIFY(QJsonDocument::fromJson(failed.output.toUtf8())
                .object()[QStringLiteral("error")]
                .toString()
                .contains(QStringLiteral("1 行目")));
}

// Uses an application object without a GUI, so the test runs without a display. The class is
// defined in this source file, so the generated .moc has to be included after it.
QTEST_GUILESS_MAIN(TestSettingsCheck)
#include "tst_settings_check.moc"
