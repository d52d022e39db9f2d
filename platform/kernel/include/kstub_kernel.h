/*
 * User-space stand-in for the kernel interfaces the board drivers use.
 *
 * The driver sources are compiled unmodified against the <linux/...> headers
 * of this folder, each of which includes this file.  The functions are
 * implemented in kstub.cpp, which records what a driver does and lets tests
 * drive it (see kstub.h).  Valid C and C++; the macros that only driver code
 * needs are C-only.
 */
#ifndef KSTUB_KERNEL_H
#define KSTUB_KERNEL_H

#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
/* "class" is a keyword in C++; the layout is the same under either tag. */
#define KSTUB_CLASS kstub_class
#else
#define KSTUB_CLASS class
#endif

/* ---- annotations and basic types */
#define __user
#define __iomem
#define __force
#define __bitwise
#define __init
#define __exit
#define __must_check __attribute__((warn_unused_result))

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef uint8_t __u8;
typedef uint16_t __u16;
typedef uint32_t __u32;
typedef uint64_t __u64;
typedef int32_t __s32;
typedef unsigned int __poll_t;
typedef unsigned int gfp_t;
typedef uint64_t phys_addr_t;
typedef uint64_t resource_size_t;

/* ---- error codes (the kernel's numbers) */
#ifndef EPERM
#define EPERM 1
#endif
#ifndef ENOENT
#define ENOENT 2
#endif
#ifndef EIO
#define EIO 5
#endif
#ifndef ENXIO
#define ENXIO 6
#endif
#ifndef EAGAIN
#define EAGAIN 11
#endif
#ifndef ENOMEM
#define ENOMEM 12
#endif
#ifndef EFAULT
#define EFAULT 14
#endif
#ifndef EBUSY
#define EBUSY 16
#endif
#ifndef EEXIST
#define EEXIST 17
#endif
#ifndef ENODEV
#define ENODEV 19
#endif
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef ENOTTY
#define ENOTTY 25
#endif
#ifndef ESPIPE
#define ESPIPE 29
#endif
#ifndef ERANGE
#define ERANGE 34
#endif
#ifndef ESHUTDOWN
#define ESHUTDOWN 108
#endif
#define ERESTARTSYS 512
#define MAX_ERRNO 4095

static inline void *ERR_PTR(long error) {
    return (void *)(intptr_t)error;  // NOLINT(performance-no-int-to-ptr): an error code in a pointer
}
static inline long PTR_ERR(const void *ptr) {
    return (long)(intptr_t)ptr;
}
static inline bool IS_ERR(const void *ptr) {
    return (uintptr_t)ptr >= (uintptr_t)-MAX_ERRNO;
}
static inline bool IS_ERR_OR_NULL(const void *ptr) {
    return !ptr || IS_ERR(ptr);
}
static inline int PTR_ERR_OR_ZERO(const void *ptr) {
    return IS_ERR(ptr) ? (int)PTR_ERR(ptr) : 0;
}

/* ---- ioctl request codes: nr 8 bits, type 8 bits, size 14 bits, direction 2 bits */
#define _IOC_NRBITS 8
#define _IOC_TYPEBITS 8
#define _IOC_SIZEBITS 14
#define _IOC_NRSHIFT 0
#define _IOC_TYPESHIFT (_IOC_NRSHIFT + _IOC_NRBITS)
#define _IOC_SIZESHIFT (_IOC_TYPESHIFT + _IOC_TYPEBITS)
#define _IOC_DIRSHIFT (_IOC_SIZESHIFT + _IOC_SIZEBITS)
#define _IOC_NONE 0U
#define _IOC_WRITE 1U
#define _IOC_READ 2U
#define _IOC(dir, type, nr, size)                                                        \
    (((unsigned int)(dir) << _IOC_DIRSHIFT) | ((unsigned int)(type) << _IOC_TYPESHIFT) | \
     ((unsigned int)(nr) << _IOC_NRSHIFT) | ((unsigned int)(size) << _IOC_SIZESHIFT))
#define _IO(type, nr) _IOC(_IOC_NONE, (type), (nr), 0)
#define _IOR(type, nr, argtype) _IOC(_IOC_READ, (type), (nr), sizeof(argtype))
#define _IOW(type, nr, argtype) _IOC(_IOC_WRITE, (type), (nr), sizeof(argtype))
#define _IOWR(type, nr, argtype) _IOC(_IOC_READ | _IOC_WRITE, (type), (nr), sizeof(argtype))
#define _IOC_DIR(nr) (((nr) >> _IOC_DIRSHIFT) & 0x3U)
#define _IOC_TYPE(nr) (((nr) >> _IOC_TYPESHIFT) & 0xffU)
#define _IOC_NR(nr) (((nr) >> _IOC_NRSHIFT) & 0xffU)
#define _IOC_SIZE(nr) (((nr) >> _IOC_SIZESHIFT) & 0x3fffU)

/* ---- log */
#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT KERN_SOH "c"

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
struct device;
void kstub_dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);

static inline const char *kbasename(const char *path) {
    const char *tail = strrchr(path, '/');
    return tail ? tail + 1 : path;
}

/* ---- memory */
#define GFP_KERNEL 0U
#define GFP_ATOMIC 1U
void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void kfree(const void *p);

/* ---- modules and parameters */
struct module {
    const char *name;
};
struct kernel_param;
struct kernel_param_ops {
    unsigned int flags;
    int (*set)(const char *val, const struct kernel_param *kp);
    int (*get)(char *buffer, const struct kernel_param *kp);
    void (*free)(void *arg);
};
struct kernel_param {
    const char *name;
    struct module *mod;
    const struct kernel_param_ops *ops;
    unsigned short perm;
    void *arg;
};
void kstub_module_register_init(const char *module, int (*fn)(void));
void kstub_module_register_exit(const char *module, void (*fn)(void));
void kstub_module_register_param(const char *module, const char *name, const char *type, void *arg,
                                 unsigned int perm, const struct kernel_param_ops *ops);
void kstub_module_register_info(const char *module, const char *tag, const char *value);

/* ---- files and character devices */
#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev)&MINORMASK))
#define MKDEV(ma, mi) ((dev_t)(((ma) << MINORBITS) | (mi)))

#define FMODE_READ 0x1U
#define FMODE_WRITE 0x2U
#define FMODE_LSEEK 0x4U
#define FMODE_PREAD 0x8U
#define FMODE_PWRITE 0x10U

struct cdev;
struct inode {
    dev_t i_rdev;
    struct cdev *i_cdev;
};
struct file_operations;
struct file {
    const struct file_operations *f_op;
    unsigned int f_mode;
    loff_t f_pos;
    void *private_data;
};
typedef struct poll_table_struct {
    int unused;
} poll_table;
struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
    __poll_t (*poll)(struct file *, struct poll_table_struct *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*open)(struct inode *, struct file *);
    int (*release)(struct inode *, struct file *);
};
struct cdev {
    struct module *owner;
    const struct file_operations *ops;
    dev_t dev;
    unsigned int count;
};
int nonseekable_open(struct inode *inode, struct file *filp);
loff_t no_llseek(struct file *file, loff_t offset, int whence);
int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
void unregister_chrdev(unsigned int major, const char *name);
int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned int count);
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count);
void cdev_del(struct cdev *cdev);

#define EPOLLIN ((__poll_t)0x001)
#define EPOLLPRI ((__poll_t)0x002)
#define EPOLLOUT ((__poll_t)0x004)
#define EPOLLERR ((__poll_t)0x008)
#define EPOLLHUP ((__poll_t)0x010)
#define EPOLLRDNORM ((__poll_t)0x040)
#define EPOLLWRNORM ((__poll_t)0x100)

/* ---- devices, classes, sysfs, power management */
struct kobject {
    const char *name;
};
struct device_node;
struct dev_pm_ops {
    int (*suspend)(struct device *dev);
    int (*resume)(struct device *dev);
    int (*freeze)(struct device *dev);
    int (*thaw)(struct device *dev);
    int (*poweroff)(struct device *dev);
    int (*restore)(struct device *dev);
};
struct of_device_id {
    char name[32];
    char type[32];
    char compatible[128];
    const void *data;
};
struct device_driver {
    const char *name;
    struct module *owner;
    const struct of_device_id *of_match_table;
    const struct dev_pm_ops *pm;
};
struct device {
    struct device *parent;
    struct kobject kobj;
    void *driver_data;
    void *platform_data;
    struct device_node *of_node;
};
struct KSTUB_CLASS {
    const char *name;
    struct module *owner;
};
static inline void *dev_get_drvdata(const struct device *dev) {
    return dev->driver_data;
}
static inline void dev_set_drvdata(struct device *dev, void *data) {
    dev->driver_data = data;
}
static inline void *dev_get_platdata(const struct device *dev) {
    return dev->platform_data;
}
static inline const char *dev_name(const struct device *dev) {
    return dev->kobj.name;
}
struct KSTUB_CLASS *class_create(struct module *owner, const char *name);
void class_destroy(struct KSTUB_CLASS *cls);
struct device *device_create(struct KSTUB_CLASS *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...) __attribute__((format(printf, 5, 6)));
void device_destroy(struct KSTUB_CLASS *cls, dev_t devt);
void sysfs_remove_link(struct kobject *kobj, const char *name);

#define DEFINE_SIMPLE_DEV_PM_OPS(name, suspend_fn, resume_fn) \
    const struct dev_pm_ops name = {.suspend = suspend_fn,    \
                                    .resume = resume_fn,      \
                                    .freeze = suspend_fn,     \
                                    .thaw = resume_fn,        \
                                    .poweroff = suspend_fn,   \
                                    .restore = resume_fn}
#define pm_sleep_ptr(ptr) (ptr)

/* ---- device tree */
struct device_node {
    const char *full_name;
};
struct device_node *of_find_node_by_path(const char *path);
void of_node_put(struct device_node *node);
int of_get_named_gpio(const struct device_node *np, const char *propname, int index);

/* ---- GPIO */
#define GPIOF_DIR_OUT (0UL << 0)
#define GPIOF_DIR_IN (1UL << 0)
#define GPIOF_INIT_LOW (0UL << 1)
#define GPIOF_INIT_HIGH (1UL << 1)
#define GPIOF_IN (GPIOF_DIR_IN)
#define GPIOF_OUT_INIT_LOW (GPIOF_DIR_OUT | GPIOF_INIT_LOW)
#define GPIOF_OUT_INIT_HIGH (GPIOF_DIR_OUT | GPIOF_INIT_HIGH)
#define GPIOF_EXPORT (1UL << 5)
#define GPIOF_EXPORT_CHANGEABLE (1UL << 6)
#define GPIOF_EXPORT_DIR_FIXED (GPIOF_EXPORT)
#define GPIOF_EXPORT_DIR_CHANGEABLE (GPIOF_EXPORT | GPIOF_EXPORT_CHANGEABLE)
int gpio_request_one(unsigned int gpio, unsigned long flags, const char *label);
void gpio_free(unsigned int gpio);
int gpio_get_value(unsigned int gpio);
void gpio_set_value(unsigned int gpio, int value);
int gpio_get_value_cansleep(unsigned int gpio);
void gpio_set_value_cansleep(unsigned int gpio, int value);
int gpio_export(unsigned int gpio, bool direction_may_change);
int gpio_export_link(struct device *dev, const char *name, unsigned int gpio);
void gpio_unexport(unsigned int gpio);
int gpio_to_irq(unsigned int gpio);

struct gpio_chip {
    const char *label;
    struct device *parent;
    struct module *owner;
    int (*request)(struct gpio_chip *gc, unsigned int offset);
    void (*free)(struct gpio_chip *gc, unsigned int offset);
    int (*get_direction)(struct gpio_chip *gc, unsigned int offset);
    int (*direction_input)(struct gpio_chip *gc, unsigned int offset);
    int (*direction_output)(struct gpio_chip *gc, unsigned int offset, int value);
    int (*get)(struct gpio_chip *gc, unsigned int offset);
    void (*set)(struct gpio_chip *gc, unsigned int offset, int value);
    int base;
    u16 ngpio;
    const char *const *names;
    bool can_sleep;
    void *kstub_data;
};
int gpiochip_add_data(struct gpio_chip *gc, void *data);
void *gpiochip_get_data(struct gpio_chip *gc);
void gpiochip_remove(struct gpio_chip *gc);
/* Line descriptors, as far as a chip driver uses them for its own lines. */
struct gpio_desc;
enum gpio_lookup_flags { GPIO_ACTIVE_HIGH = 0, GPIO_ACTIVE_LOW = 1 };
enum gpiod_flags { GPIOD_ASIS = 0, GPIOD_IN = 1, GPIOD_OUT_LOW = 3, GPIOD_OUT_HIGH = 7 };
struct gpio_desc *gpiochip_request_own_desc(struct gpio_chip *gc, unsigned int hwnum, const char *label,
                                            enum gpio_lookup_flags lflags, enum gpiod_flags dflags);
void gpiochip_free_own_desc(struct gpio_desc *desc);
int gpiod_export(struct gpio_desc *desc, bool direction_may_change);
void gpiod_unexport(struct gpio_desc *desc);

/* ---- SPI */
struct spi_controller {
    struct device dev;
    int bus_num;
};
struct spi_device {
    struct device dev;
    struct spi_controller *controller;
    char modalias[32];
};
struct spi_device_id {
    char name[32];
    unsigned long driver_data;
};
struct spi_transfer {
    const void *tx_buf;
    void *rx_buf;
    unsigned int len;
};
struct spi_message {
    struct spi_transfer *transfers;
    unsigned int n_transfers;
    int status;
};
struct spi_driver {
    const struct spi_device_id *id_table;
    int (*probe)(struct spi_device *spi);
    void (*remove)(struct spi_device *spi);
    void (*shutdown)(struct spi_device *spi);
    struct device_driver driver;
};
static inline void spi_message_init_with_transfers(struct spi_message *m, struct spi_transfer *xfers,
                                                   unsigned int num_xfers) {
    m->transfers = xfers;
    m->n_transfers = num_xfers;
    m->status = 0;
}
static inline void *spi_get_drvdata(struct spi_device *spi) {
    return dev_get_drvdata(&spi->dev);
}
static inline void spi_set_drvdata(struct spi_device *spi, void *data) {
    dev_set_drvdata(&spi->dev, data);
}
int spi_register_driver(struct spi_driver *sdrv);
void spi_unregister_driver(struct spi_driver *sdrv);
int spi_bus_lock(struct spi_controller *ctlr);
int spi_bus_unlock(struct spi_controller *ctlr);
int spi_sync_locked(struct spi_device *spi, struct spi_message *message);
struct spi_device *spi_dev_get(struct spi_device *spi);
void spi_dev_put(struct spi_device *spi);
struct spi_controller *spi_controller_get(struct spi_controller *ctlr);
void spi_controller_put(struct spi_controller *ctlr);

/* ---- platform devices */
#define IORESOURCE_MEM 0x00000200UL
#define IORESOURCE_IRQ 0x00000400UL
struct resource {
    resource_size_t start;
    resource_size_t end;
    const char *name;
    unsigned long flags;
};
static inline resource_size_t resource_size(const struct resource *res) {
    return res->end - res->start + 1;
}
struct platform_device {
    const char *name;
    int id;
    struct device dev;
    unsigned int num_resources;
    struct resource *resource;
};
struct platform_driver {
    int (*probe)(struct platform_device *pdev);
    int (*remove)(struct platform_device *pdev);
    struct device_driver driver;
};
static inline void *platform_get_drvdata(const struct platform_device *pdev) {
    return dev_get_drvdata(&pdev->dev);
}
static inline void platform_set_drvdata(struct platform_device *pdev, void *data) {
    dev_set_drvdata(&pdev->dev, data);
}
struct resource *platform_get_resource(struct platform_device *pdev, unsigned int type, unsigned int num);
int platform_driver_register(struct platform_driver *drv);
void platform_driver_unregister(struct platform_driver *drv);

/* ---- register access */
void __iomem *ioremap(phys_addr_t offset, size_t size);
void iounmap(volatile void __iomem *addr);
u32 readl(const volatile void __iomem *addr);
void writel(u32 value, volatile void __iomem *addr);

/* ---- interrupts */
typedef enum irqreturn { IRQ_NONE = 0, IRQ_HANDLED = 1, IRQ_WAKE_THREAD = 2 } irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);
#define IRQF_TRIGGER_RISING 0x00000001UL
#define IRQF_TRIGGER_FALLING 0x00000002UL
#define IRQF_ONESHOT 0x00002000UL
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char *name, void *dev);
const void *free_irq(unsigned int irq, void *dev_id);

/* ---- locks (sleeping in atomic context is recorded as a fault) */
struct mutex {
    pthread_mutex_t lock;
};
typedef struct spinlock {
    pthread_mutex_t lock;
} spinlock_t;
void mutex_init(struct mutex *lock);
void mutex_lock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
void spin_lock_init(spinlock_t *lock);
void spin_lock_irq(spinlock_t *lock);
void spin_unlock_irq(spinlock_t *lock);
void kstub_spin_lock_irqsave(spinlock_t *lock);
void kstub_spin_unlock_irqrestore(spinlock_t *lock);

/* ---- user memory */
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
bool access_ok(const void __user *addr, unsigned long size);

/* ---- time, tasks and wait queues (1 jiffy = 1 ms) */
#define HZ 1000
void msleep(unsigned int msecs);
struct task_struct;
struct task_struct *kstub_current(void);
int signal_pending(struct task_struct *task);
typedef struct wait_queue_head {
    int unused;
} wait_queue_head_t;
#define TASK_INTERRUPTIBLE 1
void init_waitqueue_head(wait_queue_head_t *wq);
void kstub_wake_up(wait_queue_head_t *wq, int state, int nr_exclusive);
struct kstub_waiter;
struct kstub_waiter *kstub_wait_begin(wait_queue_head_t *wq, long timeout, int exclusive);
/* 0: woken (or spurious), 1: timed out, 2: a signal is pending. */
int kstub_wait_sleep(struct kstub_waiter *w);
long kstub_wait_left(struct kstub_waiter *w);
void kstub_wait_end(struct kstub_waiter *w);
/* The open-coded form of a wait: prepare, test the condition, schedule, finish. */
struct wait_queue_entry {
    struct kstub_waiter *kstub_w;
};
void prepare_to_wait_exclusive(wait_queue_head_t *wq, struct wait_queue_entry *entry, int state);
void finish_wait(wait_queue_head_t *wq, struct wait_queue_entry *entry);
/* Sleeps in the wait prepared last by this task; returns the ticks left (0 on time-out). */
long schedule_timeout(long timeout);

#ifdef __cplusplus
}
#else /* C-only helpers for driver code */

#define current kstub_current()

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#define min_t(type, a, b) ((type)(a) < (type)(b) ? (type)(a) : (type)(b))
#define max_t(type, a, b) ((type)(a) > (type)(b) ? (type)(a) : (type)(b))
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, val) __atomic_store_n(&(x), (val), __ATOMIC_RELAXED)

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) kstub_dev_printk(KERN_ERR, dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) kstub_dev_printk(KERN_WARNING, dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) kstub_dev_printk(KERN_INFO, dev, fmt, ##__VA_ARGS__)

static struct module __this_module __attribute__((unused)) = {KBUILD_MODNAME};
#define THIS_MODULE (&__this_module)

#define KSTUB_CAT2(a, b) a##b
#define KSTUB_CAT(a, b) KSTUB_CAT2(a, b)
#define KSTUB_CTOR(tag) \
    static void __attribute__((constructor)) KSTUB_CAT(kstub_ctor_##tag##_, __LINE__)(void)

#define module_init(fn)                                 \
    KSTUB_CTOR(init) {                                  \
        kstub_module_register_init(KBUILD_MODNAME, fn); \
    }
#define module_exit(fn)                                 \
    KSTUB_CTOR(exit) {                                  \
        kstub_module_register_exit(KBUILD_MODNAME, fn); \
    }
#define MODULE_LICENSE(text)                                         \
    KSTUB_CTOR(license) {                                            \
        kstub_module_register_info(KBUILD_MODNAME, "license", text); \
    }
#define MODULE_DESCRIPTION(text)                                         \
    KSTUB_CTOR(description) {                                            \
        kstub_module_register_info(KBUILD_MODNAME, "description", text); \
    }
#define MODULE_AUTHOR(text)                                         \
    KSTUB_CTOR(author) {                                            \
        kstub_module_register_info(KBUILD_MODNAME, "author", text); \
    }
#define MODULE_ALIAS(text)                                         \
    KSTUB_CTOR(alias) {                                            \
        kstub_module_register_info(KBUILD_MODNAME, "alias", text); \
    }
#define MODULE_PARM_DESC(name, text)                                         \
    KSTUB_CTOR(parmdesc) {                                                   \
        kstub_module_register_info(KBUILD_MODNAME, "parmdesc:" #name, text); \
    }
#define MODULE_DEVICE_TABLE(type, name) extern int kstub_device_table_##type##_##name
#define module_param(name, type, perm)                                                \
    KSTUB_CTOR(param) {                                                               \
        kstub_module_register_param(KBUILD_MODNAME, #name, #type, &name, perm, NULL); \
    }
#define module_param_cb(name, ops, arg, perm)                                     \
    KSTUB_CTOR(param) {                                                           \
        kstub_module_register_param(KBUILD_MODNAME, #name, "cb", arg, perm, ops); \
    }

#define module_driver(drv, reg, unreg)    \
    static int __init drv##_init(void) {  \
        return reg(&(drv));               \
    }                                     \
    module_init(drv##_init);              \
    static void __exit drv##_exit(void) { \
        unreg(&(drv));                    \
    }                                     \
    module_exit(drv##_exit)
#define module_platform_driver(drv) module_driver(drv, platform_driver_register, platform_driver_unregister)

#define to_spi_device(d) container_of(d, struct spi_device, dev)
#define to_platform_device(d) container_of(d, struct platform_device, dev)

#define DEFINE_MUTEX(name) struct mutex name = {PTHREAD_MUTEX_INITIALIZER}
#define DEFINE_SPINLOCK(name) spinlock_t name = {PTHREAD_MUTEX_INITIALIZER}
#define spin_lock_irqsave(lock, flags) \
    do {                               \
        (flags) = 0;                   \
        kstub_spin_lock_irqsave(lock); \
    } while (0)
#define spin_unlock_irqrestore(lock, flags) \
    do {                                    \
        (void)(flags);                      \
        kstub_spin_unlock_irqrestore(lock); \
    } while (0)

#define put_user(x, ptr)                                                              \
    ({                                                                                \
        __typeof__(*(ptr)) kstub_put_value = (x);                                     \
        copy_to_user((ptr), &kstub_put_value, sizeof(kstub_put_value)) ? -EFAULT : 0; \
    })

#define request_irq(irq, handler, flags, name, dev) request_threaded_irq(irq, handler, NULL, flags, name, dev)

#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = {0}
#define DEFINE_WAIT(name) struct wait_queue_entry name = {NULL}
#define wake_up_interruptible(wq) kstub_wake_up(wq, TASK_INTERRUPTIBLE, 1)
#define KSTUB_WAIT_EVENT(wq, condition, timeout, exclusive)                             \
    ({                                                                                  \
        long kstub_ret;                                                                 \
        struct kstub_waiter *kstub_w = kstub_wait_begin(&(wq), (timeout), (exclusive)); \
        for (;;) {                                                                      \
            int kstub_state;                                                            \
            if (condition) {                                                            \
                kstub_ret = kstub_wait_left(kstub_w);                                   \
                break;                                                                  \
            }                                                                           \
            kstub_state = kstub_wait_sleep(kstub_w);                                    \
            if (kstub_state == 2) {                                                     \
                kstub_ret = -ERESTARTSYS;                                               \
                break;                                                                  \
            }                                                                           \
            if (kstub_state == 1) {                                                     \
                kstub_ret = (condition) ? 1 : 0;                                        \
                break;                                                                  \
            }                                                                           \
        }                                                                               \
        kstub_wait_end(kstub_w);                                                        \
        kstub_ret;                                                                      \
    })
#define wait_event_interruptible_timeout(wq, condition, timeout) KSTUB_WAIT_EVENT(wq, condition, timeout, 0)

#endif /* __cplusplus */

#endif /* KSTUB_KERNEL_H */
