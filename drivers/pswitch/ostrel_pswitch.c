// SPDX-License-Identifier: GPL-2.0
/*
 * Power switch of the terminal as an input GPIO.
 *
 * The switch state is one bit of the power controller's status register.
 * This driver offers it as GPIO 160 of a one-line chip and exports that line
 * read-only, so applications read the switch through the GPIO sysfs interface.
 */

#include <linux/err.h>
#include <linux/errno.h>
#include <linux/gpio/consumer.h>
#include <linux/gpio/driver.h>
#include <linux/gpio/machine.h>
#include <linux/io.h>
#include <linux/ioport.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/slab.h>

#define PSWITCH_NAME		"pswitch"
#define PSWITCH_GPIO		160
#define PSWITCH_STATUS_REG	0xc0
#define PSWITCH_STATUS_BIT	20

struct ostrl_pswitch {
	struct gpio_chip chip;
	void __iomem *base;
	/* The exported line, or NULL when its request failed. */
	struct gpio_desc *line;
};

static const char * const ostrl_pswitch_names[] = { PSWITCH_NAME };

static int ostrl_pswitch_direction_input(struct gpio_chip *chip, unsigned int offset)
{
	return 0;
}

static int ostrl_pswitch_get_value(struct gpio_chip *chip, unsigned int offset)
{
	struct ostrl_pswitch *ps = gpiochip_get_data(chip);

	return (readl(ps->base + PSWITCH_STATUS_REG) >> PSWITCH_STATUS_BIT) & 1;
}

static int ostrl_pswitch_probe(struct platform_device *pdev)
{
	struct ostrl_pswitch *ps;
	struct resource *res;
	int status;

	ps = kzalloc(sizeof(*ps), GFP_KERNEL);
	if (!ps)
		return -ENOMEM;

	res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
	if (!res) {
		status = -ENODEV;
		goto err_free;
	}
	/* The status register must lie inside the resource that maps it. */
	if (resource_size(res) < PSWITCH_STATUS_REG + sizeof(u32)) {
		status = -EINVAL;
		goto err_free;
	}
	ps->base = ioremap(res->start, resource_size(res));
	if (!ps->base) {
		status = -ENOMEM;
		goto err_free;
	}

	ps->chip.label = PSWITCH_NAME;
	ps->chip.parent = &pdev->dev;
	ps->chip.owner = THIS_MODULE;
	ps->chip.direction_input = ostrl_pswitch_direction_input;
	ps->chip.get = ostrl_pswitch_get_value;
	ps->chip.base = PSWITCH_GPIO;
	ps->chip.ngpio = 1;
	/* The sysfs export takes the line name: /sys/class/gpio/pswitch. */
	ps->chip.names = ostrl_pswitch_names;
	status = gpiochip_add_data(&ps->chip, ps);
	if (status)
		goto err_unmap;
	platform_set_drvdata(pdev, ps);

	/*
	 * Requested as the chip's own line: a request through the GPIO number
	 * would hold this module, which then could not be unloaded while bound.
	 * Without the export the switch is still readable as a GPIO.
	 */
	ps->line = gpiochip_request_own_desc(&ps->chip, 0, PSWITCH_NAME,
					     GPIO_ACTIVE_HIGH, GPIOD_IN);
	if (IS_ERR(ps->line)) {
		ps->line = NULL;
	} else if (gpiod_export(ps->line, false)) {
		gpiochip_free_own_desc(ps->line);
		ps->line = NULL;
	}
	return 0;

err_unmap:
	iounmap(ps->base);
err_free:
	kfree(ps);
	return status;
}

static int ostrl_pswitch_remove(struct platform_device *pdev)
{
	struct ostrl_pswitch *ps = platform_get_drvdata(pdev);

	if (ps->line) {
		gpiod_unexport(ps->line);
		gpiochip_free_own_desc(ps->line);
	}
	gpiochip_remove(&ps->chip);
	iounmap(ps->base);
	kfree(ps);
	return 0;
}

static const struct of_device_id ostrl_pswitch_of_match[] = {
	{ .compatible = "ostrel-pswitch" },
	{ }
};
MODULE_DEVICE_TABLE(of, ostrl_pswitch_of_match);

static struct platform_driver ostrl_pswitch_driver = {
	.driver = {
		.name = "ostrel-pswitch",
		.of_match_table = ostrl_pswitch_of_match,
	},
	.probe = ostrl_pswitch_probe,
	.remove = ostrl_pswitch_remove,
};
module_platform_driver(ostrl_pswitch_driver);

MODULE_ALIAS("platform:ostrel-pswitch");
MODULE_DESCRIPTION("Power switch of the terminal as GPIO 160");
MODULE_LICENSE("GPL v2");
