// Serves GET /payload over HTTPS on 127.0.0.1, with a declared length and
// without holding the payload in memory:
//   bench_https_server CERT KEY PORTFILE --random SIZE   SIZE bytes of fixed pseudo-random data
//   bench_https_server CERT KEY PORTFILE --file FILE     the bytes of FILE (mapped, not read)
// Writes the port it listens on to PORTFILE, then serves until killed.
#include <fcntl.h>
#include <httplib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>

namespace {

constexpr size_t kChunk = size_t{256} << 10;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || (std::strcmp(argv[4], "--random") != 0 && std::strcmp(argv[4], "--file") != 0)) {
    std::fprintf(stderr, "usage: %s CERT KEY PORTFILE (--random SIZE | --file FILE)\n", argv[0]);
    return 2;
  }
  size_t size = 0;
  // Writes the bytes at [offset, offset + n) of the payload, n <= kChunk.
  std::function<bool(size_t, size_t, httplib::DataSink&)> write;
  std::string block;
  const char* mapped = nullptr;
  if (std::strcmp(argv[4], "--random") == 0) {
    size = std::strtoull(argv[5], nullptr, 10);
    block.assign(1 << 20, '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&block[i], &v, 8);
    }
    write = [&](size_t offset, size_t length, httplib::DataSink& sink) {
      size_t at = offset % block.size();
      return sink.write(block.data() + at, std::min({length, block.size() - at, kChunk}));
    };
  } else {
    int fd = open(argv[5], O_RDONLY | O_CLOEXEC);
    struct stat sb;
    if (fd < 0 || fstat(fd, &sb) != 0 || sb.st_size == 0) {
      std::perror(argv[5]);
      return 1;
    }
    size = static_cast<size_t>(sb.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
    mapped = static_cast<const char*>(map);
    write = [&](size_t offset, size_t length, httplib::DataSink& sink) {
      return sink.write(mapped + offset, std::min(length, kChunk));
    };
  }
  httplib::SSLServer server(argv[1], argv[2]);
  if (!server.is_valid()) {
    std::fprintf(stderr, "cannot load certificate or key\n");
    return 1;
  }
  server.Get("/payload", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream", write);
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::ofstream(argv[3]) << port << "\n";
  server.listen_after_bind();
  return 0;
}
