#include "app/command_options.h"

#include "settings/settings_check.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QRegularExpression>

namespace command_options {

namespace {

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

void describe(QCommandLineParser& parser)
{
    parser.setApplicationDescription(
        QStringLiteral("ケルバRecorder: ネットラジオの番組を、設定ファイルに書いた曜日と時刻に録音します。"));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions({helpOption, versionOption, settingsOption, programmeOption, reserveOption});
}

QString inJapanese(QString help)
{
    // QCommandLineParser's own headings; the rest of the text is ours.
    return help.replace(QStringLiteral("Usage: "), QStringLiteral("使い方: "))
        .replace(QStringLiteral("[options]"), QStringLiteral("[オプション]"))
        .replace(QStringLiteral("Options:"), QStringLiteral("オプション:"));
}

} // namespace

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
    if (parser.isSet(helpOption)) {
        return inJapanese(parser.helpText());
    }
    return QStringLiteral("ケルバRecorder %1\n").arg(QStringLiteral(KELBARU_VERSION));
}

Expected<Options, QString> parse(const QStringList& arguments)
{
    QCommandLineParser parser;
    describe(parser);
    const QString usage = QStringLiteral("（使い方は %1 --help で表示されます）")
                              .arg(arguments.isEmpty() ? QString() : QFileInfo(arguments.first()).fileName());
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            return QStringLiteral("知らないオプションです: %1%2").arg(unknown.join(QStringLiteral(", ")), usage);
        }
        return QStringLiteral("オプションの書き方が違います: %1%2").arg(parser.errorText(), usage);
    }
    if (!parser.positionalArguments().isEmpty()) {
        return QStringLiteral("余分な引数があります: %1（設定ファイルは --settings で指定します）")
            .arg(parser.positionalArguments().join(QLatin1Char(' ')));
    }
    Options options;
    if (parser.isSet(settingsOption)) {
        options.settingsFile = parser.value(settingsOption);
        if (options.settingsFile->isEmpty()) {
            return QStringLiteral("--settings のファイル名が空です%1").arg(usage);
        }
    }
    if (parser.isSet(programmeOption)) {
        // 「1,3,5」, also with 、 or blanks, as people write lists.
        const QString written = parser.value(programmeOption);
        const QStringList numbers =
            QString(written).replace(QChar(0x3001), QLatin1Char(',')).split(QRegularExpression(QStringLiteral("[,\\s]+")),
                                                                             Qt::SkipEmptyParts);
        for (const QString& each : numbers) {
            bool number = false;
            const int slot = each.toInt(&number);
            if (!number || slot < 1 || slot > settings_check::slotCount) {
                return QStringLiteral("--programme の番組番号 「%1」 は 1〜%2 ではありません")
                    .arg(each)
                    .arg(settings_check::slotCount);
            }
            if (!options.programmes.contains(slot)) {
                options.programmes << slot;
            }
        }
        if (options.programmes.isEmpty()) {
            return QStringLiteral("--programme の番組番号 「%1」 は 1〜%2 ではありません")
                .arg(written)
                .arg(settings_check::slotCount);
        }
    }
    options.reserve = parser.isSet(reserveOption);
    return options;
}

} // namespace command_options
