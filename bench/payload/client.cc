// Downloads a patch archive and unpacks it the way a refresh does: the
// daemon's DownloadAndVerifyPayload (archive client with the 20-minute limit,
// SHA-256 checked against HASH) into DIR, then ExtractPayload into
// DIR/payload, then the archive file is removed.
//   payload_bench_client CA URL HASH DIR
// Prints one line:
//   "download <s> s  extract <s> s  total <s> s  rss-after-download <KiB> KiB  peak-rss <KiB> KiB"
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "apiclient/apiclient.h"
#include "base/files.h"
#include "vexlor/download.h"
#include "vexlor/extract.h"
#include "bench/lib/client.h"

namespace base = vexlor::base;
namespace apiclient = vexlor::apiclient;
namespace payload_io = vexlor::vexlor;

namespace {

double Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CA URL HASH DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[4];
  auto client = vexlor::bench::NewClientTrusting(argv[1]);
  if (!client) return 1;

  auto start = std::chrono::steady_clock::now();
  auto archive =
      payload_io::DownloadAndVerifyPayload(base::Background(), *client, argv[2], argv[3], dir);
  if (!archive.ok()) {
    std::fprintf(stderr, "%s\n", archive.err().Message().c_str());
    return 1;
  }
  const double download = Since(start);
  const long rss_download = vexlor::bench::PeakRssKiB();

  auto t = std::chrono::steady_clock::now();
  base::Error err = payload_io::ExtractPayload(*archive, base::PathJoin({dir, "payload"}));
  unlink(archive->c_str());
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  const double extract = Since(t);
  std::printf(
      "download %.3f s  extract %.3f s  total %.3f s  rss-after-download %ld KiB  peak-rss %ld "
      "KiB\n",
      download, extract, Since(start), rss_download, vexlor::bench::PeakRssKiB());
  return 0;
}
