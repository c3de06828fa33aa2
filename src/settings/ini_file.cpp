/*
 * Turns the text of an INI file into sections and entries held in memory and answers lookups on
 * them. Loading opens and checks the file, reads it whole within a size limit and hands the bytes
 * to the parser, which goes line by line and stops at the first mistake. Entry values stay empty
 * until the parser's last step joins their collected pieces, so a half-parsed result is never
 * handed out. Lookups try the named section, then DEFAULT; interpolation runs at fetch time on the
 * stored raw text, so a bad reference shows up when its value is fetched, not at load.
 */
#include "settings/ini_file.h"

#include "settings/unicode_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bounds that keep a hostile or careless file from making one fetch run away. Ten levels is the
// nesting users may rely on; the size bounds only stop expansions that double at every level.
constexpr int maxInterpolationDepth = 10;
constexpr std::size_t maxInterpolatedLength = 1024 * 1024;
constexpr std::size_t maxInterpolationSteps = 100000;

// Changes A to Z alone and leaves other bytes as they are, so multi-byte UTF-8 characters survive
// and the locale plays no part. Parser and lookups both go through it; keys would stop matching if
// one side folded differently.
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
    // text[cut] is the first byte left out. If it is a continuation byte, the cut would split a
    // character: with a three-byte character at bytes 59 to 61, cut moves from 60 to 59 and the
    // whole character is dropped.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + "…";
}

// Accepts LF, CRLF and a lone CR as line ends. A break at the very end adds no empty last line.
// The views point into text, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (text[pos] == '\n' || text[pos] == '\r') {
            lines.push_back(text.substr(start, pos - start));
            // Skips the LF of a CRLF pair; otherwise each such line would be followed by a false
            // blank one and line numbers would double.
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

// Counts from 1 and by the same break rules as splitLines, so both give the same numbers. In a
// CRLF pair the LF is what counts.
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

// 「設定ファイル <file> の <line> 行目: <reason>」, at "file:line"; without a line (0) the file alone.
Failure loadFailure(const std::string& file, int line, std::string_view reason)
{
    std::ostringstream text;
    text << "設定ファイル " << file;
    std::string where = file;
    if (line > 0) {
        text << " の " << line << " 行目";
        where += ":" + std::to_string(line);
    }
    text << ": " << reason;
    return {text.str(), std::move(where)};
}

std::string fetchPlace(std::string_view section, std::string_view key)
{
    return "[" + std::string(section) + "] " + std::string(key);
}

std::string fetchOpening(const std::string& place)
{
    // Built from the place alone, so that fetchReason can rebuild the same opening from
    // Failure::where and strip it. A change of wording here therefore serves both directions.
    return "設定ファイルの " + place + ": ";
}

} // namespace

Failure fetchFailure(std::string_view section, std::string_view key, std::string_view reason)
{
    std::string where = fetchPlace(section, key);
    // Braced initialisers are evaluated left to right, so the text is built from where before
    // where is moved away.
    return {fetchOpening(where) + std::string(reason), std::move(where)};
}

std::string fetchReason(const Failure& fetched)
{
    const std::string opening = fetchOpening(fetched.where);
    // A text that does not start with the expected opening is returned whole rather than cut at a
    // wrong place.
    return fetched.text.starts_with(opening) ? fetched.text.substr(opening.size()) : fetched.text;
}

// Builds an IniFile line by line. Values are kept as their pieces until the end, where the pieces
// are joined with line breaks and trailing blank lines dropped.
class IniParser
{
public:
    explicit IniParser(const std::string& fileName) { m_file.m_fileName = fileName; }

    Expected<void, Failure> parse(std::string_view text);
    // Empties the parser, whose section pointers refer to m_file; call it last, after parse has
    // succeeded.
    IniFile take() { return std::move(m_file); }

private:
    // Holds a section pointer and an index instead of a pointer to the entry, because the entries
    // vector may move its elements as it grows. The sections themselves stay put while parsing.
    struct PendingEntry
    {
        IniFile::Section* section;
        std::size_t index;
        std::vector<std::string> pieces;
    };

    Failure error(int line, std::string_view reason) const { return loadFailure(m_file.m_fileName, line, reason); }
    Expected<void, Failure> sectionHeader(std::string_view name, int line);
    Expected<void, Failure> keyLine(std::string_view text, int line);
    void finish();

    IniFile m_file;
    IniFile::Section* m_current = nullptr;
    PendingEntry* m_value = nullptr; // the value that continuation lines extend, if any
    std::vector<PendingEntry> m_pending;
};

Expected<void, Failure> IniParser::parse(std::string_view text)
{
    // Checked before the byte order mark is removed, so the offset fits the text that lineOfOffset
    // counts through.
    if (const std::size_t bad = unicode_text::firstInvalidUtf8(text); bad != std::string_view::npos) {
        return error(lineOfOffset(text, bad), "UTF-8 として読めない文字があります（UTF-8 で保存してください）");
    }
    // Left in place, the mark would stand in front of the first line's own text.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    const std::vector<std::string_view> lines = splitLines(text);
    // m_value points into this vector. A line adds at most one pending entry, so this capacity is
    // enough to keep push_back from reallocating and leaving m_value dangling.
    m_pending.reserve(lines.size());
    std::size_t indentLevel = 0;
    int lineNo = 0;
    for (const std::string_view line : lines) {
        ++lineNo;
        const std::string_view stripped = unicode_text::trimmed(line);
        // Only whole-line comments exist: "a = b # c" keeps "b # c" as its value.
        const bool comment = !stripped.empty() && (stripped.front() == '#' || stripped.front() == ';');
        if (stripped.empty() || comment) {
            // A blank line may belong to a value that continues below it; a comment never ends a value.
            if (!comment && m_value) {
                // Kept as an empty piece, so a gap inside a multi-line value survives as an empty
                // line; gaps at the end are trimmed in finish.
                m_value->pieces.emplace_back();
            }
            continue;
        }
        const std::size_t indent = unicode_text::leadingBlankCount(line);
        // Indented deeper than the key's own line means continuation, whatever the text looks
        // like: below "a = 1", the line "  b = 2" extends a and defines no key b. At equal or
        // smaller indent it starts something new.
        if (m_value && indent > indentLevel) {
            m_value->pieces.emplace_back(stripped);
            continue;
        }
        indentLevel = indent;
        Expected<void, Failure> step;
        // Searching from position 2 demands a name of at least one character, so "[]" is no
        // header. For "[SECTION1] x" close is 9 and the name is the 8 characters from position 1;
        // what follows the bracket is ignored. A line without a closing bracket is tried as a key
        // line.
        const std::size_t close = stripped.size() > 2 ? stripped.find(']', 2) : std::string_view::npos;
        if (stripped.front() == '[' && close != std::string_view::npos) {
            step = sectionHeader(stripped.substr(1, close - 1), lineNo);
        } else if (!m_current) {
            step = error(lineNo,
                         "最初のセクション見出し（[SECTION1] など）より前に設定が書かれています: 「" + excerpt(stripped)
                             + "」");
        } else {
            step = keyLine(stripped, lineNo);
        }
        if (!step) {
            // Leaves without finish, so the values are still empty; IniFile::parse then returns
            // the error and drops the file.
            return step;
        }
    }
    finish();
    return {};
}

Expected<void, Failure> IniParser::sectionHeader(std::string_view name, int line)
{
    // Without this, an indented key below the header would be taken as a continuation of the
    // previous section's last value.
    m_value = nullptr;
    // DEFAULT may be opened repeatedly, each time adding to the same section, while any other
    // repeated name is an error. It is not entered in m_sectionIndex, so sections() does not list
    // it.
    if (name == IniFile::defaultSection) {
        m_current = &m_file.m_defaults;
        return {};
    }
    // Stores the position the section is about to get, so the push_back below must follow
    // directly. For a duplicate, it leads to the first header, whose line the message names.
    const auto [it, inserted] = m_file.m_sectionIndex.emplace(std::string(name), m_file.m_sections.size());
    if (!inserted) {
        return error(line,
                     "セクション [" + std::string(name) + "] が二度書かれています（最初は "
                         + std::to_string(m_file.m_sections[it->second].line) + " 行目）");
    }
    m_file.m_sections.push_back({std::string(name), line, {}, {}});
    m_current = &m_file.m_sections.back();
    return {};
}

Expected<void, Failure> IniParser::keyLine(std::string_view text, int line)
{
    // The first of either delimiter splits the line, and later ones belong to the value: "a: b=c"
    // gives key "a" and value "b=c".
    const std::size_t delimiter = text.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
        return error(line, "「キー = 値」の形でもセクション見出しでもない行です: 「" + excerpt(text) + "」");
    }
    if (delimiter == 0) {
        return error(line, "「" + std::string(1, text[0]) + "」の前にキーの名前がありません");
    }
    std::string key = asciiLower(unicode_text::rightTrimmed(text.substr(0, delimiter)));
    const std::string_view value = unicode_text::trimmed(text.substr(delimiter + 1));

    // The index gets a copy because key is moved into the entry afterwards. Keys are already lower
    // case here, so "Data4" and "data4" in one section count as duplicates.
    const auto [it, inserted] = m_current->entryIndex.emplace(key, m_current->entries.size());
    if (!inserted) {
        return error(line,
                     "キー " + key + " がセクション [" + m_current->name + "] に二度書かれています（最初は "
                         + std::to_string(m_current->entries[it->second].line) + " 行目）");
    }
    m_current->entries.push_back({std::move(key), {}, line});
    // The first piece is stored even when empty. A value that starts on the line below its key
    // therefore begins with a line break.
    m_pending.push_back({m_current, m_current->entries.size() - 1, {std::string(value)}});
    m_value = &m_pending.back();
    return {};
}

// Pieces "1", "2" and "" join to "1\n2\n", which the trim cuts to "1\n2". Runs once, after the
// last line, since any value may still grow until then.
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

// Opens nothing: fileName is kept for messages and fileName(). The result counts as found even
// when the bytes are empty.
Expected<IniFile, Failure> IniFile::parse(std::string_view bytes, const std::string& fileName)
{
    IniParser parser(fileName);
    if (Expected<void, Failure> parsed = parser.parse(bytes); !parsed) {
        return parsed.error();
    }
    IniFile file = parser.take();
    file.m_fileFound = true;
    return file;
}

namespace {

// Closes the descriptor on each way out of load. A negative one, from a failed open, is held but
// not closed; copying is barred because two owners would close the same number twice.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

Expected<IniFile, Failure> IniFile::load(const std::string& path)
{
    auto failure = [&](std::string_view reason) { return loadFailure(path, 0, reason); };
    const std::string tooLarge =
        "設定ファイルが大きすぎます（" + std::to_string(maxFileBytes / (1024 * 1024)) + " MiB まで）";

    // Not blocking, so that opening a FIFO returns at once instead of waiting for a writer; whatever the
    // path names is looked at through the opened descriptor, so it cannot be swapped in between.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        // Saved at once, since later calls may overwrite errno.
        const int error = errno;
        // ENOTDIR means that a parent in the path is no folder, so the file cannot exist either.
        // fileFound() stays false, which tells this result from an empty file.
        if (error == ENOENT || error == ENOTDIR) {
            IniFile empty;
            empty.m_fileName = path;
            return empty;
        }
        if (error == EACCES) {
            return failure("設定ファイルを読む権限がありません");
        }
        if (error == ENXIO) {
            return failure("普通のファイルではありません（ソケットなど）");
        }
        return failure("設定ファイルを開けませんでした: " + systemReason(error));
    }
    struct stat info = {};
    if (::fstat(fd.get(), &info) != 0) {
        return failure("読み込み中にエラーが起きました: " + systemReason(errno));
    }
    // Opening a folder read-only succeeds, so it has to be caught here rather than by the error
    // handling of open.
    if (S_ISDIR(info.st_mode)) {
        return failure("設定ファイルではなくフォルダです");
    }
    if (!S_ISREG(info.st_mode)) {
        return failure("普通のファイルではありません（FIFO など）");
    }
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > maxFileBytes) {
        return failure(tooLarge);
    }
    // A regular file never waits for a writer; reads may block again as usual (network file systems).
    if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) {
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    }

    std::string bytes;
    // The size only serves to reserve memory; the loop reads until read returns 0, whether the
    // file turns out shorter or longer.
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the call before any data arrived; nothing is lost by asking
            // again.
            if (errno == EINTR) {
                continue;
            }
            return failure("読み込み中にエラーが起きました: " + systemReason(errno));
        }
        if (got == 0) {
            break;
        }
        // The size seen above does not bind a file that grows while it is read.
        if (bytes.size() + static_cast<std::size_t>(got) > maxFileBytes) {
            return failure(tooLarge);
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return parse(bytes, path);
}

// DEFAULT is found even when the file never mentions it. Other names must match in case, and null
// means there is no such section. The pointer refers into this object.
const IniFile::Section* IniFile::findSection(std::string_view name) const
{
    if (name == defaultSection) {
        return &m_defaults;
    }
    const auto it = m_sectionIndex.find(name);
    return it == m_sectionIndex.end() ? nullptr : &m_sections[it->second];
}

// Expects a key already in lower case. When own is DEFAULT itself, it is searched twice with the
// same outcome.
const IniFile::Entry* IniFile::findEntry(const Section* own, std::string_view lowerKey) const
{
    for (const Section* s : {own, &m_defaults}) {
        if (!s) {
            continue;
        }
        if (const auto it = s->entryIndex.find(lowerKey); it != s->entryIndex.end()) {
            return &s->entries[it->second];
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
    names.reserve(m_sections.size());
    for (const Section& s : m_sections) {
        names.push_back(s.name);
    }
    return names;
}

// An unknown section gives an empty list, not DEFAULT's keys. For DEFAULT itself the second loop
// adds nothing, since own already contains each key.
std::vector<std::string> IniFile::keys(std::string_view section) const
{
    std::vector<std::string> result;
    const Section* own = findSection(section);
    if (!own) {
        return result;
    }
    result.reserve(own->entries.size() + m_defaults.entries.size());
    for (const Entry& e : own->entries) {
        result.push_back(e.key);
    }
    for (const Entry& e : m_defaults.entries) {
        if (!own->entryIndex.contains(e.key)) {
            result.push_back(e.key);
        }
    }
    return result;
}

// A key supplied by DEFAULT reports its line there. A missing section gives 0 even if DEFAULT has
// the key, in step with raw, which fails in that case.
int IniFile::lineOf(std::string_view section, std::string_view key) const
{
    const Section* own = findSection(section);
    const Entry* entry = own ? findEntry(own, asciiLower(key)) : nullptr;
    return entry ? entry->line : 0;
}

Expected<std::string, Failure> IniFile::raw(std::string_view section, std::string_view key) const
{
    const std::string lowerKey = asciiLower(key);
    const Section* own = findSection(section);
    if (!own) {
        return fetchFailure(section, lowerKey, "セクション [" + std::string(section) + "] がありません");
    }
    const Entry* entry = findEntry(own, lowerKey);
    if (!entry) {
        return fetchFailure(section, lowerKey, "キー " + lowerKey + " がありません");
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

    // Why the value does not expand, in the words of a value's reason; the caller names section and key.
    Expected<void, Failure> expand(std::string_view rest, int depth);
    std::string takeResult() { return std::move(m_out); }

private:
    // The place stays empty because only IniFile::get knows the section and key; it wraps this
    // reason in a fetchFailure.
    static Failure fail(std::string reason) { return {std::move(reason), {}}; }

    Lookup m_lookup;
    std::string m_out;
    // Counted across all nested expansions, not per value, so that many small references cannot
    // add up unnoticed.
    std::size_t m_steps = 0;
};

// Appends to m_out as it goes and calls itself for references. After a failure m_out holds a
// partial result, so takeResult is for success only.
Expected<void, Failure> Interpolator::expand(std::string_view rest, int depth)
{
    // The fetched value is depth 1. With "a = %(a)s" each reference goes one deeper, and the call
    // at depth 11 ends the loop with this error.
    if (depth > maxInterpolationDepth) {
        return fail("%(…)s の参照が " + std::to_string(maxInterpolationDepth)
                    + " 段を超えています（参照が循環していないか確かめてください）");
    }
    while (!rest.empty()) {
        // The step count also stops references that expand to nothing and so never lengthen the
        // output. The length is checked before appending, so a result may exceed the limit by what
        // was added last, and a plain value without a percent sign is not refused for its length.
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
        // For a percent sign at the very end, substr(1, 1) is empty rather than out of range, and
        // the next check reports it.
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
        // For "%(data4)s/x" close is 7: the name is the 5 characters from position 2, and removing
        // 9 leaves "/x".
        const std::string name = asciiLower(rest.substr(2, close - 2));
        rest.remove_prefix(close + 2);
        const std::string* value = m_lookup(name);
        if (!value) {
            return fail("%(" + name + ")s が参照するキー " + name + " がありません");
        }
        // Text without a percent sign needs no further call, so such a reference does not count
        // towards the depth limit.
        if (value->find('%') == std::string::npos) {
            m_out += *value;
        } else if (Expected<void, Failure> inner = expand(*value, depth + 1); !inner) {
            return inner;
        }
    }
    return {};
}

} // namespace

// References are resolved from the section asked for, even inside a value that came from DEFAULT.
// With "path = /r/%(name)s" in DEFAULT and "name = a" in SECTION1, fetching path from SECTION1
// gives "/r/a".
Expected<std::string, Failure> IniFile::get(std::string_view section, std::string_view key) const
{
    Expected<std::string, Failure> value = raw(section, key);
    if (!value) {
        return value;
    }
    // Not null here, because raw has already failed for an unknown section.
    const Section* own = findSection(section);
    Interpolator interpolator([&](const std::string& lowerKey) -> const std::string* {
        const Entry* entry = findEntry(own, lowerKey);
        return entry ? &entry->value : nullptr;
    });
    // expand works on a view of value, which therefore has to live until the call returns.
    const Expected<void, Failure> expanded = interpolator.expand(value.value(), 1);
    if (!expanded) {
        return fetchFailure(section, asciiLower(key), expanded.error().text);
    }
    return interpolator.takeResult();
}
