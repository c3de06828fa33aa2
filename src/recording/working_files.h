#pragma once

#include "recording/tag.h"
#include "settings/expected.h"
#include "settings/failure.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

// How a recording's working files are named beside its final file, and found again in its folder. Recorders of
// every version wrote these names, so that what one left behind is finished by the next start:
//   .<final name>.owner                who records it; made exclusively, which claims the final name
//   .<final name>.part<N>.mp4          what FFmpeg writes, N from 1
//   .<final name>.joining-<pid>.m4a    the finished file before it takes its name
// A part that holds nothing to save is set aside in plain sight, where no recovery looks again:
//   <final stem>.part<N>.unreadable.mp4

// Whether anything is at the path, a dangling link too; and its removal, when there is one. Errors count as
// nothing there: the working files are ours, and their callers go on either way.
bool exists(const std::string& path);
void removeFile(const std::string& path);

// The path with _n before its extension, for a final name that is taken; n = 1 is the path itself.
std::string numberedPath(const std::string& path, int n);

// Where a part of the recording at finalPath that holds nothing to save is kept: beside the final file, shown,
// under a name no recovery takes up ("lesson_20240506_0645.part2.unreadable.mp4").
std::string unreadablePartPath(const std::string& finalPath, const std::string& part);

// The working files of one recording, by its final path.
struct WorkingFiles
{
    explicit WorkingFiles(const std::string& finalPath);

    std::string part(int number) const;
    // The number of the first part after `number` that nothing occupies yet.
    int freePartAfter(int number) const;
    std::string owner() const; // who is writing the parts; see recoverOnce
    std::string joining() const; // unique to this process

    std::string base; // <directory>/.<final name>
};

// A name in a recording's folder read back: whose working file it is and which.
struct WorkingFileName
{
    enum class Kind
    {
        Owner,
        Part,
        Joining,
    };

    Kind kind = Kind::Owner;
    std::string finalName;
    int number = 0; // the part's number, or the joining process's id
};

// nullopt for any name a recording does not write, without throwing: numbers too large, signs, leading zeros.
std::optional<WorkingFileName> parseWorkingFileName(std::string_view name);

// One recording's leftovers in a folder.
struct FoundWorkingFiles
{
    std::string owner; // path of the owner file; empty when only parts are there
    std::vector<std::string> parts; // paths, by part number
    // Finished files that had not yet taken their name, each with the id of the process that was joining it.
    std::vector<std::pair<pid_t, std::string>> joining;
};

// One pass over the folder ("…/", as data4's directory is given): each recording's owner file, parts and joining
// files, by final name. Joining files are not leftovers to finish.
std::map<std::string, FoundWorkingFiles> findWorkingFiles(const std::string& folder);

// What an owner file says: the process id of the recorder (its text, unchecked) and the tags of the finished file.
// Fields are NUL-separated, each tag after a "-metadata" field, as FFmpeg takes them.
struct OwnerRecord
{
    std::string process;
    std::vector<Tag> tags;
};

std::string ownerFileText(pid_t process, const std::vector<Tag>& tags);
// Only the tags a recording writes are taken, so that a planted owner file cannot smuggle in other values.
OwnerRecord parseOwnerFile(std::string_view text);

// Takes a free name for a recording by creating its owner file exclusively (this process and the tags): the named
// path or, when that or its owner file is taken, the next free _2, _3 …. Another recorder on the same folder can
// never end up with the same working files. The failure is at the owner file that could not be made:
// 「保存先に書き込めません（Permission denied: …/.x.m4a.owner）」.
Expected<std::string, Failure> claimRecordingPath(const std::string& namedPath, const std::vector<Tag>& tags);
