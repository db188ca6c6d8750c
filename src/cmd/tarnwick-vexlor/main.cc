// tarnwick-vexlor: the administrator's tool for vexlord (see tool.h).
#include "cmd/tarnwick-vexlor/tool.h"

int main(int argc, char** argv) { return vexlor::tool::Main(argc, argv); }
