// SPDX-License-Identifier: GPL-2.0
/*
 * The live patches of the real-kernel test, one source for every case; the
 * build picks the case with -DVXKT_CASE_<NAME> and names the module as the
 * daemon names a patch for the running kernel.
 *
 *   APPLIED  replaces cmdline_proc_show(), so /proc/cmdline shows a marker.
 *   WARN     the same, but the replacement WARN()s the first time it runs;
 *            it also replaces vxkt_busy_wait() and vxkt_user_wait() of the
 *            vxkt_busy helper, whose thread (and the readers of its /proc
 *            file) sleep inside them, so the transition stays open until
 *            the test releases them.
 *   NOFUNC   names a function this kernel does not have: klp_enable_patch()
 *            fails and so does init_module().
 *   NEXT     the same as APPLIED: a later revision offered while another
 *            patch is still in transition.
 *   REPA, REPB, REPC  the same as APPLIED, cumulative (-DVXKT_REPLACE):
 *            three revisions that replace each other in one transition.
 *   EARLYWARN  holds the transition open as WARN does, and WARN()s by itself
 *            100 ms after the module was loaded, from a delayed work item.
 *   HOLD     replaces cmdline_proc_show() and the busy helper's functions,
 *            without a warning: its transition stays open while the helper's
 *            thread (or a reader of the helper's /proc file) sleeps in the
 *            original. With its parameter hold_reverse set to 1, a reader
 *            of the helper's /proc file sleeps in the replacement instead
 *            (its /proc/PID/stack shows it), until hold_reverse is set back
 *            to 0: the patch's reverse transition (disabling it) then stays
 *            open.
 *
 * With -DVXKT_REPLACE the patch is cumulative (.replace = true), as every
 * released live patch is: enabling it replaces every live patch the kernel
 * holds, in one transition.
 */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/kernel.h>
#include <linux/livepatch.h>
#include <linux/module.h>
#include <linux/seq_file.h>
#include <linux/workqueue.h>

#if defined(VXKT_CASE_WARN) || defined(VXKT_CASE_EARLYWARN) || defined(VXKT_CASE_HOLD)
#define VXKT_HOLD_TRANSITION
#endif

#define VXKT_MARKER "vxkt-livepatch-active"

static int vxkt_cmdline_proc_show(struct seq_file *m, void *v)
{
#ifdef VXKT_CASE_WARN
	WARN_ONCE(1, "vxkt: replacement of cmdline_proc_show ran\n");
#endif
	seq_puts(m, VXKT_MARKER " " KBUILD_MODNAME "\n");
	return 0;
}

static struct klp_func vxkt_vmlinux_funcs[] = {
	{
#ifdef VXKT_CASE_NOFUNC
		.old_name = "vxkt_no_such_function_in_this_kernel",
#else
		.old_name = "cmdline_proc_show",
#endif
		.new_func = vxkt_cmdline_proc_show,
	},
	{}
};

#ifdef VXKT_HOLD_TRANSITION
/* Never runs while the helper's thread is inside the original. */
static noinline void vxkt_busy_wait_patched(void)
{
}

#ifdef VXKT_CASE_HOLD
static bool hold_reverse;
module_param(hold_reverse, bool, 0644);
MODULE_PARM_DESC(hold_reverse, "1: readers of /proc/vxkt_busy sleep in the replacement until it is 0 again");
#endif

/*
 * Nor while a reader of /proc/vxkt_busy sleeps in the original. The
 * reverse transition is held only while the sleep is inside this
 * function's own code: the kernel looks for the function's address range on
 * the task's stack, and the compiler must not move the loop into a
 * separate ".cold" part (it does that for a block that calls printk).
 */
static noinline void vxkt_user_wait_patched(void)
{
#ifdef VXKT_CASE_HOLD
	while (READ_ONCE(hold_reverse) && !fatal_signal_pending(current))
		schedule_timeout_killable(msecs_to_jiffies(20));
#endif
}

static struct klp_func vxkt_busy_funcs[] = {
	{
		.old_name = "vxkt_busy_wait",
		.new_func = vxkt_busy_wait_patched,
	},
	{
		.old_name = "vxkt_user_wait",
		.new_func = vxkt_user_wait_patched,
	},
	{}
};
#endif

static struct klp_object vxkt_objs[] = {
	{
		.name = NULL, /* vmlinux */
		.funcs = vxkt_vmlinux_funcs,
	},
#ifdef VXKT_HOLD_TRANSITION
	{
		.name = "vxkt_busy",
		.funcs = vxkt_busy_funcs,
	},
#endif
	{}
};

static struct klp_patch vxkt_patch = {
	.mod = THIS_MODULE,
	.objs = vxkt_objs,
#ifdef VXKT_REPLACE
	.replace = true,
#endif
};

#ifdef VXKT_CASE_EARLYWARN
static void vxkt_early_warning(struct work_struct *work)
{
	WARN(1, "vxkt: early warning 100 ms after insertion\n");
}
static DECLARE_DELAYED_WORK(vxkt_early_work, vxkt_early_warning);
#endif

static int __init vxkt_patch_init(void)
{
	int ret = klp_enable_patch(&vxkt_patch);

#ifdef VXKT_CASE_EARLYWARN
	if (!ret)
		schedule_delayed_work(&vxkt_early_work, msecs_to_jiffies(100));
#endif
	return ret;
}

static void __exit vxkt_patch_exit(void)
{
#ifdef VXKT_CASE_EARLYWARN
	cancel_delayed_work_sync(&vxkt_early_work);
#endif
}

module_init(vxkt_patch_init);
module_exit(vxkt_patch_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("live patch of the vexlord real-kernel test");
MODULE_INFO(livepatch, "Y");
