// SPDX-License-Identifier: GPL-2.0
/*
 * A live patch that crashes the machine: its init panics the kernel inside
 * init_module, as a bad patch would, after the daemon has created its lock
 * file and forced it to disk. The build names it as the daemon names a patch
 * for the running kernel.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/panic.h>

static int __init vxkt_panic_init(void)
{
	panic("vxkt: deliberate panic in the init of " KBUILD_MODNAME);
	return 0;
}

module_init(vxkt_panic_init);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("life-cycle test: a live patch whose init panics the kernel");
MODULE_INFO(livepatch, "Y");
