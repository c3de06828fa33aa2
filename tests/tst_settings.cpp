#include "settings/command_line.h"
#include "settings/ini_file.h"
#include "settings/time_of_day.h"
#include "settings/whole_number.h"

#include <QTest>

namespace {

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

IniFile parseOk(const QByteArray& text)
{
    Expected<IniFile, LoadError> loaded = IniFile::parse(text.toStdString(), "test.ini");
    if (!loaded) {
        qFatal("unexpected load error: %s", loaded.error().message().c_str());
    }
    return std::move(loaded).value();
}

} // namespace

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
    void missingFileGivesEmptySettings();
    void keysListOwnThenDefault();
    void hugeExpansionIsBounded();
    void wholeNumbers_data();
    void wholeNumbers();
    void timesOfDay_data();
    void timesOfDay();
    void commandLine_data();
    void commandLine();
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
    QTest::newRow("first delimiter wins") << QByteArray("[S]\na:b=c\n") << "S"
                                          << "a"
                                          << "b=c";
    QTest::newRow("key in capitals") << QByteArray("[CH3]\nSTIME = 07:00\n") << "CH3"
                                     << "stime"
                                     << "07:00";
    QTest::newRow("fetch in capitals") << QByteArray("[CH3]\nstime = 07:00\n") << "CH3"
                                       << "StTime"
                                       << "";
    QTest::newRow("BOM skipped") << QByteArray("\xEF\xBB\xBF[CH1]\nk = v\n") << "CH1"
                                 << "k"
                                 << "v";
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
    QTest::newRow("empty key line starts with a break") << QByteArray("[CH1]\nweek_comment =\n  one\n  two\n") << "CH1"
                                                        << "week_comment"
                                                        << "\none\ntwo";
    QTest::newRow("blank lines inside kept, at end dropped") << QByteArray("[S]\nk = a\n\n  b\n\n\n[T]\n") << "S"
                                                             << "k"
                                                             << "a\n\nb";
    QTest::newRow("comment inside a value does not end it") << QByteArray("[S]\nk = a\n  # note\n  b\n") << "S"
                                                            << "k"
                                                            << "a\nb";
    QTest::newRow("tab counts as one blank") << QByteArray("[S]\n k = a\n\tb = c\n") << "S"
                                             << "k"
                                             << "a";
    QTest::newRow("deeper than a tab") << QByteArray("[S]\n\tk = a\n\t b\n") << "S"
                                       << "k"
                                       << "a\nb";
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
    QTest::newRow("reference chain") << QByteArray("[S]\na = %(b)s!\nb = %(c)s%%\nc = z\n") << "S"
                                     << "a"
                                     << "z%!";
    QTest::newRow("ten levels") << QByteArray("[S]\nk1=%(k2)s\nk2=%(k3)s\nk3=%(k4)s\nk4=%(k5)s\nk5=%(k6)s\n"
                                              "k6=%(k7)s\nk7=%(k8)s\nk8=%(k9)s\nk9=%(k10)s\nk10=%%end\n")
                                << "S"
                                << "k1"
                                << "%end";
    QTest::newRow("Japanese") << QByteArray("[CH1]\nchannel = まいにち英会話\n") << "CH1"
                              << "channel"
                              << "まいにち英会話";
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
    const Expected<std::string, FetchError> value = ini.get(section.toStdString(), key.toStdString());
    if (QByteArray(QTest::currentDataTag()) == "fetch in capitals") {
        QVERIFY(!value); // StTime is not stime: keys are case-insensitive, not fuzzy
        QVERIFY(ini.get("CH3", "STIME"));
        QCOMPARE(q(ini.get("CH3", "STIME").value()), QStringLiteral("07:00"));
        return;
    }
    QVERIFY2(value, value ? "" : value.error().message().c_str());
    QCOMPARE(q(value.value()), expected);
}

void TestSettings::loadErrors_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("reasonPart");

    QTest::newRow("key before first section") << QByteArray("# c\nk = v\n[S]\n") << 2 << "より前";
    QTest::newRow("line without delimiter") << QByteArray("[S]\nk = v\nnonsense\n") << 3 << "nonsense";
    QTest::newRow("empty key") << QByteArray("[S]\n= v\n") << 2 << "キーの名前";
    QTest::newRow("duplicate section") << QByteArray("[S]\n[T]\n[S]\n") << 3 << "[S] が二度";
    QTest::newRow("duplicate key any case") << QByteArray("[CH1]\nstime = 1\nSTIME = 2\n") << 3 << "stime";
    QTest::newRow("duplicate key across DEFAULT headers")
        << QByteArray("[DEFAULT]\nk=1\n[S]\n[DEFAULT]\nK=2\n") << 5 << "[DEFAULT]";
    QTest::newRow("invalid UTF-8") << QByteArray("[S]\nk = \xFF\n") << 2 << "UTF-8";
    QTest::newRow("overlong UTF-8") << QByteArray("[S]\n\nk = \xC0\xAF\n") << 3 << "UTF-8";
    QTest::newRow("encoded surrogate") << QByteArray("[S]\rk = \xED\xA0\x80\n") << 2 << "UTF-8";
    QTest::newRow("lower-case header is another section, so CH3 twice is fine but [ch3] line bad")
        << QByteArray("[CH3]\n[ch3]\n bad line\n") << 3 << "bad line";
}

void TestSettings::loadErrors()
{
    QFETCH(QByteArray, file);
    QFETCH(int, line);
    QFETCH(QString, reasonPart);

    const Expected<IniFile, LoadError> loaded = IniFile::parse(file.toStdString(), "/home/u/settings_kelbaru.ini");
    QVERIFY(!loaded);
    QCOMPARE(loaded.error().line, line);
    const QString message = q(loaded.error().message());
    QVERIFY2(message.contains(reasonPart), qPrintable(message));
    QVERIFY2(message.contains(QStringLiteral("/home/u/settings_kelbaru.ini")), qPrintable(message));
    QVERIFY2(message.contains(QStringLiteral("%1 行目").arg(line)), qPrintable(message));
}

void TestSettings::fetchErrors_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("reasonPart");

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
    QTest::newRow("self reference") << QByteArray("[S]\nk = %(k)s\n") << "S"
                                    << "k"
                                    << "10 段";
    QTest::newRow("eleven levels") << QByteArray("[S]\nk1=%(k2)s\nk2=%(k3)s\nk3=%(k4)s\nk4=%(k5)s\nk5=%(k6)s\n"
                                                 "k6=%(k7)s\nk7=%(k8)s\nk8=%(k9)s\nk9=%(k10)s\nk10=%(k11)s\nk11=%%\n")
                                   << "S"
                                   << "k1"
                                   << "10 段";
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
    const Expected<std::string, FetchError> value = ini.get(section.toStdString(), key.toStdString());
    QVERIFY(!value);
    const QString message = q(value.error().message());
    QVERIFY2(message.contains(QStringLiteral("[%1] %2").arg(section, key)), qPrintable(message));
    QVERIFY2(message.contains(reasonPart), qPrintable(message));
}

void TestSettings::missingFileGivesEmptySettings()
{
    const Expected<IniFile, LoadError> loaded = IniFile::load("/nonexistent/settings_kelbaru.ini");
    QVERIFY(loaded);
    QVERIFY(!loaded.value().fileFound());
    QVERIFY(loaded.value().sections().empty());
    QVERIFY(!loaded.value().get("CH1", "week_comment"));
}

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

void TestSettings::hugeExpansionIsBounded()
{
    // Every level doubles the text nine times: 2^90 characters if nothing stopped it.
    QByteArray file = "[S]\nk0 = xxxxxxxxxxxxxxxx\n";
    for (int level = 1; level <= 10; ++level) {
        file += "k" + QByteArray::number(level) + " = %%";
        for (int i = 0; i < 512; ++i) {
            file += "%(k" + QByteArray::number(level - 1) + ")s";
        }
        file += "\n";
    }
    const IniFile ini = parseOk(file);
    const Expected<std::string, FetchError> value = ini.get("S", "k10");
    QVERIFY(!value);
    QVERIFY(q(value.error().reason).contains(QStringLiteral("長すぎ")));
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
    QTest::newRow("full-width plus") << QStringLiteral("\uFF0B1") << false << 0LL;
    QTest::newRow("two numbers") << "1 2" << false << 0LL;
    QTest::newRow("file separator is no blank here") << "\x1c"
                                                        "5"
                                                     << false << 0LL;
}

void TestSettings::wholeNumbers()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(qlonglong, expected);

    const Expected<std::int64_t, std::string> n = parseWholeNumber(text.toStdString());
    QCOMPARE(n.ok(), valid);
    if (valid) {
        QCOMPARE(static_cast<qlonglong>(n.value()), expected);
    } else {
        QVERIFY(q(n.error()).contains(text.trimmed()) || text.trimmed().isEmpty());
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
    QTest::newRow("blanks around") << QStringLiteral(" \u300009:30\t") << true << 9 * 3600 + 30 * 60;
    QTest::newRow("hour 24") << "24:00" << false << 0;
    QTest::newRow("minute 60") << "12:60" << false << 0;
    QTest::newRow("second 60") << "12:00:60" << false << 0;
    QTest::newRow("one-digit minute") << "6:5" << false << 0;
    QTest::newRow("three-digit hour") << "006:45" << false << 0;
    QTest::newRow("no colon") << "0645" << false << 0;
    QTest::newRow("dot") << "06.45" << false << 0;
    QTest::newRow("am/pm") << "6:45 AM" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("full-width digits") << QStringLiteral("\uFF10\uFF16:\uFF14\uFF15") << false << 0;
    QTest::newRow("negative") << "-1:00" << false << 0;
    QTest::newRow("four fields") << "1:00:00:00" << false << 0;
}

void TestSettings::timesOfDay()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, seconds);

    const Expected<TimeOfDay, std::string> t = parseTimeOfDay(text.toStdString());
    QCOMPARE(t.ok(), valid);
    if (valid) {
        QCOMPARE(t.value().secondsSinceMidnight(), seconds);
    } else {
        QVERIFY2(q(t.error()).contains(QStringLiteral("時:分")), t.error().c_str());
    }
}

void TestSettings::commandLine_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("plain") << "ffmpeg" << QStringList{"ffmpeg"};
    QTest::newRow("options") << "ffmpeg  -loglevel\terror" << QStringList{"ffmpeg", "-loglevel", "error"};
    QTest::newRow("quoted path with blank")
        << "\"/opt/my tools/ffmpeg\" -hide_banner" << QStringList{"/opt/my tools/ffmpeg", "-hide_banner"};
    QTest::newRow("quote joins neighbours")
        << "title=\"Programme A 20261215\"" << QStringList{"title=Programme A 20261215"};
    QTest::newRow("backslash is ordinary")
        << "C:\\ffmpeg\\bin\\ffmpeg.exe" << QStringList{"C:\\ffmpeg\\bin\\ffmpeg.exe"};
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

QTEST_APPLESS_MAIN(TestSettings)
#include "tst_settings.moc"
