// What the benchmark clients share: a service client that trusts one CA
// file, with the archive download's 20-minute limit, and the peak RSS.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "apiclient/apiclient.h"
#include "base/files.h"

namespace vexlor::bench {

// The client, or nullptr after printing why it could not be made.
inline std::unique_ptr<apiclient::APIClient> NewClientTrusting(const std::string& ca_file) {
  auto ca = base::ReadFile(ca_file);
  if (!ca.ok()) {
    std::fprintf(stderr, "%s\n", ca.err().Message().c_str());
    return nullptr;
  }
  apiclient::Params p;
  p.CACerts = *ca;
  auto client = apiclient::New(p, {apiclient::WithTimeout(std::chrono::minutes(20))});
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.err().Message().c_str());
    return nullptr;
  }
  return std::move(client.value());
}

inline long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace vexlor::bench
