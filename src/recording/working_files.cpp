/*
 * Builds and recognises the hidden names that sit beside a recording's final file, and uses one of
 * them, the owner file, to reserve that final name. claimRecordingPath settles the name and writes
 * the owner record, and WorkingFiles derives the other paths from a final path. In the other
 * direction, findWorkingFiles reads a folder through parseWorkingFileName, and parseOwnerFile
 * recovers the process id and tags. Both directions share the constants below, so changing a mark
 * or suffix stops files already on disk from being recognised.
 */
#include "recording/working_files.h"

#include "settings/failure.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOwnerSuffix = ".owner";
constexpr std::string_view kPartMark = ".part";
constexpr std::string_view kPartSuffix = ".mp4";
constexpr std::string_view kJoiningMark = ".joining-";
constexpr std::string_view kJoiningSuffix = ".m4a";
// Before each tag in an owner file, as FFmpeg takes them.
constexpr std::string_view kTagField = "-metadata";
constexpr std::array<std::string_view, 4> kTagNames{"title", "artist", "album", "track"};

bool endsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A number as std::to_string writes it, 1 or more, within int.
std::optional<int> positiveNumber(std::string_view text)
{
    // from_chars alone would take a minus sign and leading zeros, so the first character is
    // checked here: "-3" and "007" are refused.
    if (text.empty() || text.front() < '1' || text.front() > '9') {
        return std::nullopt;
    }
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars stops at a non-digit without an error, so "12x" is caught by the end check; a
    // value beyond int comes back as an error.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

// ".<final name><mark><number><suffix>" → final name and number.
std::optional<WorkingFileName> numberedName(std::string_view name, WorkingFileName::Kind kind, std::string_view mark,
                                            std::string_view suffix)
{
    if (name.substr(0, 1) != "." || !endsWith(name, suffix)) {
        return std::nullopt;
    }
    // The last mark counts, since a final name may contain one itself: ".a.part1.m4a.part2.mp4"
    // gives "a.part1.m4a" and 2. Position 0 is the leading dot, so a mark before position 2 would
    // leave the final name empty.
    const std::size_t at = name.rfind(mark);
    if (at == std::string_view::npos || at < 2) {
        return std::nullopt;
    }
    const std::size_t digits = at + mark.size();
    // Keeps the unsigned length below from wrapping. An empty run of digits passes here and is
    // refused by positiveNumber.
    if (digits + suffix.size() > name.size()) {
        return std::nullopt;
    }
    const std::optional<int> number = positiveNumber(name.substr(digits, name.size() - digits - suffix.size()));
    if (!number) {
        return std::nullopt;
    }
    return WorkingFileName{kind, std::string(name.substr(1, at - 1)), *number};
}

// The folder is what the user must look at; the owner file that could not be made says which one.
Failure unclaimed(const std::string& owner, int error)
{
    return {"保存先に書き込めません（" + systemReason(error) + ": " + owner + "）", owner};
}

} // namespace

bool exists(const std::string& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

void removeFile(const std::string& path)
{
    std::error_code error;
    fs::remove(path, error);
}

std::string numberedPath(const std::string& path, int n)
{
    if (n <= 1) {
        return path;
    }
    const std::string::size_type dot = path.rfind('.');
    const std::string::size_type slash = path.rfind('/');
    // A dot starts an extension only after the last slash: with n = 2, "/a.b/talk" becomes
    // "/a.b/talk_2" and "/a/talk.m4a" becomes "/a/talk_2.m4a".
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExtension ? path.substr(0, dot) : path;
    const std::string extension = hasExtension ? path.substr(dot) : std::string();
    return stem + "_" + std::to_string(n) + extension;
}

WorkingFiles::WorkingFiles(const std::string& finalPath)
{
    const fs::path path(finalPath);
    base = (path.parent_path() / ("." + path.filename().string())).string();
}

std::string unreadablePartPath(const std::string& finalPath, const std::string& part)
{
    const std::string::size_type slash = part.rfind('/');
    const std::optional<WorkingFileName> name =
        parseWorkingFileName(slash == std::string::npos ? part : part.substr(slash + 1));
    // A path that does not parse as a part leaves the number out, giving
    // "talk.part.unreadable.mp4" for "talk.m4a".
    const std::string number = name && name->kind == WorkingFileName::Kind::Part ? std::to_string(name->number) : "";
    const std::string m4a = ".m4a";
    const bool named =
        finalPath.size() > m4a.size() && finalPath.compare(finalPath.size() - m4a.size(), m4a.size(), m4a) == 0;
    const std::string stem = named ? finalPath.substr(0, finalPath.size() - m4a.size()) : finalPath;
    // What stands between mark and suffix, such as "2.unreadable", is not a number, so
    // parseWorkingFileName does not take the result for a part.
    return stem + std::string(kPartMark) + number + ".unreadable" + std::string(kPartSuffix);
}

std::string WorkingFiles::part(int number) const
{
    return base + std::string(kPartMark) + std::to_string(number) + std::string(kPartSuffix);
}

int WorkingFiles::freePartAfter(int number) const
{
    // Starts at number + 1 and fills gaps: after 1, with parts 1 and 3 present, the answer is 2.
    // Nothing is reserved by asking.
    do {
        ++number;
    } while (exists(part(number)));
    return number;
}

std::string WorkingFiles::owner() const
{
    return base + std::string(kOwnerSuffix);
}

std::string WorkingFiles::joining() const
{
    return base + std::string(kJoiningMark) + std::to_string(::getpid()) + std::string(kJoiningSuffix);
}

std::optional<WorkingFileName> parseWorkingFileName(std::string_view name)
{
    // The size check demands at least one character between the leading dot and the suffix, so a
    // bare ".owner" is no owner file.
    if (name.size() > 1 + kOwnerSuffix.size() && name.front() == '.' && endsWith(name, kOwnerSuffix)) {
        return WorkingFileName{WorkingFileName::Kind::Owner,
                               std::string(name.substr(1, name.size() - 1 - kOwnerSuffix.size())), 0};
    }
    if (auto part = numberedName(name, WorkingFileName::Kind::Part, kPartMark, kPartSuffix)) {
        return part;
    }
    return numberedName(name, WorkingFileName::Kind::Joining, kJoiningMark, kJoiningSuffix);
}

std::map<std::string, FoundWorkingFiles> findWorkingFiles(const std::string& folder)
{
    std::map<std::string, FoundWorkingFiles> found;
    // readdir promises no order, so parts wait here with their numbers until the folder is read.
    // Sorting by number puts part 10 after part 2, which sorting the paths as text would not.
    std::map<std::string, std::vector<std::pair<int, std::string>>> numbered;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened looks the same to the caller as one without working files.
    if (!dir) {
        return found;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::optional<WorkingFileName> name = parseWorkingFileName(entry->d_name);
        if (!name) {
            continue;
        }
        switch (name->kind) {
        case WorkingFileName::Kind::Owner:
            // The paths are joined without a separator, so the folder must already end in a slash.
            found[name->finalName].owner = folder + entry->d_name;
            break;
        case WorkingFileName::Kind::Part:
            numbered[name->finalName].emplace_back(name->number, folder + entry->d_name);
            break;
        case WorkingFileName::Kind::Joining:
            found[name->finalName].joining.emplace_back(static_cast<pid_t>(name->number), folder + entry->d_name);
            break;
        }
    }
    ::closedir(dir);
    for (auto& [finalName, parts] : numbered) {
        std::sort(parts.begin(), parts.end());
        for (auto& part : parts) {
            found[finalName].parts.push_back(std::move(part.second));
        }
    }
    return found;
}

std::string ownerFileText(pid_t process, const std::vector<Tag>& tags)
{
    // Process 4242 with the title News gives "4242", "-metadata" and "title=News", each followed
    // by a NUL, the last one too.
    std::string text = std::to_string(process);
    text += '\0';
    for (const Tag& tag : tags) {
        text += kTagField;
        text += '\0';
        text += tag.text();
        text += '\0';
    }
    return text;
}

OwnerRecord parseOwnerFile(std::string_view text)
{
    OwnerRecord record;
    bool first = true;
    while (!text.empty()) {
        // Without a further NUL, find returns npos and the minimum makes the rest of the text the
        // field, so an unterminated last field is still read. The second minimum keeps
        // remove_prefix within the text.
        const std::size_t end = std::min(text.find('\0'), text.size());
        const std::string_view field = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (first) {
            record.process = std::string(field);
            first = false;
            continue;
        }
        // Splits at the first equals sign, so "title=a=b" yields the value "a=b". The "-metadata"
        // fields have no equals sign and drop out here.
        const std::size_t equals = field.find('=');
        if (equals != std::string_view::npos
            && std::find(kTagNames.begin(), kTagNames.end(), field.substr(0, equals)) != kTagNames.end()) {
            record.tags.push_back({std::string(field.substr(0, equals)), std::string(field.substr(equals + 1))});
        }
    }
    return record;
}

Expected<std::string, Failure> claimRecordingPath(const std::string& namedPath, const std::vector<Tag>& tags)
{
    // Each candidate has its own owner file: "x_2.m4a" is claimed through ".x_2.m4a.owner". The
    // loop ends with a claim or with an error other than EEXIST.
    for (int n = 1;; ++n) {
        const std::string candidate = numberedPath(namedPath, n);
        if (exists(candidate)) {
            continue;
        }
        const std::string owner = WorkingFiles(candidate).owner();
        // O_EXCL makes the test and the creation one step, so of two recorders racing for a name
        // only one gets the file; a separate exists() call could not ensure that.
        const int fd = ::open(owner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        const int openError = errno;
        if (fd < 0 && openError == EEXIST) {
            // Another recording of the same name is being made, or waits for the next start to be saved.
            continue;
        }
        if (fd < 0) {
            return unclaimed(owner, openError);
        }
        const std::string contents = ownerFileText(::getpid(), tags);
        const bool written = ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
        // Kept before close and removeFile, which may overwrite errno.
        const int writeError = errno;
        ::close(fd);
        // An owner file left behind would keep the name taken, so it is removed before the failure
        // is returned.
        if (!written) {
            removeFile(owner);
            return unclaimed(owner, writeError);
        }
        return candidate;
    }
}
