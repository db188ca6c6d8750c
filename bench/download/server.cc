// Serves GET /payload: `size` bytes of fixed pseudo-random data over HTTPS,
// with a declared length, without holding the payload in memory.
//   download_bench_server CERT KEY PORTFILE SIZE
// Writes the port it listens on (127.0.0.1) to PORTFILE, then serves until
// killed.
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CERT KEY PORTFILE SIZE\n", argv[0]);
    return 2;
  }
  const size_t size = std::strtoull(argv[4], nullptr, 10);
  std::string block(1 << 20, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < block.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&block[i], &v, 8);
  }
  httplib::SSLServer server(argv[1], argv[2]);
  if (!server.is_valid()) {
    std::fprintf(stderr, "cannot load certificate or key\n");
    return 1;
  }
  server.Get("/payload", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               size_t at = offset % block.size();
                               size_t n = std::min({length, block.size() - at, size_t{256} << 10});
                               return sink.write(block.data() + at, n);
                             });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::ofstream(argv[3]) << port << "\n";
  server.listen_after_bind();
  return 0;
}
