// SPDX-License-Identifier: GPL-2.0
/*
 * SPI controller of the emulated test machine, for tests only.
 *
 * Nothing is sent anywhere: every transfer is recorded with the level of
 * the display's A0 line and whether the bus was locked at the time.  The
 * record is read (and cleared by any write) through debugfs as
 * spi_recorder/transfers, one line per transfer:
 *   a0=<0|1> locked=<0|1> <tx bytes in hex>
 * A number written to spi_recorder/fail makes that many of the next
 * transfers fail with -EIO.
 */

#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/gpio/consumer.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/of_gpio.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>

#define SPI_RECORDER_SIZE	(256 * 1024)

struct spi_recorder {
	struct gpio_desc *a0;
	struct dentry *dir;
	/* Guards text, len and fail. */
	struct mutex lock;
	char *text;
	size_t len;
	u32 fail;
};

static int spi_recorder_transfer_one(struct spi_controller *ctlr,
				     struct spi_device *spi,
				     struct spi_transfer *t)
{
	struct spi_recorder *rec = spi_controller_get_devdata(ctlr);
	const u8 *tx = t->tx_buf;
	int a0 = rec->a0 ? gpiod_get_raw_value_cansleep(rec->a0) : -1;
	int status = 0;
	size_t i;

	mutex_lock(&rec->lock);
	if (rec->fail) {
		rec->fail--;
		status = -EIO;
	} else if (rec->len + 32 + t->len * 3 < SPI_RECORDER_SIZE) {
		rec->len += scnprintf(rec->text + rec->len,
				      SPI_RECORDER_SIZE - rec->len,
				      "a0=%d locked=%d", a0,
				      ctlr->bus_lock_flag);
		for (i = 0; tx && i < t->len; i++)
			rec->len += scnprintf(rec->text + rec->len,
					      SPI_RECORDER_SIZE - rec->len,
					      " %02x", tx[i]);
		rec->len += scnprintf(rec->text + rec->len,
				      SPI_RECORDER_SIZE - rec->len, "\n");
	}
	mutex_unlock(&rec->lock);
	return status;
}

static ssize_t spi_recorder_read(struct file *filp, char __user *buf,
				 size_t count, loff_t *pos)
{
	struct spi_recorder *rec = filp->private_data;
	ssize_t status;

	mutex_lock(&rec->lock);
	status = simple_read_from_buffer(buf, count, pos, rec->text, rec->len);
	mutex_unlock(&rec->lock);
	return status;
}

static ssize_t spi_recorder_write(struct file *filp, const char __user *buf,
				  size_t count, loff_t *pos)
{
	struct spi_recorder *rec = filp->private_data;

	mutex_lock(&rec->lock);
	rec->len = 0;
	mutex_unlock(&rec->lock);
	return count;
}

static const struct file_operations spi_recorder_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.read = spi_recorder_read,
	.write = spi_recorder_write,
	.llseek = default_llseek,
};

static int spi_recorder_probe(struct platform_device *pdev)
{
	struct spi_controller *ctlr;
	struct spi_recorder *rec;
	int gpio;

	ctlr = devm_spi_alloc_master(&pdev->dev, sizeof(*rec));
	if (!ctlr)
		return -ENOMEM;
	rec = spi_controller_get_devdata(ctlr);
	rec->text = devm_kzalloc(&pdev->dev, SPI_RECORDER_SIZE, GFP_KERNEL);
	if (!rec->text)
		return -ENOMEM;
	mutex_init(&rec->lock);

	/* Read, not requested: the display driver owns the line. */
	gpio = of_get_named_gpio(pdev->dev.of_node, "a0-gpios", 0);
	if (gpio_is_valid(gpio))
		rec->a0 = gpio_to_desc(gpio);

	ctlr->dev.of_node = pdev->dev.of_node;
	ctlr->bus_num = -1;
	ctlr->num_chipselect = 1;
	ctlr->mode_bits = SPI_CPOL | SPI_CPHA;
	ctlr->transfer_one = spi_recorder_transfer_one;
	platform_set_drvdata(pdev, rec);

	rec->dir = debugfs_create_dir("spi_recorder", NULL);
	debugfs_create_file("transfers", 0600, rec->dir, rec, &spi_recorder_fops);
	debugfs_create_u32("fail", 0600, rec->dir, &rec->fail);

	return devm_spi_register_controller(&pdev->dev, ctlr);
}

static int spi_recorder_remove(struct platform_device *pdev)
{
	struct spi_recorder *rec = platform_get_drvdata(pdev);

	debugfs_remove_recursive(rec->dir);
	return 0;
}

static const struct of_device_id spi_recorder_of_match[] = {
	{ .compatible = "torvi,spi-recorder" },
	{ }
};
MODULE_DEVICE_TABLE(of, spi_recorder_of_match);

static struct platform_driver spi_recorder_driver = {
	.driver = {
		.name = "spi-recorder",
		.of_match_table = spi_recorder_of_match,
	},
	.probe = spi_recorder_probe,
	.remove = spi_recorder_remove,
};
module_platform_driver(spi_recorder_driver);

MODULE_DESCRIPTION("Recording SPI controller of the emulated test machine");
MODULE_LICENSE("GPL");
