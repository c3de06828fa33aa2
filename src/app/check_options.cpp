/*
 * Turns the checker's arguments into one action and at most one file, and holds its help and
 * version texts. parse() goes from left to right, returning at once on a request for help or a
 * mistake, and collects file names as it goes; how many there are and whether the name is empty is
 * judged only after the loop. A DumpJson request that comes back always carries a file, which the
 * caller relies on when it dereferences it.
 */
#include "app/check_options.h"

#include "app/help_text.h"

namespace check_options {

namespace {

const std::string dumpJson = "--dump-json";

Failure withHint(const std::string& problem)
{
    return {problem + "（使い方は kelbaru-check --help で表示されます）", {}};
}

} // namespace

Expected<Request, Failure> parse(const std::vector<std::string>& arguments)
{
    Request request;
    std::vector<std::string> files;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" is a file name here, and after "--" so is everything else: "-- -odd.ini"
        // names the file -odd.ini.
        if (optionsEnded || argument == "-" || !argument.starts_with("-")) {
            files.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "-h" || argument == "--help") {
            // Asking for help is never a mistake, whatever else the line holds.
            return Request{Action::Help, std::nullopt};
        } else if (argument == "-v" || argument == "--version") {
            // Only noted, so the rest of the line is still read and an unknown option after it is
            // still refused.
            request.action = Action::Version;
        } else if (argument == dumpJson) {
            if (i + 1 == arguments.size()) {
                return withHint(dumpJson + " のあとに設定ファイルの名前がありません");
            }
            request.action = Action::DumpJson;
            // The next argument is taken as the name whatever it looks like, and the increment
            // keeps the loop from reading it again.
            files.push_back(arguments[++i]);
        } else if (argument.starts_with(dumpJson + "=")) {
            request.action = Action::DumpJson;
            files.push_back(argument.substr(dumpJson.size() + 1));
        } else {
            return withHint("知らないオプションです: " + argument);
        }
    }
    // Comes before the file checks, so file names beside --version are dropped, however many there
    // are.
    if (request.action == Action::Version) {
        return Request{Action::Version, std::nullopt};
    }
    if (files.size() > 1) {
        std::string named;
        for (const std::string& file : files) {
            named += (named.empty() ? "" : " ") + file;
        }
        return withHint("設定ファイルは一つだけ指定できます: " + named);
    }
    if (!files.empty()) {
        // Reached by an empty argument as well as by "--dump-json=" with nothing after the sign.
        if (files.front().empty()) {
            return withHint("設定ファイルの名前が空です");
        }
        request.file = files.front();
    }
    return request;
}

std::string helpText()
{
    std::string text = "使い方: kelbaru-check [オプション] [設定ファイル]\n";
    for (const std::string& line :
         help_text::wrapped("設定ファイルを録音のときと同じように読み、録音を失敗させる値を今日のうちに知らせます。"
                            "問題ごとにセクション、キー、行を一行で示し、番組ごとに次の録音を表示します。"
                            "設定ファイルを省略すると、録音ソフトが使うファイル（./settings_kelbaru.ini、なければ "
                            "~/.config/kelbaru-recorder/settings_kelbaru.ini）を確かめます。",
                            help_text::terminalWidth)) {
        text += line + "\n";
    }
    text += "\nオプション:\n";
    text += help_text::columns({
        {"-h, --help", "この説明を表示して終わります。"},
        {"-v, --version", "版を表示して終わります。"},
        {"--dump-json <設定ファイル>", "各セクションの値を、録音ソフトが読むとおりに JSON で表示します。"},
    });
    text += "\n終了コード:\n";
    text += help_text::columns({
        {"0", "問題はありません。"},
        {"1", "問題があります（一つずつ表示します）。"},
        {"2", "設定ファイルを読めません。またはオプションの誤りです。"},
    });
    return text;
}

std::string versionText()
{
    // The literals are joined at compile time, so KELBARU_VERSION has to be a string literal.
    return "kelbaru-check (ケルバRecorder " KELBARU_VERSION ")\n";
}

} // namespace check_options
