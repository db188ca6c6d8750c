// The CVE identifier form the fixed-CVE query sends (Daemon::refreshFixedCVEsImpl).
#pragma once

#include <string>
#include <string_view>

namespace vexlor::daemon {

// Upper-cases `cve` (ASCII letters), puts "ORVALLE-" in front when it then
// begins with "CVE-", and cuts it at the first ";":
//   cve-2023-1234                 -> ORVALLE-CVE-2023-1234
//   ORVALLE-CVE-2023-1234;extra   -> ORVALLE-CVE-2023-1234
//   qsn-1                         -> QSN-1
// Pure; any thread.
std::string normalizeCVEID(std::string_view cve);

}  // namespace vexlor::daemon
