// Display words of the command-line tool.
//
// The daemon reports the outcome of its last check with the service as a
// check-state word ("checked", "needs-check", "check-failed"); the
// command-line tool shows it as "succeeded", "needed" or "failed". Nothing
// in the daemon reads this table. Pure data; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vexlor::client {

// check-state word -> display word.
const std::map<std::string, std::string, std::less<>>& CheckStateDisplayWords();

// The display word of `checkState`; "" for a word that is not in the table.
std::string CheckStateDisplayWord(std::string_view checkState);

}  // namespace vexlor::client
