/*
 * Reads the recorder's command line and words its help and refusals itself. One set of option
 * objects serves throughout: describe() gives them to each parser, isSet() and value() look them
 * up, and helpText() and parseProblem() walk through them. parse() has QCommandLineParser split
 * the line, explains a failure through parseProblem(), and otherwise lets read() check the values.
 * Each public function works from the arguments alone and keeps nothing between calls, so they do
 * not depend on one another's results.
 */
#include "app/command_options.h"

#include "app/help_text.h"
#include "settings/settings_check.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>
#include <string>
#include <vector>

namespace command_options {

namespace {

QString programName(const QStringList& arguments)
{
    // Only the last part of the path is shown: /usr/bin/kelbaru-recorder gives kelbaru-recorder.
    // The fixed name stands in when there are no arguments at all.
    return arguments.isEmpty() ? QStringLiteral("kelbaru-recorder") : QFileInfo(arguments.first()).fileName();
}

const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                    QStringLiteral("この説明を表示して終わります。"));
const QCommandLineOption versionOption({QStringLiteral("v"), QStringLiteral("version")},
                                       QStringLiteral("版を表示して終わります。"));
const QCommandLineOption
    settingsOption(QStringLiteral("settings"),
                   QStringLiteral("設定ファイル。省略すると ./settings_kelbaru.ini、それがなければ "
                                  "~/.config/kelbaru-recorder/settings_kelbaru.ini を使います。"),
                   QStringLiteral("ファイル"));
const QCommandLineOption programmeOption(QStringLiteral("programme"),
                                         QStringLiteral("番組 N（1〜10）を選んだ状態で起動します。"
                                                        "「1,3,5」のように並べると、最初の番組を選び、"
                                                        "ほかの番組にも予約の印をつけます。"),
                                         QStringLiteral("N[,N...]"));
const QCommandLineOption reserveOption(QStringLiteral("reserve"),
                                       QStringLiteral("録音予約をした状態で起動します（ログイン時の自動起動に）。"));

const QCommandLineOption
    hiddenOption(QStringLiteral("hidden"),
                 QStringLiteral("ウィンドウを開かずにトレイで起動します（ログイン時の自動起動に）。"
                                "デスクトップにトレイがなければウィンドウを開きます。"));

const QString description =
    QStringLiteral("ケルバRecorder: ネットラジオの番組を、設定ファイルに書いた曜日と時刻に録音します。");

// Every option, in the order the help lists them.
QList<QCommandLineOption> allOptions()
{
    // An option missing from this list is unknown to the parser, absent from the help and
    // overlooked by parseProblem(), so a new one has to be added here as well as in read().
    return {helpOption, versionOption, settingsOption, programmeOption, reserveOption, hiddenOption};
}

void describe(QCommandLineParser& parser)
{
    parser.setApplicationDescription(description);
    // Makes -hidden mean --hidden instead of a row of one-letter options. This is why the checks
    // in parseProblem() accept one dash or two before a name.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(allOptions());
}

std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

// Laid out here rather than by QCommandLineParser, which pads by characters and so misaligns Japanese texts.
QString helpText(const QString& program)
{
    std::vector<help_text::Entry> entries;
    for (const QCommandLineOption& option : allOptions()) {
        if (option.flags().testFlag(QCommandLineOption::HiddenFromHelp)) {
            continue;
        }
        QStringList names;
        for (const QString& name : option.names()) {
            // One-letter names get one dash and longer ones two, so h and help are shown as "-h,
            // --help".
            names << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
        }
        QString shown = names.join(QStringLiteral(", "));
        // An empty value name marks an option that takes no value; parseProblem() tells the two
        // kinds apart in the same way.
        if (!option.valueName().isEmpty()) {
            shown += QStringLiteral(" <%1>").arg(option.valueName());
        }
        entries.push_back({utf8(shown), utf8(option.description())});
    }
    std::string text = utf8(QStringLiteral("使い方: %1 [オプション]\n").arg(program));
    for (const std::string& line : help_text::wrapped(utf8(description), help_text::terminalWidth)) {
        text += line + "\n";
    }
    text += utf8(QStringLiteral("\nオプション:\n")) + help_text::columns(entries);
    return QString::fromStdString(text);
}

QString usageHint(const QStringList& arguments)
{
    return QStringLiteral("（使い方は %1 --help で表示されます）").arg(programName(arguments));
}

} // namespace

// Uses parse() and not process(), which would print its own text and end the program. The result
// is ignored, so --help is still found beside a mistake.
bool asksForInfo(const QStringList& arguments)
{
    QCommandLineParser parser;
    describe(parser);
    parser.parse(arguments); // other mistakes are for parse() to report
    return parser.isSet(helpOption) || parser.isSet(versionOption);
}

QString infoText(const QStringList& arguments)
{
    QCommandLineParser parser;
    describe(parser);
    parser.parse(arguments);
    // Help wins when both were asked for. The version is what remains, so this is meant to be
    // called only after asksForInfo() said yes.
    if (parser.isSet(helpOption)) {
        return helpText(programName(arguments));
    }
    return QStringLiteral("ケルバRecorder %1\n").arg(QStringLiteral(KELBARU_VERSION));
}

bool withoutScreen(const QStringList& arguments)
{
    // One variable with a value is enough to expect a screen; whether it can really be opened is
    // not tried here.
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (!qEnvironmentVariableIsEmpty(variable)) {
            return false;
        }
    }
    // The anchors let -platform and --platform=offscreen match but not a longer word such as
    // --platforms. The program's own name is left out of the search by mid(1).
    const QRegularExpression platformOption(QStringLiteral("^--?platform(=|$)"));
    return arguments.mid(1).filter(platformOption).isEmpty();
}

namespace {

Failure refused(const QString& text)
{
    return {text.toStdString(), {}};
}

// What QCommandLineParser found wrong, in Japanese: it says it in English only.
QString parseProblem(const QCommandLineParser& parser, const QStringList& arguments)
{
    const QStringList unknown = parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        return QStringLiteral("知らないオプションです: %1").arg(unknown.join(QStringLiteral(", ")));
    }
    // Only the last argument can lack its value, since anything that follows an option is taken as
    // its value. With nothing after the program's name this stays empty and matches no option.
    const QString last = arguments.size() > 1 ? arguments.last() : QString();
    for (const QCommandLineOption& option : allOptions()) {
        for (const QString& name : option.names()) {
            const QString spelt = (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
            if (!option.valueName().isEmpty()
                && (last == QStringLiteral("--") + name || last == QStringLiteral("-") + name)) {
                return QStringLiteral("%1 のあとに値（%2）がありません").arg(last, option.valueName());
            }
            // Catches a flag written with a value: --hidden=1 is reported as --hidden taking none.
            if (option.valueName().isEmpty()
                && arguments.mid(1).filter(QRegularExpression(QStringLiteral("^--?%1=").arg(name))).size() > 0) {
                return QStringLiteral("%1 は値をとりません").arg(spelt);
            }
        }
    }
    return QStringLiteral("オプションの書き方が違います: %1").arg(parser.errorText());
}

// Checks what the parser accepted as well formed. The first problem found is returned without the
// usage hint, which parse() adds for all of them.
Expected<Options, Failure> read(const QCommandLineParser& parser)
{
    if (!parser.positionalArguments().isEmpty()) {
        return refused(QStringLiteral("余分な引数があります: %1。設定ファイルは --settings で指定します")
                           .arg(parser.positionalArguments().join(QLatin1Char(' '))));
    }
    Options options;
    // The file stays unset when the option is absent, so the caller can tell that from a name that
    // was given; an empty name is refused.
    if (parser.isSet(settingsOption)) {
        options.settingsFile = parser.value(settingsOption);
        if (options.settingsFile->isEmpty()) {
            return refused(QStringLiteral("--settings のファイル名が空です"));
        }
    }
    if (parser.isSet(programmeOption)) {
        // 「1,3,5」, also with 、 or blanks, as people write lists.
        const QString written = parser.value(programmeOption);
        // Each 、 becomes a comma before the split, and runs of commas and blanks count as one
        // separator: "3, 1、3" gives 3, 1 and 3, which the loop below reduces to 3 and 1.
        const QStringList numbers = QString(written)
                                        .replace(QChar(0x3001), QLatin1Char(','))
                                        .split(QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
        for (const QString& each : numbers) {
            bool number = false;
            const int slot = each.toInt(&number);
            // toInt() gives 0 for text that is no number, and the flag is tested as well. One bad
            // item refuses the whole list, so nothing is reserved from half of it.
            if (!number || slot < 1 || slot > settings_check::slotCount) {
                return refused(QStringLiteral("--programme の番組番号 「%1」 は 1〜%2 ではありません")
                                   .arg(each)
                                   .arg(settings_check::slotCount));
            }
            // Repeats are dropped and the order is kept, because the first number is the programme
            // chosen and the others are only marked.
            if (!options.programmes.contains(slot)) {
                options.programmes << slot;
            }
        }
        // A value made only of separators, such as ",", leaves no numbers, so the loop above has
        // nothing to refuse.
        if (options.programmes.isEmpty()) {
            return refused(QStringLiteral("--programme の番組番号 「%1」 は 1〜%2 ではありません")
                               .arg(written)
                               .arg(settings_check::slotCount));
        }
    }
    options.reserve = parser.isSet(reserveOption);
    options.hidden = parser.isSet(hiddenOption);
    return options;
}

} // namespace

// Both kinds of mistake, a malformed line and a bad value, leave here in the same form: the
// problem followed by the usage hint.
Expected<Options, Failure> parse(const QStringList& arguments)
{
    QCommandLineParser parser;
    describe(parser);
    if (!parser.parse(arguments)) {
        return refused(parseProblem(parser, arguments) + usageHint(arguments));
    }
    Expected<Options, Failure> options = read(parser);
    if (!options) {
        return refused(QString::fromStdString(options.error().text) + usageHint(arguments));
    }
    return options;
}

} // namespace command_options
