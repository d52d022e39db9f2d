// Test side of the kernel stand-in: loads the board drivers (built as loadable objects from their
// unmodified sources), plays the buses, lines, interrupts and files they talk to, records what
// they do and injects faults.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct file;
struct inode;
struct device_node;
struct spi_controller;
struct spi_device;
struct platform_device;

namespace kstub {

// Forgets every record and fault; the modules must have been unloaded and the devices removed.
void reset();

// ---- kernel log
struct LogLine {
    char level;  // '0'..'7', or 'd' for the default level
    std::string text;
    std::string device;  // empty for lines not logged through a device
};
std::vector<LogLine> log();
// Number of lines whose text is exactly `text`.
size_t log_count(const std::string &text);
void clear_log();

// ---- modules (each load starts from fresh module data, as a real insmod does)
int load_module(const std::string &name, const std::string &params = "");
// -EBUSY while the module is in use (open files, requested lines of its own chips), as rmmod.
int unload_module(const std::string &name);
// "license", "description", "alias" (several joined by ' '), "parmdesc:<param>".
std::string module_info(const std::string &name, const std::string &tag);
struct ParamInfo {
    std::string type;
    unsigned perm = 0;
};
bool param_info(const std::string &module, const std::string &param, ParamInfo *out);
// A write of the parameter's sysfs file; -EPERM when the parameter is not writable there.
int set_param(const std::string &module, const std::string &param, const std::string &value);

// ---- fault injection: after `skip` good calls, the next `times` calls of `call` fail with `err`
// (times < 0: every further call). Calls: kmalloc, register_chrdev, alloc_chrdev_region,
// cdev_add, class_create, device_create, request_irq, gpio_to_irq, gpio_request, gpiochip_add,
// ioremap, spi_register_driver, spi_transfer, platform_driver_register.
void fail(const std::string &call, int err, int skip = 0, int times = 1);

// ---- device tree
device_node *dt_add_node(const std::string &path);
// of_get_named_gpio(node, prop, 0) returns `value` (a GPIO number, or a negative error).
void dt_set_gpio(const std::string &path, const std::string &prop, int value);

// ---- GPIO lines
struct GpioLine {
    bool requested = false;
    std::string label;
    bool output = false;
    int value = 0;  // output value, or the level set for an input
    bool exported = false;
    bool direction_may_change = false;
    std::string sysfs_name;          // name of the exported line's directory
    std::vector<std::string> links;  // names of export links
};
GpioLine gpio_line(unsigned gpio);
// Level an input line shows (lines of driver-registered chips read their chip instead).
void gpio_set_level(unsigned gpio, int level);
// Reads "value" of an exported line through its sysfs name (-ENOENT when not exported).
int gpio_sysfs_read(const std::string &sysfs_name, int *value);
// Writes "direction" of an exported line (-EPERM when its direction is fixed).
int gpio_sysfs_set_direction(const std::string &sysfs_name, const std::string &direction);
bool gpio_chip_present(int base);

// ---- interrupts (gpio_to_irq gives 1000 + the GPIO number)
struct IrqInfo {
    bool requested = false;
    unsigned long flags = 0;
    std::string name;
    bool has_handler = false;
    bool has_thread_fn = false;
};
IrqInfo irq_info(unsigned irq);
// Runs the handler and the threaded handler in the calling thread; -ENOENT when not requested.
int fire_irq(unsigned irq);

// ---- registers
struct MmioWrite {
    uint64_t phys;
    uint32_t value;
};
std::vector<MmioWrite> mmio_writes();
// Register contents as the hardware sets them, read by readl() of any mapping.
void mmio_set(uint64_t phys, uint32_t value);
size_t mmio_mappings();

// ---- time, tasks, wait queues (1 jiffy = 1 ms of real time)
std::vector<unsigned> sleeps();
// Called at each msleep() after it is recorded (msleep itself does not sleep).
void on_msleep(std::function<void(unsigned)> hook);
// Runs `hook` once, in the task that calls mutex_lock next, before that call takes the mutex.
void before_next_mutex_lock(std::function<void()> hook);
// While held, waits do not time out (a safety limit of 20 s still ends them).
void hold_timeouts(bool hold);
// Tasks asleep in a wait queue right now.
int sleeping_tasks();
bool wait_for_sleepers(int count, int timeout_ms = 5000);
// Delivers a signal to every task asleep in a wait queue.
void signal_sleepers();
// Wake-ups of wait queues so far.
int wakeups();

// ---- SPI
spi_controller *spi_add_controller(int bus);
void spi_remove_controller(spi_controller *ctlr);
// Adds a device (with a device-tree node when `dt_path` is not empty) and binds a matching driver.
// `probe_result` gets the probe's result, or 1 when no driver matched.
spi_device *spi_add_device(spi_controller *ctlr, const std::string &modalias, const std::string &dt_path,
                           void *platform_data, int *probe_result);
void spi_remove_device(spi_device *spi);
bool spi_bound(spi_device *spi);
// Runs the bound driver's power-management callback `op` ("suspend", "resume", "freeze", "thaw",
// "poweroff", "restore"); -ENOENT when the driver has none.
int spi_pm(spi_device *spi, const std::string &op);
struct SpiTransfer {
    std::vector<uint8_t> tx;
    std::map<unsigned, int> lines;  // output values of all requested lines at the time
    bool bus_locked = false;
};
std::vector<SpiTransfer> spi_transfers();
void clear_spi_transfers();
bool spi_bus_locked(spi_controller *ctlr);
// Tasks waiting in spi_bus_lock for a bus another task holds.
int spi_bus_waiters();
// References taken on SPI devices and controllers and not given back.
int spi_references();
// Ordered record of SPI transfers ("spi E2" / "spi 00 01 ..."), sleeps ("sleep 30") and line
// changes ("gpio 12=1").
std::vector<std::string> trace();

// ---- platform devices
struct Resource {
    unsigned long flags;
    uint64_t start;
    uint64_t size;
};
platform_device *platform_add(const std::string &name, const std::string &compatible,
                              const std::vector<Resource> &resources, int *probe_result);
void platform_remove(platform_device *pdev);

// ---- device classes and nodes
bool class_exists(const std::string &name);
bool node_exists(const std::string &name);
dev_t node_devt(const std::string &name);
std::string node_class(const std::string &name);
bool chrdev_region(unsigned major, std::string *name, unsigned *count);

// ---- files on the device nodes
struct File {
    file *filp = nullptr;
    inode *ino = nullptr;
};
// Opens the node as open(2) would; `out` stays empty when the open fails.
int open(const std::string &node, File *out);
int release(File &f);
long ioctl(File &f, unsigned cmd, unsigned long arg);
long write(File &f, const void *buf, size_t count);
unsigned poll(File &f);
bool seekable(const File &f);

// ---- user memory: copies touching these ranges fail; access_ok refuses kernel ranges
void user_fault(const void *p, size_t n);
void kernel_range(const void *p, size_t n);

// ---- allocations made through kmalloc/kzalloc and not freed
long live_allocations();

// Kernel rules a driver broke, one line each: sleeping calls (msleep, mutex_lock, waits, SPI
// transfers, GFP_KERNEL allocations, user copies) with a spinlock held, transfers on a bus not
// locked, unbalanced bus locks, writes of lines not requested, frees of what was not taken,
// register accesses outside a mapping, two locks (mutexes, bus locks) taken in both orders, and
// the non-sleeping line accessors on lines whose controller may sleep (all lines but those of
// chips the drivers add themselves).
std::vector<std::string> misuse();
// What is still registered, requested, mapped, locked, referenced or allocated; empty once every
// module is unloaded and every device removed.
std::vector<std::string> leftovers();

}  // namespace kstub
