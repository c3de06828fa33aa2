#include "ledger/keep_newest.h"

#include "settings/failure.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace ledger {

namespace {

// Deletes the file while it still is what the ledger recorded; what became of it, or Kept when it could not be
// deleted (tried again at the next recording's end).
FileFate removeAsRecorded(const RecordingFile& file, std::int64_t keep, std::vector<std::string>& lines)
{
    const std::string& path = file.path;
    struct stat info = {};
    if (path.empty() || path.front() != '/' || ::lstat(path.c_str(), &info) != 0) {
        lines.push_back("古い録音はもうありません（削除しません）: " + path);
        return FileFate::Changed;
    }
    if (!S_ISREG(info.st_mode) || !file.bytes || static_cast<std::int64_t>(info.st_size) != *file.bytes) {
        lines.push_back("古い録音が台帳の記録と違うため削除しません: " + path);
        return FileFate::Changed;
    }
    if (::unlink(path.c_str()) != 0) {
        lines.push_back(withReason("古い録音を削除できません", systemReason(errno)) + ": " + path);
        return FileFate::Kept;
    }
    lines.push_back("古い録音を削除しました（keep = " + std::to_string(keep) + "）: " + path);
    return FileFate::Deleted;
}

} // namespace

std::vector<std::string> keepNewest(Ledger& ledger, int slot, std::int64_t keep)
{
    std::vector<std::string> lines;
    if (keep < 1) {
        return lines;
    }
    std::int64_t kept = 0;
    for (const Recording& row : ledger.withFiles(slot)) {
        // A row without a size is a recording still to be saved, or one whose file was never read: not ours to judge.
        if (row.fileFate == FileFate::Deleted || !row.file || !row.fileBytes) {
            continue;
        }
        // A changed row was beyond the newest already; what keep could not delete of it then is still to go.
        if (row.fileFate == FileFate::Kept && ++kept <= keep) {
            continue;
        }
        std::vector<RecordingFile> files = row.files;
        bool judged = false;
        for (RecordingFile& file : files) {
            if (file.fate == FileFate::Kept) {
                file.fate = removeAsRecorded(file, keep, lines);
                judged = judged || file.fate != FileFate::Kept;
            }
        }
        if (judged) {
            ledger.setFileFates(row.id, files);
        }
    }
    return lines;
}

} // namespace ledger
