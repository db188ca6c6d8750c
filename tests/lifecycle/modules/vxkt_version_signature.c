// SPDX-License-Identifier: GPL-2.0
/*
 * Helper of the life-cycle test: Debian's kernel has no
 * /proc/version_signature, an Orvalle kernel has. This module adds the entry
 * to the real procfs with the text of its "signature" parameter, so the
 * packaged unit runs unchanged: its private ProtectProc= procfs shows the
 * entry too, and no drop-in has to loosen the sandbox.
 */
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>

static char *signature = "";
module_param(signature, charp, 0444);
MODULE_PARM_DESC(signature, "text of /proc/version_signature, without the line end");

static int vxkt_signature_show(struct seq_file *m, void *v)
{
	seq_printf(m, "%s\n", signature);
	return 0;
}

static int __init vxkt_signature_init(void)
{
	if (!signature[0])
		return -EINVAL;
	if (!proc_create_single("version_signature", 0444, NULL, vxkt_signature_show))
		return -ENOMEM;
	return 0;
}

static void __exit vxkt_signature_exit(void)
{
	remove_proc_entry("version_signature", NULL);
}

module_init(vxkt_signature_init);
module_exit(vxkt_signature_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("life-cycle test helper: /proc/version_signature");
