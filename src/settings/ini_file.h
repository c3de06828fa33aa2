#pragma once

#include "settings/expected.h"
#include "settings/failure.h"
#include "settings/keyed_hash.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Why one value could not be fetched: 「設定ファイルの [SECTION1] ffmpegdir: <reason>」, at "[SECTION1] ffmpegdir".
Failure fetchFailure(std::string_view section, std::string_view key, std::string_view reason);
// The reason alone, for a line that names section, key and line itself (a checker finding).
std::string fetchReason(const Failure& fetched);

// The hand-edited INI settings file, read once and never changed afterwards, so any thread may read it.
// Sections are case-sensitive; keys are not. DEFAULT supplies values every other section lacks.
class IniFile
{
public:
    static constexpr std::string_view defaultSection = "DEFAULT";
    // Far beyond any hand-written file, and small enough to read whole.
    static constexpr std::size_t maxFileBytes = 16 * 1024 * 1024;

    IniFile() = default;

    // A file that does not exist gives empty settings, not an error. One that exists but is no regular
    // file, is larger than maxFileBytes or cannot be read is an error that says so. The error's place is
    // "file:line", or the file alone when the fault is not on one line (a file that cannot be read at all).
    static Expected<IniFile, Failure> load(const std::string& path);
    static Expected<IniFile, Failure> parse(std::string_view bytes, const std::string& fileName);

    // The value after %-interpolation.
    Expected<std::string, Failure> get(std::string_view section, std::string_view key) const;
    // The value as written, without interpolation; an error only when section or key is missing.
    Expected<std::string, Failure> raw(std::string_view section, std::string_view key) const;

    const std::string& fileName() const { return m_fileName; }
    bool fileFound() const { return m_fileFound; }

    // Every section but DEFAULT, in file order.
    std::vector<std::string> sections() const;
    bool hasSection(std::string_view section) const;
    // The section's own keys in file order, then those of DEFAULT it lacks; all in lower case.
    std::vector<std::string> keys(std::string_view section) const;
    // The line on which the key's value starts, or 0 when the section and DEFAULT both lack it.
    int lineOf(std::string_view section, std::string_view key) const;

private:
    // Name -> position in a file-ordered container, so that lookups do not grow with the file.
    using Index = std::unordered_map<std::string, std::size_t, KeyedTextHash, std::equal_to<>>;

    struct Entry
    {
        std::string key; // lower case
        std::string value;
        int line = 0;
    };
    struct Section
    {
        std::string name;
        int line = 0; // of the header
        std::vector<Entry> entries; // file order
        Index entryIndex; // lower-case key -> position in entries
    };

    const Section* findSection(std::string_view name) const;
    // The key in `own`, else in DEFAULT; own may be null.
    const Entry* findEntry(const Section* own, std::string_view lowerKey) const;

    std::string m_fileName;
    bool m_fileFound = false;
    Section m_defaults{std::string(defaultSection), 0, {}, {}};
    std::deque<Section> m_sections; // file order; a deque, so the parser's pointers survive new sections
    Index m_sectionIndex; // name -> position in m_sections

    friend class IniParser;
};
