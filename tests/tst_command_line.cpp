// How both programs answer on the command line: help and version on stdout with status 0, mistakes on stderr with
// status 2, and a help whose columns line up in a terminal although its texts are double-width.

#include "app/example_settings.h"
#include "app/help_text.h"
#include "settings/unicode_text.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <clocale>
#include <cwchar>

namespace {

// The C library's own idea of a terminal column, to hold ours against.
int libcWidth(const QString& text)
{
    // wcswidth goes by the LC_CTYPE locale that initTestCase sets, and returns -1 for a text with
    // an unprintable character such as a line break, so it is given single lines. A wchar_t holds
    // a whole code point on Linux, so an emoji is measured as one character.
    const std::wstring wide = text.toStdWString();
    return ::wcswidth(wide.c_str(), wide.size());
}

std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

QString q(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

struct Run
{
    // Stays -1 when the program did not start, hung or crashed, which matches neither of the
    // statuses expected here, 0 and 2.
    int exitCode = -1;
    QString out;
    QString err;
};

Run run(const QString& program, const QStringList& arguments, bool screen = true)
{
    // Qt warns on stderr of a missing runtime folder; the test wants only the programs' own words there.
    QTemporaryDir runtime;
    // Qt also complains when the runtime folder is open to others, so it is limited to its owner.
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    // Help, version and mistakes need no screen; a mistake is said where there is no one to click a dialog.
    env.remove(QStringLiteral("DISPLAY"));
    // Taken out so that the result does not depend on the session in which the tests are run.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    // The offscreen platform lets a Qt program start without a display. With screen false nothing
    // takes its place, as on a plain terminal.
    if (screen) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
        // The program is ended and waited for before its QProcess and runtime folder go out of
        // scope. The empty Run returned then makes the caller's check of the exit code fail.
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// The column at which a "  names  description" line's description starts, or -1 for a line of another form.
int descriptionColumn(const QString& line)
{
    // A third blank marks a continuation line, which has no names; callers measure the indent of
    // such lines themselves.
    if (!line.startsWith(QStringLiteral("  ")) || line.at(2).isSpace()) {
        return -1;
    }
    // The search begins behind the indent, which is itself two blanks. Single blanks, as in "-h,
    // --help", do not end the names; the first double one does.
    const int gap = line.indexOf(QStringLiteral("  "), 2);
    if (gap < 0) {
        return -1;
    }
    int start = gap;
    while (start < line.size() && line.at(start) == QLatin1Char(' ')) {
        ++start;
    }
    // Counted in terminal columns, not characters: in "  ab  cd" the description starts at 6, but
    // in "  番組  cd", with as many characters, at 8.
    return libcWidth(line.left(start));
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void displayWidth_data();
    void displayWidth();
    void wrapping_data();
    void wrapping();
    void columnsLineUp();
    void exampleSettingsInstalledOrInTheSourceTree();
    void answers_data();
    void answers();
    void helpColumnsLineUp_data();
    void helpColumnsLineUp();
    void recorderMistakeWithoutAScreen();
};

void TestCommandLine::initTestCase()
{
    // In the plain C locale wcswidth would return -1 for Japanese text, and every comparison with
    // it would be worthless. This runs before the other tests.
    QVERIFY(std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr);
}

void TestCommandLine::displayWidth_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("columns");

    QTest::newRow("ASCII") << "--settings <N>" << 14;
    QTest::newRow("kana and kanji") << "設定ファイル" << 12;
    // The two kanji, both brackets and the wave dash take two columns each, which makes 10; the
    // blank, N and the three digits add 5.
    QTest::newRow("mixed") << "番組 N（1〜10）" << 15;
    QTest::newRow("full-width forms") << "ＡＢ１" << 6;
    QTest::newRow("half-width katakana") << "ｶﾀｶﾅ" << 4;
    QTest::newRow("ideographic space") << "\u3000" << 2;
    QTest::newRow("hangul") << "한국" << 4;
    // A combining mark is drawn over the character before it and takes no column, so か alone
    // accounts for the 2.
    QTest::newRow("combining voicing mark") << "か\u3099" << 2;
    QTest::newRow("combining accent") << "e\u0301" << 1;
    // One code point, but two UTF-16 units in a QString: counting units would be right here only
    // by chance.
    QTest::newRow("emoji") << "\U0001F4FB" << 2;
    QTest::newRow("CJK extension B") << "\U00020B9F" << 2;
    // Some East Asian terminals draw these two columns wide; here they count as one.
    QTest::newRow("Latin-1 and dashes") << "é–—" << 3;
}

void TestCommandLine::displayWidth()
{
    QFETCH(QString, text);
    QFETCH(int, columns);

    QCOMPARE(static_cast<int>(unicode_text::displayWidth(utf8(text))), columns);
    // The C library is held to the same number, so a wrong figure in the table shows up too, not
    // just a fault in our own count.
    QCOMPARE(libcWidth(text), columns);
}

void TestCommandLine::wrapping_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("fits") << "版を表示して終わります。" << 40 << QStringList{"版を表示して終わります。"};
    // Ten columns hold five double-width characters, and a line may break between any two of
    // these.
    QTest::newRow("between Japanese characters")
        << "録音予約をした状態で起動します" << 10 << QStringList{"録音予約を", "した状態で", "起動します"};
    // "録音します" would fit with 10 columns, but the 。 after it needs two more than the 11 allow and
    // may not begin a line. So す moves down together with it.
    QTest::newRow("no 。 or 、 at a line's start")
        << "録音します。設定、確認" << 11 << QStringList{"録音しま", "す。設定、", "確認"};
    // The bracket would just fit behind the first five characters, 10 + 2 = 12, but it would then
    // be cut off from its contents.
    QTest::newRow("an opening bracket stays with what it opens")
        << "番組を選ぶ（1〜10）" << 12 << QStringList{"番組を選ぶ", "（1〜10）"};
    // The path has 22 characters and is longer than the 20 allowed. It gets a line of its own and
    // is left too wide, since a broken path could not be copied.
    QTest::newRow("a path stays whole") << "省略すると ./settings_kelbaru.ini を使います" << 20
                                        << QStringList{"省略すると", "./settings_kelbaru.ini", "を使います"};
    // "three four" needs 10 columns, one too many. The blank at which a line is broken appears on
    // neither side.
    QTest::newRow("at blanks in English") << "one two three four" << 9 << QStringList{"one two", "three", "four"};
    // An empty text still gives one line, not an empty list.
    QTest::newRow("empty") << "" << 10 << QStringList{""};
}

void TestCommandLine::wrapping()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(QStringList, lines);

    QStringList got;
    for (const std::string& line : help_text::wrapped(utf8(text), static_cast<std::size_t>(width))) {
        got << q(line);
    }
    QCOMPARE(got, lines);
}

void TestCommandLine::columnsLineUp()
{
    const std::string text = help_text::columns({
        {"-h, --help", "この説明を表示して終わります。"},
        {"--settings <ファイル>",
         "設定ファイル。省略すると ./settings_kelbaru.ini、それがなければ "
         "~/.config/kelbaru-recorder/settings_kelbaru.ini を使います。"},
        {"--番組 <番号>", "短い説明"},
    });
    const QStringList lines = q(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The widest names take 21 columns (four characters of them double-width), so every description starts at
    // 2 + 21 + 2; the long one takes four lines.
    QCOMPARE(lines.size(), 6);
    for (const QString& line : lines) {
        QVERIFY2(libcWidth(line) <= static_cast<int>(help_text::terminalWidth), qPrintable(line));
        // A continuation line has nothing but blanks in front, so its column is the full width
        // less the width without them. This relies on there being no blanks at the end, which
        // trimmed() would also remove.
        const int column = line.startsWith(QStringLiteral("   ")) ? libcWidth(line) - libcWidth(line.trimmed())
                                                                  : descriptionColumn(line);
        QVERIFY2(column == 25, qPrintable(QStringLiteral("%1: %2").arg(column).arg(line)));
    }
    QVERIFY(lines[1].startsWith(QStringLiteral("  --settings <ファイル>  設定ファイル。")));
}

void TestCommandLine::exampleSettingsInstalledOrInTheSourceTree()
{
    // cleanPath resolves the "..", because the paths are compared as text below.
    const QString source =
        QDir::cleanPath(QStringLiteral(KELBARU_TEST_DATA_DIR "/../../examples/settings_kelbaru.ini"));
    // Plays the part of an install prefix. The steps build on one another: first no settings file
    // under it, then a file, then a folder of the same name.
    QTemporaryDir prefix;
    QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("bin")));
    const std::string programDirectory = utf8(prefix.filePath(QStringLiteral("bin")));

    // Not installed: the source tree's copy.
    std::optional<std::string> found = exampleSettingsPath(programDirectory);
    QVERIFY(found);
    QCOMPARE(q(*found), source);

    // Installed: the copy under the same prefix as the program, before the source tree's.
    QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("share/kelbaru-recorder")));
    const QString installed = prefix.filePath(QStringLiteral("share/kelbaru-recorder/settings_kelbaru.ini"));
    QVERIFY(QFile::copy(source, installed));
    found = exampleSettingsPath(programDirectory);
    QVERIFY(found);
    QCOMPARE(q(*found), installed);

    // A folder of that name is no settings file.
    QVERIFY(QFile::remove(installed));
    QVERIFY(QDir(prefix.path()).mkpath(QStringLiteral("share/kelbaru-recorder/settings_kelbaru.ini")));
    // value_or turns a missing result into an empty path, so the comparison fails with a message
    // instead of reading an empty optional.
    QCOMPARE(q(exampleSettingsPath(programDirectory).value_or(std::string())), source);

    // The running test program is not installed either.
    QCOMPARE(q(exampleSettingsPath().value_or(std::string())), source);
}

void TestCommandLine::answers_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said"); // on stdout for status 0, else on stderr

    const QString recorder = QStringLiteral(KELBARU_RECORDER_EXE);
    const QString check = QStringLiteral(KELBARU_CHECK_EXE);
    const QString version = QStringLiteral(KELBARU_VERSION);
    QTest::newRow("recorder --help") << recorder << QStringList{"--help"} << 0 << "使い方: kelbaru-recorder";
    // The rows for --help and -h look for different pieces of the text, so together they check
    // more than the first line.
    QTest::newRow("recorder -h") << recorder << QStringList{"-h"} << 0 << "--programme <N[,N...]>";
    QTest::newRow("recorder --version") << recorder << QStringList{"--version"} << 0 << "ケルバRecorder " + version;
    QTest::newRow("recorder -v") << recorder << QStringList{"-v"} << 0 << "ケルバRecorder " + version;
    // The mistake comes first, so the program must not stop at it before it has seen the rest of
    // the arguments.
    QTest::newRow("recorder: help wins over a mistake")
        << recorder << QStringList{"--bogus", "--help"} << 0 << "使い方: kelbaru-recorder";
    QTest::newRow("recorder: unknown option")
        << recorder << QStringList{"--bogus"} << 2 << "知らないオプションです: bogus";
    QTest::newRow("recorder: missing value")
        << recorder << QStringList{"--settings"} << 2 << "--settings のあとに値（ファイル）がありません";
    QTest::newRow("recorder: value for a switch")
        << recorder << QStringList{"--reserve=yes"} << 2 << "--reserve は値をとりません";
    QTest::newRow("recorder: slot out of range")
        << recorder << QStringList{"--programme", "0"} << 2 << "「0」 は 1〜10 ではありません";
    QTest::newRow("recorder: stray argument") << recorder << QStringList{"a.ini"} << 2 << "余分な引数があります: a.ini";
    QTest::newRow("check --help") << check << QStringList{"--help"} << 0 << "使い方: kelbaru-check";
    QTest::newRow("check -h") << check << QStringList{"-h"} << 0 << "--dump-json <設定ファイル>";
    QTest::newRow("check --version") << check << QStringList{"--version"} << 0 << "ケルバRecorder " + version;
    QTest::newRow("check -v") << check << QStringList{"-v"} << 0 << "kelbaru-check";
    QTest::newRow("check: help wins over a mistake") << check << QStringList{"a", "b", "-h"} << 0 << "終了コード:";
    QTest::newRow("check: unknown option") << check << QStringList{"--bogus"} << 2 << "知らないオプションです: --bogus";
    QTest::newRow("check: missing value")
        << check << QStringList{"--dump-json"} << 2 << "--dump-json のあとに設定ファイルの名前がありません";
    QTest::newRow("check: two files") << check << QStringList{"a.ini", "b.ini"} << 2
                                      << "設定ファイルは一つだけ指定できます: a.ini b.ini";
    // The file to dump counts as a file too, so this is refused like two plain names.
    QTest::newRow("check: a file and a dump")
        << check << QStringList{"a.ini", "--dump-json", "b.ini"} << 2 << "一つだけ";
}

void TestCommandLine::answers()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, said);

    const Run result = run(program, arguments);
    QCOMPARE(result.exitCode, status);
    // The status decides which stream has to speak; the other must stay empty, so that help can be
    // piped and mistakes are not lost in it.
    const QString& spoken = status == 0 ? result.out : result.err;
    const QString& silent = status == 0 ? result.err : result.out;
    QVERIFY2(spoken.contains(said), qPrintable(spoken));
    QVERIFY2(silent.isEmpty(), qPrintable(silent));
    if (status != 0) {
        // One line: what is wrong, and where the help is.
        QVERIFY2(spoken.endsWith(QStringLiteral(" --help で表示されます）\n")), qPrintable(spoken));
        // The text ends with a line break, as checked above, so a count of one means that there is
        // no other line.
        QCOMPARE(spoken.count(QLatin1Char('\n')), 1);
    }
}

void TestCommandLine::helpColumnsLineUp_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<int>("blocks"); // how many column blocks the help has

    QTest::newRow("kelbaru-recorder") << QStringLiteral(KELBARU_RECORDER_EXE) << 1;
    QTest::newRow("kelbaru-check") << QStringLiteral(KELBARU_CHECK_EXE) << 2;
}

// Within each block of "  names  description" lines, every description and each of its continuation lines starts
// at one terminal column, and no line is wider than a terminal.
void TestCommandLine::helpColumnsLineUp()
{
    QFETCH(QString, program);
    QFETCH(int, blocks);

    const Run result = run(program, {QStringLiteral("--help")});
    QCOMPARE(result.exitCode, 0);
    // One list for each block, holding the column of every entry and continuation line in it.
    QList<QList<int>> columns;
    bool inBlock = false;
    int entries = 0;
    bool sawWideNames = false;
    for (const QString& line : result.out.split(QLatin1Char('\n'))) {
        QVERIFY2(libcWidth(line) <= 80, qPrintable(line));
        // A line that is not indented and ends with a colon is taken for a heading and opens a
        // block. A new heading in the help therefore changes the count expected in the data rows.
        if (line.endsWith(QLatin1Char(':')) && !line.startsWith(QLatin1Char(' '))) {
            columns.append(QList<int>());
            inBlock = true;
            continue;
        }
        if (!inBlock || line.isEmpty()) {
            // An empty line closes the block; other text outside a block is passed over until the
            // next heading.
            inBlock = inBlock && !line.isEmpty();
            continue;
        }
        if (line.startsWith(QStringLiteral("   "))) {
            columns.last() << libcWidth(line) - libcWidth(line.trimmed());
        } else {
            const int column = descriptionColumn(line);
            // Within a block, a line that is neither an entry nor a continuation gives -1 and
            // fails here, rather than being left out unnoticed.
            QVERIFY2(column > 0, qPrintable(line));
            columns.last() << column;
            ++entries;
            const QString names = line.left(line.indexOf(QStringLiteral("  "), 2));
            // Double-width names take more columns than they have characters: "<番号>" is 4
            // characters but 6 columns.
            sawWideNames = sawWideNames || libcWidth(names) > names.size();
        }
    }
    QCOMPARE(columns.size(), blocks);
    // Keeps the test from passing when hardly a line of the help was recognised as an entry.
    QVERIFY(entries >= 5);
    // The misalignment this guards against comes from double-width names.
    QVERIFY(sawWideNames);
    for (const QList<int>& block : columns) {
        // first() needs an element, and a heading with nothing under it would leave its list
        // empty.
        QVERIFY(!block.isEmpty());
        for (int column : block) {
            QVERIFY2(column == block.first(), qPrintable(result.out));
        }
    }
}

// In a terminal with no display (a remote login, say) Qt cannot start; a mistake is still one line and status 2.
void TestCommandLine::recorderMistakeWithoutAScreen()
{
    // With false, neither a display nor a Qt platform is set, so the mistake has to be found and
    // reported before Qt tries to open a screen. A crash would show up as -1.
    const Run result = run(QStringLiteral(KELBARU_RECORDER_EXE), {QStringLiteral("--programme")}, false);
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.err.startsWith(QStringLiteral("--programme のあとに値（N[,N...]）がありません（使い方は kelbaru-recorder "
                                                  "--help で表示されます）\n")),
             qPrintable(result.err));
    // The text expected above already includes a line break, so a second one would mean further
    // messages, such as Qt's own.
    QCOMPARE(result.err.count(QLatin1Char('\n')), 1);
    QVERIFY(result.out.isEmpty());
}

// The test itself opens no window and needs just a core application; whether there is a screen
// concerns the programs it starts.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
