// Serves GET /payload: the bytes of FILE over HTTPS, with a declared length.
// The file is mapped, not read into memory.
//   payload_bench_server CERT KEY PORTFILE FILE
// Writes the port it listens on (127.0.0.1) to PORTFILE, then serves until
// killed.
#include <fcntl.h>
#include <httplib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s CERT KEY PORTFILE FILE\n", argv[0]);
    return 2;
  }
  int fd = open(argv[4], O_RDONLY | O_CLOEXEC);
  struct stat sb;
  if (fd < 0 || fstat(fd, &sb) != 0 || sb.st_size == 0) {
    std::perror(argv[4]);
    return 1;
  }
  const size_t size = static_cast<size_t>(sb.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  const char* data = static_cast<const char*>(map);
  httplib::SSLServer server(argv[1], argv[2]);
  if (!server.is_valid()) {
    std::fprintf(stderr, "cannot load certificate or key\n");
    return 1;
  }
  server.Get("/payload", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               size_t n = std::min(length, size_t{256} << 10);
                               return sink.write(data + offset, n);
                             });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::ofstream(argv[3]) << port << "\n";
  server.listen_after_bind();
  return 0;
}
