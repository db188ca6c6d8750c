// SPDX-License-Identifier: GPL-2.0
/*
 * Helper of the real-kernel test: a thread that sleeps inside
 * vxkt_busy_wait() until the parameter "release" is set to 1
 * (/sys/module/vxkt_busy/parameters/release). A live patch that replaces
 * vxkt_busy_wait() cannot finish its transition while the thread is inside
 * it, as with the kernel's own livepatch self-tests.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/delay.h>
#include <linux/kthread.h>
#include <linux/module.h>

static bool release;
module_param(release, bool, 0644);
MODULE_PARM_DESC(release, "set to 1 to let the thread leave vxkt_busy_wait()");

static struct task_struct *vxkt_thread;

noinline void vxkt_busy_wait(void)
{
	pr_info("thread waits inside vxkt_busy_wait\n");
	while (!READ_ONCE(release) && !kthread_should_stop())
		msleep_interruptible(20);
	pr_info("thread left vxkt_busy_wait\n");
}
EXPORT_SYMBOL_GPL(vxkt_busy_wait);

static int vxkt_busy_fn(void *unused)
{
	vxkt_busy_wait();
	while (!kthread_should_stop())
		msleep_interruptible(20);
	return 0;
}

static int __init vxkt_busy_init(void)
{
	vxkt_thread = kthread_run(vxkt_busy_fn, NULL, "vxkt_busy");
	return PTR_ERR_OR_ZERO(vxkt_thread);
}

static void __exit vxkt_busy_exit(void)
{
	WRITE_ONCE(release, true);
	kthread_stop(vxkt_thread);
}

module_init(vxkt_busy_init);
module_exit(vxkt_busy_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("busy helper of the vexlord real-kernel test");
