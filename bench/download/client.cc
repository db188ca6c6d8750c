// Downloads URL into FILE with the daemon's client (DownloadPayload with a
// SHA-256 alongside, the archive client's 20-minute limit), trusting CA.
//   download_bench_client CA URL FILE
// Prints: "<sha256>  <seconds> s  <peak RSS KiB> KiB".
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "apiclient/apiclient.h"
#include "base/files.h"
#include "bench/lib/client.h"

using namespace vexlor;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s CA URL FILE\n", argv[0]);
    return 2;
  }
  auto client = bench::NewClientTrusting(argv[1]);
  if (!client) return 1;
  base::UniqueFd fd(open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) {
    std::perror(argv[3]);
    return 1;
  }
  apiclient::FdWriter dest(fd.get(), argv[3]);
  apiclient::Sha256Writer sum;
  auto start = std::chrono::steady_clock::now();
  base::Error err = client->DownloadPayload(base::Background(), argv[2], dest, &sum);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  std::printf("%s  %.3f s  %ld KiB\n", sum.HexDigest().c_str(), secs, bench::PeakRssKiB());
  return 0;
}
