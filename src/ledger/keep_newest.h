#pragma once

#include "ledger/ledger.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ledger {

// Keeps the slot's newest `keep` recordings that the ledger lists with a file of this recorder's settings and
// deletes every file of the older ones, each only while it still is what the ledger recorded: a regular file (not a
// link) of the recorded size at the recorded absolute path. Nothing else is ever removed. One line per file deleted,
// and one per file it leaves because it changed or went; each is said once, as the ledger then says what became of
// that file, and of the recording: deleted once all its files went, changed once any was left.
std::vector<std::string> keepNewest(Ledger& ledger, int slot, std::int64_t keep);

} // namespace ledger
