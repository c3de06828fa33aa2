// The settings file read once into typed values: what each value becomes, what one bad value spoils, and the
// week_table rows everything else asks.

#include "recording/week_pattern.h"
#include "settings/ini_file.h"
#include "settings/recorder_settings.h"
#include "settings/settings_check.h"
#include "settings/week_table.h"
#include "settings/whole_number.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <limits>

namespace {

// Checks how a settings text becomes typed values, findings and per-slot verdicts. Tests built on
// fixture() edit a known-good text, parsed() loads it and readRecorderSettings() types it; a few
// call the checks or the week table directly. The helpers then flatten findings, failures and
// timetable entries into strings, so a failed comparison prints readable text. Expected messages
// carry line numbers, which hold only while the fixture's layout and the key order here stay as
// they are. Apart from HOME, which one test changes and puts back, the tests share no changing
// state.
const QList<QByteArray> slotKeys = {"channel",    "stime",        "dulation",  "file_name",
                                    "week_table", "week_comment", "back_color"};

// A file of good values whose lines never move: SECTION1 on lines 1 to 4, slot n's header on line 5 + 8 (n - 1)
// and its keys below in the order of slotKeys. A removed key or section leaves comment lines in its place.
//
// Each change is "SECTION.key=value", "SECTION.key" to remove the key, or "SECTION" to remove the section. Slot n
// is 「番組n」 at (n + 5):15 for 5n minutes with week_table (n - 1) % 9, so slot 9 is pattern 8.
QByteArray fixture(const QList<QByteArray>& changes)
{
    // The values are keyed "SECTION.key", the same form the changes use, so a change simply
    // overwrites a default before any text is written.
    QMap<QByteArray, QByteArray> values;
    // The program has to exist and be executable, or the unchanged fixture would already produce a
    // finding. The quotes also put the command splitting to work: this value becomes the three
    // words /bin/sh, -loglevel and error.
    values["SECTION1.ffmpegdir"] = "\"/bin/sh\" -loglevel error";
    // tempPath() gives a folder that exists but has no slash at its end, and data4 is refused
    // without one, so the slash is added here.
    values["SECTION1.data4"] = QFile::encodeName(QDir::tempPath()) + "/";
    values["SECTION1.streamurl"] = "http://127.0.0.1/live";
    for (int n = 1; n <= 10; ++n) {
        const QByteArray section = "CH" + QByteArray::number(n) + ".";
        const QByteArray number = QByteArray::number(n);
        values[section + "channel"] = "番組" + number;
        values[section + "stime"] = QByteArray::number(n + 5) + ":15";
        values[section + "dulation"] = QByteArray::number(5 * n);
        values[section + "file_name"] = "f" + number;
        // The modulo wraps after slot 9: slot 9 gets 8, the interval pattern, and slot 10 gets 0
        // again, so the ten slots cover the whole table.
        values[section + "week_table"] = QByteArray::number((n - 1) % 9);
        values[section + "week_comment"] = "説明" + number;
        values[section + "back_color"] = "background-color: #ff" + number;
    }
    // Removals are kept apart from the values and looked up while writing, so a removal wins over
    // a new value for the same key, whatever their order in the list.
    QSet<QByteArray> removed;
    for (const QByteArray& change : changes) {
        // The split is at the first '=', so a value may itself contain one. A key that is not
        // among those written below ends up in the map but never in the text, which makes such a
        // change silently do nothing.
        const int equals = change.indexOf('=');
        if (equals < 0) {
            removed.insert(change);
        } else {
            values[change.left(equals)] = change.mid(equals + 1);
        }
    }
    QByteArray text;
    // Writes one line for the header and one for each key, whether they are present or removed. In
    // a removed section the keys turn into comment lines too; otherwise they would fall under the
    // section before it.
    auto section = [&](const QByteArray& name, const QList<QByteArray>& keys) {
        const bool gone = removed.contains(name);
        text += gone ? "# -\n" : "[" + name + "]\n";
        for (const QByteArray& key : keys) {
            const QByteArray id = name + "." + key;
            text += gone || removed.contains(id) ? "# -\n" : key + " = " + values[id] + "\n";
        }
    };
    section("SECTION1", {"ffmpegdir", "data4", "streamurl"});
    for (int n = 1; n <= 10; ++n) {
        section("CH" + QByteArray::number(n), slotKeys);
    }
    return text;
}

// Takes the text with its length, so NUL characters reach the parser. A text that does not load is
// a mistake in the test itself, and qFatal ends the whole program instead of failing one row.
IniFile parsed(const QByteArray& text)
{
    Expected<IniFile, Failure> loaded = IniFile::parse(std::string(text.constData(), text.size()), "test.ini");
    if (!loaded) {
        qFatal("fixture does not load: %s", loaded.error().text.c_str());
    }
    return std::move(loaded).value();
}

// The length is passed on, so a NUL inside the text survives and can be compared instead of
// cutting the string short.
QString q(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Literals that may hold NUL characters.
template <std::size_t N>
QString withNul(const char (&text)[N])
{
    // N counts the terminator the compiler adds, and N - 1 drops just that one: "a\0" is an array
    // of 3 and gives 2 characters, the letter and the written NUL.
    return QString::fromUtf8(text, N - 1);
}

// The byte form of withNul(), for changes handed to fixture(). A plain literal converted to
// QByteArray is measured up to its first NUL, so a row written without this would lose the very
// character it is about.
template <std::size_t N>
QByteArray bytes(const char (&text)[N])
{
    return QByteArray(text, N - 1);
}

// Keeps the order of the findings, so comparing the lists also checks the order in which problems
// are reported.
QStringList messages(const std::vector<settings_check::Finding>& findings)
{
    QStringList out;
    for (const settings_check::Finding& finding : findings) {
        out << q(finding.message());
    }
    return out;
}

// No failure becomes an empty string, which is how the data rows write "no verdict".
QString message(const std::optional<Failure>& failure)
{
    return failure ? q(failure->text) : QString();
}

// Every value the recorder could not use: a text that is missing or holds a NUL by its key, a typed value by its
// member (a week_table outside the table counts as unusable).
QStringList unusable(const RecorderSettings& settings)
{
    QStringList out;
    auto text = [&](const SettingText& setting) {
        // A missing text is caught first, so the NUL check only sees a value that is there.
        if (!setting || settings_check::nulProblem(*setting)) {
            out << q(setting.section + "." + setting.key);
        }
    };
    text(settings.station.ffmpegdir);
    text(settings.station.data4);
    text(settings.station.streamurl);
    // Qt's `slots` keyword hides the array from this file, so the slots go by number.
    for (int n = 1; n <= settings_check::slotCount; ++n) {
        const SlotSettings& slot = settings.slot(n);
        // This is the order of slotKeys, followed below by pattern, startTime and minutes. The
        // result is compared as a list, so expected rows must follow the same order, as wholeSlot7
        // does.
        for (const SettingText* setting : {&slot.title, &slot.startText, &slot.durationText, &slot.fileBase,
                                           &slot.patternText, &slot.comment, &slot.buttonStyle}) {
            text(*setting);
        }
        const QString section = q(slot.section);
        // A readable number outside the table, such as 9, is still held in slot.pattern, so the
        // row lookup is needed to count it as unusable. The order matters: value() is asked only
        // once the pattern is known to be there.
        if (!slot.pattern || !weekTableRow(slot.pattern.value())) {
            out << section + QStringLiteral(".pattern");
        }
        // This asks whether the reading succeeded, not whether there is a time. Under pattern 8 it
        // succeeds with an empty optional and the slot is not listed.
        if (!slot.startTime) {
            out << section + QStringLiteral(".startTime");
        }
        if (!slot.minutes) {
            out << section + QStringLiteral(".minutes");
        }
    }
    return out;
}

// Turns timetable entries into short texts such as "Mon 06:45" or "every 70000 ms" for comparison.
// Seconds are left out, so two entries that differ only there look the same.
QStringList describe(const std::vector<EntrySpec>& entries)
{
    static const QStringList names = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    QStringList out;
    for (const EntrySpec& entry : entries) {
        const QString time = QStringLiteral("%1:%2")
                                 .arg(entry.time.hour, 2, 10, QLatin1Char('0'))
                                 .arg(entry.time.minute, 2, 10, QLatin1Char('0'));
        switch (entry.kind) {
        case EntrySpec::Kind::Daily:
            out << QStringLiteral("daily ") + time;
            break;
        case EntrySpec::Kind::Weekly:
            // The weekday's enum value is used as an index into names, which relies on Monday
            // being 0 and Sunday 6.
            out << names[static_cast<int>(entry.weekday)] + QLatin1Char(' ') + time;
            break;
        case EntrySpec::Kind::Every:
            out << QStringLiteral("every %1 ms").arg(entry.interval.count());
            break;
        }
    }
    return out;
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name without the ending, which then runs once for each row, so
// both names of a pair must change together. The columns are fetched by name and type, and QFETCH
// has to repeat exactly what addColumn declared.
class TestRecorderSettings : public QObject
{
    Q_OBJECT

private slots:
    void typedValuesOfANormalFile();
    void badValueSpoilsOnlyItself_data();
    void badValueSpoilsOnlyItself();
    void slotVerdicts_data();
    void slotVerdicts();
    void slotVerdictsNameTheirPlace_data();
    void slotVerdictsNameTheirPlace();
    void valueProblemsNameWhatWasLookedAt_data();
    void valueProblemsNameWhatWasLookedAt();
    void missingWindowValue_data();
    void missingWindowValue();
    void ffmpegCommand_data();
    void ffmpegCommand();
    void weekTableRows_data();
    void weekTableRows();
    void weekTableTexts_data();
    void weekTableTexts();
    void patternMessagesNameTheRange();
    void homeFolder_data();
    void homeFolder();
    void marginsComeFromTheSlotThenSection1_data();
    void marginsComeFromTheSlotThenSection1();
};

void TestRecorderSettings::typedValuesOfANormalFile()
{
    // With no changes the fixture must give no findings at all. Every other test built on it
    // depends on this, since any extra finding would show up in its rows.
    const RecorderSettings settings = readRecorderSettings(parsed(fixture({})));

    QVERIFY2(settings.findings.empty(), qPrintable(messages(settings.findings).join(QLatin1Char('\n'))));
    QCOMPARE(settings.station.fileName, std::string("test.ini"));
    QCOMPARE(settings.station.data4.orEmpty(), QDir::tempPath().toStdString() + "/");
    QCOMPARE(settings.station.data4.line, 3);
    QCOMPARE(settings.station.streamurl.orEmpty(), std::string("http://127.0.0.1/live"));
    // The extra parentheses keep the commas of the braced list from being read as separate macro
    // arguments.
    QCOMPARE(settings.station.ffmpegCommand, (std::vector<std::string>{"/bin/sh", "-loglevel", "error"}));
    QVERIFY(!settings.missingWindowValue());

    for (int n = 1; n <= settings_check::slotCount; ++n) {
        const SlotSettings& slot = settings.slot(n);
        const std::string number = std::to_string(n);
        QCOMPARE(slot.number, n);
        QCOMPARE(slot.section, "CH" + number);
        // slot() counts from 1 like the section names, while slotPresent counts from 0, hence n -
        // 1.
        QVERIFY(settings.slotPresent.at(static_cast<std::size_t>(n - 1)));
        QCOMPARE(slot.title.orEmpty(), "番組" + number);
        QCOMPARE(slot.title.line, 6 + 8 * (n - 1));
        QCOMPARE(slot.fileBase.orEmpty(), "f" + number);
        QCOMPARE(slot.comment.orEmpty(), "説明" + number);
        QCOMPARE(slot.buttonStyle.orEmpty(), "background-color: #ff" + number);
        QVERIFY(slot.pattern);
        QCOMPARE(slot.pattern.value(), std::int64_t((n - 1) % 9));
        QVERIFY(slot.minutes);
        QCOMPARE(slot.minutes.value(), std::int64_t(5 * n));
        // Holds for slot 9 as well: an unused start time is a successful reading of nothing, not a
        // failure.
        QVERIFY(slot.startTime);
        // Pattern 8 ignores the start time, so it has none.
        const std::optional<TimeOfDay>& start = slot.startTime.value();
        QCOMPARE(start.has_value(), slot.pattern.value() != 8);
        if (start) {
            // The hour is n + 5, so slot 3 at 8:15 gives 8 * 3600 + 15 * 60 = 29700 seconds.
            QCOMPARE(start->secondsSinceMidnight(), (n + 5) * 3600 + 15 * 60);
        }
        QCOMPARE(message(slot.whyNotSelectable()), QString());
        QCOMPARE(message(slot.whyNeverDue()), QString());

        // Armed from the typed values, the timetable gets what it gets from the text.
        const auto typed = weekPatternEntries(slot.pattern.value(), slot.startTime.value());
        const auto fromText = weekPatternEntries(slot.pattern.value(), *slot.startText);
        QVERIFY(typed && fromText);
        // Without this, two empty timetables would compare as equal below and the slot would pass
        // although nothing is armed.
        QVERIFY(!typed.value().empty());
        QCOMPARE(describe(typed.value()), describe(fromText.value()));
    }
}

// Each row breaks one or more values and lists the complete findings and the complete set of
// unusable values. Anything else that got spoiled would appear as an extra entry and fail the row.
void TestRecorderSettings::badValueSpoilsOnlyItself_data()
{
    QTest::addColumn<QList<QByteArray>>("changes");
    QTest::addColumn<QStringList>("findings");
    QTest::addColumn<QStringList>("unusable");

    const QString timeForm =
        QStringLiteral("（06:45 や 23:30:00 のように 24 時間制の 時:分 か 時:分:秒 で書いてください）");
    const QStringList wholeSlot7 = {"CH7.channel",    "CH7.stime",        "CH7.dulation",   "CH7.file_name",
                                    "CH7.week_table", "CH7.week_comment", "CH7.back_color", "CH7.pattern",
                                    "CH7.startTime",  "CH7.minutes"};

    QTest::newRow("stime past midnight") << QList<QByteArray>{"CH3.stime=25:00"}
                                         << QStringList{"[CH3] stime（23 行目）: ありえない時刻です: 「25:00」"
                                                        + timeForm + "。この番組は録音されません"}
                                         << QStringList{"CH3.startTime"};
    // Slot 9 has pattern 8, which takes no start time, so even a text that is no time at all gives
    // neither a finding nor an unusable value.
    QTest::newRow("stime unused by pattern 8")
        << QList<QByteArray>{"CH9.stime=いつか"} << QStringList{} << QStringList{};
    QTest::newRow("week_table no number")
        << QList<QByteArray>{"CH3.week_table=x"}
        << QStringList{"[CH3] week_table（26 行目）: 整数ではありません: 「x」（0〜8 "
                       "の番号か、「月水金」のような曜日を書いてください）。この番組は録音されません"}
        << QStringList{"CH3.pattern"};
    // A number that can be read but is not in the table gets its own message, without the hint on
    // how to write the value that 「x」 gets.
    QTest::newRow("week_table 9")
        << QList<QByteArray>{"CH3.week_table=9"}
        << QStringList{"[CH3] week_table（26 行目）: 曜日の番号 9 は 0〜8 の範囲外なので、この番組は録音されません"}
        << QStringList{"CH3.pattern"};
    QTest::newRow("week_table -1")
        << QList<QByteArray>{"CH10.week_table=-1"}
        << QStringList{"[CH10] week_table（82 行目）: 曜日の番号 -1 は 0〜8 の範囲外なので、この番組は録音されません"}
        << QStringList{"CH10.pattern"};
    QTest::newRow("week_table and stime both wrong")
        << QList<QByteArray>{"CH3.week_table=x", "CH3.stime=x"}
        << QStringList{"[CH3] week_table（26 行目）: 整数ではありません: 「x」（0〜8 "
                       "の番号か、「月水金」のような曜日を書いてください）。この番組は録音されません",
                       "[CH3] stime（23 行目）: 時刻として読めません: 「x」" + timeForm + "。この番組は録音されません"}
        << QStringList{"CH3.pattern", "CH3.startTime"};
    // Number 9 arms nothing, so there is no use for a start time: the unreadable stime gives no
    // finding, and CH3.startTime does not count as unusable. With 「x」 in the row above, stime is
    // still checked.
    QTest::newRow("week_table 9 makes stime unused")
        << QList<QByteArray>{"CH3.week_table=9", "CH3.stime=x"}
        << QStringList{"[CH3] week_table（26 行目）: 曜日の番号 9 は 0〜8 の範囲外なので、この番組は録音されません"}
        << QStringList{"CH3.pattern"};
    // The accepted range ends at 10080 minutes, which is 7 * 24 * 60, one week.
    QTest::newRow("dulation zero") << QList<QByteArray>{"CH4.dulation=0"}
                                   << QStringList{"[CH4] dulation（32 行目）: 録音時間 「0」 分では録音できません（1 "
                                                  "から 10080 分までにしてください）"}
                                   << QStringList{"CH4.minutes"};
    QTest::newRow("dulation with a unit")
        << QList<QByteArray>{"CH4.dulation=15分"}
        << QStringList{"[CH4] dulation（32 行目）: 整数ではありません: 「15分」（録音する分数を書いてください）"}
        << QStringList{"CH4.minutes"};
    // The last column is empty because unusable() looks only for texts that are missing or hold a
    // NUL. This text can be read, so the finding is the only trace of the problem.
    QTest::newRow("file_name leaves the folder")
        << QList<QByteArray>{"CH5.file_name=../x"}
        << QStringList{"[CH5] file_name（41 行目）: file_name に / "
                       "は使えません（保存先フォルダの外に保存されてしまいます）: 「../x」"}
        << QStringList{};
    // A missing key has no line, so the place in the message is just the section and the key.
    QTest::newRow("missing key") << QList<QByteArray>{"CH5.file_name"}
                                 << QStringList{"[CH5] file_name: キー file_name がありません"}
                                 << QStringList{"CH5.file_name"};
    QTest::newRow("NUL in a comment") << QList<QByteArray>{bytes("CH2.week_comment=説明\0")}
                                      << QStringList{"[CH2] week_comment（19 行目）: 値に NUL 文字が含まれています"}
                                      << QStringList{"CH2.week_comment"};
    // The NUL is the one finding; the week_table reads as no number, and the stime is still checked.
    QTest::newRow("NUL in week_table") << QList<QByteArray>{bytes("CH2.week_table=1\0")}
                                       << QStringList{"[CH2] week_table（18 行目）: 値に NUL 文字が含まれています"}
                                       << QStringList{"CH2.week_table", "CH2.pattern"};
    // A lone % breaks the reference syntax, so there is no text to use and channel counts as
    // unusable, just like a missing key. The line is still known because the key itself is there.
    QTest::newRow("bad percent in channel")
        << QList<QByteArray>{"CH6.channel=100%"}
        << QStringList{"[CH6] channel（46 行目）: % の後には % か ( が必要です（% そのものは %% と書きます）: 「%」"}
        << QStringList{"CH6.channel"};
    // A missing section is reported once, not again for each of its seven keys, yet all ten of the
    // slot's values are unusable.
    QTest::newRow("section missing") << QList<QByteArray>{"CH7"} << QStringList{"[CH7]: セクション [CH7] がありません"}
                                     << wholeSlot7;
    QTest::newRow("missing data4") << QList<QByteArray>{"SECTION1.data4"}
                                   << QStringList{"[SECTION1] data4: キー data4 がありません"}
                                   << QStringList{"SECTION1.data4"};
    QTest::newRow("NUL in ffmpegdir") << QList<QByteArray>{bytes("SECTION1.ffmpegdir=ffmpeg \0")}
                                      << QStringList{"[SECTION1] ffmpegdir（2 行目）: 値に NUL 文字が含まれています"}
                                      << QStringList{"SECTION1.ffmpegdir"};
    // The message names only the executable, not the -y after it. The command was still split
    // properly, so ffmpegdir is not listed as unusable.
    QTest::newRow("ffmpeg not there") << QList<QByteArray>{"SECTION1.ffmpegdir=/nonexistent/ffmpeg -y"}
                                      << QStringList{"[SECTION1] ffmpegdir（2 行目）: FFmpeg "
                                                     "の実行ファイルがないか、実行できません: 「/nonexistent/ffmpeg」"}
                                      << QStringList{};
    QTest::newRow("stream not http") << QList<QByteArray>{"SECTION1.streamurl=ftp://x/"}
                                     << QStringList{"[SECTION1] streamurl（4 行目）: http:// か https:// "
                                                    "で始まるアドレスではありません: 「ftp://x/」"}
                                     << QStringList{};
    QTest::newRow("SECTION1 missing") << QList<QByteArray>{"SECTION1"}
                                      << QStringList{"[SECTION1]: セクション [SECTION1] がありません"}
                                      << QStringList{"SECTION1.ffmpegdir", "SECTION1.data4", "SECTION1.streamurl"};
    // The changes are given in the order CH8, SECTION1, CH2, but the findings come back as
    // SECTION1, CH2, CH8, so their order follows the file and not the edits.
    QTest::newRow("slots in file order")
        << QList<QByteArray>{"CH8.dulation=0", "SECTION1.streamurl=x", "CH2.stime=x"}
        << QStringList{"[SECTION1] streamurl（4 行目）: http:// か https:// で始まるアドレスではありません: 「x」",
                       "[CH2] stime（15 行目）: 時刻として読めません: 「x」" + timeForm + "。この番組は録音されません",
                       "[CH8] dulation（64 行目）: 録音時間 「0」 分では録音できません（1 から 10080 "
                       "分までにしてください）"}
        << QStringList{"CH2.startTime", "CH8.minutes"};
}

void TestRecorderSettings::badValueSpoilsOnlyItself()
{
    QFETCH(QList<QByteArray>, changes);
    QFETCH(QStringList, findings);
    QFETCH(QStringList, unusable);

    const IniFile ini = parsed(fixture(changes));
    const RecorderSettings settings = readRecorderSettings(ini);
    QCOMPARE(messages(settings.findings), findings);
    // Reading the same IniFile a second time must give the same findings, which shows that the
    // first reading left nothing behind in it.
    QCOMPARE(messages(readRecorderSettings(ini).findings), findings);
    // QFETCH has declared a local variable with the same name, so the helper function can only be
    // reached with the leading colons.
    QCOMPARE(::unusable(settings), unusable);
}

// The rows change only slot 3. The two verdicts answer different questions and may disagree: a
// slot can be selectable and never due, or due and not selectable. An empty string means there is
// nothing against it.
void TestRecorderSettings::slotVerdicts_data()
{
    QTest::addColumn<QList<QByteArray>>("changes");
    QTest::addColumn<QString>("notSelectable");
    QTest::addColumn<QString>("neverDue");
    QTest::addColumn<QString>("summary");

    // Slot 3: 「番組3」, Monday to Wednesday at 8:15, 15 minutes.
    const QString timeForm =
        QStringLiteral("（06:45 や 23:30:00 のように 24 時間制の 時:分 か 時:分:秒 で書いてください）");
    QTest::newRow("usable") << QList<QByteArray>{} << QString() << QString()
                            << "[CH3] 「番組3」 月火水 8:15 から 15 分";
    // A missing length stops the choice but not the timetable, so only the first verdict is
    // filled. The summary shows a question mark where the text is missing.
    QTest::newRow("missing dulation") << QList<QByteArray>{"CH3.dulation"}
                                      << "[CH3] dulation: キー dulation がありません" << QString()
                                      << "[CH3] 「番組3」 月火水 8:15 から ? 分";
    // Both keys are gone and only the first one looked at is named. The missing stime also keeps
    // the slot from ever being due, which the missing dulation does not.
    QTest::newRow("stime is looked at before dulation")
        << QList<QByteArray>{"CH3.dulation", "CH3.stime"} << "[CH3] stime: キー stime がありません"
        << "[CH3] stime: キー stime がありません"
        << "[CH3] 「番組3」 月火水 ? から ? 分";
    QTest::newRow("channel is looked at last")
        << QList<QByteArray>{"CH3.channel", "CH3.week_comment"} << "[CH3] week_comment: キー week_comment がありません"
        << QString() << "[CH3] 「?」 月火水 8:15 から 15 分";
    QTest::newRow("back_color is not needed")
        << QList<QByteArray>{"CH3.back_color"} << QString() << QString() << "[CH3] 「番組3」 月火水 8:15 から 15 分";
    // The verdict is shorter than the finding for the same value: the hint on how to write a
    // week_table and the sentence about not being recorded are both left out.
    QTest::newRow("week_table x") << QList<QByteArray>{"CH3.week_table=x"}
                                  << "[CH3] week_table（26 行目）: 整数ではありません: 「x」"
                                  << "[CH3] week_table（26 行目）: 整数ではありません: 「x」"
                                  << "[CH3] 「番組3」 曜日不明 15 分";
    // The number can be read, so the slot may be chosen, but no row of the table belongs to it and
    // it never becomes due. The summary says so instead of naming days and a time.
    QTest::newRow("week_table 9") << QList<QByteArray>{"CH3.week_table=9"} << QString()
                                  << "[CH3] week_table（26 行目）: 曜日の番号 9 は 0〜8 の範囲外です"
                                  << "[CH3] 「番組3」 録音しません 15 分";
    QTest::newRow("pattern 8 with an unreadable stime") << QList<QByteArray>{"CH3.week_table=8", "CH3.stime=いつか"}
                                                        << QString() << QString() << "[CH3] 「番組3」 70 秒ごと 15 分";
    // The window fetches stime whatever the pattern, so a missing one still stops the choice.
    QTest::newRow("pattern 8 without stime")
        << QList<QByteArray>{"CH3.week_table=8", "CH3.stime"} << "[CH3] stime: キー stime がありません" << QString()
        << "[CH3] 「番組3」 70 秒ごと 15 分";
    // The summary repeats the time as it was written even though it is impossible, so the user can
    // recognise the value.
    QTest::newRow("pattern 1 at 25:00") << QList<QByteArray>{"CH3.week_table=1", "CH3.stime=25:00"}
                                        << "[CH3] stime（23 行目）: ありえない時刻です: 「25:00」" + timeForm
                                        << "[CH3] stime（23 行目）: ありえない時刻です: 「25:00」" + timeForm
                                        << "[CH3] 「番組3」 月火水木金 25:00 から 15 分";
    // Unlike 25:00, a text holding a NUL is not repeated in the summary, which shows a question
    // mark. The verdicts do quote it, NUL included, so the expected texts need withNul().
    QTest::newRow("NUL in stime") << QList<QByteArray>{bytes("CH3.stime=8:15\0")}
                                  << withNul("[CH3] stime（23 行目）: 時刻として読めません: 「8:15\0」") + timeForm
                                  << withNul("[CH3] stime（23 行目）: 時刻として読めません: 「8:15\0」") + timeForm
                                  << "[CH3] 「番組3」 月火水 ? から 15 分";
    QTest::newRow("full-width week_table")
        << QList<QByteArray>{"CH3.week_table=５"} << QString() << QString() << "[CH3] 「番組3」 土日 8:15 から 15 分";
    // Both verdicts check only that the length is there. The unusable 0 is left to the findings,
    // and the summary prints it as written.
    QTest::newRow("dulation unusable but there")
        << QList<QByteArray>{"CH3.dulation=0"} << QString() << QString() << "[CH3] 「番組3」 月火水 8:15 から 0 分";
}

void TestRecorderSettings::slotVerdicts()
{
    QFETCH(QList<QByteArray>, changes);
    QFETCH(QString, notSelectable);
    QFETCH(QString, neverDue);
    QFETCH(QString, summary);

    const RecorderSettings settings = readRecorderSettings(parsed(fixture(changes)));
    const SlotSettings& slot = settings.slot(3);
    QCOMPARE(message(slot.whyNotSelectable()), notSelectable);
    QCOMPARE(message(slot.whyNeverDue()), neverDue);
    QCOMPARE(q(slot.summary()), summary);
    // The neighbours keep their own verdicts.
    for (const int other : {2, 4}) {
        QCOMPARE(message(settings.slot(other).whyNotSelectable()), QString());
        QCOMPARE(message(settings.slot(other).whyNeverDue()), QString());
    }
}

void TestRecorderSettings::slotVerdictsNameTheirPlace_data()
{
    QTest::addColumn<QList<QByteArray>>("changes");
    QTest::addColumn<QString>("notSelectable"); // the place, or empty when the slot can be chosen
    QTest::addColumn<QString>("neverDue"); // the place, or empty when the slot arms an entry

    QTest::newRow("stime missing") << QList<QByteArray>{"CH3.stime"} << "[CH3] stime"
                                   << "[CH3] stime";
    // The two verdicts look at the keys in different orders. With all of them missing, the choice
    // stops at stime and the timetable at week_table.
    QTest::newRow("section missing: stime is asked first") << QList<QByteArray>{"CH3"} << "[CH3] stime"
                                                           << "[CH3] week_table";
    QTest::newRow("channel missing") << QList<QByteArray>{"CH3.channel"} << "[CH3] channel" << QString();
    // A reference to a key that does not exist leaves week_comment without a value, so it stops
    // the choice just as a missing key would.
    QTest::newRow("week_comment through a broken reference")
        << QList<QByteArray>{"CH3.week_comment=%(nowhere)s"} << "[CH3] week_comment" << QString();
    QTest::newRow("week_table unreadable") << QList<QByteArray>{"CH3.week_table=x"} << "[CH3] week_table"
                                           << "[CH3] week_table";
    QTest::newRow("stime unreadable for a weekday pattern")
        << QList<QByteArray>{"CH3.week_table=1", "CH3.stime=25:00"} << "[CH3] stime"
        << "[CH3] stime";
    QTest::newRow("pattern outside the table")
        << QList<QByteArray>{"CH3.week_table=9"} << QString() << "[CH3] week_table";
}

// The place stands apart from the sentence, and the sentence opens with it, as the findings do.
void TestRecorderSettings::slotVerdictsNameTheirPlace()
{
    QFETCH(QList<QByteArray>, changes);
    QFETCH(QString, notSelectable);
    QFETCH(QString, neverDue);

    const RecorderSettings settings = readRecorderSettings(parsed(fixture(changes)));
    const SlotSettings& slot = settings.slot(3);
    const std::pair<std::optional<Failure>, QString> verdicts[] = {{slot.whyNotSelectable(), notSelectable},
                                                                   {slot.whyNeverDue(), neverDue}};
    // The expected place also says whether there should be a verdict at all: an empty one means
    // none, and the next check holds both sides to that.
    for (const auto& [verdict, where] : verdicts) {
        QCOMPARE(verdict.has_value(), !where.isEmpty());
        if (verdict) {
            QCOMPARE(q(verdict->where), where);
            QVERIFY2(q(verdict->text).startsWith(where), qPrintable(q(verdict->text)));
        }
    }
}

// Unlike the rows above, these call the settings_check functions directly on one value, with no
// file, section or line involved. The place in the failure is then the path or address that was
// looked at.
void TestRecorderSettings::valueProblemsNameWhatWasLookedAt_data()
{
    QTest::addColumn<QString>("check");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("where"); // empty when the problem is in the value itself, at no place

    QTest::newRow("no such folder") << "data4" << QByteArray("/nonexistent-kelbaru/rec/")
                                    << "/nonexistent-kelbaru/rec/";
    QTest::newRow("a file, not a folder") << "data4" << QByteArray("/dev/null/") << "/dev/null/";
    // The folder exists, so the missing slash at the end is the only thing wrong with it.
    QTest::newRow("folder without its slash") << "data4" << QFile::encodeName(QDir::tempPath()) << QDir::tempPath();
    // The length is given by hand because the literal holds a NUL: five characters of "/tmp/", the
    // NUL, then "x/" make 8. Leaving it out would pass a plain and different path.
    QTest::newRow("NUL in the folder") << "data4" << QByteArray("/tmp/\0x/", 8) << QString();
    QTest::newRow("no such program") << "ffmpeg" << QByteArray("/nonexistent-kelbaru/ffmpeg")
                                     << "/nonexistent-kelbaru/ffmpeg";
    QTest::newRow("program nowhere on PATH")
        << "ffmpeg" << QByteArray("no-such-ffmpeg-kelbaru") << "no-such-ffmpeg-kelbaru";
    QTest::newRow("not http") << "streamurl" << QByteArray("ftp://radio.test/live") << "ftp://radio.test/live";
    QTest::newRow("the example's station")
        << "streamurl" << QByteArray("http://radio.example.jp/live") << "http://radio.example.jp/live";
    QTest::newRow("a folder in file_name") << "file_name" << QByteArray("../up") << "../up";
}

void TestRecorderSettings::valueProblemsNameWhatWasLookedAt()
{
    QFETCH(QString, check);
    QFETCH(QByteArray, value);
    QFETCH(QString, where);

    const std::string text(value.constData(), static_cast<std::size_t>(value.size()));
    std::optional<Failure> problem;
    if (check == "data4") {
        problem = settings_check::outputDirectoryProblem(text);
    } else if (check == "ffmpeg") {
        // The value goes in as the first word of a command that is already split, so no quoting
        // applies to it here.
        problem = settings_check::ffmpegCommandProblem({text, "-loglevel", "error"});
    } else if (check == "streamurl") {
        problem = settings_check::streamUrlProblem(text);
    } else {
        // Any other name in the check column ends up here, so a misspelt one would be tested as a
        // file name.
        problem = settings_check::fileNameProblem(text, "file_name");
    }
    QVERIFY(problem);
    QCOMPARE(q(problem->where), where);
    if (!where.isEmpty()) {
        QVERIFY2(q(problem->text).contains(QStringLiteral("「%1」").arg(where)), qPrintable(q(problem->text)));
    }
}

// When several values are missing, only the first in a fixed order is returned, so most rows
// remove two and expect the one that comes earlier. The rows show CH1's week_comment first, then
// the slots' channel and back_color, and after those the programme values of CH1.
void TestRecorderSettings::missingWindowValue_data()
{
    QTest::addColumn<QList<QByteArray>>("changes");
    QTest::addColumn<QString>("expected");

    QTest::newRow("none") << QList<QByteArray>{} << QString();
    QTest::newRow("CH1 week_comment comes first")
        << QList<QByteArray>{"CH5.channel", "CH1.week_comment"}
        << "設定ファイルの [CH1] week_comment: キー week_comment がありません";
    QTest::newRow("every slot's name and style before CH1's programme")
        << QList<QByteArray>{"CH1.stime", "CH10.back_color"}
        << "設定ファイルの [CH10] back_color: キー back_color がありません";
    QTest::newRow("channel before back_color") << QList<QByteArray>{"CH4.back_color", "CH4.channel"}
                                               << "設定ファイルの [CH4] channel: キー channel がありません";
    QTest::newRow("CH1 stime, dulation, file_name in order")
        << QList<QByteArray>{"CH1.file_name", "CH1.dulation"}
        << "設定ファイルの [CH1] dulation: キー dulation がありません";
    // The key is there but its reference leads nowhere. That counts as missing, and the message
    // names the key that was referred to.
    QTest::newRow("CH1 week_table")
        << QList<QByteArray>{"CH1.week_table=%(nowhere)s"}
        << "設定ファイルの [CH1] week_table: %(nowhere)s が参照するキー nowhere がありません";
    QTest::newRow("a missing section") << QList<QByteArray>{"CH6"}
                                       << "設定ファイルの [CH6] channel: セクション [CH6] がありません";
    // Programme values are needed from CH1 only. The other slots have to supply no more than their
    // channel and back_color.
    QTest::newRow("other slots' programme values are not needed")
        << QList<QByteArray>{"CH2.stime", "CH3.week_comment", "CH4.week_table"} << QString();
    // The text could be fetched, so it is not missing, even though readRecorderSettings() reports
    // the NUL as a finding elsewhere.
    QTest::newRow("a NUL is no missing value") << QList<QByteArray>{bytes("CH1.channel=a\0")} << QString();
}

void TestRecorderSettings::missingWindowValue()
{
    QFETCH(QList<QByteArray>, changes);
    QFETCH(QString, expected);

    const IniFile ini = parsed(fixture(changes));
    const std::optional<SettingText> missing = readRecorderSettings(ini).missingWindowValue();
    QCOMPARE(missing ? q(missing->fetchMessage()) : QString(), expected);
    if (missing) {
        // In the reader's words exactly as IniFile says it.
        const Expected<std::string, Failure> fetched = ini.get(missing->section, missing->key);
        QVERIFY(!fetched);
        QCOMPARE(missing->fetchMessage(), fetched.error().text);
    }
}

void TestRecorderSettings::ffmpegCommand_data()
{
    QTest::addColumn<QList<QByteArray>>("changes");
    QTest::addColumn<QStringList>("expected");

    // The quotes hold the path together across its blank and are not part of the resulting word.
    QTest::newRow("a quoted path with blanks")
        << QList<QByteArray>{"SECTION1.ffmpegdir=\"/opt/my ffmpeg/ffmpeg\" -y -loglevel error"}
        << QStringList{"/opt/my ffmpeg/ffmpeg", "-y", "-loglevel", "error"};
    QTest::newRow("a bare name") << QList<QByteArray>{"SECTION1.ffmpegdir=ffmpeg"} << QStringList{"ffmpeg"};
    // Whatever starts FFmpeg refuses the NUL in its own words.
    QTest::newRow("a NUL is kept") << QList<QByteArray>{bytes("SECTION1.ffmpegdir=ffmpeg a\0")}
                                   << QStringList{"ffmpeg", withNul("a\0")};
    // A missing key and a blank value both give an empty list, so code that wants the program's
    // name has to check for that before taking the first word.
    QTest::newRow("missing") << QList<QByteArray>{"SECTION1.ffmpegdir"} << QStringList{};
    QTest::newRow("blank") << QList<QByteArray>{"SECTION1.ffmpegdir="} << QStringList{};
}

void TestRecorderSettings::ffmpegCommand()
{
    QFETCH(QList<QByteArray>, changes);
    QFETCH(QStringList, expected);

    const RecorderSettings settings = readRecorderSettings(parsed(fixture(changes)));
    QStringList words;
    for (const std::string& word : settings.station.ffmpegCommand) {
        words << q(word);
    }
    QCOMPARE(words, expected);
}

// Empty words mark a number that has no row in the table. Such a number still arms successfully,
// with no entries, and does not use a start time.
void TestRecorderSettings::weekTableRows_data()
{
    QTest::addColumn<qint64>("pattern");
    QTest::addColumn<QString>("words");
    QTest::addColumn<QStringList>("entries"); // armed at 06:45
    QTest::addColumn<bool>("usesStartTime");

    QTest::newRow("0") << qint64(0) << "毎日" << QStringList{"daily 06:45"} << true;
    QTest::newRow("1") << qint64(1) << "月火水木金"
                       << QStringList{"Mon 06:45", "Tue 06:45", "Wed 06:45", "Thu 06:45", "Fri 06:45"} << true;
    QTest::newRow("2") << qint64(2) << "月火水" << QStringList{"Mon 06:45", "Tue 06:45", "Wed 06:45"} << true;
    QTest::newRow("3") << qint64(3) << "月火" << QStringList{"Mon 06:45", "Tue 06:45"} << true;
    QTest::newRow("4") << qint64(4) << "木金" << QStringList{"Thu 06:45", "Fri 06:45"} << true;
    QTest::newRow("5") << qint64(5) << "土日" << QStringList{"Sat 06:45", "Sun 06:45"} << true;
    QTest::newRow("6") << qint64(6) << "土" << QStringList{"Sat 06:45"} << true;
    QTest::newRow("7") << qint64(7) << "日" << QStringList{"Sun 06:45"} << true;
    QTest::newRow("8") << qint64(8) << "70 秒ごと" << QStringList{"every 70000 ms"} << false;
    QTest::newRow("9") << qint64(9) << "" << QStringList{} << false;
    QTest::newRow("-1") << qint64(-1) << "" << QStringList{} << false;
    // The two ends of the 64-bit range make sure that a huge number is turned away by the range
    // check and not cut down to one that happens to be in the table.
    QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "" << QStringList{} << false;
    QTest::newRow("smallest") << std::numeric_limits<qint64>::min() << "" << QStringList{} << false;
}

void TestRecorderSettings::weekTableRows()
{
    QFETCH(qint64, pattern);
    QFETCH(QString, words);
    QFETCH(QStringList, entries);
    QFETCH(bool, usesStartTime);

    const std::optional<WeekTableRow> row = weekTableRow(pattern);
    QCOMPARE(row.has_value(), !words.isEmpty());
    QCOMPARE(q(describePattern(pattern)), words);
    QCOMPARE(patternUsesStartTime(pattern), usesStartTime);
    if (row) {
        QCOMPARE(q(row->words), words);
        // Only weekly rows list days. Daily and the 70-second interval leave the list empty, so
        // the kind has to be looked at before the days.
        QCOMPARE(row->kind == WeekTableRow::Kind::Weekly, !row->days.empty());
    }

    const auto armed = weekPatternEntries(pattern, std::optional(TimeOfDay{6, 45, 0}));
    // Numbers outside the table get here too: they yield an empty timetable, not an error.
    QVERIFY(armed);
    QCOMPARE(describe(armed.value()), entries);
    // Without a start time, the patterns that need one say so; the others arm as before.
    const auto withoutTime = weekPatternEntries(pattern, std::optional<TimeOfDay>());
    if (usesStartTime) {
        QVERIFY(!withoutTime);
        QCOMPARE(q(withoutTime.error().text), QStringLiteral("開始時刻がありません"));
    } else {
        QVERIFY(withoutTime);
        QCOMPARE(describe(withoutTime.value()), entries);
    }
}

// Each row writes a text into slot 3's week_table and gives the entries it arms, the summary and
// the finding, if there is one. Empty entries cover two cases that the test tells apart: a text
// that cannot be read, and a number outside the table.
void TestRecorderSettings::weekTableTexts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("entries"); // slot 3 starts at 8:15
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("finding");

    // Entries print the hour with two digits, 08:15, while the summary built by at815() shows the
    // 8:15 written in the file.
    auto days = [](std::initializer_list<const char*> names) {
        QStringList list;
        for (const char* name : names) {
            list << QString::fromUtf8(name) + QStringLiteral(" 08:15");
        }
        return list;
    };
    const QString hint =
        QStringLiteral("（0〜8 の番号か、「月水金」のような曜日を書いてください）。この番組は録音されません");
    auto bad = [&](const char* reason) {
        return QStringLiteral("[CH3] week_table（26 行目）: ") + QString::fromUtf8(reason) + hint;
    };
    const QString unknownDays = QStringLiteral("[CH3] 「番組3」 曜日不明 15 分");
    auto at815 = [](const char* words) {
        return QStringLiteral("[CH3] 「番組3」 ") + QString::fromUtf8(words) + QStringLiteral(" 8:15 から 15 分");
    };

    // The numbers keep their table.
    QTest::newRow("0") << QByteArray("0") << QStringList{"daily 08:15"} << at815("毎日") << QString();
    QTest::newRow("1") << QByteArray("1") << days({"Mon", "Tue", "Wed", "Thu", "Fri"}) << at815("月火水木金")
                       << QString();
    QTest::newRow("2") << QByteArray("2") << days({"Mon", "Tue", "Wed"}) << at815("月火水") << QString();
    QTest::newRow("3") << QByteArray("3") << days({"Mon", "Tue"}) << at815("月火") << QString();
    QTest::newRow("4") << QByteArray("4") << days({"Thu", "Fri"}) << at815("木金") << QString();
    QTest::newRow("5") << QByteArray("5") << days({"Sat", "Sun"}) << at815("土日") << QString();
    QTest::newRow("6") << QByteArray("6") << days({"Sat"}) << at815("土") << QString();
    QTest::newRow("7") << QByteArray("7") << days({"Sun"}) << at815("日") << QString();
    QTest::newRow("8") << QByteArray("8") << QStringList{"every 70000 ms"} << "[CH3] 「番組3」 70 秒ごと 15 分"
                       << QString();
    QTest::newRow("9") << QByteArray("9") << QStringList{} << "[CH3] 「番組3」 録音しません 15 分"
                       << "[CH3] week_table（26 行目）: 曜日の番号 9 は 0〜8 の範囲外なので、この番組は録音されません";
    QTest::newRow("-1")
        << QByteArray("-1") << QStringList{} << "[CH3] 「番組3」 録音しません 15 分"
        << "[CH3] week_table（26 行目）: 曜日の番号 -1 は 0〜8 の範囲外なので、この番組は録音されません";

    // Weekday letters, as people write them.
    QTest::newRow("水") << QByteArray("水") << days({"Wed"}) << at815("水") << QString();
    QTest::newRow("火木") << QByteArray("火木") << days({"Tue", "Thu"}) << at815("火木") << QString();
    QTest::newRow("月水金") << QByteArray("月水金") << days({"Mon", "Wed", "Fri"}) << at815("月水金") << QString();
    QTest::newRow("土日") << QByteArray("土日") << days({"Sat", "Sun"}) << at815("土日") << QString();
    // The 日 at the end belongs to 曜日 and must not add Sunday, so only Wednesday is armed.
    QTest::newRow("水曜日") << QByteArray("水曜日") << days({"Wed"}) << at815("水") << QString();
    QTest::newRow("月曜、水曜") << QByteArray("月曜、水曜") << days({"Mon", "Wed"}) << at815("月水") << QString();
    QTest::newRow("火曜、木曜") << QByteArray("火曜、木曜") << days({"Tue", "Thu"}) << at815("火木") << QString();
    QTest::newRow("月・水・金") << QByteArray("月・水・金") << days({"Mon", "Wed", "Fri"}) << at815("月水金")
                                << QString();
    // The escaped bytes are the UTF-8 form of the full-width space U+3000, written out because the
    // character could not be told from an ordinary blank in the source.
    QTest::newRow("full-width space") << QByteArray("月\xE3\x80\x80水") << days({"Mon", "Wed"}) << at815("月水")
                                      << QString();
    QTest::newRow("土曜日 日曜日") << QByteArray("土曜日 日曜日") << days({"Sat", "Sun"}) << at815("土日") << QString();
    // Half-width and full-width separators may be mixed, with or without a blank after them. The
    // summary drops them and writes the days together.
    QTest::newRow("commas and slashes") << QByteArray("月, 水/金，土／日") << days({"Mon", "Wed", "Fri", "Sat", "Sun"})
                                        << at815("月水金土日") << QString();
    // 曜日 after 月 is Monday's, but a 日 before 曜 starts Sunday.
    QTest::newRow("月曜日曜") << QByteArray("月曜日曜") << days({"Mon", "Sun"}) << at815("月日") << QString();
    QTest::newRow("duplicates") << QByteArray("月月水月") << days({"Mon", "Wed"}) << at815("月水") << QString();
    // The days are sorted, so the order in which they were written affects neither the entries nor
    // the summary.
    QTest::newRow("Monday to Sunday order")
        << QByteArray("日金水") << days({"Wed", "Fri", "Sun"}) << at815("水金日") << QString();
    // All seven letters become the daily pattern, one entry instead of seven weekly ones, so the
    // summary reads the same as for number 0.
    QTest::newRow("every letter is every day")
        << QByteArray("日土金木水火月") << QStringList{"daily 08:15"} << at815("毎日") << QString();

    // Neither form.
    QTest::newRow("毎週") << QByteArray("毎週") << QStringList{} << unknownDays << bad("整数ではありません: 「毎週」");
    QTest::newRow("水x") << QByteArray("水x") << QStringList{} << unknownDays
                         << bad("曜日ではない「x」があります: 「水x」");
    QTest::newRow("月火9") << QByteArray("月火9") << QStringList{} << unknownDays
                           << bad("曜日ではない「9」があります: 「月火9」");
    // 曜日 only counts after a weekday letter. On its own, the 曜 is already the character that does
    // not fit, and the 日 behind it is not taken for Sunday.
    QTest::newRow("曜日 alone") << QByteArray("曜日") << QStringList{} << unknownDays
                                << bad("曜日ではない「曜」があります: 「曜日」");
    QTest::newRow("a decimal") << QByteArray("1.5") << QStringList{} << unknownDays
                               << bad("整数ではありません: 「1.5」");
    QTest::newRow("empty") << QByteArray("") << QStringList{} << unknownDays << bad("値が空です");
}

void TestRecorderSettings::weekTableTexts()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, entries);
    QFETCH(QString, summary);
    QFETCH(QString, finding);

    const RecorderSettings settings = readRecorderSettings(parsed(fixture({"CH3.week_table=" + text})));
    const SlotSettings& slot = settings.slot(3);
    QCOMPARE(messages(settings.findings), finding.isEmpty() ? QStringList{} : QStringList{finding});
    QCOMPARE(q(slot.summary()), summary);
    // An unreadable week_table has no pattern to arm, so the checks end here. Both verdicts must
    // object, and the row must not expect any entries.
    if (!slot.pattern) {
        QVERIFY(entries.isEmpty());
        QVERIFY(slot.whyNotSelectable());
        QVERIFY(slot.whyNeverDue());
        return;
    }
    QVERIFY(slot.startTime);
    const auto armed = weekPatternEntries(slot.pattern.value(), slot.startTime.value());
    QVERIFY(armed);
    QCOMPARE(describe(armed.value()), entries);
    // The verdict and the timetable have to agree: a slot is never due exactly when arming it
    // yields no entries, as with 9 and -1.
    QCOMPARE(slot.whyNeverDue().has_value(), entries.isEmpty());
    // Reached only with a readable number or list of days, so even 9 and -1 leave the slot
    // selectable.
    QVERIFY(!slot.whyNotSelectable());
}

void TestRecorderSettings::patternMessagesNameTheRange()
{
    QCOMPARE(q(patternOutOfRange(9)), QStringLiteral("曜日の番号 9 は 0〜8 の範囲外です"));
    QCOMPARE(q(patternOutOfRange(-12)), QStringLiteral("曜日の番号 -12 は 0〜8 の範囲外です"));
    // The findings use this longer wording with the consequence added, while whyNeverDue() uses
    // the short one above.
    QCOMPARE(q(patternOutOfRangeNeverRecorded(9)),
             QStringLiteral("曜日の番号 9 は 0〜8 の範囲外なので、この番組は録音されません"));
    QCOMPARE(q(patternNumberHint()), QStringLiteral("（0〜8 の番号か、「月水金」のような曜日を書いてください）"));
    QCOMPARE(q(settings_check::patternProblem(parseWeekTable("x"))->text),
             QStringLiteral("整数ではありません: 「x」（0〜8 "
                            "の番号か、「月水金」のような曜日を書いてください）。この番組は録音されません"));
    // The full-width eight is read like the ordinary digit and is still in range, while 9 on the
    // next line is the first number past the end.
    QVERIFY(!settings_check::patternProblem(parseWeekTable("８")));
    QVERIFY(settings_check::patternProblem(parseWeekTable("9")));
}

void TestRecorderSettings::homeFolder_data()
{
    // {home} stands for a folder of the test's own that holds rec/, my bin/ and bin/ff (runnable); HOME is set to
    // the column's value.
    QTest::addColumn<QByteArray>("home"); // "<unset>" removes HOME
    QTest::addColumn<QByteArray>("data4");
    QTest::addColumn<QByteArray>("ffmpegdir");
    QTest::addColumn<QString>("data4Becomes");
    QTest::addColumn<QStringList>("commandBecomes");
    QTest::addColumn<QStringList>("findings"); // "note " or "problem " and the message

    // Only %1 is filled in by arg(). The {home} inside the argument stays until homeFolder() knows
    // its temporary folder and replaces it.
    const QString data4Note =
        QStringLiteral("note [SECTION1] data4（3 行目）: 「~/」をホームフォルダーとして「%1」にしました");
    const QString ffmpegNote =
        QStringLiteral("note [SECTION1] ffmpegdir（2 行目）: 「~/」をホームフォルダーとして「%1」にしました");
    QTest::newRow("~/ in both") << QByteArray("{home}") << QByteArray("~/rec/") << QByteArray("~/bin/ff -y")
                                << "{home}/rec/" << QStringList{"{home}/bin/ff", "-y"}
                                << QStringList{ffmpegNote.arg("{home}/bin/ff"), data4Note.arg("{home}/rec/")};
    // The slash at the end of HOME and the one after ~ must not both remain: the result is
    // {home}/rec/ with a single slash. The quoted command shows that the quotes are gone before ~/
    // is looked for.
    QTest::newRow("HOME ending in /") << QByteArray("{home}/") << QByteArray("~/rec/") << QByteArray("\"~/bin/ff\"")
                                      << "{home}/rec/" << QStringList{"{home}/bin/ff"}
                                      << QStringList{ffmpegNote.arg("{home}/bin/ff"), data4Note.arg("{home}/rec/")};
    // Only ~ followed directly by a slash is replaced. A lone ~ is taken as a folder of that name
    // and reported as not there. The command is a plain /bin/sh, so it adds no finding of its own.
    QTest::newRow("~ alone") << QByteArray("{home}") << QByteArray("~") << QByteArray("/bin/sh") << "~"
                             << QStringList{"/bin/sh"}
                             << QStringList{
                                    "problem [SECTION1] data4（3 行目）: 録音の保存先フォルダがありません: 「~」"};
    QTest::newRow("~user/") << QByteArray("{home}") << QByteArray("~root/rec/") << QByteArray("~root/bin/ff")
                            << "~root/rec/" << QStringList{"~root/bin/ff"}
                            << QStringList{"problem [SECTION1] ffmpegdir（2 行目）: FFmpeg の実行ファイルがないか、"
                                           "実行できません: 「~root/bin/ff」",
                                           "problem [SECTION1] data4（3 行目）: 録音の保存先フォルダがありません: "
                                           "「~root/rec/」"};
    QTest::newRow("absolute") << QByteArray("{home}") << QByteArray("{home}/rec/") << QByteArray("{home}/bin/ff")
                              << "{home}/rec/" << QStringList{"{home}/bin/ff"} << QStringList{};
    // The ~/opt after the program stays as written, and since nothing was replaced there is no
    // note.
    QTest::newRow("only the executable") << QByteArray("{home}") << QByteArray("{home}/rec/")
                                         << QByteArray("/bin/sh ~/opt") << "{home}/rec/"
                                         << QStringList{"/bin/sh", "~/opt"} << QStringList{};
    // Each value gives two problems: first that ~/ could not be replaced, then that the path as
    // written does not exist. The same list serves for a HOME that is unset and for one that does
    // not start with a slash.
    const QStringList homeless = {
        "problem [SECTION1] ffmpegdir（2 行目）: 「~/」をホームフォルダーにできません（環境変数 HOME がないか、/ で"
        "始まっていません）。書かれたとおり「~/bin/ff」として扱います",
        "problem [SECTION1] ffmpegdir（2 行目）: FFmpeg の実行ファイルがないか、実行できません: 「~/bin/ff」",
        "problem [SECTION1] data4（3 行目）: 「~/」をホームフォルダーにできません（環境変数 HOME がないか、/ で"
        "始まっていません）。書かれたとおり「~/rec/」として扱います",
        "problem [SECTION1] data4（3 行目）: 録音の保存先フォルダがありません: 「~/rec/」"};
    QTest::newRow("no HOME") << QByteArray("<unset>") << QByteArray("~/rec/") << QByteArray("~/bin/ff") << "~/rec/"
                             << QStringList{"~/bin/ff"} << homeless;
    QTest::newRow("HOME not absolute") << QByteArray("home") << QByteArray("~/rec/") << QByteArray("~/bin/ff")
                                       << "~/rec/" << QStringList{"~/bin/ff"} << homeless;
    // The .. in the path is kept, so the replacement only touches the start of the text and does
    // not tidy up the rest. The folder "my bin" has to exist for such a path to lead to bin/ff.
    QTest::newRow("quoted, with a blank")
        << QByteArray("{home}") << QByteArray("~/my bin/") << QByteArray("\"~/my bin/../bin/ff\" -y")
        << "{home}/my bin/" << QStringList{"{home}/my bin/../bin/ff", "-y"}
        << QStringList{ffmpegNote.arg("{home}/my bin/../bin/ff"), data4Note.arg("{home}/my bin/")};
}

// A leading ~/ is the home folder in the values recording uses, and the findings say what it became.
void TestRecorderSettings::homeFolder()
{
    QFETCH(QByteArray, home);
    QFETCH(QByteArray, data4);
    QFETCH(QByteArray, ffmpegdir);
    QFETCH(QString, data4Becomes);
    QFETCH(QStringList, commandBecomes);
    QFETCH(QStringList, findings);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("rec")));
    QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("my bin")));
    QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("bin")));
    // An empty file is enough because nothing here runs it. The check asks only whether it is
    // there and executable, hence the permissions set below.
    QFile ff(folder.filePath(QStringLiteral("bin/ff")));
    QVERIFY(ff.open(QIODevice::WriteOnly));
    ff.close();
    QVERIFY(ff.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
    const QByteArray path = QFile::encodeName(folder.path());
    auto placed = [&](QString text) { return text.replace(QStringLiteral("{home}"), QString::fromUtf8(path)); };

    // qgetenv() gives an empty value both for an unset HOME and for an empty one, so whether it
    // was set at all is remembered separately.
    const QByteArray previous = qgetenv("HOME");
    const bool hadHome = qEnvironmentVariableIsSet("HOME");
    if (home == "<unset>") {
        qunsetenv("HOME");
    } else {
        // The replacement is made in a copy, so the fetched column keeps its {home}.
        qputenv("HOME", QByteArray(home).replace("{home}", path));
    }
    const RecorderSettings settings =
        readRecorderSettings(parsed(fixture({"SECTION1.data4=" + QByteArray(data4).replace("{home}", path),
                                             "SECTION1.ffmpegdir=" + QByteArray(ffmpegdir).replace("{home}", path)})));
    // HOME is put back before the first comparison because a failing QCOMPARE returns from the
    // function at once, and the later rows and tests would then run with a home folder that has
    // been deleted.
    if (hadHome) {
        qputenv("HOME", previous);
    } else {
        qunsetenv("HOME");
    }

    QCOMPARE(q(settings.station.data4.orEmpty()), placed(data4Becomes));
    QStringList words;
    for (const std::string& word : settings.station.ffmpegCommand) {
        words << q(word);
    }
    QStringList expectedWords;
    for (const QString& word : commandBecomes) {
        expectedWords << placed(word);
    }
    QCOMPARE(words, expectedWords);
    QStringList said;
    for (const settings_check::Finding& finding : settings.findings) {
        // The prefix brings the informational flag into the comparison, so a replaced ~/ that was
        // reported as a problem would fail even with the right words.
        said << (finding.informational ? QStringLiteral("note ") : QStringLiteral("problem ")) + q(finding.message());
    }
    QStringList expectedFindings;
    for (const QString& finding : findings) {
        expectedFindings << placed(finding);
    }
    QCOMPARE(said, expectedFindings);
}

// A slot's own margin is used before the one in SECTION1, and 0 applies when neither is given. The
// last column counts only the findings about margins.
void TestRecorderSettings::marginsComeFromTheSlotThenSection1_data()
{
    QTest::addColumn<QByteArray>("general");
    QTest::addColumn<QByteArray>("own"); // CH1's own lines; CH1 lasts 15 minutes, CH2 one
    QTest::addColumn<QList<int>>("margins"); // CH1 before, after, CH2 before, after
    QTest::addColumn<int>("findings");

    QTest::newRow("absent") << QByteArray() << QByteArray() << QList<int>{0, 0, 0, 0} << 0;
    QTest::newRow("SECTION1 for every slot")
        << QByteArray("margin_before = 30\nmargin_after = 60\n") << QByteArray() << QList<int>{30, 60, 30, 60} << 0;
    // The slot's own 0 is a real value and switches the general 30 off for CH1. It is not treated
    // as absent.
    QTest::newRow("a slot's own first") << QByteArray("margin_before = 30\nmargin_after = 60\n")
                                        << QByteArray("margin_before = 0\nmargin_after = 120\n")
                                        << QList<int>{0, 120, 30, 60} << 0;
    QTest::newRow("full-width digits") << QByteArray("margin_before = ３０\n") << QByteArray()
                                       << QList<int>{30, 0, 30, 0} << 0;
    // Longer than CH2's one minute: CH2 records without it, CH1 with it.
    QTest::newRow("longer than one programme")
        << QByteArray("margin_after = 90\n") << QByteArray() << QList<int>{0, 90, 0, 0} << 1;
    // An unusable value of the slot's own does not fall back to SECTION1: CH1 gets 0, not 60,
    // while CH2 still gets the general value.
    QTest::newRow("a slot's own that cannot be used")
        << QByteArray("margin_after = 60\n") << QByteArray("margin_after = -5\n") << QList<int>{0, 0, 0, 60} << 1;
    // A bad general value is reported once, not again for each slot that would have used it.
    QTest::newRow("SECTION1's that cannot be used")
        << QByteArray("margin_before = 1.5\n") << QByteArray() << QList<int>{0, 0, 0, 0} << 1;
}

void TestRecorderSettings::marginsComeFromTheSlotThenSection1()
{
    QFETCH(QByteArray, general);
    QFETCH(QByteArray, own);
    QFETCH(QList<int>, margins);
    QFETCH(int, findings);

    // The text is built by hand because fixture() writes only its fixed keys and would drop the
    // margin lines. Only the two slots compared here have a section.
    const RecorderSettings settings = readRecorderSettings(
        parsed("[SECTION1]\n" + general + "[CH1]\ndulation = 15\n" + own + "[CH2]\ndulation = 1\n"));

    QCOMPARE((QList<int>{int(settings.slot(1).marginBefore), int(settings.slot(1).marginAfter),
                         int(settings.slot(2).marginBefore), int(settings.slot(2).marginAfter)}),
             margins);
    QStringList said;
    for (const QString& line : messages(settings.findings)) {
        // This small file lacks many keys and sections, which brings findings of its own. They
        // have to be filtered out before counting.
        if (line.contains(QStringLiteral("margin_"))) {
            said << line;
        }
    }
    QVERIFY2(said.size() == findings, qPrintable(said.join(QLatin1Char('\n'))));
}

// Supplies a main() with a core application and no GUI, so the tests run without a display. The
// moc output is included after it because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestRecorderSettings)
#include "tst_recorder_settings.moc"
