#include "settings/ini_file.h"

#include "settings/unicode_text.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <unordered_map>

namespace {

// Bounds that keep a hostile or careless file from making one fetch run away. Ten levels is the
// nesting users may rely on; the size bounds only stop expansions that double at every level.
constexpr int maxInterpolationDepth = 10;
constexpr std::size_t maxInterpolatedLength = 1024 * 1024;
constexpr std::size_t maxInterpolationSteps = 100000;

std::string asciiLower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// A short quote of a line for messages, cut on a character boundary.
std::string excerpt(std::string_view text)
{
    constexpr std::size_t limit = 60;
    if (text.size() <= limit) {
        return std::string(text);
    }
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + "…";
}

std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (text[pos] == '\n' || text[pos] == '\r') {
            lines.push_back(text.substr(start, pos - start));
            if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') {
                ++pos;
            }
            start = pos + 1;
        }
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

int lineOfOffset(std::string_view text, std::size_t offset)
{
    int line = 1;
    for (std::size_t pos = 0; pos < offset; ++pos) {
        if (text[pos] == '\n' || (text[pos] == '\r' && !(pos + 1 < text.size() && text[pos + 1] == '\n'))) {
            ++line;
        }
    }
    return line;
}

} // namespace

std::string LoadError::message() const
{
    std::ostringstream out;
    out << "設定ファイル " << file;
    if (line > 0) {
        out << " の " << line << " 行目";
    }
    out << ": " << reason;
    return out.str();
}

std::string FetchError::message() const
{
    return "設定ファイルの [" + section + "] " + key + ": " + reason;
}

// Builds an IniFile line by line. Values are kept as their pieces until the end, where the pieces
// are joined with line breaks and trailing blank lines dropped.
class IniParser
{
public:
    explicit IniParser(const std::string& fileName) { m_file.m_fileName = fileName; }

    std::optional<LoadError> parse(std::string_view text);
    IniFile take() { return std::move(m_file); }

private:
    struct PendingEntry
    {
        IniFile::Section* section;
        std::size_t index;
        std::vector<std::string> pieces;
    };

    LoadError error(int line, std::string reason) const { return {m_file.m_fileName, line, std::move(reason)}; }
    std::optional<LoadError> sectionHeader(std::string_view name, int line);
    std::optional<LoadError> keyLine(std::string_view text, int line);
    void finish();

    IniFile m_file;
    IniFile::Section* m_current = nullptr;
    PendingEntry* m_value = nullptr; // the value that continuation lines extend, if any
    std::vector<PendingEntry> m_pending;
    std::unordered_map<std::string, int> m_sectionLines;
    std::unordered_map<std::string, int> m_keyLines; // "section\0key" -> line
};

std::optional<LoadError> IniParser::parse(std::string_view text)
{
    if (const std::size_t bad = unicode_text::firstInvalidUtf8(text); bad != std::string_view::npos) {
        return error(lineOfOffset(text, bad), "UTF-8 として読めない文字があります（UTF-8 で保存してください）");
    }
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    const std::vector<std::string_view> lines = splitLines(text);
    m_pending.reserve(lines.size());
    std::size_t indentLevel = 0;
    int lineNo = 0;
    for (const std::string_view line : lines) {
        ++lineNo;
        const std::string_view stripped = unicode_text::trimmed(line);
        const bool comment = !stripped.empty() && (stripped.front() == '#' || stripped.front() == ';');
        if (stripped.empty() || comment) {
            // A blank line may belong to a value that continues below it; a comment never ends a value.
            if (!comment && m_value) {
                m_value->pieces.emplace_back();
            }
            continue;
        }
        const std::size_t indent = unicode_text::leadingBlankCount(line);
        if (m_value && indent > indentLevel) {
            m_value->pieces.emplace_back(stripped);
            continue;
        }
        indentLevel = indent;
        std::optional<LoadError> failure;
        const std::size_t close = stripped.size() > 2 ? stripped.find(']', 2) : std::string_view::npos;
        if (stripped.front() == '[' && close != std::string_view::npos) {
            failure = sectionHeader(stripped.substr(1, close - 1), lineNo);
        } else if (!m_current) {
            failure = error(lineNo,
                            "最初のセクション見出し（[SECTION1] など）より前に設定が書かれています: 「"
                                + excerpt(stripped) + "」");
        } else {
            failure = keyLine(stripped, lineNo);
        }
        if (failure) {
            return failure;
        }
    }
    finish();
    return std::nullopt;
}

std::optional<LoadError> IniParser::sectionHeader(std::string_view name, int line)
{
    m_value = nullptr;
    if (name == IniFile::defaultSection) {
        m_current = &m_file.m_defaults;
        return std::nullopt;
    }
    const auto [it, inserted] = m_sectionLines.emplace(std::string(name), line);
    if (!inserted) {
        return error(line,
                     "セクション [" + std::string(name) + "] が二度書かれています（最初は " + std::to_string(it->second)
                         + " 行目）");
    }
    m_file.m_sections.push_back({std::string(name), {}});
    m_current = &m_file.m_sections.back();
    return std::nullopt;
}

std::optional<LoadError> IniParser::keyLine(std::string_view text, int line)
{
    const std::size_t delimiter = text.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
        return error(line, "「キー = 値」の形でもセクション見出しでもない行です: 「" + excerpt(text) + "」");
    }
    if (delimiter == 0) {
        return error(line, "「" + std::string(1, text[0]) + "」の前にキーの名前がありません");
    }
    std::string key = asciiLower(unicode_text::rightTrimmed(text.substr(0, delimiter)));
    const std::string_view value = unicode_text::trimmed(text.substr(delimiter + 1));

    const std::string sectionKey = m_current->name + '\0' + key;
    const auto [it, inserted] = m_keyLines.emplace(sectionKey, line);
    if (!inserted) {
        return error(line,
                     "キー " + key + " がセクション [" + m_current->name + "] に二度書かれています（最初は "
                         + std::to_string(it->second) + " 行目）");
    }
    m_current->entries.push_back({std::move(key), {}, line});
    m_pending.push_back({m_current, m_current->entries.size() - 1, {std::string(value)}});
    m_value = &m_pending.back();
    return std::nullopt;
}

void IniParser::finish()
{
    for (PendingEntry& pending : m_pending) {
        std::string joined;
        for (std::size_t i = 0; i < pending.pieces.size(); ++i) {
            if (i > 0) {
                joined += '\n';
            }
            joined += pending.pieces[i];
        }
        joined.resize(unicode_text::rightTrimmed(joined).size());
        pending.section->entries[pending.index].value = std::move(joined);
    }
    m_pending.clear();
}

Expected<IniFile, LoadError> IniFile::parse(std::string_view bytes, const std::string& fileName)
{
    IniParser parser(fileName);
    if (std::optional<LoadError> failure = parser.parse(bytes)) {
        return std::move(*failure);
    }
    IniFile file = parser.take();
    file.m_fileFound = true;
    return file;
}

Expected<IniFile, LoadError> IniFile::load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        IniFile empty;
        empty.m_fileName = path;
        return empty;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        // A directory opens but cannot be read; like a missing file it yields empty settings.
        IniFile empty;
        empty.m_fileName = path;
        return empty;
    }
    return parse(bytes, path);
}

const IniFile::Section* IniFile::findSection(std::string_view name) const
{
    if (name == defaultSection) {
        return &m_defaults;
    }
    const auto it =
        std::find_if(m_sections.begin(), m_sections.end(), [&](const Section& s) { return s.name == name; });
    return it == m_sections.end() ? nullptr : &*it;
}

const IniFile::Entry* IniFile::findEntry(std::string_view section, std::string_view lowerKey) const
{
    for (const Section* s : {findSection(section), &m_defaults}) {
        if (!s) {
            continue;
        }
        const auto it =
            std::find_if(s->entries.begin(), s->entries.end(), [&](const Entry& e) { return e.key == lowerKey; });
        if (it != s->entries.end()) {
            return &*it;
        }
    }
    return nullptr;
}

bool IniFile::hasSection(std::string_view section) const
{
    return section != defaultSection && findSection(section);
}

std::vector<std::string> IniFile::sections() const
{
    std::vector<std::string> names;
    for (const Section& s : m_sections) {
        names.push_back(s.name);
    }
    return names;
}

std::vector<std::string> IniFile::keys(std::string_view section) const
{
    std::vector<std::string> result;
    const Section* own = findSection(section);
    if (!own) {
        return result;
    }
    for (const Entry& e : own->entries) {
        result.push_back(e.key);
    }
    for (const Entry& e : m_defaults.entries) {
        if (std::find(result.begin(), result.end(), e.key) == result.end()) {
            result.push_back(e.key);
        }
    }
    return result;
}

int IniFile::lineOf(std::string_view section, std::string_view key) const
{
    const Entry* entry = findSection(section) ? findEntry(section, asciiLower(key)) : nullptr;
    return entry ? entry->line : 0;
}

Expected<std::string, FetchError> IniFile::raw(std::string_view section, std::string_view key) const
{
    const std::string lowerKey = asciiLower(key);
    if (!findSection(section)) {
        return FetchError{std::string(section), lowerKey, "セクション [" + std::string(section) + "] がありません"};
    }
    const Entry* entry = findEntry(section, lowerKey);
    if (!entry) {
        return FetchError{std::string(section), lowerKey, "キー " + lowerKey + " がありません"};
    }
    return entry->value;
}

namespace {

// Expands %% and %(name)s of one value. References are looked up in the same section, then DEFAULT,
// and expanded in turn when they hold a percent sign themselves.
class Interpolator
{
public:
    using Lookup = std::function<const std::string*(const std::string& lowerKey)>;

    Interpolator(Lookup lookup)
        : m_lookup(std::move(lookup))
    {
    }

    bool expand(std::string_view rest, int depth);
    std::string takeResult() { return std::move(m_out); }
    const std::string& failure() const { return m_failure; }

private:
    bool fail(std::string reason)
    {
        m_failure = std::move(reason);
        return false;
    }

    Lookup m_lookup;
    std::string m_out;
    std::size_t m_steps = 0;
    std::string m_failure;
};

bool Interpolator::expand(std::string_view rest, int depth)
{
    if (depth > maxInterpolationDepth) {
        return fail("%(…)s の参照が " + std::to_string(maxInterpolationDepth)
                    + " 段を超えています（参照が循環していないか確かめてください）");
    }
    while (!rest.empty()) {
        if (++m_steps > maxInterpolationSteps || m_out.size() > maxInterpolatedLength) {
            return fail("%(…)s を展開した値が長すぎます");
        }
        const std::size_t percent = rest.find('%');
        if (percent == std::string_view::npos) {
            m_out += rest;
            break;
        }
        m_out += rest.substr(0, percent);
        rest.remove_prefix(percent);
        if (rest.substr(1, 1) == "%") {
            m_out += '%';
            rest.remove_prefix(2);
            continue;
        }
        if (rest.substr(1, 1) != "(") {
            return fail("% の後には % か ( が必要です（% そのものは %% と書きます）: 「" + excerpt(rest) + "」");
        }
        const std::size_t close = rest.find(')', 2);
        if (close == 2 || close == std::string_view::npos || rest.substr(close + 1, 1) != "s") {
            return fail("%(名前)s の形になっていない参照があります: 「" + excerpt(rest) + "」");
        }
        const std::string name = asciiLower(rest.substr(2, close - 2));
        rest.remove_prefix(close + 2);
        const std::string* value = m_lookup(name);
        if (!value) {
            return fail("%(" + name + ")s が参照するキー " + name + " がありません");
        }
        if (value->find('%') == std::string::npos) {
            m_out += *value;
        } else if (!expand(*value, depth + 1)) {
            return false;
        }
    }
    return true;
}

} // namespace

Expected<std::string, FetchError> IniFile::get(std::string_view section, std::string_view key) const
{
    Expected<std::string, FetchError> value = raw(section, key);
    if (!value) {
        return value;
    }
    Interpolator interpolator([&](const std::string& lowerKey) -> const std::string* {
        const Entry* entry = findEntry(section, lowerKey);
        return entry ? &entry->value : nullptr;
    });
    if (interpolator.expand(value.value(), 1)) {
        return interpolator.takeResult();
    }
    return FetchError{std::string(section), asciiLower(key), interpolator.failure()};
}
