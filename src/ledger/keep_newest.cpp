#include "ledger/keep_newest.h"

#include "settings/failure.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace ledger {

std::vector<std::string> keepNewest(Ledger& ledger, int slot, std::int64_t keep)
{
    std::vector<std::string> lines;
    if (keep < 1) {
        return lines;
    }
    std::int64_t kept = 0;
    for (const Recording& row : ledger.withFiles(slot)) {
        // A row without a size is a recording still to be saved, or one whose file was never read: not ours to judge.
        if (row.fileFate != FileFate::Kept || !row.file || !row.fileBytes) {
            continue;
        }
        if (++kept <= keep) {
            continue;
        }
        const std::string& path = *row.file;
        struct stat info = {};
        if (path.empty() || path.front() != '/' || ::lstat(path.c_str(), &info) != 0) {
            ledger.setFileFate(row.id, FileFate::Changed);
            lines.push_back("古い録音はもうありません（削除しません）: " + path);
            continue;
        }
        if (!S_ISREG(info.st_mode) || static_cast<std::int64_t>(info.st_size) != *row.fileBytes) {
            ledger.setFileFate(row.id, FileFate::Changed);
            lines.push_back("古い録音が台帳の記録と違うため削除しません: " + path);
            continue;
        }
        if (::unlink(path.c_str()) != 0) {
            // Left as it is: the next recording's end tries again, and says it again only if this one was said.
            lines.push_back(withReason("古い録音を削除できません", systemReason(errno)) + ": " + path);
            continue;
        }
        ledger.setFileFate(row.id, FileFate::Deleted);
        lines.push_back("古い録音を削除しました（keep = " + std::to_string(keep) + "）: " + path);
    }
    return lines;
}

} // namespace ledger
