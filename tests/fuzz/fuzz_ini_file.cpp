// libFuzzer entry: reads arbitrary bytes as a settings file, then fetches every value it offers.
// Besides crashes, hangs and leaks, it stops on any broken promise of IniFile's interface.
#include "settings/ini_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

// Aborts rather than using assert, so the check stays in builds with NDEBUG, and libFuzzer takes
// the abort as a crash and reports the input behind it.
void require(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "broken promise: %s\n", what);
        std::abort();
    }
}

// Shifts the bytes a to z and leaves others alone, whatever the locale, so the bytes of a UTF-8
// letter pass through unchanged: "aé" becomes "Aé".
std::string asciiUpper(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

void fetchEverything(const IniFile& ini)
{
    for (const std::string& section : ini.sections()) {
        require(ini.hasSection(section), "a listed section exists");
        require(section != IniFile::defaultSection, "DEFAULT is not listed");
        // Starts empty for each section, so the same key may stand in two sections but not twice
        // in one list.
        std::set<std::string> seen;
        for (const std::string& key : ini.keys(section)) {
            require(seen.insert(key).second, "a key is listed once");
            require(key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos,
                    "keys are listed in lower case");
            require(ini.lineOf(section, key) > 0, "a listed key has a line");

            const auto raw = ini.raw(section, key);
            require(raw.ok(), "a listed key has a raw value");
            const auto value = ini.get(section, key);
            if (value.ok()) {
                // Text with a '%' may come back changed or fail to resolve, so the two are
                // compared just where the raw text has none.
                if (raw.value().find('%') == std::string::npos)
                    require(value.value() == raw.value(), "a value without '%' comes back as written");
            } else {
                require(!value.error().text.empty(), "a failed fetch says why");
            }

            const auto shouted = ini.get(section, asciiUpper(key));
            require(shouted.ok() == value.ok(), "keys are found regardless of case");
            if (shouted.ok())
                require(shouted.value() == value.value(), "keys are found regardless of case");
        }
    }
    // Must hold for whatever the input has, so even a DEFAULT section that offers "key" must not
    // answer for a section that is missing.
    require(!ini.get("no such section \x01", "key").ok(), "a missing section fails the fetch");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto ini = IniFile::parse(bytes, "fuzz.ini");
    if (ini.ok())
        fetchEverything(ini.value());
    else
        require(!ini.error().text.empty(), "a failed load says why");
    return 0;
}
