// SPDX-License-Identifier: GPL-2.0
/*
 * Power-fail notice for the user-space supervisor of the terminal.
 *
 * The board pulls a GPIO line low when its supply starts failing.  The
 * interrupt of that line freezes timer 3 of the timer block and hands the
 * event to a caller blocked in WAIT_FOR_RESET on /dev/rstwd, so that the
 * application can write its checkpoint before the board loses power.
 */

#include <linux/cdev.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/gpio.h>
#include <linux/init.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/ioctl.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/of.h>
#include <linux/of_gpio.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/types.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#define RSTWD_NAME			"rstwd"
#define RSTWD_DT_NODE			"/gpio_power_fail"
#define RSTWD_DT_GPIO			"irq-gpios"
#define RSTWD_MAX_OPEN			6
#define RSTWD_WAIT_JIFFIES		200
#define RSTWD_DEBOUNCE_MS		10
#define RSTWD_DEFAULT_DELAY		160000

/*
 * The load-failure warnings carry these fixed numbers, which the
 * supervisor's field logs are matched against, rather than source lines.
 */
#define RSTWD_WARN_GPIO			470
#define RSTWD_WARN_IRQ			481

/* TIMCTRL3 of the i.MX28 timer block; 0xc0 stops the counter. */
#define TIMROT_BASE			0x80068000
#define TIMROT_MAP_SIZE			4096
#define TIMROT_TIMCTRL3			0xe0
#define TIMROT_TIMCTRL3_FREEZE		0xc0

#define RSTWD_IOC_MAGIC			'R'
#define WAIT_FOR_RESET			_IOR(RSTWD_IOC_MAGIC, 1, int)
#define CHECKPOINT_TERMINATED		_IOR(RSTWD_IOC_MAGIC, 2, int)
#define SYSTEM_RESET			_IOR(RSTWD_IOC_MAGIC, 3, int)
#define TURN_OFF_CHECKPOINT		_IOR(RSTWD_IOC_MAGIC, 4, int)
#define TURN_ON_CHECKPOINT		_IOR(RSTWD_IOC_MAGIC, 5, int)
#define SUSPEND_CHECKPOINT		_IOR(RSTWD_IOC_MAGIC, 6, int)
#define GET_NMI_RECEIVED		_IOR(RSTWD_IOC_MAGIC, 7, int)
#define GET_POWER_FAIL_SEEN		_IOR(RSTWD_IOC_MAGIC, 8, int)
#define START_POWER_FAIL		_IOR(RSTWD_IOC_MAGIC, 9, int)

/*
 * rstwd_lock guards the counters and flags below against the interrupt
 * thread.  rstwd_wake is also read without it, as the wait condition, so it
 * is always accessed with READ_ONCE/WRITE_ONCE.
 */
static DEFINE_SPINLOCK(rstwd_lock);
static int wd_open;
/* 1 while a WAIT_FOR_RESET caller can be woken. */
static int rstwd_waiter;
/* Set when a power-fail event was handed to a waiting caller. */
static int rstwd_wake;
/* Set by every delivered event, cleared when a waiter has taken it. */
static int rstwd_event_pending;
/* Set by every power-fail interrupt and never cleared. */
static int rstwd_power_fail_seen;
static int rstwd_checkpoint_enabled = 1;
static int rstwd_checkpoint_suspended;
static long rstwd_pid;

/* Recorded from the mode parameter for the supervisor's test runs. */
static int rstwd_simulation;
static int rstwd_random_delay;

static int rstwd_gpio;
static int rstwd_irq;
static void __iomem *rstwd_timrot;

static DECLARE_WAIT_QUEUE_HEAD(rstwd_wq);

static dev_t rstwd_devt;
static struct cdev rstwd_cdev;
static struct class *rstwd_class;

static int rstwd_setup(const char *val, const struct kernel_param *kp)
{
	const char *comma = strchr(val, ',');
	size_t len = comma ? (size_t)(comma - val) : strlen(val);
	int delay;

	if (len != strlen("simulation") || strncmp(val, "simulation", len)) {
		pr_err("rstwd. parameter unknown\n");
		return -EINVAL;
	}
	pr_info("rstwd: run simulation mode\n");
	rstwd_simulation = 1;

	if (comma) {
		/* A bad delay keeps the one set before; the mode still applies. */
		if (kstrtoint(comma + 1, 10, &delay) || delay == 0) {
			pr_err("rstwd. invalid module operand value: %s\n", comma + 1);
			return 0;
		}
		rstwd_random_delay = delay;
	} else {
		rstwd_random_delay = RSTWD_DEFAULT_DELAY;
	}
	pr_info("rstwd: random factor delay: %d\n", rstwd_random_delay);
	return 0;
}

static const struct kernel_param_ops rstwd_mode_ops = {
	.set = rstwd_setup,
};
module_param_cb(mode, &rstwd_mode_ops, NULL, 0);
MODULE_PARM_DESC(mode, "simulation[,random factor delay]");

static void freeze_timrot_counter(void)
{
	pr_info("rstwd: Freeze Timer 3 Control Register\n");
	if (rstwd_timrot)
		writel(TIMROT_TIMCTRL3_FREEZE, rstwd_timrot + TIMROT_TIMCTRL3);
}

/* Hands one power-fail event to the waiting caller; rstwd_lock is held. */
static void rstwd_deliver(bool from_irq)
{
	if (rstwd_waiter) {
		if (from_irq)
			pr_info("rstwd: IRQ handler wakeable\n");
		else
			pr_info("rstwd: wakeable\n");
		WRITE_ONCE(rstwd_wake, 1);
		rstwd_waiter = 0;
		rstwd_event_pending = 1;
		wake_up_interruptible(&rstwd_wq);
	} else {
		if (from_irq)
			pr_info("rstwd: IRQ handler NOT wakeable\n");
		else
			pr_info("rstwd: NOT wakeable\n");
		rstwd_event_pending = 1;
	}
}

static irqreturn_t rstwd_handler(int irq, void *dev_id)
{
	unsigned long flags;

	pr_info("rstwd: IRQ handler wake up\n");
	freeze_timrot_counter();

	spin_lock_irqsave(&rstwd_lock, flags);
	rstwd_power_fail_seen = 1;
	if (!rstwd_checkpoint_suspended)
		rstwd_deliver(true);
	spin_unlock_irqrestore(&rstwd_lock, flags);
	return IRQ_HANDLED;
}

static void rstwd_start_power_fail(long pid)
{
	unsigned long flags;

	pr_info("rstwd_ioctl--> got START_POWER_FAIL ioctl, PID = %ld\n", pid);
	spin_lock_irqsave(&rstwd_lock, flags);
	if (!rstwd_checkpoint_suspended) {
		rstwd_deliver(false);
		rstwd_pid = pid;
	}
	spin_unlock_irqrestore(&rstwd_lock, flags);
}

/*
 * The line is still low twice, 10 ms apart: the supply is really failing.
 * This runs in process context, so the line may sit on a controller that
 * sleeps.
 */
static bool rstwd_power_still_failing(void)
{
	int first, second;

	first = gpio_get_value_cansleep(rstwd_gpio);
	msleep(RSTWD_DEBOUNCE_MS);
	second = gpio_get_value_cansleep(rstwd_gpio);
	return !first && !second;
}

/*
 * Sleeps until a power-fail event is handed over, for at most
 * RSTWD_WAIT_JIFFIES.  The wait is exclusive, so that one event wakes one
 * sleeper.  Returns the ticks left (at least 1) when woken by the event, 0
 * on time-out, or -ERESTARTSYS on a signal.
 */
static long rstwd_sleep(void)
{
	long left = RSTWD_WAIT_JIFFIES;
	DEFINE_WAIT(wait);

	for (;;) {
		prepare_to_wait_exclusive(&rstwd_wq, &wait, TASK_INTERRUPTIBLE);
		if (READ_ONCE(rstwd_wake))
			break;
		if (signal_pending(current)) {
			left = -ERESTARTSYS;
			break;
		}
		left = schedule_timeout(left);
		if (!left) {
			left = READ_ONCE(rstwd_wake) ? 1 : 0;
			break;
		}
	}
	finish_wait(&rstwd_wq, &wait);
	return left;
}

static long rstwd_wait_for_reset(void)
{
	unsigned long flags;
	long ret = 0;
	bool wake, enabled;

	spin_lock_irqsave(&rstwd_lock, flags);
	rstwd_waiter = 1;
	spin_unlock_irqrestore(&rstwd_lock, flags);

	for (;;) {
		spin_lock_irqsave(&rstwd_lock, flags);
		wake = rstwd_event_pending;
		spin_unlock_irqrestore(&rstwd_lock, flags);

		if (wake) {
			pr_info("rstwd_ioctl: NMI already received, don't wait\n");
		} else {
			pr_info("rstwd_ioctl: wait for NMI\n");
			if (READ_ONCE(rstwd_wake))
				ret = RSTWD_WAIT_JIFFIES;
			else
				ret = rstwd_sleep();
		}
		pr_info("rstwd_ioctl: wakeupped!! ret: %i\n", (int)ret);

		spin_lock_irqsave(&rstwd_lock, flags);
		rstwd_event_pending = 0;
		enabled = rstwd_checkpoint_enabled;
		wake = READ_ONCE(rstwd_wake);
		spin_unlock_irqrestore(&rstwd_lock, flags);

		if (ret == -ERESTARTSYS) {
			pr_info("rstwd_ioctl: interrupted by a signal, return to app.\n");
			ret = -EPERM;
			break;
		}
		if (!wake)
			break;
		if (enabled) {
			if (rstwd_power_still_failing())
				break;
			/* Logged at the default level, unlike the info lines around it. */
			printk(KERN_DEFAULT "NMI debounce good\n");
		} else {
			pr_info("rstwd_ioctl: checkpoint disabled!!\n");
		}
		/*
		 * Not a power failure the application must act on: wait again,
		 * and be wakeable again so that a real failure during this wait
		 * ends it at once instead of at its time-out.
		 */
		spin_lock_irqsave(&rstwd_lock, flags);
		rstwd_waiter = 1;
		WRITE_ONCE(rstwd_wake, 0);
		spin_unlock_irqrestore(&rstwd_lock, flags);
	}

	spin_lock_irqsave(&rstwd_lock, flags);
	rstwd_waiter = 0;
	WRITE_ONCE(rstwd_wake, 0);
	spin_unlock_irqrestore(&rstwd_lock, flags);
	return ret;
}

static int rstwd_put_flag(unsigned long arg, int *flag)
{
	unsigned long flags;
	int value;

	spin_lock_irqsave(&rstwd_lock, flags);
	value = *flag;
	spin_unlock_irqrestore(&rstwd_lock, flags);
	return put_user(value, (int __user *)arg) ? -EFAULT : 0;
}

static long rstwd_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	unsigned long flags;
	long pid = (long)arg;

	switch (cmd) {
	case WAIT_FOR_RESET:
		pr_info("%s--> got WAIT_FOR_RESET ioctl\n", __func__);
		return rstwd_wait_for_reset();

	case CHECKPOINT_TERMINATED:
		pr_info("%s--> got CHECKPOINT_TERMINATED ioctl\n", __func__);
		return 0;

	case SYSTEM_RESET:
		pr_info("%s--> got SYSTEM_RESET ioctl\n", __func__);
		rstwd_start_power_fail(pid);
		return 0;

	case TURN_OFF_CHECKPOINT:
		pr_info("%s--> got TURN_OFF_CHECKPOINT ioctl, PID = %ld\n", __func__, pid);
		spin_lock_irqsave(&rstwd_lock, flags);
		rstwd_checkpoint_enabled = 0;
		rstwd_pid = pid;
		spin_unlock_irqrestore(&rstwd_lock, flags);
		return 0;

	case TURN_ON_CHECKPOINT:
		pr_info("%s--> got TURN_ON_CHECKPOINT ioctl\n", __func__);
		spin_lock_irqsave(&rstwd_lock, flags);
		rstwd_checkpoint_enabled = 1;
		rstwd_checkpoint_suspended = 0;
		spin_unlock_irqrestore(&rstwd_lock, flags);
		return 0;

	case SUSPEND_CHECKPOINT:
		pr_info("%s--> got SUSPEND_CHECKPOINT ioctl, PID = %ld\n", __func__, pid);
		spin_lock_irqsave(&rstwd_lock, flags);
		rstwd_checkpoint_suspended = 1;
		rstwd_pid = pid;
		spin_unlock_irqrestore(&rstwd_lock, flags);
		return 0;

	case GET_NMI_RECEIVED:
		return rstwd_put_flag(arg, &rstwd_event_pending);

	case GET_POWER_FAIL_SEEN:
		return rstwd_put_flag(arg, &rstwd_power_fail_seen);

	case START_POWER_FAIL:
		rstwd_start_power_fail(pid);
		return 0;

	default:
		pr_info("%s--> invalid ioctl\n", __func__);
		return -EINVAL;
	}
}

static int rstwd_open(struct inode *inode, struct file *filp)
{
	unsigned long flags;
	int status = 0;

	spin_lock_irqsave(&rstwd_lock, flags);
	pr_info("\n%s--> start wd_open=%d\n", __func__, wd_open);
	if (wd_open < RSTWD_MAX_OPEN)
		wd_open++;
	else
		status = -EBUSY;
	spin_unlock_irqrestore(&rstwd_lock, flags);
	return status;
}

static int rstwd_release(struct inode *inode, struct file *filp)
{
	unsigned long flags;

	spin_lock_irqsave(&rstwd_lock, flags);
	pr_info("\n%s--> start wd_open=%d\n", __func__, wd_open);
	if (wd_open > 0)
		wd_open--;
	if (!wd_open) {
		rstwd_event_pending = 0;
		WRITE_ONCE(rstwd_wake, 0);
	}
	spin_unlock_irqrestore(&rstwd_lock, flags);
	return 0;
}

static const struct file_operations rstwd_fops = {
	.owner = THIS_MODULE,
	.open = rstwd_open,
	.release = rstwd_release,
	.unlocked_ioctl = rstwd_ioctl,
};

static int __init rstwd_init(void)
{
	struct device_node *np;
	struct device *dev;
	int status;

	np = of_find_node_by_path(RSTWD_DT_NODE);
	if (!np) {
		pr_err("(E) Failed to find device-tree node: %s\n", RSTWD_DT_NODE);
		return -ENODEV;
	}
	rstwd_gpio = of_get_named_gpio(np, RSTWD_DT_GPIO, 0);
	of_node_put(np);
	if (rstwd_gpio < 0 || rstwd_gpio > 255) {
		pr_warn("%s %s %d\n", kbasename(__FILE__), __func__, RSTWD_WARN_GPIO);
		return -EIO;
	}
	if (gpio_request_one(rstwd_gpio, GPIOF_IN, RSTWD_NAME)) {
		pr_warn("%s %s %d\n", kbasename(__FILE__), __func__, RSTWD_WARN_GPIO);
		return -EIO;
	}
	rstwd_irq = gpio_to_irq(rstwd_gpio);
	if (rstwd_irq < 0) {
		pr_warn("%s %s %d\n", kbasename(__FILE__), __func__, RSTWD_WARN_IRQ);
		status = -EIO;
		goto err_gpio;
	}

	rstwd_timrot = ioremap(TIMROT_BASE, TIMROT_MAP_SIZE);

	status = request_threaded_irq(rstwd_irq, NULL, rstwd_handler,
				      IRQF_TRIGGER_FALLING | IRQF_ONESHOT,
				      RSTWD_NAME, NULL);
	if (status) {
		pr_err("%s-->request_irq failed ret: %d\n", __func__, status);
		goto err_unmap;
	}

	status = alloc_chrdev_region(&rstwd_devt, 0, 1, RSTWD_NAME);
	if (status) {
		pr_err("%s-->alloc_chrdev_region failed ret: %d\n", __func__, status);
		goto err_irq;
	}
	cdev_init(&rstwd_cdev, &rstwd_fops);
	rstwd_cdev.owner = THIS_MODULE;
	status = cdev_add(&rstwd_cdev, rstwd_devt, 1);
	if (status)
		goto err_region;

	rstwd_class = class_create(THIS_MODULE, RSTWD_NAME);
	if (IS_ERR(rstwd_class)) {
		status = PTR_ERR(rstwd_class);
		goto err_cdev;
	}
	dev = device_create(rstwd_class, NULL, rstwd_devt, NULL, RSTWD_NAME);
	if (IS_ERR(dev)) {
		status = PTR_ERR(dev);
		goto err_class;
	}

	WRITE_ONCE(rstwd_wake, 0);
	rstwd_checkpoint_enabled = 1;
	return 0;

err_class:
	class_destroy(rstwd_class);
err_cdev:
	cdev_del(&rstwd_cdev);
err_region:
	unregister_chrdev_region(rstwd_devt, 1);
err_irq:
	free_irq(rstwd_irq, NULL);
err_unmap:
	if (rstwd_timrot)
		iounmap(rstwd_timrot);
err_gpio:
	gpio_free(rstwd_gpio);
	return status;
}
module_init(rstwd_init);

static void __exit rstwd_exit(void)
{
	WRITE_ONCE(rstwd_wake, 0);
	device_destroy(rstwd_class, rstwd_devt);
	class_destroy(rstwd_class);
	free_irq(rstwd_irq, NULL);
	if (rstwd_timrot)
		iounmap(rstwd_timrot);
	gpio_free(rstwd_gpio);
	cdev_del(&rstwd_cdev);
	unregister_chrdev_region(rstwd_devt, 1);
}
module_exit(rstwd_exit);

MODULE_DESCRIPTION("Power-fail notice and timer freeze of the terminal");
MODULE_LICENSE("GPL");
