/*
 * Checks how the hidden working files beside a recording are named, found in a folder and, for the
 * owner file, written and read. One table drives both the building and the parsing of names, so
 * the two directions must agree, and a second table lists near misses the parser has to refuse.
 * The folder test then relies on the same naming rules to group files by recording. The owner
 * file's NUL-separated text is compared with a fixed byte string, which also serves as the first
 * row of the reading table.
 */
#include "recording/working_files.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <climits>
#include <exception>

using Kind = WorkingFileName::Kind;
// Needed because Kind is the type of a table column: addColumn and QFETCH pass values through Qt's
// meta type system.
Q_DECLARE_METATYPE(WorkingFileName::Kind)

namespace {

// The whole literal, NULs included.
template <std::size_t N>
QByteArray bytes(const char (&text)[N])
{
    // N counts the NUL the compiler appends, so N - 1 drops that one and keeps those written out.
    // For "5\0-metadata\0track=06" N is 21 and 20 bytes are kept; without the explicit length the
    // array would end after "5".
    return QByteArray(text, static_cast<int>(N - 1));
}

// What the previous version wrote in an owner file for a recording of these tags, byte for byte.
const QByteArray kPreviousOwnerFile = bytes("1234\0-metadata\0title=Programme A 20240506\0-metadata\0artist=NHK\0"
                                            "-metadata\0album=NHK\0-metadata\0track=06\0");

// Turns tags into "name=value" strings in their given order, so QCOMPARE can compare whole lists
// and report the entry that differs.
QStringList texts(const std::vector<Tag>& tags)
{
    QStringList list;
    for (const Tag& tag : tags) {
        list << QString::fromStdString(tag.text());
    }
    return list;
}

} // namespace

// Qt Test calls each slot ending in _data first, then runs the slot of the same name once per row.
// The class has no fields, so no test depends on another having run.
class TestWorkingFiles : public QObject
{
    Q_OBJECT

private slots:
    void namesRoundTrip_data();
    void namesRoundTrip();
    void foreignNamesAreRefused_data();
    void foreignNamesAreRefused();
    void folderIsReadByRecording();
    void ownerFileIsWrittenAsBefore();
    void ownerFileIsRead_data();
    void ownerFileIsRead();
};

// fileName is the bare name without its folder. An owner name carries no number, so its rows
// expect 0 from the parser.
void TestWorkingFiles::namesRoundTrip_data()
{
    QTest::addColumn<QString>("finalName");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("fileName"); // as recorders of every version name it

    // joining() takes no argument, yet its name must contain the number of the running process, so
    // the expected name can only be put together at run time.
    const int pid = static_cast<int>(QCoreApplication::applicationPid());
    const QString lesson = QStringLiteral("lesson_20240506_0645.m4a");
    QTest::newRow("owner") << lesson << Kind::Owner << 0 << QStringLiteral(".lesson_20240506_0645.m4a.owner");
    QTest::newRow("first part") << lesson << Kind::Part << 1 << QStringLiteral(".lesson_20240506_0645.m4a.part1.mp4");
    QTest::newRow("twelfth part") << lesson << Kind::Part << 12
                                  << QStringLiteral(".lesson_20240506_0645.m4a.part12.mp4");
    // The highest number accepted; the refused names include 2147483648, one more.
    QTest::newRow("largest part") << lesson << Kind::Part << INT_MAX
                                  << QStringLiteral(".lesson_20240506_0645.m4a.part2147483647.mp4");
    QTest::newRow("joining") << lesson << Kind::Joining << pid
                             << QStringLiteral(".lesson_20240506_0645.m4a.joining-%1.m4a").arg(pid);
    // Final names that look like working files themselves are taken whole.
    QTest::newRow("final name with a part's mark")
        << QStringLiteral("a.part2.mp4") << Kind::Part << 5 << QStringLiteral(".a.part2.mp4.part5.mp4");
    // Only the last mark is taken off: ".x.owner.owner" gives "x.owner", not "x".
    QTest::newRow("final name ending like an owner")
        << QStringLiteral("x.owner") << Kind::Owner << 0 << QStringLiteral(".x.owner.owner");
    QTest::newRow("final name without extension")
        << QStringLiteral("x") << Kind::Part << 3 << QStringLiteral(".x.part3.mp4");
    QTest::newRow("Japanese final name with a blank")
        << QStringLiteral("まいにち 英会話_20240506_0645.m4a") << Kind::Part << 2
        << QStringLiteral(".まいにち 英会話_20240506_0645.m4a.part2.mp4");
}

void TestWorkingFiles::namesRoundTrip()
{
    QFETCH(QString, finalName);
    QFETCH(Kind, kind);
    QFETCH(int, number);
    QFETCH(QString, fileName);

    // The full path goes in, and the leading dot must land before the file name, not before the
    // folder.
    const WorkingFiles files("/srv/radio/" + finalName.toStdString());
    const std::string built = kind == Kind::Owner ? files.owner()
        : kind == Kind::Part                      ? files.part(number)
                                                  : files.joining();
    QCOMPARE(QString::fromStdString(built), QStringLiteral("/srv/radio/") + fileName);

    // The parser gets the bare name. QVERIFY leaves the test on failure, so the lines below never
    // read an empty optional.
    const std::optional<WorkingFileName> parsed = parseWorkingFileName(fileName.toStdString());
    QVERIFY(parsed);
    QCOMPARE(parsed->kind, kind);
    QCOMPARE(QString::fromStdString(parsed->finalName), finalName);
    QCOMPARE(parsed->number, number);
}

void TestWorkingFiles::foreignNamesAreRefused_data()
{
    QTest::addColumn<QString>("fileName");

    // Each name breaks one rule or more. "..owner" leaves nothing for the final name, and "part01"
    // would be a second spelling of part 1, which is written "part1". The 23-digit number exceeds
    // even 64 bits.
    for (const char* name : {"",
                             ".",
                             "..",
                             "lesson.m4a",
                             ".lesson.m4a",
                             "lesson.m4a.part1.mp4",
                             ".owner",
                             "..owner",
                             ".part1.mp4",
                             "..part1.mp4",
                             ".x.part.mp4",
                             ".x.part-1.mp4",
                             ".x.part+1.mp4",
                             ".x.part 1.mp4",
                             ".x.part0.mp4",
                             ".x.part01.mp4",
                             ".x.part1x.mp4",
                             ".x.part1.mp4.tmp",
                             ".x.part1.MP4",
                             ".x.part1.m4a",
                             ".x.part2147483648.mp4",
                             ".x.part99999999999999999999999.mp4",
                             ".x.joining-.m4a",
                             ".x.joining-12.mp4",
                             ".x.joining-abc.m4a",
                             ".x.joining--12.m4a",
                             ".joining-12.m4a",
                             ".x.parts.txt"}) {
        QTest::newRow(name) << QString::fromUtf8(name);
    }
}

void TestWorkingFiles::foreignNamesAreRefused()
{
    QFETCH(QString, fileName);

    // A refusal must be an empty optional, not an exception. Catching one here fails this row and
    // lets the others run.
    try {
        const std::optional<WorkingFileName> parsed = parseWorkingFileName(fileName.toStdString());
        // The message checks parsed itself, since QVERIFY2 may evaluate it even when the check
        // passes and there is no final name to show.
        QVERIFY2(!parsed, parsed ? parsed->finalName.c_str() : "");
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
}

void TestWorkingFiles::folderIsReadByRecording()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Part 10 is created before part 2, and "part01" is a refused spelling that must not show up
    // as another part 1.
    const QStringList names{QStringLiteral(".a.m4a.owner"),
                            QStringLiteral(".a.m4a.part10.mp4"),
                            QStringLiteral(".a.m4a.part2.mp4"),
                            QStringLiteral(".a.m4a.part1.mp4"),
                            QStringLiteral(".a.m4a.joining-77.m4a"),
                            QStringLiteral(".a.m4a.part01.mp4"),
                            QStringLiteral(".b.m4a.part1.mp4"),
                            QStringLiteral("a.m4a"),
                            QStringLiteral("notes.txt")};
    for (const QString& name : names) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // The expected paths are plain concatenations, so the folder needs its closing slash.
    const std::string folder = dir.path().toStdString() + "/";

    const std::map<std::string, FoundWorkingFiles> found = findWorkingFiles(folder);

    // Two entries for nine files: the finished "a.m4a" and "notes.txt" don't make a recording of
    // their own.
    QCOMPARE(int(found.size()), 2);
    const FoundWorkingFiles& a = found.at("a.m4a");
    QCOMPARE(a.owner, folder + ".a.m4a.owner");
    // By number, not by spelling: 10 comes after 2.
    QCOMPARE(a.parts,
             (std::vector<std::string>{folder + ".a.m4a.part1.mp4", folder + ".a.m4a.part2.mp4",
                                       folder + ".a.m4a.part10.mp4"}));
    const FoundWorkingFiles& b = found.at("b.m4a");
    // Parts without an owner file still form an entry, with an empty owner path.
    QCOMPARE(b.owner, std::string());
    QCOMPARE(b.parts, std::vector<std::string>{folder + ".b.m4a.part1.mp4"});

    // A folder that doesn't exist gives an empty map rather than an exception.
    QVERIFY(findWorkingFiles(folder + "missing/").empty());
}

void TestWorkingFiles::ownerFileIsWrittenAsBefore()
{
    const std::vector<Tag> tags{
        {"title", "Programme A 20240506"}, {"artist", "NHK"}, {"album", "NHK"}, {"track", "06"}};

    const std::string text = ownerFileText(1234, tags);

    // fromStdString goes by length, so the comparison covers the text beyond its first NUL.
    QCOMPARE(QByteArray::fromStdString(text), kPreviousOwnerFile);
    const OwnerRecord record = parseOwnerFile(text);
    QCOMPARE(record.process, std::string("1234"));
    QCOMPARE(texts(record.tags), texts(tags));
}

// The first field is the process, the rest are searched for tags. In "foreign fields" a tag counts
// by its own name: "comment=x" is dropped although "-metadata" precedes it, a bare "title" has no
// value, and "title=a=b" stays with its second equals sign.
void TestWorkingFiles::ownerFileIsRead_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("process");
    QTest::addColumn<QStringList>("tags");

    QTest::newRow("the previous version's")
        << kPreviousOwnerFile << QStringLiteral("1234")
        << QStringList({QStringLiteral("title=Programme A 20240506"), QStringLiteral("artist=NHK"),
                        QStringLiteral("album=NHK"), QStringLiteral("track=06")});
    // A planted file cannot hand the join other options or tags.
    QTest::newRow("foreign fields") << bytes("77\0-i\0http://x/\0-metadata\0comment=x\0title\0title=a=b\0")
                                    << QStringLiteral("77") << QStringList({QStringLiteral("title=a=b")});
    QTest::newRow("empty") << QByteArray() << QString() << QStringList();
    // The last field counts even when no NUL closes it.
    QTest::newRow("no final NUL") << bytes("5\0-metadata\0track=06") << QStringLiteral("5")
                                  << QStringList({QStringLiteral("track=06")});
    // A leading NUL means an empty process, and the tags after it are still read.
    QTest::newRow("no process") << bytes("\0-metadata\0album=A\0") << QString()
                                << QStringList({QStringLiteral("album=A")});
}

void TestWorkingFiles::ownerFileIsRead()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, process);
    QFETCH(QStringList, tags);

    const OwnerRecord record = parseOwnerFile(text.toStdString());

    QCOMPARE(QString::fromStdString(record.process), process);
    QCOMPARE(texts(record.tags), tags);
}

// Creates only a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestWorkingFiles)
#include "tst_working_files.moc"
