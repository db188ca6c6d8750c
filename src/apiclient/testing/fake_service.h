// A patch service for tests: an APIClient that answers from fields the test
// sets and records every request, without a network. Header-only; for tests
// only.
//
// The answer fields are set before the code under test runs; the Set...
// methods and every accessor may be called from any thread at any time
// (pings arrive from the monitor's and the resumption's tasks).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/apiclient.h"
#include "base/context.h"
#include "base/error.h"

namespace vexlor::apiclient::testing {

// The headers a list of request modifiers sets.
inline Header HeadersOf(const Modifiers& mods) {
  HTTPRequest req;
  for (const auto& m : mods) m(req);
  return req.header;
}

class FakeService : public APIClient {
 public:
  struct Report {
    std::string id;
    ClientStatusReport report;
    Header headers;
  };
  struct FixedCVEsCall {
    std::string id;
    ListFixedCVEsRequest req;
    Header headers;
  };
  struct Blocklist {
    std::string version, kernel, arch;
  };

  // ---- Answers (set before use)
  base::Result<apiclient::ClientInfo> info = apiclient::ClientInfo{"id", "tier", std::nullopt};
  base::Result<VexlorLink> link = VexlorLink{};
  std::string archive;      // what DownloadPayload delivers
  base::Error downloadErr;  // or this failure
  base::Result<bool> blocklisted = false;
  base::Result<ListFixedCVEsResponse> fixedCVEs = ListFixedCVEsResponse{};

  // Every ping is recorded, then answered with `err` (empty: accepted).
  void SetPingError(base::Error err) {
    std::lock_guard<std::mutex> l(mu_);
    ping_err_ = std::move(err);
  }

  base::Result<apiclient::ClientInfo> ClientInfo(const base::Context&, const std::string&,
                                                 const Modifiers&) override {
    std::lock_guard<std::mutex> l(mu_);
    ++info_calls_;
    return info;
  }
  base::Error DeregisterClient(const base::Context&, const std::string&,
                               const Modifiers&) override {
    return base::Error::New("unexpected");
  }
  base::Error DownloadByFilename(const base::Context&, const std::string&, Writer&,
                                 Writer*) override {
    return base::Error::New("unexpected");
  }
  base::Error DownloadPayload(const base::Context&, const std::string& url, Writer& dest,
                              Writer* hashsum) override {
    std::string bytes;
    {
      std::lock_guard<std::mutex> l(mu_);
      downloads_.push_back(url);
      if (downloadErr) return downloadErr;
      bytes = archive;
    }
    if (base::Error e = dest.Write(bytes)) return e;
    if (hashsum) return hashsum->Write(bytes);
    return base::Error();
  }
  base::Result<ListFixedCVEsResponse> ListFixedCVEs(const base::Context&, const std::string& id,
                                                    const ListFixedCVEsRequest& req,
                                                    const Modifiers& mods) override {
    std::lock_guard<std::mutex> l(mu_);
    fixed_calls_.push_back({id, req, HeadersOf(mods)});
    return fixedCVEs;
  }
  base::Result<bool> PatchBlocklisted(const base::Context&, const std::string& version,
                                      const std::string& kernel, const std::string& arch) override {
    std::lock_guard<std::mutex> l(mu_);
    blocklist_calls_.push_back({version, kernel, arch});
    return blocklisted;
  }
  base::Result<ClientRegistration> RegisterClient(const base::Context&, const std::string&,
                                                  const Modifiers&) override {
    return base::Error::New("unexpected");
  }
  base::Error SendPatchPingStatus(const base::Context&, const ClientPingPatchStatus& s,
                                  const Modifiers&) override {
    std::lock_guard<std::mutex> l(mu_);
    pings_.push_back(s);
    cv_.notify_all();
    return ping_err_;
  }
  base::Result<VexlorLink> SendStatusReport(const base::Context&, const std::string& id,
                                            const ClientStatusReport& r,
                                            const Modifiers& mods) override {
    std::lock_guard<std::mutex> l(mu_);
    reports_.push_back({id, r, HeadersOf(mods)});
    return link;
  }

  // ---- What was asked, in order
  std::vector<Report> Reports() const {
    std::lock_guard<std::mutex> l(mu_);
    return reports_;
  }
  std::vector<std::string> Downloads() const {
    std::lock_guard<std::mutex> l(mu_);
    return downloads_;
  }
  std::vector<Blocklist> BlocklistCalls() const {
    std::lock_guard<std::mutex> l(mu_);
    return blocklist_calls_;
  }
  std::vector<FixedCVEsCall> FixedCalls() const {
    std::lock_guard<std::mutex> l(mu_);
    return fixed_calls_;
  }
  int InfoCalls() const {
    std::lock_guard<std::mutex> l(mu_);
    return info_calls_;
  }
  std::vector<ClientPingPatchStatus> Pings() const {
    std::lock_guard<std::mutex> l(mu_);
    return pings_;
  }
  // The pings' types.
  std::vector<std::string> PingTypes() const {
    std::vector<std::string> out;
    for (const auto& p : Pings()) out.push_back(p.PingType);
    return out;
  }
  // Waits until a ping of `type` came; false after 30 s (a bound against
  // hangs: reaching it fails the test).
  bool WaitPing(const std::string& type) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kBound, [&] {
      for (const auto& p : pings_) {
        if (p.PingType == type) return true;
      }
      return false;
    });
  }
  // Waits until `n` pings came; false after 30 s.
  bool WaitPings(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, kBound, [&] { return pings_.size() >= n; });
  }

 private:
  static constexpr std::chrono::seconds kBound{30};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  base::Error ping_err_;
  std::vector<Report> reports_;
  std::vector<std::string> downloads_;
  std::vector<Blocklist> blocklist_calls_;
  std::vector<FixedCVEsCall> fixed_calls_;
  std::vector<ClientPingPatchStatus> pings_;
  int info_calls_ = 0;
};

}  // namespace vexlor::apiclient::testing
