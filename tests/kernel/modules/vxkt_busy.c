// SPDX-License-Identifier: GPL-2.0
/*
 * Helper of the real-kernel test: a thread that sleeps inside
 * vxkt_busy_wait() until the parameter "release" is set to 1
 * (/sys/module/vxkt_busy/parameters/release). A live patch that replaces
 * vxkt_busy_wait() cannot finish its transition while the thread is inside
 * it, as with the kernel's own livepatch self-tests.
 *
 * A user process can hold a transition the same way: a read of
 * /proc/vxkt_busy (readable by every user) sleeps inside vxkt_user_wait()
 * until "release" is set or the reader is killed. The sleep is killable but
 * not interruptible, so the kernel's fake signals to the tasks that hold a
 * transition do not end it, as they would not end an uninterruptible wait
 * of a file system.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/delay.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/sched/signal.h>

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

noinline void vxkt_user_wait(void)
{
	pr_info("%s (%d) waits inside vxkt_user_wait\n", current->comm, task_pid_nr(current));
	while (!READ_ONCE(release) && !fatal_signal_pending(current))
		schedule_timeout_killable(msecs_to_jiffies(20));
	pr_info("%s (%d) left vxkt_user_wait\n", current->comm, task_pid_nr(current));
}
EXPORT_SYMBOL_GPL(vxkt_user_wait);

static ssize_t vxkt_busy_read(struct file *file, char __user *buf, size_t len, loff_t *pos)
{
	vxkt_user_wait();
	return 0;
}

static const struct proc_ops vxkt_busy_proc_ops = {
	.proc_read = vxkt_busy_read,
	.proc_lseek = noop_llseek,
};

static struct proc_dir_entry *vxkt_proc;

static int vxkt_busy_fn(void *unused)
{
	vxkt_busy_wait();
	while (!kthread_should_stop())
		msleep_interruptible(20);
	return 0;
}

static int __init vxkt_busy_init(void)
{
	vxkt_proc = proc_create("vxkt_busy", 0444, NULL, &vxkt_busy_proc_ops);
	if (!vxkt_proc)
		return -ENOMEM;
	vxkt_thread = kthread_run(vxkt_busy_fn, NULL, "vxkt_busy");
	if (IS_ERR(vxkt_thread)) {
		proc_remove(vxkt_proc);
		return PTR_ERR(vxkt_thread);
	}
	return 0;
}

static void __exit vxkt_busy_exit(void)
{
	WRITE_ONCE(release, true);
	proc_remove(vxkt_proc);
	kthread_stop(vxkt_thread);
}

module_init(vxkt_busy_init);
module_exit(vxkt_busy_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("busy helper of the vexlord real-kernel test");
