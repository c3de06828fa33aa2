#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// What one look at the folder of data4 found and did.
struct RecoveryRound
{
    // One line per final file saved, per working file with no audio removed, and what a finish logged (parts set
    // aside because they hold nothing to save, several files for a station that changed its format).
    std::vector<std::string> lines;
    // Every final file saved: a recording whose format changed makes more than one.
    std::vector<std::string> saved;
    // A recording whose final file could not be written (a full disk): its working files stay for the next look,
    // and these are the lines its finish logged.
    struct Unfinished
    {
        std::string finalPath;
        std::vector<std::string> lines;
    };
    std::vector<Unfinished> unfinished;
    // A recording whose working files are not ours to finish yet, and why.
    struct Waiting
    {
        enum class Reason
        {
            RecorderRuns, // the recorder that owns it still runs
            PartsWritten, // a living process writes its parts
        };

        std::string finalPath;
        Reason reason = Reason::RecorderRuns;
        std::vector<pid_t> processes; // whose end may free it
    };
    std::vector<Waiting> waiting;
};

// Why the recording waits, as a Japanese phrase naming the processes.
std::string waitingReason(const RecoveryRound::Waiting& waiting);

// Finishes the recordings that a crash, a kill or a power cut left as working files in the folder of data4
// (the output prefix): each one whose recorder no longer runs and whose parts no living process writes becomes
// its final .m4a, joined as a finished recording is, and working files with no audio are removed.
//
// A recorder runs when the process its owner file names is a recorder that started before the file was
// written: a process id reused by another program, or after a restart, is no owner. A file naming our own
// process is ours while ownRecordingRuns() says a recording of ours is under way (always, when it is not
// given); otherwise an earlier process of our id left it. A part is written when a living process has the
// file open (by device and inode) or names it in its arguments (by folder identity and name, for an FFmpeg
// still connecting), however the folder is spelt. Both scans are linear in the files and processes.
//
// Reads and writes local files only, about a second for an hour's recording. stopRequested is asked between
// recordings.
RecoveryRound recoverOnce(const std::string& data4, const std::function<bool()>& stopRequested = {},
                          const std::function<bool()>& ownRecordingRuns = {});

// Recovery on a thread of its own, beside the timetable: a due recording never waits for it. It looks at
// once, then again when a process that kept a recording waiting ends, and at least every `lookAgainAfter`.
// The log gets each round's lines, and once per recording the reason it waits.
class BackgroundRecovery
{
public:
    using Report = std::function<void(const std::vector<std::string>& saved, const std::vector<std::string>& lines)>;

    // ownRecordingRuns, asked from the thread, says whether this process is making a recording now.
    BackgroundRecovery(std::string data4, Report report, std::function<bool()> ownRecordingRuns,
                       std::chrono::milliseconds lookAgainAfter = std::chrono::hours(1));
    // Returns within about a second. A join under way is left to end on a thread that no longer reports
    // anything; its recording is finished then, or at the next start.
    ~BackgroundRecovery();
    BackgroundRecovery(const BackgroundRecovery&) = delete;
    BackgroundRecovery& operator=(const BackgroundRecovery&) = delete;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};
