// SPDX-License-Identifier: GPL-2.0
/*
 * Graphic LCD of the terminal on an SPI bus.
 *
 * The controller takes command bytes with its A0 line low and display data
 * with A0 high.  User space gets one character device: write() sends raw
 * command bytes, ioctl() loads the 720-byte page-organised frame buffer,
 * pushes a window of it to the panel, clears it and switches the backlight.
 * While the device is open this driver holds the SPI bus for itself.
 */

#include <linux/delay.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/gpio.h>
#include <linux/init.h>
#include <linux/ioctl.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/of_gpio.h>
#include <linux/pm.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/sysfs.h>
#include <linux/types.h>
#include <linux/uaccess.h>

#define OSTREL_DISPLAY_MAJOR		155
#define OSTREL_DISPLAY_NAME		"displaylcd"
#define OSTREL_DISPLAY_NODE		"ostrel_display"

#define DISPLAY_COLUMNS			80
#define DISPLAY_PAGES			9
#define DISPLAY_FRAME_SIZE		(DISPLAY_COLUMNS * DISPLAY_PAGES)
/* A flush sends the pages up to row end / 8 - 1: row end 79 reaches the last page. */
#define DISPLAY_ROW_END_MAX		(DISPLAY_PAGES * 8 + 7)
#define DISPLAY_WRITE_MAX		64

/* Power-on window: all 80 columns of rows 0..64, i.e. pages 0 to 7. */
#define DISPLAY_WINDOW_COL_END		80
#define DISPLAY_WINDOW_ROW_END		65

#define DISPLAY_IOC_MAGIC		'd'
#define DISPLAY_IOC_LOAD_FRAME		_IOW(DISPLAY_IOC_MAGIC, 1, __u8)
#define DISPLAY_IOC_NOP			_IOW(DISPLAY_IOC_MAGIC, 2, __u8)
#define DISPLAY_IOC_CLEAR		_IOW(DISPLAY_IOC_MAGIC, 3, __u8)
#define DISPLAY_IOC_BACKLIGHT		_IOW(DISPLAY_IOC_MAGIC, 4, __u8)
#define DISPLAY_IOC_GET_WINDOW		_IOR(DISPLAY_IOC_MAGIC, 5, __u32)
#define DISPLAY_IOC_SET_WINDOW		_IOW(DISPLAY_IOC_MAGIC, 6, __u32)

/* Controller commands. */
#define LCD_CMD_RESET			0xe2
#define LCD_CMD_PAGE			0xb0
#define LCD_CMD_COLUMN_HIGH		0x10
#define LCD_CMD_COLUMN_LOW		0x00

/* GPIO numbers of the board when the SPI device has no device-tree node. */
struct ostrel_display_platform_data {
	int gpio_loop;
	int gpio_light;
	int gpio_lcda0;
};

enum ostrel_display_line {
	DISPLAY_LINE_LOOP,
	DISPLAY_LINE_LIGHT,
	DISPLAY_LINE_LCDA0,
	DISPLAY_LINES
};

struct ostrel_display_gpios {
	int gpio[DISPLAY_LINES];
	/* Number of lines requested, in the order of enum ostrel_display_line. */
	unsigned int requested;
	bool suspended;
};

/* Column start, row start, column end, row end, as user space passes it. */
struct ostrel_display_window {
	s32 col_start;
	s32 row_start;
	s32 col_end;
	s32 row_end;
};

struct ostrel_display_data {
	dev_t devt;
	struct ostrel_display_gpios gpios;

	/* Guards spi against a concurrent removal. */
	spinlock_t spi_lock;
	struct spi_device *spi;
	/* Controller whose bus this device holds while open (with a reference). */
	struct spi_controller *locked_ctlr;

	/* users and the file link are guarded by device_list_lock. */
	unsigned int users;
	/* Always 0: a write never blocks, so the device always polls writable. */
	int write_busy;

	/* buf_lock serialises the ioctl commands on window, frame and cmd. */
	struct mutex buf_lock;
	struct ostrel_display_window window;
	u8 frame[DISPLAY_FRAME_SIZE];
	u8 cmd[3];
};

static const u8 display_seq_first[] = {
	0x28, 0xae, 0x84, 0x07, 0x85, 0x01, 0xa0, 0xc0, 0x20, 0x81, 0x11,
};

static const u8 display_seq_second[] = {
	0x60, 0xa4, 0xa6, 0x86, 0xaf, 0x2f,
};

static const u8 display_seq_third[] = {
	0x84, 0x07, 0x85, 0x0a, 0x82, 0x02, 0xa0, 0xc0, 0xa6, 0x2f, 0xaf,
	0x81, 0x11, 0x25,
};

static struct class *ostrel_display_class;

/* Guards node creation and destruction, current_display and users. */
static DEFINE_MUTEX(device_list_lock);
static struct ostrel_display_data *current_display;

static unsigned int verbose_spi;
module_param(verbose_spi, uint, 0644);
MODULE_PARM_DESC(verbose_spi, "Print every page a flush sends to the kernel log");

static bool do_init = true;
module_param(do_init, bool, 0644);
MODULE_PARM_DESC(do_init, "Kept for compatibility; not used");

static const char * const display_line_label[DISPLAY_LINES] = {
	"display loop", "display light", "display lcdA0",
};

static const char * const display_line_export[DISPLAY_LINES] = {
	"display:loop", "display:light", "display:lcda0",
};

static const unsigned long display_line_flags[DISPLAY_LINES] = {
	GPIOF_IN, GPIOF_OUT_INIT_LOW, GPIOF_OUT_INIT_LOW,
};

static void ostrel_display_set_line(struct ostrel_display_data *dd,
				    enum ostrel_display_line line, int value)
{
	/*
	 * A line whose request failed at probe belongs to someone else.  All
	 * callers may sleep, so the lines may sit on a controller that sleeps.
	 */
	if (line < dd->gpios.requested)
		gpio_set_value_cansleep(dd->gpios.gpio[line], value);
}

/* One transfer on the bus this device holds; buf must be DMA-safe. */
static int ostrel_display_sync(struct ostrel_display_data *dd, const u8 *buf,
			       size_t len)
{
	struct spi_transfer t = {
		.tx_buf = buf,
		.len = len,
	};
	struct spi_message m;
	struct spi_device *spi;
	int status;

	spin_lock_irq(&dd->spi_lock);
	spi = spi_dev_get(dd->spi);
	spin_unlock_irq(&dd->spi_lock);
	if (!spi)
		return -ESHUTDOWN;

	spi_message_init_with_transfers(&m, &t, 1);
	status = spi_sync_locked(spi, &m);
	spi_dev_put(spi);
	return status;
}

static int ostrel_display_command(struct ostrel_display_data *dd, const u8 *byte)
{
	ostrel_display_set_line(dd, DISPLAY_LINE_LCDA0, 0);
	return ostrel_display_sync(dd, byte, 1);
}

static int ostrel_display_commands(struct ostrel_display_data *dd, const u8 *seq,
				   size_t len)
{
	size_t i;
	int status;

	for (i = 0; i < len; i++) {
		status = ostrel_display_command(dd, &seq[i]);
		if (status)
			return status;
	}
	return 0;
}

/* Commands whose parameter byte follows in the next byte. */
static bool ostrel_display_takes_parameter(u8 cmd)
{
	return cmd == 0x81 || cmd == 0x82 || cmd == 0x84 || cmd == 0x85;
}

static bool ostrel_display_window_valid(const struct ostrel_display_window *w)
{
	/* Every byte a flush of this window reads must lie in the frame buffer. */
	return w->col_start >= 0 && w->col_start <= w->col_end &&
	       w->col_end <= DISPLAY_COLUMNS &&
	       w->row_start >= 0 && w->row_end <= DISPLAY_ROW_END_MAX;
}

static void ostrel_display_window_reset(struct ostrel_display_data *dd)
{
	dd->window.col_start = 0;
	dd->window.row_start = 0;
	dd->window.col_end = DISPLAY_WINDOW_COL_END;
	dd->window.row_end = DISPLAY_WINDOW_ROW_END;
}

static void ostrel_display_dump_page(int page, const u8 *data, size_t len)
{
	char line[DISPLAY_COLUMNS * 3 + 1];
	size_t i;

	for (i = 0; i < len; i++)
		snprintf(&line[i * 3], sizeof(line) - i * 3, "%02x ", data[i]);
	line[len * 3] = '\0';
	pr_info("SPI(%d): %s\n", page, line);
}

/* Sends the pages of the window to the panel; called with buf_lock held. */
static int ostrel_display_flush(struct ostrel_display_data *dd)
{
	const struct ostrel_display_window *w = &dd->window;
	size_t len = w->col_end - w->col_start;
	int page, status;
	const u8 *data;

	for (page = w->row_start / 8; page < w->row_end / 8; page++) {
		data = &dd->frame[page * DISPLAY_COLUMNS + w->col_start];
		if (verbose_spi)
			ostrel_display_dump_page(page, data, len);

		dd->cmd[0] = LCD_CMD_PAGE | page;
		dd->cmd[1] = LCD_CMD_COLUMN_HIGH | ((w->col_start >> 4) & 0x0f);
		dd->cmd[2] = LCD_CMD_COLUMN_LOW | (w->col_start & 0x0f);
		status = ostrel_display_commands(dd, dd->cmd, sizeof(dd->cmd));
		if (status)
			return status;

		ostrel_display_set_line(dd, DISPLAY_LINE_LCDA0, 1);
		status = ostrel_display_sync(dd, data, len);
		if (status)
			return status;
	}
	return 0;
}

static int ostrel_display_startup(struct ostrel_display_data *dd)
{
	/* Module data is not DMA-safe: send the sequences from the heap. */
	u8 *seq = kmalloc(sizeof(display_seq_third), GFP_KERNEL);
	int status;

	if (!seq)
		return -ENOMEM;

	seq[0] = LCD_CMD_RESET;
	status = ostrel_display_commands(dd, seq, 1);
	if (status)
		goto out;
	msleep(30);

	memcpy(seq, display_seq_first, sizeof(display_seq_first));
	status = ostrel_display_commands(dd, seq, sizeof(display_seq_first));
	if (status)
		goto out;
	msleep(330);

	memcpy(seq, display_seq_second, sizeof(display_seq_second));
	status = ostrel_display_commands(dd, seq, sizeof(display_seq_second));
	if (status)
		goto out;

	memcpy(seq, display_seq_third, sizeof(display_seq_third));
	status = ostrel_display_commands(dd, seq, sizeof(display_seq_third));
out:
	kfree(seq);
	return status;
}

static bool ostrel_display_present(struct ostrel_display_data *dd)
{
	bool present;

	spin_lock_irq(&dd->spi_lock);
	present = dd->spi;
	spin_unlock_irq(&dd->spi_lock);
	return present;
}

static void ostrel_display_bus_unlock(struct ostrel_display_data *dd)
{
	if (dd->locked_ctlr) {
		spi_bus_unlock(dd->locked_ctlr);
		spi_controller_put(dd->locked_ctlr);
		dd->locked_ctlr = NULL;
	}
}

static int ostrel_display_open(struct inode *inode, struct file *filp)
{
	struct ostrel_display_data *dd;
	struct spi_controller *ctlr;
	struct spi_device *spi;
	int status;

	mutex_lock(&device_list_lock);
	dd = current_display;
	if (!dd) {
		mutex_unlock(&device_list_lock);
		return -ENODEV;
	}
	if (dd->users) {
		mutex_unlock(&device_list_lock);
		return -EBUSY;
	}

	spin_lock_irq(&dd->spi_lock);
	spi = spi_dev_get(dd->spi);
	spin_unlock_irq(&dd->spi_lock);
	if (!spi) {
		mutex_unlock(&device_list_lock);
		return -ESHUTDOWN;
	}

	nonseekable_open(inode, filp);
	ostrel_display_window_reset(dd);
	/* users is 1 from here on: removal keeps dd, a second open is refused. */
	dd->users = 1;
	/*
	 * The controller outlives the removal of our SPI device while we hold
	 * its reference, so release can always give the bus back.
	 */
	ctlr = spi_controller_get(spi->controller);
	spi_dev_put(spi);
	mutex_unlock(&device_list_lock);

	/*
	 * The bus lock is never waited for under device_list_lock: its holder
	 * may be the opener of this device before it was removed and probed
	 * again, who takes device_list_lock to give the bus back.
	 */
	spi_bus_lock(ctlr);
	mutex_lock(&device_list_lock);
	dd->locked_ctlr = ctlr;
	filp->private_data = dd;
	mutex_unlock(&device_list_lock);

	status = ostrel_display_startup(dd);
	if (status) {
		mutex_lock(&device_list_lock);
		filp->private_data = NULL;
		dd->users = 0;
		ostrel_display_bus_unlock(dd);
		if (!ostrel_display_present(dd))
			kfree(dd);
		mutex_unlock(&device_list_lock);
		return -ESPIPE;
	}
	return 0;
}

static int ostrel_display_release(struct inode *inode, struct file *filp)
{
	struct ostrel_display_data *dd = filp->private_data;

	mutex_lock(&device_list_lock);
	filp->private_data = NULL;
	if (dd->users)
		dd->users--;
	ostrel_display_bus_unlock(dd);
	if (!dd->users && !ostrel_display_present(dd))
		kfree(dd);
	mutex_unlock(&device_list_lock);
	return 0;
}

static ssize_t ostrel_display_write(struct file *filp, const char __user *buf,
				    size_t count, loff_t *f_pos)
{
	struct ostrel_display_data *dd = filp->private_data;
	size_t len = min_t(size_t, count, DISPLAY_WRITE_MAX);
	size_t i;
	u8 *cmd;

	if (!ostrel_display_present(dd))
		return -ESHUTDOWN;

	cmd = kmalloc(DISPLAY_WRITE_MAX, GFP_KERNEL);
	if (!cmd)
		return -ENOMEM;
	if (copy_from_user(cmd, buf, len)) {
		kfree(cmd);
		return -EFAULT;
	}

	/* Hold back a command whose parameter byte is still to come. */
	if (len && ostrel_display_takes_parameter(cmd[len - 1]))
		len--;
	for (i = 0; i < len; i++)
		ostrel_display_command(dd, &cmd[i]);

	kfree(cmd);
	return len;
}

static __poll_t ostrel_display_poll(struct file *filp, poll_table *wait)
{
	struct ostrel_display_data *dd = filp->private_data;

	if (!ostrel_display_present(dd))
		return EPOLLERR | EPOLLHUP;
	if (dd->write_busy)
		return 0;
	return EPOLLOUT | EPOLLWRNORM;
}

static long ostrel_display_do_ioctl(struct ostrel_display_data *dd,
				    unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	struct ostrel_display_window w;

	switch (cmd) {
	case DISPLAY_IOC_LOAD_FRAME:
		if (!argp)
			return -EINVAL;
		if (copy_from_user(dd->frame, argp, sizeof(dd->frame)))
			return -EFAULT;
		return ostrel_display_flush(dd);

	case DISPLAY_IOC_NOP:
		return 0;

	case DISPLAY_IOC_CLEAR:
		memset(dd->frame, 0, sizeof(dd->frame));
		return ostrel_display_flush(dd);

	case DISPLAY_IOC_BACKLIGHT:
		ostrel_display_set_line(dd, DISPLAY_LINE_LIGHT, arg ? 1 : 0);
		return 0;

	case DISPLAY_IOC_GET_WINDOW:
		if (!argp)
			return -EINVAL;
		if (copy_to_user(argp, &dd->window, sizeof(dd->window)))
			return -EFAULT;
		return 0;

	case DISPLAY_IOC_SET_WINDOW:
		if (!argp)
			return -EINVAL;
		if (copy_from_user(&w, argp, sizeof(w))) {
			memset(&dd->window, 0, sizeof(dd->window));
			return -EFAULT;
		}
		if (!ostrel_display_window_valid(&w))
			return -EINVAL;
		dd->window = w;
		return 0;

	default:
		return -ENXIO;
	}
}

static long ostrel_display_ioctl(struct file *filp, unsigned int cmd,
				 unsigned long arg)
{
	struct ostrel_display_data *dd = filp->private_data;
	long status;

	if (_IOC_TYPE(cmd) != DISPLAY_IOC_MAGIC)
		return -ENOTTY;
	if ((_IOC_DIR(cmd) & (_IOC_READ | _IOC_WRITE)) &&
	    !access_ok((void __user *)arg, _IOC_SIZE(cmd)))
		return -EFAULT;
	if (!ostrel_display_present(dd))
		return -ESHUTDOWN;

	mutex_lock(&dd->buf_lock);
	status = ostrel_display_do_ioctl(dd, cmd, arg);
	mutex_unlock(&dd->buf_lock);
	return status;
}

static const struct file_operations ostrel_display_fops = {
	.owner = THIS_MODULE,
	.open = ostrel_display_open,
	.release = ostrel_display_release,
	.write = ostrel_display_write,
	.poll = ostrel_display_poll,
	.unlocked_ioctl = ostrel_display_ioctl,
	.llseek = no_llseek,
};

static int ostrel_display_gpio_valid(int gpio)
{
	return gpio >= 0 && gpio < 256;
}

static int ostrel_display_get_gpios(struct spi_device *spi,
				    struct ostrel_display_gpios *gpios)
{
	static const char * const prop[DISPLAY_LINES] = {
		"gpio-loop", "gpio-light", "gpio-lcda0",
	};
	struct device_node *np = spi->dev.of_node;
	struct ostrel_display_platform_data *pdata;
	int i;

	if (!np) {
		pdata = dev_get_platdata(&spi->dev);
		if (!pdata) {
			dev_err(&spi->dev, "no platform data\n");
			return -ENODEV;
		}
		gpios->gpio[DISPLAY_LINE_LOOP] = pdata->gpio_loop;
		gpios->gpio[DISPLAY_LINE_LIGHT] = pdata->gpio_light;
		gpios->gpio[DISPLAY_LINE_LCDA0] = pdata->gpio_lcda0;
		return 0;
	}

	pdata = kzalloc(sizeof(*pdata), GFP_KERNEL);
	if (!pdata) {
		/* Names the failed step before the common DT failure line. */
		dev_err(&spi->dev, "DT: kzalloc failed\n");
		goto fail;
	}
	for (i = 0; i < DISPLAY_LINES; i++) {
		gpios->gpio[i] = of_get_named_gpio(np, prop[i], 0);
		if (!ostrel_display_gpio_valid(gpios->gpio[i])) {
			kfree(pdata);
			goto fail;
		}
	}
	kfree(pdata);
	return 0;

fail:
	dev_err(&spi->dev, "DT: Failed to get pdata\n");
	return -ENODEV;
}

static void ostrel_display_request_gpios(struct ostrel_display_data *dd)
{
	struct device *dev = &dd->spi->dev;
	unsigned int i;
	int gpio;

	for (i = 0; i < DISPLAY_LINES; i++) {
		gpio = dd->gpios.gpio[i];
		if (gpio_request_one(gpio, display_line_flags[i] | GPIOF_EXPORT_DIR_FIXED,
				     display_line_label[i]))
			return;
		dd->gpios.requested++;
		if (gpio_export_link(dev, display_line_export[i], gpio))
			dev_warn(dev, "cannot export %s\n", display_line_export[i]);
		if (i == DISPLAY_LINE_LIGHT)
			gpio_set_value_cansleep(gpio, 1);
	}
}

static void ostrel_display_free_gpios(struct ostrel_display_data *dd)
{
	while (dd->gpios.requested) {
		dd->gpios.requested--;
		sysfs_remove_link(&dd->spi->dev.kobj,
				  display_line_export[dd->gpios.requested]);
		gpio_free(dd->gpios.gpio[dd->gpios.requested]);
	}
}

static int ostrel_display_probe(struct spi_device *spi)
{
	struct ostrel_display_data *dd;
	struct device *dev;
	int status;

	dd = kzalloc(sizeof(*dd), GFP_KERNEL);
	if (!dd)
		return -ENOMEM;
	dd->spi = spi;
	spin_lock_init(&dd->spi_lock);
	mutex_init(&dd->buf_lock);
	dd->devt = MKDEV(OSTREL_DISPLAY_MAJOR, 0);

	mutex_lock(&device_list_lock);
	dev = device_create(ostrel_display_class, &spi->dev, dd->devt, dd,
			    OSTREL_DISPLAY_NODE);
	status = PTR_ERR_OR_ZERO(dev);
	mutex_unlock(&device_list_lock);
	if (status) {
		kfree(dd);
		return status;
	}

	status = ostrel_display_get_gpios(spi, &dd->gpios);
	if (status) {
		mutex_lock(&device_list_lock);
		device_destroy(ostrel_display_class, dd->devt);
		mutex_unlock(&device_list_lock);
		kfree(dd);
		return status;
	}
	ostrel_display_request_gpios(dd);

	ostrel_display_window_reset(dd);
	memset(dd->frame, 0, sizeof(dd->frame));
	spi_set_drvdata(spi, dd);

	mutex_lock(&device_list_lock);
	current_display = dd;
	mutex_unlock(&device_list_lock);
	return 0;
}

static void ostrel_display_remove(struct spi_device *spi)
{
	struct ostrel_display_data *dd = spi_get_drvdata(spi);

	ostrel_display_free_gpios(dd);

	/*
	 * Forget the SPI device under device_list_lock too: a last release or
	 * a failed open frees dd only once it is gone, and then no longer
	 * races with the free below.
	 */
	mutex_lock(&device_list_lock);
	spin_lock_irq(&dd->spi_lock);
	dd->spi = NULL;
	spin_unlock_irq(&dd->spi_lock);
	device_destroy(ostrel_display_class, dd->devt);
	if (current_display == dd)
		current_display = NULL;
	if (!dd->users)
		kfree(dd);
	mutex_unlock(&device_list_lock);
}

static int ostrel_display_suspend(struct device *dev)
{
	struct ostrel_display_data *dd = dev_get_drvdata(dev);

	dd->gpios.suspended = true;
	return 0;
}

static int ostrel_display_resume(struct device *dev)
{
	struct ostrel_display_data *dd = dev_get_drvdata(dev);

	dd->gpios.suspended = false;
	return 0;
}

static DEFINE_SIMPLE_DEV_PM_OPS(ostrel_display_pm, ostrel_display_suspend,
				ostrel_display_resume);

static const struct spi_device_id ostrel_display_ids[] = {
	{ OSTREL_DISPLAY_NAME, 0 },
	{ }
};
MODULE_DEVICE_TABLE(spi, ostrel_display_ids);

static struct spi_driver ostrel_display_spi_driver = {
	.driver = {
		.name = OSTREL_DISPLAY_NAME,
		.pm = pm_sleep_ptr(&ostrel_display_pm),
	},
	.id_table = ostrel_display_ids,
	.probe = ostrel_display_probe,
	.remove = ostrel_display_remove,
};

static int __init ostrel_display_init(void)
{
	int status;

	status = register_chrdev(OSTREL_DISPLAY_MAJOR, OSTREL_DISPLAY_NAME,
				 &ostrel_display_fops);
	if (status < 0)
		return status;

	ostrel_display_class = class_create(THIS_MODULE, OSTREL_DISPLAY_NAME);
	if (IS_ERR(ostrel_display_class)) {
		unregister_chrdev(OSTREL_DISPLAY_MAJOR, OSTREL_DISPLAY_NAME);
		return PTR_ERR(ostrel_display_class);
	}

	status = spi_register_driver(&ostrel_display_spi_driver);
	if (status < 0) {
		class_destroy(ostrel_display_class);
		unregister_chrdev(OSTREL_DISPLAY_MAJOR, OSTREL_DISPLAY_NAME);
	}
	return status;
}
module_init(ostrel_display_init);

static void __exit ostrel_display_exit(void)
{
	spi_unregister_driver(&ostrel_display_spi_driver);
	class_destroy(ostrel_display_class);
	unregister_chrdev(OSTREL_DISPLAY_MAJOR, OSTREL_DISPLAY_NAME);
}
module_exit(ostrel_display_exit);

MODULE_DESCRIPTION("Graphic LCD of the terminal on an SPI bus");
MODULE_LICENSE("GPL");
