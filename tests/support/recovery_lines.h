#pragma once

#include "recording/recovery.h"

#include <string>
#include <vector>

namespace testsupport {

// One look of recovery at the folder, and every line it had: those of the round, then those of each recording it
// left waiting.
inline std::vector<std::string> recoverInterruptedRecordings(const std::string& data4)
{
    RecoveryRound round = recoverOnce(data4);
    for (const RecoveryRound::Unfinished& unfinished : round.unfinished) {
        round.lines.insert(round.lines.end(), unfinished.lines.begin(), unfinished.lines.end());
    }
    return round.lines;
}

} // namespace testsupport
