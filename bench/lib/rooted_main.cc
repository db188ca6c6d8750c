// vexlord with its host files under another root directory, for the
// benchmarks only: the daemon's own start-up and services (cmd::Main, as
// the shipped binary runs it, but for the root), runnable on a host
// that is not an Orvalle machine without the simulated host's seccomp
// supervisor, so that its figures are the daemon's alone.
//
//   VEXLORD_BENCH_ROOT=DIR PLIX_DATA=... PLIX_COMMON=... vexlord-rooted
//
// DIR holds etc/lsb-release, proc/modules, proc/version_signature, ... (see
// bench/lib/fakeroot.py). What the daemon reads outside Files (its own
// /proc/self, /proc/sys/net/core/somaxconn, the system trust store, uname,
// dpkg-query) is the real host's. Never a product binary. The module calls
// (init_module and the like) are refused with EPERM by a seccomp filter
// before anything else runs: nothing this binary does reaches the kernel's
// module loader, whatever the service offers.
#include <errno.h>
#include <seccomp.h>

#include <cstdio>
#include <cstdlib>

#include "cmd/vexlord/services.h"

extern "C" {
const char* malloc_conf = "prof:true,prof_active:true,lg_prof_sample:19";
}

using namespace vexlor;

namespace {

// An in-kernel filter (no supervisor): costs nothing on other calls.
bool RefuseModuleCalls() {
  scmp_filter_ctx f = seccomp_init(SCMP_ACT_ALLOW);
  if (f == nullptr) return false;
  bool ok = true;
  for (int nr : {SCMP_SYS(init_module), SCMP_SYS(finit_module), SCMP_SYS(delete_module),
                 SCMP_SYS(kexec_load), SCMP_SYS(kexec_file_load), SCMP_SYS(reboot)}) {
    ok = ok && seccomp_rule_add(f, SCMP_ACT_ERRNO(EPERM), nr, 0) == 0;
  }
  ok = ok && seccomp_load(f) == 0;
  seccomp_release(f);
  return ok;
}

}  // namespace

int main() {
  if (!RefuseModuleCalls()) {
    std::fprintf(stderr, "cannot install the seccomp filter\n");
    return 2;
  }
  const char* root = std::getenv("VEXLORD_BENCH_ROOT");
  if (root == nullptr || root[0] != '/') {
    std::fprintf(stderr, "VEXLORD_BENCH_ROOT must name an absolute directory\n");
    return 2;
  }
  return cmd::Main(root);
}
