// vexlord: keeps the running kernel live-patched. No arguments: everything
// comes from the environment, the host, the configuration file and the
// state kept on disk.
#include "cmd/vexlord/services.h"

// Heap profiling on (sampled every 512 KiB) so that SIGUSR2 can write a
// profile of live allocations by call site.
extern "C" {
const char* malloc_conf = "prof:true,prof_active:true,lg_prof_sample:19";
}

int main() { return vexlor::cmd::Main("/"); }
