// vexlord-boot: run once per boot by vexlord-boot.service, after the local
// file systems and before the network. No arguments: the same environment
// as the daemon (PLIX_DATA, PLIX_COMMON).
#include "cmd/vexlord-boot/bootstep.h"

int main() { return vexlor::cmd::BootMain("/"); }
