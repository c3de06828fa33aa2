/*
 * Checks how settings text becomes values: INI parsing and loading, fetching with DEFAULT fallback
 * and %(name)s expansion, and the parsers for whole numbers, times of day and command lines. The
 * tests are mostly tables: a slot ending in _data adds rows, and Qt Test runs the slot of the same
 * name once per row. INI text usually goes from a byte string through parseOk or IniFile::parse,
 * while the tests that need real files load them from disk. Paths that might block or read without
 * end are loaded in a forked child that reports back through a pipe. Tests that create files share
 * one temporary directory, so file names must not clash.
 */
#include "settings/command_line.h"
#include "settings/ini_file.h"
#include "settings/time_of_day.h"
#include "settings/whole_number.h"
#include "support/unreadable_files.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// fromStdString reads the bytes as UTF-8, so the Japanese texts compare correctly as QString and
// are legible when a comparison fails.
QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Parses text that the caller knows to be valid. QVERIFY cannot be used here because it leaves the
// function with a plain return and this one returns a value, so a parse error ends the whole test
// program through qFatal.
IniFile parseOk(const QByteArray& text)
{
    Expected<IniFile, Failure> loaded = IniFile::parse(text.toStdString(), "test.ini");
    if (!loaded) {
        qFatal("unexpected load error: %s", loaded.error().text.c_str());
    }
    // The result is not const, so that the parsed file can be moved out of it.
    return std::move(loaded).value();
}

// What IniFile::load made of a path, found out in a child process: a load that blocks or reads without end
// must fail the test, not hang it or take the machine's memory with it.
struct ChildLoad
{
    // The value crashed also covers a child that ended by itself with a non-zero status, after an
    // exception or an incomplete write.
    enum class End
    {
        finished,
        crashed,
        timedOut
    };
    End end = End::crashed;
    QString outcome; // "found", "missing" or "error: " and the load error's message
};

// Forks, lets the child load the path and write one line of outcome into a pipe, and collects it
// in the parent for at most 20 seconds. How the load ended comes from the child's exit status, or
// from the parent's clock if time ran out.
ChildLoad loadInChild(const QByteArray& path)
{
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        qFatal("pipe2 failed");
    }
    // The child gets a copy of this process's memory, so path is usable there without being passed
    // on, while the result must come back through the pipe.
    const pid_t child = ::fork();
    if (child < 0) {
        qFatal("fork failed");
    }
    if (child == 0) {
        ::close(channel[0]);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Sanitizers reserve vast address ranges; without them a limit stops a reader that never ends.
        const rlimit memory{rlim_t(2) << 30, rlim_t(2) << 30};
        ::setrlimit(RLIMIT_AS, &memory);
#endif
        // The child must never return into the test framework, not even with an exception.
        int status = 4;
        // Status 0 means the load returned and the whole outcome was written, 3 that the write
        // failed or fell short, and 4 that an exception was caught. Running into the memory limit
        // typically shows up as std::bad_alloc and so as 4.
        try {
            const Expected<IniFile, Failure> loaded = IniFile::load(path.toStdString());
            // A load error is an ordinary outcome here and still exits with 0. The "error: "
            // prefix is what unreadableFiles looks for, so both must change together.
            const std::string text = !loaded ? "error: " + loaded.error().text
                : loaded.value().fileFound() ? "found"
                                             : "missing";
            status = ::write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3;
        } catch (...) {
        }
        ::_exit(status);
    }
    ::close(channel[1]);
    // The parent has just closed its own copy of the write end. While that copy stayed open, read
    // would not report the end of the data after the child's exit, and the loop would run until
    // the deadline.
    ChildLoad result;
    std::string text;
    // One deadline covers the whole exchange. The steady clock keeps it right even if the system
    // time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
        // The remaining time is worked out afresh in each round, so neither signals nor output
        // arriving in small pieces can stretch the 20 seconds.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{channel[0], POLLIN, 0};
        // A negative timeout would make poll wait forever, so a deadline already passed is turned
        // into 0, the same result poll gives when it times out.
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        // A signal that interrupts poll says nothing about the child, so the wait goes on with
        // whatever time is left.
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the deadline has passed, and any other poll error is treated the same way.
        // The child has to be killed here, or waitpid below could block on a load that does not
        // end.
        if (polled <= 0) {
            ::kill(child, SIGKILL);
            result.end = ChildLoad::End::timedOut;
            break;
        }
        char buffer[4096];
        const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
        // Zero is the end of the data: the child has exited and its write end is closed. A read
        // error also ends the loop, and the exit status then decides the result.
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    // Waiting for the child collects its status and leaves no zombie behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    // A killed child would look like a crash in its status, so a timeout already recorded must not
    // be overwritten.
    if (result.end != ChildLoad::End::timedOut) {
        const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        result.end = clean ? ChildLoad::End::finished : ChildLoad::End::crashed;
    }
    result.outcome = QString::fromStdString(text);
    return result;
}

// Gives the message for QVERIFY2, which takes a plain character pointer. The static array keeps
// the bytes alive after the return, and the next call overwrites them, so the pointer must be used
// before then.
const char* describe(const ChildLoad& load)
{
    static QByteArray text;
    text = load.end == ChildLoad::End::timedOut ? "the load did not end"
        : load.end == ChildLoad::End::crashed   ? "the load crashed or threw"
                                                : load.outcome.toUtf8();
    return text.constData();
}

} // namespace

// Qt Test finds the tests through the private slots and runs them in the order of declaration. A
// new table test needs both slots declared here, with names that differ just by the _data suffix.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void fetch_data();
    void fetch();
    void loadErrors_data();
    void loadErrors();
    void fetchErrors_data();
    void fetchErrors();
    void fetchErrorsNameTheirPlace_data();
    void fetchErrorsNameTheirPlace();
    void unreadableFileIsTheFailuresPlace();
    void missingFileGivesEmptySettings();
    void unreadableFiles_data();
    void unreadableFiles();
    void fileAtTheSizeLimitLoads();
    void keysListOwnThenDefault();
    void hundredThousandKeys();
    void hugeExpansionIsBounded();
    void wholeNumbers_data();
    void wholeNumbers();
    void timesOfDay_data();
    void timesOfDay();
    void commandLine_data();
    void commandLine();

private:
    // Created with the test object and removed with it. The tests that write here use fixed names
    // such as "a folder.ini" and "limit.ini", so a new test has to pick another one.
    QTemporaryDir m_dir;
};

void TestSettings::fetch_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << QByteArray("[CH1]\nstime = 06:45\n") << "CH1"
                           << "stime"
                           << "06:45";
    QTest::newRow("colon delimiter") << QByteArray("[CH1]\nstime: 06:45\n") << "CH1"
                                     << "stime"
                                     << "06:45";
    // The line splits at the colon because it comes first, and the equals sign stays in the value.
    QTest::newRow("first delimiter wins") << QByteArray("[S]\na:b=c\n") << "S"
                                          << "a"
                                          << "b=c";
    QTest::newRow("key in capitals") << QByteArray("[CH3]\nSTIME = 07:00\n") << "CH3"
                                     << "stime"
                                     << "07:00";
    // The expected column is not used for this row. fetch() recognises it by its tag and expects a
    // failure, so renaming the row here alone would make the test fail.
    QTest::newRow("fetch in capitals") << QByteArray("[CH3]\nstime = 07:00\n") << "CH3"
                                       << "StTime"
                                       << "";
    QTest::newRow("BOM skipped") << QByteArray("\xEF\xBB\xBF[CH1]\nk = v\n") << "CH1"
                                 << "k"
                                 << "v";
    // The carriage return must not end up in the value, and the continuation is joined with a
    // single line feed whatever the file's line ends are.
    QTest::newRow("CR LF") << QByteArray("[CH1]\r\nk = v\r\n  w\r\n") << "CH1"
                           << "k"
                           << "v\nw";
    QTest::newRow("lone CR") << QByteArray("[CH1]\rk = v\r  w\r") << "CH1"
                             << "k"
                             << "v\nw";
    QTest::newRow("semicolon and hash belong to the value")
        << QByteArray("[CH1]\nback_color = background-color: #ff0000; color: #fff ; x\n") << "CH1"
        << "back_color"
        << "background-color: #ff0000; color: #fff ; x";
    QTest::newRow("three-line comment") << QByteArray("[CH1]\nweek_comment = one\n    two\n    three\n") << "CH1"
                                        << "week_comment"
                                        << "one\ntwo\nthree";
    // The empty rest of the key's own line counts as the first line of the value, hence the
    // leading break.
    QTest::newRow("empty key line starts with a break") << QByteArray("[CH1]\nweek_comment =\n  one\n  two\n") << "CH1"
                                                        << "week_comment"
                                                        << "\none\ntwo";
    // Blank lines are kept once a further continuation line follows, as between a and b. Those
    // before [T] are followed by none and vanish.
    QTest::newRow("blank lines inside kept, at end dropped") << QByteArray("[S]\nk = a\n\n  b\n\n\n[T]\n") << "S"
                                                             << "k"
                                                             << "a\n\nb";
    // The comment line leaves no trace: the result is "a\nb", not "a\n\nb" as a blank line would
    // give.
    QTest::newRow("comment inside a value does not end it") << QByteArray("[S]\nk = a\n  # note\n  b\n") << "S"
                                                            << "k"
                                                            << "a\nb";
    // One space before k and one tab before b are the same depth, so b starts a new key. If a tab
    // counted for more, the line would continue k and give "a\nb = c".
    QTest::newRow("tab counts as one blank") << QByteArray("[S]\n k = a\n\tb = c\n") << "S"
                                             << "k"
                                             << "a";
    QTest::newRow("deeper than a tab") << QByteArray("[S]\n\tk = a\n\t b\n") << "S"
                                       << "k"
                                       << "a\nb";
    // The literal is split before b because b is a hexadecimal digit and would otherwise be read
    // as part of the \x80 escape.
    QTest::newRow("ideographic space indents") << QByteArray("[S]\nk = a\n\xE3\x80\x80"
                                                             "b\xE3\x80\x80\n")
                                               << "S"
                                               << "k"
                                               << "a\nb";
    QTest::newRow("ideographic space trimmed around value") << QByteArray("[S]\nk =\xE3\x80\x80"
                                                                          "v\xE3\x80\x80\n")
                                                            << "S"
                                                            << "k"
                                                            << "v";
    // The header ends at the first closing bracket, and the rest of the line, second bracket
    // included, is ignored.
    QTest::newRow("header name up to first bracket") << QByteArray("[CH1] trailing ] text\nk=v\n") << "CH1"
                                                     << "k"
                                                     << "v";
    QTest::newRow("blanks in header kept") << QByteArray("[ CH1 ]\nk=v\n") << " CH1 "
                                           << "k"
                                           << "v";
    QTest::newRow("DEFAULT fallback") << QByteArray("[DEFAULT]\nk = d\n[S]\n") << "S"
                                      << "k"
                                      << "d";
    QTest::newRow("own value beats DEFAULT") << QByteArray("[DEFAULT]\nk = d\n[S]\nk = own\n") << "S"
                                             << "k"
                                             << "own";
    // DEFAULT may be opened again and its keys add up, whereas an ordinary section that appears
    // twice is a load error.
    QTest::newRow("DEFAULT twice") << QByteArray("[DEFAULT]\na = 1\n[S]\n[DEFAULT]\nb = 2\n") << "S"
                                   << "b"
                                   << "2";
    QTest::newRow("double percent") << QByteArray("[S]\nurl = http://x/a%%2Fb\n") << "S"
                                    << "url"
                                    << "http://x/a%2Fb";
    QTest::newRow("reference") << QByteArray("[S]\ndir = /rec\nout = %(dir)s/x\n") << "S"
                               << "out"
                               << "/rec/x";
    QTest::newRow("reference via DEFAULT, any case")
        << QByteArray("[DEFAULT]\nBase = /b\n[S]\nout = %(BASE)s/x\n") << "S"
        << "out"
        << "/b/x";
    // c gives "z", b adds a percent sign to make "z%", and a adds "!". The finished "z%!" must not
    // be scanned again, or its lone percent sign would be an error.
    QTest::newRow("reference chain") << QByteArray("[S]\na = %(b)s!\nb = %(c)s%%\nc = z\n") << "S"
                                     << "a"
                                     << "z%!";
    // Ten values take part, from k1 to k10, which is the longest chain allowed. The row "eleven
    // levels" in fetchErrors_data is the same chain with one more.
    QTest::newRow("ten levels") << QByteArray("[S]\nk1=%(k2)s\nk2=%(k3)s\nk3=%(k4)s\nk4=%(k5)s\nk5=%(k6)s\n"
                                              "k6=%(k7)s\nk7=%(k8)s\nk8=%(k9)s\nk9=%(k10)s\nk10=%%end\n")
                                << "S"
                                << "k1"
                                << "%end";
    QTest::newRow("Japanese") << QByteArray("[CH1]\nchannel = まいにち英会話\n") << "CH1"
                              << "channel"
                              << "まいにち英会話";
    // Comments and blank lines may precede the first section, while a key there is a load error.
    QTest::newRow("comment lines and blanks before first section") << QByteArray("# c\n; c\n\n[S]\nk=v\n") << "S"
                                                                   << "k"
                                                                   << "v";
}

void TestSettings::fetch()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, expected);

    const IniFile ini = parseOk(file);
    const Expected<std::string, Failure> value = ini.get(section.toStdString(), key.toStdString());
    // This row expects a failure for a name that merely resembles the key, then shows that the
    // same file does answer to the key in capitals.
    if (QByteArray(QTest::currentDataTag()) == "fetch in capitals") {
        QVERIFY(!value); // StTime is not stime: keys are case-insensitive, not fuzzy
        QVERIFY(ini.get("CH3", "STIME"));
        QCOMPARE(q(ini.get("CH3", "STIME").value()), QStringLiteral("07:00"));
        return;
    }
    // The error is asked for just when there is no value to show.
    QVERIFY2(value, value ? "" : value.error().text.c_str());
    QCOMPARE(q(value.value()), expected);
}

// The line column counts from 1 and is the line where the error is noticed, which for duplicates
// is the second occurrence.
void TestSettings::loadErrors_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("reasonPart");

    QTest::newRow("key before first section") << QByteArray("# c\nk = v\n[S]\n") << 2 << "より前";
    QTest::newRow("line without delimiter") << QByteArray("[S]\nk = v\nnonsense\n") << 3 << "nonsense";
    QTest::newRow("empty key") << QByteArray("[S]\n= v\n") << 2 << "キーの名前";
    QTest::newRow("duplicate section") << QByteArray("[S]\n[T]\n[S]\n") << 3 << "[S] が二度";
    // The second key is spelled in capitals in the file, yet the message has to contain the
    // lower-case name.
    QTest::newRow("duplicate key any case") << QByteArray("[CH1]\nstime = 1\nSTIME = 2\n") << 3 << "stime";
    QTest::newRow("duplicate key names the first")
        << QByteArray("[S]\na=1\n[T]\na=2\n[U]\nb=3\na=4\nB=5\n") << 8 << "最初は 6 行目";
    QTest::newRow("duplicate section names the first")
        << QByteArray("[S]\n[T]\nk=v\n[U]\n[T]\n") << 5 << "最初は 2 行目";
    QTest::newRow("duplicate key across DEFAULT headers")
        << QByteArray("[DEFAULT]\nk=1\n[S]\n[DEFAULT]\nK=2\n") << 5 << "[DEFAULT]";
    QTest::newRow("invalid UTF-8") << QByteArray("[S]\nk = \xFF\n") << 2 << "UTF-8";
    QTest::newRow("overlong UTF-8") << QByteArray("[S]\n\nk = \xC0\xAF\n") << 3 << "UTF-8";
    QTest::newRow("encoded surrogate") << QByteArray("[S]\rk = \xED\xA0\x80\n") << 2 << "UTF-8";
    // Section names are case-sensitive, so the second header is no duplicate. The indented line
    // has no key to continue and is judged as a line without a delimiter.
    QTest::newRow("lower-case header is another section, so CH3 twice is fine but [ch3] line bad")
        << QByteArray("[CH3]\n[ch3]\n bad line\n") << 3 << "bad line";
}

void TestSettings::loadErrors()
{
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QString, reasonPart);

    // The text is parsed from memory, and the path serves as the name that the failure has to
    // show.
    const Expected<IniFile, Failure> loaded = IniFile::parse(file.toStdString(), "/home/u/settings_kelbaru.ini");
    QVERIFY(!loaded);
    // The place is the path and line in the form path:line, while the message below has to name
    // both in its own words.
    QCOMPARE(q(loaded.error().where), QStringLiteral("/home/u/settings_kelbaru.ini:%1").arg(line));
    const QString message = q(loaded.error().text);
    QVERIFY2(message.contains(reasonPart), qPrintable(message));
    QVERIFY2(message.contains(QStringLiteral("/home/u/settings_kelbaru.ini")), qPrintable(message));
    QVERIFY2(message.contains(QStringLiteral("%1 行目").arg(line)), qPrintable(message));
}

// All these files load without error, because both tests that use the rows parse them with
// parseOk. The failures appear when the value is fetched, so a bad percent sign does not spoil the
// rest of a file.
void TestSettings::fetchErrors_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("reasonPart");

    // Unlike keys, sections must match in case: [ch3] does not answer for CH3.
    QTest::newRow("missing section") << QByteArray("[ch3]\nstime=1\n") << "CH3"
                                     << "stime"
                                     << "[CH3] がありません";
    QTest::newRow("missing key") << QByteArray("[CH3]\n") << "CH3"
                                 << "stime"
                                 << "stime がありません";
    QTest::newRow("percent then digit") << QByteArray("[S]\nurl = a%2Fb\n") << "S"
                                        << "url"
                                        << "%2Fb";
    QTest::newRow("trailing percent") << QByteArray("[S]\nk = 100%\n") << "S"
                                      << "k"
                                      << "「%」";
    QTest::newRow("missing reference") << QByteArray("[S]\nk = %(nope)s\n") << "S"
                                       << "k"
                                       << "nope";
    QTest::newRow("unclosed reference") << QByteArray("[S]\nk = %(nope\n") << "S"
                                        << "k"
                                        << "%(nope";
    QTest::newRow("reference without s") << QByteArray("[S]\nk = %(a)d\na=1\n") << "S"
                                         << "k"
                                         << "%(a)d";
    // A reference to itself is reported with the same text as a chain that is too deep.
    QTest::newRow("self reference") << QByteArray("[S]\nk = %(k)s\n") << "S"
                                    << "k"
                                    << "10 段";
    QTest::newRow("eleven levels") << QByteArray("[S]\nk1=%(k2)s\nk2=%(k3)s\nk3=%(k4)s\nk4=%(k5)s\nk5=%(k6)s\n"
                                                 "k6=%(k7)s\nk7=%(k8)s\nk8=%(k9)s\nk9=%(k10)s\nk10=%(k11)s\nk11=%%\n")
                                   << "S"
                                   << "k1"
                                   << "10 段";
    // The bad percent sign is in b, but the failure names a, the key that was asked for.
    QTest::newRow("bad percent in a referenced value") << QByteArray("[S]\na = %(b)s\nb = 5%\n") << "S"
                                                       << "a"
                                                       << "%";
}

void TestSettings::fetchErrors()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, reasonPart);

    const IniFile ini = parseOk(file);
    const Expected<std::string, Failure> value = ini.get(section.toStdString(), key.toStdString());
    QVERIFY(!value);
    const QString message = q(value.error().text);
    QVERIFY2(message.contains(QStringLiteral("[%1] %2").arg(section, key)), qPrintable(message));
    QVERIFY2(message.contains(reasonPart), qPrintable(message));
}

void TestSettings::fetchErrorsNameTheirPlace_data()
{
    // Both tests run on the same rows, so a new fetch error is checked for its message and for its
    // place at once.
    fetchErrors_data();
}

// The place is the section and key apart from the sentence, and the reason alone is what the sentence says of them.
void TestSettings::fetchErrorsNameTheirPlace()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, reasonPart);

    const Expected<std::string, Failure> value = parseOk(file).get(section.toStdString(), key.toStdString());
    QVERIFY(!value);
    QCOMPARE(q(value.error().where), QStringLiteral("[%1] %2").arg(section, key));
    const QString reason = q(fetchReason(value.error()));
    QVERIFY2(reason.contains(reasonPart), qPrintable(reason));
    // The reason must not carry the opening words of the full sentence, otherwise they would
    // appear twice when the sentence is built from it.
    QVERIFY2(!reason.contains(QStringLiteral("設定ファイル")), qPrintable(reason));
    // The reason is appended after arg() has filled in the names. A reason may contain text such
    // as "%2Fb", which arg() would take for a place marker.
    QCOMPARE(q(value.error().text), QStringLiteral("設定ファイルの [%1] %2: ").arg(section, key) + reason);
    // Building a failure again from section, key and reason must give the same sentence, so
    // callers can take it apart and reassemble it.
    QCOMPARE(q(fetchFailure(section.toStdString(), key.toStdString(), fetchReason(value.error())).text),
             q(value.error().text));
}

// A file that cannot be read at all is the place itself, with no line.
void TestSettings::unreadableFileIsTheFailuresPlace()
{
    QVERIFY(m_dir.isValid());
    const QString folder = m_dir.filePath(QStringLiteral("a folder.ini"));
    // A directory with the name of a settings file exists but cannot be read as one.
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("a folder.ini")));
    const Expected<IniFile, Failure> loaded = IniFile::load(QFile::encodeName(folder).toStdString());
    QVERIFY(!loaded);
    QCOMPARE(q(loaded.error().where), folder);
    QCOMPARE(q(loaded.error().text), QStringLiteral("設定ファイル %1: 設定ファイルではなくフォルダです").arg(folder));
}

// A missing file is a success with no sections, not an error. Callers tell it from an empty file
// by fileFound(), and fetching from it fails as for a missing section.
void TestSettings::missingFileGivesEmptySettings()
{
    const Expected<IniFile, Failure> loaded = IniFile::load("/nonexistent/settings_kelbaru.ini");
    QVERIFY(loaded);
    QVERIFY(!loaded.value().fileFound());
    QVERIFY(loaded.value().sections().empty());
    QVERIFY(!loaded.value().get("CH1", "week_comment"));

    // A path through a file names nothing either.
    const Expected<IniFile, Failure> underFile = IniFile::load("/dev/null/settings_kelbaru.ini");
    // /dev/null is not a directory, so the system reports a different error from the one for a
    // missing file. Both must count as not found.
    QVERIFY(underFile);
    QVERIFY(!underFile.value().fileFound());
}

void TestSettings::unreadableFiles_data()
{
    // The helper has to provide the columns path and reasonPart and may place its files in the
    // shared directory.
    testsupport::addUnreadableFileRows(m_dir);
}

void TestSettings::unreadableFiles()
{
    QFETCH(QString, path);
    QFETCH(QString, reasonPart);

    // Root can read a file whatever its permission bits say, so the expected error would not
    // occur. The check depends on the tag given by the helper.
    if (QByteArray(QTest::currentDataTag()) == "no permission" && ::geteuid() == 0) {
        QSKIP("permissions do not bind root");
    }
    const ChildLoad load = loadInChild(QFile::encodeName(path));
    // How the load ended is checked first, since the outcome may be empty or cut short if the
    // child did not finish.
    QVERIFY2(load.end == ChildLoad::End::finished, describe(load));
    QVERIFY2(load.outcome.startsWith(QStringLiteral("error: ")), qPrintable(load.outcome));
    QVERIFY2(load.outcome.contains(reasonPart), qPrintable(load.outcome));
    QVERIFY2(load.outcome.contains(QStringLiteral("設定ファイル %1: ").arg(path)), qPrintable(load.outcome));
}

void TestSettings::fileAtTheSizeLimitLoads()
{
    QVERIFY(m_dir.isValid());
    QFile file(m_dir.filePath(QStringLiteral("limit.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The zero bytes that fill the rest stay on the comment line.
    QVERIFY(file.write("[S]\nk = v\n#") > 0);
    // Growing the file to exactly maxFileBytes tests that the limit itself is still allowed.
    QVERIFY(file.resize(static_cast<qint64>(IniFile::maxFileBytes)));
    file.close();
    const Expected<IniFile, Failure> loaded = IniFile::load(QFile::encodeName(file.fileName()).toStdString());
    QVERIFY2(loaded, loaded ? "" : loaded.error().text.c_str());
    QCOMPARE(q(loaded.value().get("S", "k").value()), QStringLiteral("v"));
}

// Keys come in lower case: the section's own in file order, then the DEFAULT keys it lacks. For S,
// B from DEFAULT is hidden by b, which leaves z at the end. DEFAULT itself is not listed among the
// sections.
void TestSettings::keysListOwnThenDefault()
{
    const IniFile ini = parseOk("[DEFAULT]\nz = 1\nB = 2\n[S]\nb = own\nA = 3\n[T]\n");
    QCOMPARE(ini.keys("S"), (std::vector<std::string>{"b", "a", "z"}));
    QCOMPARE(ini.keys("T"), (std::vector<std::string>{"z", "b"}));
    QCOMPARE(ini.sections(), (std::vector<std::string>{"S", "T"}));
    QCOMPARE(ini.lineOf("S", "A"), 6);
    QCOMPARE(ini.lineOf("T", "z"), 2);
    QCOMPARE(ini.lineOf("T", "nope"), 0);
}

void TestSettings::hundredThousandKeys()
{
    // One section of 60,000 keys, 4,000 sections of ten, a DEFAULT of a thousand, and a value that refers to
    // most of the big section's keys: lookups must find each of them, whatever the file's size.
    constexpr int bigKeys = 60000;
    constexpr int smallSections = 4000;
    constexpr int defaultKeys = 1000;
    constexpr int references = 59000;
    std::string text = "[DEFAULT]\n";
    for (int i = 0; i < defaultKeys; ++i) {
        text += "d" + std::to_string(i) + " = 既定" + std::to_string(i) + "\n";
    }
    text += "[BIG]\njoined = ";
    std::string joined;
    // The references use a capital K while the keys are written with a small k, and they stand
    // before the keys they name. Each adds at most 8 bytes, so the joined value stays below
    // 472,000 bytes.
    for (int i = 0; i < references; ++i) {
        text += "%(K" + std::to_string(i) + ")s";
        joined += "値" + std::to_string(i);
    }
    text += "\n";
    for (int i = 0; i < bigKeys; ++i) {
        text += "k" + std::to_string(i) + " = 値" + std::to_string(i) + "\n";
    }
    for (int s = 0; s < smallSections; ++s) {
        text += "[S" + std::to_string(s) + "]\n";
        for (int i = 0; i < 10; ++i) {
            // Every tenth section overrides one DEFAULT key.
            text += (i == 0 && s % 10 == 0 ? "d" + std::to_string(s / 10) : "x" + std::to_string(i)) + " = "
                + std::to_string(s * 10 + i) + "\n";
        }
    }
    const int bigHeaderLine = defaultKeys + 2;
    const IniFile ini = parseOk(QByteArray::fromStdString(text));

    QCOMPARE(static_cast<int>(ini.sections().size()), 1 + smallSections);
    QCOMPARE(q(ini.sections()[1]), QStringLiteral("S0"));
    const std::vector<std::string> bigKeyList = ini.keys("BIG");
    // The joined key, the 60,000 numbered keys and the thousand inherited ones make 61,001. The
    // joined key comes first, which is why k0 is looked for at index 1.
    QCOMPARE(static_cast<int>(bigKeyList.size()), 1 + bigKeys + defaultKeys);
    for (int i = 0; i < bigKeys; ++i) {
        const std::string key = "k" + std::to_string(i);
        QCOMPARE(bigKeyList[static_cast<std::size_t>(i) + 1], key);
        const Expected<std::string, Failure> value = ini.get("BIG", "K" + std::to_string(i));
        QVERIFY(value);
        QCOMPARE(value.value(), "値" + std::to_string(i));
        QCOMPARE(ini.lineOf("BIG", key), bigHeaderLine + 2 + i);
    }
    QCOMPARE(bigKeyList.back(), std::string("d999"));
    const Expected<std::string, Failure> expanded = ini.get("BIG", "joined");
    QVERIFY2(expanded, expanded ? "" : expanded.error().text.c_str());
    QVERIFY(expanded.value() == joined);

    for (int s = 0; s < smallSections; ++s) {
        const std::string section = "S" + std::to_string(s);
        const std::vector<std::string> keys = ini.keys(section);
        // Ten own keys, then the DEFAULT keys the section lacks.
        QCOMPARE(static_cast<int>(keys.size()), 10 + defaultKeys - (s % 10 == 0 ? 1 : 0));
        // The ninth x key is present in all small sections, because the override replaces just x0.
        QCOMPARE(ini.get(section, "x9").value(), std::to_string(s * 10 + 9));
        const std::string overridden = "d" + std::to_string(s / 10);
        // Section S30 overrides d3 with "300", while S31 asks for the same d3 and gets the DEFAULT
        // text.
        QCOMPARE(ini.get(section, overridden).value(),
                 s % 10 == 0 ? std::to_string(s * 10) : "既定" + std::to_string(s / 10));
    }
    QCOMPARE(ini.get("S3999", "d5").value(), std::string("既定5"));
    QCOMPARE(ini.lineOf("S3999", "d5"), 7);
    QVERIFY(!ini.hasSection("S4000"));
}

void TestSettings::hugeExpansionIsBounded()
{
    // Every level doubles the text nine times: 2^90 characters if nothing stopped it.
    QByteArray file = "[S]\nk0 = xxxxxxxxxxxxxxxx\n";
    for (int level = 1; level <= 10; ++level) {
        file += "k" + QByteArray::number(level) + " = %%";
        // 512 references per level are the nine doublings. The source stays at about 30,000 bytes
        // and loads normally, since the growth would happen during the fetch.
        for (int i = 0; i < 512; ++i) {
            file += "%(k" + QByteArray::number(level - 1) + ")s";
        }
        file += "\n";
    }
    const IniFile ini = parseOk(file);
    const Expected<std::string, Failure> value = ini.get("S", "k10");
    QVERIFY(!value);
    QVERIFY(q(fetchReason(value.error())).contains(QStringLiteral("長すぎ")));
}

void TestSettings::wholeNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qlonglong>("expected");

    QTest::newRow("plain") << "15" << true << 15LL;
    QTest::newRow("blanks around") << " \t15 " << true << 15LL;
    QTest::newRow("ideographic space around") << QStringLiteral("\u300015\u3000") << true << 15LL;
    QTest::newRow("plus") << "+8" << true << 8LL;
    QTest::newRow("minus") << "-1" << true << -1LL;
    QTest::newRow("leading zeros") << "007" << true << 7LL;
    QTest::newRow("full-width") << QStringLiteral("\uFF11\uFF15") << true << 15LL;
    QTest::newRow("mixed widths") << QStringLiteral("1\uFF10") << true << 10LL;
    QTest::newRow("underscore between digits") << "1_000" << true << 1000LL;
    QTest::newRow("largest") << "9223372036854775807" << true << 9223372036854775807LL;
    // Written as a subtraction because 9223372036854775808 does not fit a long long before the
    // minus sign is applied.
    QTest::newRow("smallest") << "-9223372036854775808" << true << (-9223372036854775807LL - 1);
    QTest::newRow("too large") << "9223372036854775808" << false << 0LL;
    QTest::newRow("far too large") << "99999999999999999999999" << false << 0LL;
    QTest::newRow("empty") << "" << false << 0LL;
    QTest::newRow("only blanks") << "   " << false << 0LL;
    QTest::newRow("decimal point") << "1.5" << false << 0LL;
    QTest::newRow("unit") << "15min" << false << 0LL;
    QTest::newRow("blank after sign") << "- 1" << false << 0LL;
    QTest::newRow("double underscore") << "1__0" << false << 0LL;
    QTest::newRow("leading underscore") << "_1" << false << 0LL;
    QTest::newRow("trailing underscore") << "1_" << false << 0LL;
    QTest::newRow("underscore after sign") << "-_1" << false << 0LL;
    QTest::newRow("sign alone") << "+" << false << 0LL;
    // Full-width digits are accepted, but the sign has to be ASCII.
    QTest::newRow("full-width plus") << QStringLiteral("\uFF0B1") << false << 0LL;
    QTest::newRow("two numbers") << "1 2" << false << 0LL;
    // The literal is split because 5 is a hexadecimal digit and would be taken into the \x1c
    // escape.
    QTest::newRow("file separator is no blank here") << "\x1c"
                                                        "5"
                                                     << false << 0LL;
}

void TestSettings::wholeNumbers()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(qlonglong, expected);

    const Expected<std::int64_t, Failure> n = parseWholeNumber(text.toStdString());
    QCOMPARE(n.ok(), valid);
    if (valid) {
        // QCOMPARE needs the same type on both sides, and std::int64_t may be long rather than
        // long long.
        QCOMPARE(static_cast<qlonglong>(n.value()), expected);
    } else {
        // The message has to quote the rejected input. Empty and blank inputs have nothing to
        // quote and are exempt.
        QVERIFY(q(n.error().text).contains(text.trimmed()) || text.trimmed().isEmpty());
    }
}

void TestSettings::timesOfDay_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("seconds");

    QTest::newRow("HH:MM") << "06:45" << true << 6 * 3600 + 45 * 60;
    QTest::newRow("H:MM") << "6:45" << true << 6 * 3600 + 45 * 60;
    QTest::newRow("HH:MM:SS") << "23:59:30" << true << 23 * 3600 + 59 * 60 + 30;
    QTest::newRow("H:MM:SS") << "7:00:05" << true << 7 * 3600 + 5;
    QTest::newRow("midnight") << "00:00" << true << 0;
    // The result is 9 * 3600 + 30 * 60 = 34200 seconds, with the ideographic space and the tab
    // around the time ignored.
    QTest::newRow("blanks around") << QStringLiteral(" \u300009:30\t") << true << 9 * 3600 + 30 * 60;
    QTest::newRow("hour 24") << "24:00" << false << 0;
    QTest::newRow("minute 60") << "12:60" << false << 0;
    QTest::newRow("second 60") << "12:00:60" << false << 0;
    // Minutes need two digits, whereas the hour may have one or two, as "6:45" above and "006:45"
    // below show.
    QTest::newRow("one-digit minute") << "6:5" << false << 0;
    QTest::newRow("three-digit hour") << "006:45" << false << 0;
    QTest::newRow("no colon") << "0645" << false << 0;
    QTest::newRow("dot") << "06.45" << false << 0;
    QTest::newRow("am/pm") << "6:45 AM" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    // Full-width digits are refused here, although parseWholeNumber takes them.
    QTest::newRow("full-width digits") << QStringLiteral("\uFF10\uFF16:\uFF14\uFF15") << false << 0;
    QTest::newRow("negative") << "-1:00" << false << 0;
    QTest::newRow("four fields") << "1:00:00:00" << false << 0;
}

void TestSettings::timesOfDay()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, seconds);

    const Expected<TimeOfDay, Failure> t = parseTimeOfDay(text.toStdString());
    QCOMPARE(t.ok(), valid);
    if (valid) {
        QCOMPARE(t.value().secondsSinceMidnight(), seconds);
    } else {
        // Whatever was wrong, the message has to state the expected form, hours and minutes with a
        // colon.
        QVERIFY2(q(t.error().text).contains(QStringLiteral("時:分")), t.error().text.c_str());
    }
}

void TestSettings::commandLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("plain") << "ffmpeg" << QStringList{"ffmpeg"};
    // A run of blanks and tabs separates once, so two spaces do not produce an empty argument.
    QTest::newRow("options") << "ffmpeg  -loglevel\terror" << QStringList{"ffmpeg", "-loglevel", "error"};
    QTest::newRow("quoted path with blank")
        << "\"/opt/my tools/ffmpeg\" -hide_banner" << QStringList{"/opt/my tools/ffmpeg", "-hide_banner"};
    // Quotes group text without ending the argument, so the part before them and the quoted part
    // form one.
    QTest::newRow("quote joins neighbours")
        << "title=\"Programme A 20261215\"" << QStringList{"title=Programme A 20261215"};
    // A backslash escapes nothing, which lets Windows paths through unchanged.
    QTest::newRow("backslash is ordinary")
        << "C:\\ffmpeg\\bin\\ffmpeg.exe" << QStringList{"C:\\ffmpeg\\bin\\ffmpeg.exe"};
    // Empty quotes are the way to pass an empty argument, while blanks alone yield none.
    QTest::newRow("empty quotes") << "a \"\" b" << QStringList{"a", "", "b"};
    QTest::newRow("unclosed quote runs to end") << "a \"b c" << QStringList{"a", "b c"};
    QTest::newRow("blank only") << "  \t " << QStringList{};
}

void TestSettings::commandLine()
{
    QFETCH(QString, line);
    QFETCH(QStringList, expected);

    QStringList actual;
    for (const std::string& argument : splitCommandLine(line.toStdString())) {
        actual << q(argument);
    }
    QCOMPARE(actual, expected);
}

// Runs the tests without creating a Qt application object. The include below brings in the
// generated meta-object code, which a Q_OBJECT class defined in a .cpp file needs in order to
// link.
QTEST_APPLESS_MAIN(TestSettings)
#include "tst_settings.moc"
