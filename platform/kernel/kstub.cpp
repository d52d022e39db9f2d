// Kernel stand-in: the kernel functions the board drivers call, and the test side (kstub.h).
#include "kstub.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "include/kstub_kernel.h"

namespace {

using Clock = std::chrono::steady_clock;

// One lock for all recorded state; driver callbacks are always called without it.
std::recursive_mutex g_lock;
// The "_any" variant is needed because g_lock is a recursive mutex. A wait gives up one level of
// it, so code that waits must hold g_lock just once. Wait-queue sleepers and SPI bus lockers share
// this variable, hence notify_all everywhere and a re-check of the own condition after each
// wake-up.
std::condition_variable_any g_wait_cv;
using Lock = std::unique_lock<std::recursive_mutex>;

// Formats in two passes: the first only measures, the second writes into a string of that size.
// Text of length 0 and a formatting error both give an empty string.
std::string vformat(const char *fmt, va_list ap) {
    va_list copy;
    // Measuring uses up a va_list, so the first pass works on a copy and leaves ap for the second.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is the terminator, which lands on the string's own closing null.
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

// Wrong use of the kernel interface is collected here, and in most cases the call then goes on or
// returns, so one test can gather several reports.
std::vector<std::string> g_misuse;
// Takes g_lock itself; since the lock is recursive, callers may hold it or not.
void misuse(const std::string &what) {
    Lock l(g_lock);
    g_misuse.push_back(what);
}

// ---- tasks
struct Task {
    // Atomic because signal_sleepers() sets it from another thread while signal_pending() reads it
    // without g_lock.
    std::atomic<bool> signal{false};
    // Spinlocks held by this thread at the moment. Only the owning thread touches it, so it needs
    // no lock.
    int spin_depth = 0;
};
// One per thread, handed to drivers as the current task. Waiters keep a pointer to it, so a thread
// must finish its waits before it ends.
thread_local Task t_task;

void might_sleep(const char *call) {
    if (t_task.spin_depth > 0) misuse(std::string("sleeping call with a spinlock held: ") + call);
}

// ---- lock order, as the kernel's lock validator keeps it: the locks each thread holds (a bus lock
// stays with the thread that took it until it is given back, also across calls), and every
// "taken while holding" pair seen. A pair taken the other way round too can deadlock.
std::map<std::thread::id, std::vector<const void *>> g_held;
// Each pair is (held, taken): taking B while holding A stores (A, B).
std::set<std::pair<const void *, const void *>> g_lock_order;
// Only locks that were given a name appear here; lock_name() prints the address of the others.
std::map<const void *, std::string> g_lock_names;

std::string lock_name(const void *lk) {
    auto it = g_lock_names.find(lk);
    return it != g_lock_names.end() ? it->second : format("mutex %p", lk);
}

// Called before the lock is waited for, so that an order that deadlocks is still reported.
void lock_acquiring(const void *lk) {
    std::lock_guard<std::recursive_mutex> l(g_lock);
    // Example: one thread held A and took B, so (A, B) is stored. When a thread holding B now asks
    // for A, the lookup of (A, B) succeeds and the inversion is reported. The two threads need not
    // run at the same time for this.
    for (const void *held : g_held[std::this_thread::get_id()]) {
        // A lock paired with itself says nothing about order.
        if (held == lk) continue;
        // The second test keeps the report to once per pair: after the first inversion both
        // directions are stored.
        if (g_lock_order.count({lk, held}) && !g_lock_order.count({held, lk}))
            g_misuse.push_back(
                format("lock order inversion: %s taken while holding %s, and the other way round before",
                       lock_name(lk).c_str(), lock_name(held).c_str()));
        g_lock_order.insert({held, lk});
    }
}

void lock_acquired(const void *lk) {
    std::lock_guard<std::recursive_mutex> l(g_lock);
    // Entered only once the lock is really owned; the order check was done earlier by
    // lock_acquiring().
    g_held[std::this_thread::get_id()].push_back(lk);
}

// Looks in the calling thread's list first, then in those of the other threads. A lock that is in
// no list, for example after lock_forget_all(), is ignored.
void lock_released(const void *lk) {
    std::lock_guard<std::recursive_mutex> l(g_lock);
    auto &mine = g_held[std::this_thread::get_id()];
    // Searches from the newest entry backwards, so with a list of A, B, A the last A goes first.
    auto it = std::find(mine.rbegin(), mine.rend(), lk);
    if (it != mine.rend()) {
        // A reverse iterator points one element before its base, so the base of the next one is
        // the forward iterator to the element just found.
        mine.erase(std::next(it).base());
        return;
    }
    // The bus lock may be given back by another thread than the one that took it. It has to leave
    // the taker's list, or that thread would seem to hold it for ever and cause false order
    // reports.
    for (auto &[thread, held] : g_held) {
        auto other = std::find(held.begin(), held.end(), lk);
        if (other != held.end()) {
            held.erase(other);
            return;
        }
    }
}

// Forgets a lock whose memory goes away (a module's data, a removed controller).
void lock_forget_all() {
    std::lock_guard<std::recursive_mutex> l(g_lock);
    g_lock_order.clear();
    g_lock_names.clear();
    // Held locks are dropped from the lists as well, so a lock taken before this call no longer
    // counts as held in later order checks.
    for (auto &[thread, held] : g_held) held.clear();
}

// ---- faults
struct Fault {
    // The value handed to the caller as it is, so a negative errno. Calls that report failure with
    // a null pointer only look at whether it is non-zero.
    int err;
    // Number of calls that still pass before the first one fails.
    int skip;
    // Number of calls that fail after that; a negative number means no limit.
    int times;
};
std::map<std::string, Fault> g_faults;

// Returns the error that this call must fail with, or 0 to go on, and counts the plan down. With
// skip 2 and times 1 the first two calls pass, the third fails and the later ones pass again.
int take_fault(const char *call) {
    Lock l(g_lock);
    auto it = g_faults.find(call);
    if (it == g_faults.end()) return 0;
    Fault &f = it->second;
    if (f.skip > 0) {
        --f.skip;
        return 0;
    }
    // A used-up plan stays in the map with times 0 and has no more effect.
    if (f.times == 0) return 0;
    if (f.times > 0) --f.times;
    return f.err;
}

// ---- records
std::vector<kstub::LogLine> g_log;
// One timeline for GPIO writes, SPI transfers and sleeps, such as "gpio 5=1", "spi 01 A0" and
// "sleep 10", so that a test can check the order between them.
std::vector<std::string> g_trace;
std::vector<unsigned> g_sleeps;
// Stays in place and runs at each msleep().
std::function<void(unsigned)> g_sleep_hook;
// Runs once, before the next mutex_lock(), and is then gone.
std::function<void()> g_mutex_hook;
std::vector<kstub::MmioWrite> g_mmio_writes;
std::vector<kstub::SpiTransfer> g_transfers;
// Counts the wake-up calls, also those that found nobody waiting.
int g_wakeups;

void trace(const std::string &what) {
    Lock l(g_lock);
    g_trace.push_back(what);
}

// The level is the character after a leading \001 in level_fmt; without that prefix the line is
// filed under 'd'.
void add_log(const char *level_fmt, const std::string &device, const std::string &text) {
    Lock l(g_lock);
    char level = 'd';
    if (level_fmt[0] == '\001' && level_fmt[1]) level = level_fmt[1];
    // A continuation is joined to the line before it and keeps that line's level and device. With
    // an empty log it becomes a line of its own.
    if (level == 'c' && !g_log.empty()) {
        g_log.back().text += text;
        return;
    }
    g_log.push_back({level, text, device});
}

// ---- memory
std::set<const void *> g_allocations;

// ---- modules
struct Param {
    std::string type;
    // Address of the driver's variable, inside the loaded library, so it is valid only until
    // dlclose.
    void *arg;
    unsigned perm;
    // When set, these operations handle the value and the type string is not looked at.
    const kernel_param_ops *ops;
};
// Filled in by the kstub_module_register functions while dlopen runs in load_module(), which reads
// the parameters and the init function from it straight afterwards.
struct Module {
    int (*init)() = nullptr;
    void (*exit)() = nullptr;
    std::map<std::string, std::string> info;
    std::map<std::string, Param> params;
    void *handle = nullptr;
    // Set just before init runs. module_get() refuses a module without it.
    bool loaded = false;
    // Open files and requested GPIO lines of the module's chips; unload_module() refuses while it
    // is above zero.
    int refs = 0;
    module *self = nullptr;
};
// load_module() keeps a reference to its entry while other entries may come and go, which a map
// allows.
std::map<std::string, Module> g_modules;

// Takes a reference so that the module cannot be unloaded. No owner means that there is nothing to
// count, which is a success. Each success needs one module_put() with the same owner.
bool module_get(const module *owner) {
    if (!owner) return true;
    Lock l(g_lock);
    auto it = g_modules.find(owner->name);
    if (it == g_modules.end() || !it->second.loaded) return false;
    ++it->second.refs;
    return true;
}

void module_put(const module *owner) {
    if (!owner) return;
    Lock l(g_lock);
    auto it = g_modules.find(owner->name);
    // A missing entry is no error: a module that failed to load has already been erased.
    if (it != g_modules.end() && it->second.refs > 0) --it->second.refs;
}

// An empty value means true, so a bare parameter name on the load line switches it on.
int parse_bool(const std::string &v, bool *out) {
    if (v.empty() || v == "1" || v == "y" || v == "Y" || v == "true") {
        *out = true;
        return 0;
    }
    if (v == "0" || v == "n" || v == "N" || v == "false") {
        *out = false;
        return 0;
    }
    return -EINVAL;
}

// Call it without g_lock, because a parameter's own set operation is driver code. Callers pass a
// copy of the Param, so the map may change meanwhile.
int set_param_value(const std::string &modname, const std::string &name, Param &p, const std::string &value) {
    if (p.ops) {
        // Built for this one call; neither it nor the name it points to may be kept by the set
        // operation.
        kernel_param kp{};
        kp.name = name.c_str();
        kp.ops = p.ops;
        kp.perm = static_cast<unsigned short>(p.perm);
        kp.arg = p.arg;
        return p.ops->set ? p.ops->set(value.c_str(), &kp) : -EINVAL;
    }
    // Base 0 takes the base from the prefix: "16", "0x10" and "020" all give 16.
    if (p.type == "uint") return kstrtouint(value.c_str(), 0, static_cast<unsigned int *>(p.arg));
    if (p.type == "int") return kstrtoint(value.c_str(), 0, static_cast<int *>(p.arg));
    if (p.type == "bool") return parse_bool(value, static_cast<bool *>(p.arg));
    misuse("parameter type not supported: " + modname + "." + name + " " + p.type);
    return -EINVAL;
}

// ---- character devices, classes, nodes
struct Region {
    unsigned major, baseminor, count;
    std::string name;
    const file_operations *fops;  // set for register_chrdev regions
};
std::vector<Region> g_regions;
// One entry per device number: a cdev added with count 3 appears under three keys.
std::map<dev_t, cdev *> g_cdevs;
std::map<std::string, kstub_class *> g_classes;
// The entry owns dev: device_create() makes it and device_destroy() frees it together with its
// name.
struct Node {
    std::string name;
    kstub_class *cls;
    dev_t devt;
    device *dev;
};
std::vector<Node> g_nodes;

// Tests two half-open minor ranges of one major for overlap. With minors 0 to 3 taken, a request
// from 4 is free (4 < 0 + 4 fails), while one from 3 collides.
bool region_taken(unsigned major, unsigned baseminor, unsigned count) {
    for (const Region &r : g_regions)
        if (r.major == major && baseminor < r.baseminor + r.count && r.baseminor < baseminor + count)
            return true;
    return false;
}

// ---- device tree
struct DtNode {
    // Drivers see the address of this member; dt_find() leads from it back to the whole record.
    device_node node;
    std::string path;
    // The value of_get_named_gpio() returns for a property: a line number, or a negative errno to
    // play a lookup error.
    std::map<std::string, int> gpios;
    // Counts only what of_find_node_by_path() gave out; adding a node or tying it to a device
    // takes no reference.
    int refs = 0;
};
std::map<std::string, std::unique_ptr<DtNode>> g_dt;

DtNode *dt_find(const device_node *np) {
    for (auto &[path, n] : g_dt)
        if (&n->node == np) return n.get();
    return nullptr;
}

// ---- GPIO
struct Line {
    bool requested = false;
    std::string label;
    bool output = false;
    // Last level the driver set on the line as an output.
    int value = 0;
    // Level a test puts on the line from outside; it is what a read returns while the line is an
    // input without a chip of its own.
    int level = 0;
    bool exported = false;
    bool may_change = false;
    std::string sysfs_name;
    // The device's kobject and the link's name; a name may occur once per device.
    std::vector<std::pair<kobject *, std::string>> links;
    // Module on which a reference is held for this request, or null when none was taken.
    const module *owner = nullptr;
};
std::map<unsigned, Line> g_lines;
}  // namespace
// Defined outside the unnamed namespace because the GPIO functions below use this global type;
// inside it would be a different one.
struct gpio_desc {
    unsigned gpio;
};
namespace {
// One descriptor per line number, made on first use; the map keeps their addresses stable.
struct Descs {
    std::map<unsigned, gpio_desc> all;
    gpio_desc &operator[](unsigned gpio) {
        auto [it, added] = all.try_emplace(gpio, gpio_desc{gpio});
        return it->second;
    }
} g_descs;
std::vector<gpio_chip *> g_chips;
constexpr unsigned kSocLines = 160;  // the SoC's own banks: GPIO 0..159

// Returns null for the SoC's own lines and for numbers nobody provides; line_exists() tells these
// two apart.
gpio_chip *chip_of(unsigned gpio) {
    for (gpio_chip *gc : g_chips)
        if (gc->base >= 0 && gpio >= static_cast<unsigned>(gc->base) &&
            gpio < static_cast<unsigned>(gc->base) + gc->ngpio)
            return gc;
    return nullptr;
}

bool line_exists(unsigned gpio) {
    return gpio < kSocLines || chip_of(gpio);
}

// A snapshot of the lines driven at this moment, stored with each SPI transfer to show which
// levels it went out under.
std::map<unsigned, int> output_levels() {
    std::map<unsigned, int> out;
    for (auto &[n, line] : g_lines)
        if (line.requested && line.output) out[n] = line.value;
    return out;
}

// ---- interrupts
struct Irq {
    irq_handler_t handler;
    irq_handler_t thread_fn;
    unsigned long flags;
    std::string name;
    // Passed to the handlers and compared by free_irq(), which must get the same pointer.
    void *dev;
};
std::map<unsigned, Irq> g_irqs;

// ---- registers
struct Mapping {
    uint64_t phys;
    size_t size;
    // Only lends its address range to the driver. Register values are kept in g_regs by physical
    // address, so they outlive an unmap, and two mappings of one register see the same value.
    std::unique_ptr<char[]> window;
};
std::vector<Mapping> g_mappings;
std::map<uint64_t, uint32_t> g_regs;

// Translates a driver's pointer back to the physical address, or returns false when no mapping
// holds all four bytes.
bool phys_of(const volatile void *addr, uint64_t *phys) {
    auto a = reinterpret_cast<uintptr_t>(addr);
    for (const Mapping &m : g_mappings) {
        auto base = reinterpret_cast<uintptr_t>(m.window.get());
        // With a size of 0x10, offset 0xC passes (0xC + 4 = 0x10) and offset 0xD does not.
        if (a >= base && a + 4 <= base + m.size) {
            *phys = m.phys + (a - base);
            return true;
        }
    }
    return false;
}

// ---- wait queues
bool g_hold_timeouts;
// Tasks blocked inside kstub_wait_sleep() right now, for tests that must act only once a task
// sleeps.
int g_sleeping;
int g_bus_waiters;
// Upper bound for waits that would otherwise hang the test run: held timeouts, the bus lock and
// mutexes.
constexpr auto kSafetyLimit = std::chrono::seconds(20);

}  // namespace

struct kstub_waiter {
    wait_queue_head_t *wq;
    Task *task;
    // An exclusive waiter uses up one of the wake-ups that kstub_wake_up() has to give; the others
    // are woken in passing.
    bool exclusive;
    // Set by a wake-up and cleared by the sleep that uses it, so a wake-up that comes before the
    // sleep is not lost.
    bool woken = false;
    bool sleeping = false;
    // Start of the current wait; the safety limit is counted from here when timeouts are held.
    Clock::time_point start;
    Clock::time_point deadline;
};

namespace {
// In order of arrival, which makes wake-ups reach the longest waiting task first.
std::list<kstub_waiter *> g_waiters;

// ---- SPI
struct SpiDev {
    // On the heap so that its address, which drivers hold, stays the same when the record is moved
    // into the list.
    std::unique_ptr<spi_device> dev;
    std::string name;
    int refs = 1;  // the bus's own reference, dropped at removal
    // The device is gone from the bus, but the record stays while a driver still holds a
    // reference.
    bool removed = false;
    // Set only after a probe that returned 0; null means unbound.
    spi_driver *driver = nullptr;
};
struct SpiCtlr {
    std::unique_ptr<spi_controller> ctlr;
    std::string name;
    int refs = 1;
    bool removed = false;
    bool locked = false;
    // Has a meaning only while locked is set.
    std::thread::id holder;
};
std::list<SpiDev> g_spi_devs;
std::list<SpiCtlr> g_spi_ctlrs;
std::vector<spi_driver *> g_spi_drivers;

// Call it with g_lock held; the result is valid until spi_collect() frees the record. Unknown
// pointers are only compared, not read.
SpiDev *spi_find(const spi_device *spi) {
    for (SpiDev &d : g_spi_devs)
        if (d.dev.get() == spi) return &d;
    return nullptr;
}

SpiCtlr *ctlr_find(const spi_controller *c) {
    for (SpiCtlr &d : g_spi_ctlrs)
        if (d.ctlr.get() == c) return &d;
    return nullptr;
}

// Tries the id table first, whose end is marked by an empty name, and then the driver's own name.
bool spi_matches(const spi_driver *drv, const std::string &modalias) {
    if (drv->id_table)
        for (const spi_device_id *id = drv->id_table; id->name[0]; ++id)
            if (modalias == id->name) return true;
    return drv->driver.name && modalias == drv->driver.name;
}

// Frees a record only when it is both removed and without references, so it has to run after each
// change that can complete the pair: a removal or a put.
void spi_collect() {
    g_spi_devs.remove_if([](const SpiDev &d) { return d.removed && d.refs == 0; });
    g_spi_ctlrs.remove_if([](const SpiCtlr &c) { return c.removed && c.refs == 0; });
}

// ---- platform devices
struct PlatDev {
    std::unique_ptr<platform_device> dev;
    // The platform device's name points into this string, so it must not change after the device
    // was added.
    std::string name;
    std::string compatible;
    // The platform device points at this vector's data; growing it later would leave that pointer
    // dangling.
    std::vector<resource> resources;
    platform_driver *driver = nullptr;
};
std::list<PlatDev> g_plat_devs;
std::vector<platform_driver *> g_plat_drivers;

// Goes by the compatible string first and falls back to the plain name. A device without a
// compatible string skips the table.
bool plat_matches(const platform_driver *drv, const PlatDev &d) {
    if (drv->driver.of_match_table && !d.compatible.empty())
        for (const of_device_id *id = drv->driver.of_match_table; id->compatible[0]; ++id)
            if (d.compatible == id->compatible) return true;
    return drv->driver.name && d.name == drv->driver.name;
}

// ---- user memory
std::vector<std::pair<uintptr_t, uintptr_t>> g_user_faults;
// Half-open ranges that play kernel addresses: access_ok() refuses them and copies fail there.
std::vector<std::pair<uintptr_t, uintptr_t>> g_kernel_ranges;

bool user_byte_faults(uintptr_t a) {
    // The first page is never mapped, so null and small offsets from it fault instead of crashing
    // the test.
    if (a < 4096) return true;
    for (auto [lo, hi] : g_user_faults)
        if (a >= lo && a < hi) return true;
    for (auto [lo, hi] : g_kernel_ranges)
        if (a >= lo && a < hi) return true;
    return false;
}

}  // namespace

// =====================================================================================
// Kernel side
// =====================================================================================
extern "C" {

int printk(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const char *body = fmt;
    // The level prefix is cut off the text; add_log() below gets the full format and reads the
    // level from it.
    if (body[0] == '\001' && body[1]) body += 2;
    std::string text = vformat(body, ap);
    va_end(ap);
    add_log(fmt, "", text);
    // Length of the text without the level prefix.
    return static_cast<int>(text.size());
}

void kstub_dev_printk(const char *level, const struct device *dev, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    add_log(level, dev && dev->kobj.name ? dev->kobj.name : "(NULL device *)", text);
}

// The whole string must be one number, with at most one newline after it, as writes to sysfs files
// often bring. On an error *out is left alone.
static int parse_integer(const char *s, unsigned int base, bool is_signed, long long lo, long long hi,
                         long long *out) {
    bool negative = false;
    if (*s == '+') {
        // A minus sign is taken only for signed targets. For unsigned ones it stays in place, no
        // digit follows and the result is -EINVAL.
        ++s;
    } else if (*s == '-' && is_signed) {
        negative = true;
        ++s;
    }
    if (base == 0) {
        base = 10;
        // The digit after the "x" is required: a bare "0x" is read as the decimal number 0 with an
        // "x" left over, which is an error.
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && isxdigit(static_cast<unsigned char>(s[2]))) {
            base = 16;
            s += 2;
        } else if (s[0] == '0' && s[1] >= '0' && s[1] <= '7') {
            base = 8;
            ++s;
        }
    }
    unsigned long long v = 0;
    int digits = 0;
    for (;; ++s, ++digits) {
        unsigned d;
        if (*s >= '0' && *s <= '9')
            d = static_cast<unsigned>(*s - '0');
        else if (*s >= 'a' && *s <= 'f')
            d = static_cast<unsigned>(*s - 'a' + 10);
        else if (*s >= 'A' && *s <= 'F')
            d = static_cast<unsigned>(*s - 'A' + 10);
        else
            break;
        // A digit too large for the base ends the number, and the check for leftover characters
        // then refuses the string.
        if (d >= base) break;
        // Tested before multiplying, since v * base + d would wrap round unnoticed. The division
        // gives the largest v that still fits.
        if (v > (ULLONG_MAX - d) / base) return -ERANGE;
        v = v * base + d;
    }
    if (!digits) return -EINVAL;
    if (*s == '\n') ++s;
    if (*s) return -EINVAL;
    // Checked before the cast, because the value need not fit a signed 64-bit number yet.
    if (v > static_cast<unsigned long long>(LLONG_MAX)) return -ERANGE;
    long long r = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
    // The limits of the target type: "4294967296" fails here for an unsigned int, whose largest
    // value is one less.
    if (r < lo || r > hi) return -ERANGE;
    *out = r;
    return 0;
}

int kstrtoint(const char *s, unsigned int base, int *res) {
    long long v;
    int err = parse_integer(s, base, true, INT_MIN, INT_MAX, &v);
    // The result is written only on success, so a bad string leaves the caller's variable as it
    // was.
    if (!err) *res = static_cast<int>(v);
    return err;
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res) {
    long long v;
    int err = parse_integer(s, base, false, 0, UINT_MAX, &v);
    if (!err) *res = static_cast<unsigned int>(v);
    return err;
}

void *kmalloc(size_t size, gfp_t flags) {
    // GFP_KERNEL allows the allocator to sleep, so this request is not allowed under a spinlock.
    if (flags == GFP_KERNEL) might_sleep("kmalloc(GFP_KERNEL)");
    if (take_fault("kmalloc")) return nullptr;
    // A size of 0 still gives a pointer of its own that can be freed.
    void *p = std::malloc(size ? size : 1);
    if (p) {
        Lock l(g_lock);
        g_allocations.insert(p);
    }
    return p;
}

// Goes through kmalloc(), so faults planned for "kmalloc" hit this call too and the memory is
// counted in the same set.
void *kzalloc(size_t size, gfp_t flags) {
    void *p = kmalloc(size, flags);
    if (p) std::memset(p, 0, size);
    return p;
}

void kfree(const void *p) {
    if (!p) return;
    {
        Lock l(g_lock);
        // An unknown pointer, such as one freed before, is reported and not passed on to free(),
        // which could damage the heap.
        if (!g_allocations.erase(p)) {
            g_misuse.push_back("kfree of memory not from kmalloc");
            return;
        }
    }
    std::free(const_cast<void *>(p));
}

// The first registration for a name creates its entry, so the register calls may come in any
// order.
void kstub_module_register_init(const char *name, int (*fn)(void)) {
    Lock l(g_lock);
    g_modules[name].init = fn;
}

void kstub_module_register_exit(const char *name, void (*fn)(void)) {
    Lock l(g_lock);
    g_modules[name].exit = fn;
}

void kstub_module_register_param(const char *module, const char *name, const char *type, void *arg,
                                 unsigned int perm, const struct kernel_param_ops *ops) {
    Lock l(g_lock);
    g_modules[module].params[name] = Param{type, arg, perm, ops};
}

void kstub_module_register_info(const char *name, const char *tag, const char *value) {
    Lock l(g_lock);
    std::string &v = g_modules[name].info[tag];
    // Tags may repeat: values "a" and "b" under one tag are kept as "a b".
    v = v.empty() ? value : v + " " + value;
}

// ---- files and character devices
int nonseekable_open(struct inode *, struct file *filp) {
    // kstub::seekable() reads these bits back. The return value of 0 lets an open function end
    // with this call.
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

loff_t no_llseek(struct file *, loff_t, int) {
    return -ESPIPE;
}

// Claims all 256 minors of a major. Major 0 asks for a free one.
int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops) {
    if (int err = take_fault("register_chrdev")) return err;
    Lock l(g_lock);
    bool dynamic = major == 0;
    if (dynamic) {
        // Searches downwards from 254. Ending at 0 means that none was free, as 0 is not a usable
        // major here.
        for (major = 254; major > 0 && region_taken(major, 0, 256); --major) {
        }
        if (!major) return -EBUSY;
    } else if (region_taken(major, 0, 256)) {
        return -EBUSY;
    }
    g_regions.push_back({major, 0, 256, name, fops});
    // The chosen major is returned only when it was asked for: major 0 may give 254, while a fixed
    // 240 gives 0.
    return dynamic ? static_cast<int>(major) : 0;
}

void unregister_chrdev(unsigned int major, const char *name) {
    Lock l(g_lock);
    auto it = std::find_if(g_regions.begin(), g_regions.end(), [&](const Region &r) {
        // The operations pointer tells these regions from the ones made by alloc_chrdev_region(),
        // which have none.
        return r.major == major && r.baseminor == 0 && r.count == 256 && r.name == name && r.fops;
    });
    if (it == g_regions.end())
        g_misuse.push_back(format("unregister_chrdev of a region not registered: %u %s", major, name));
    else
        g_regions.erase(it);
}

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name) {
    if (int err = take_fault("alloc_chrdev_region")) return err;
    Lock l(g_lock);
    for (unsigned major = 254; major > 0; --major) {
        if (!region_taken(major, baseminor, count)) {
            // No operations are stored with the region: they come from the cdev that is added for
            // these numbers later, and open() looks there first.
            g_regions.push_back({major, baseminor, count, name, nullptr});
            *dev = MKDEV(major, baseminor);
            return 0;
        }
    }
    return -EBUSY;
}

void unregister_chrdev_region(dev_t from, unsigned int count) {
    Lock l(g_lock);
    auto it = std::find_if(g_regions.begin(), g_regions.end(), [&](const Region &r) {
        // Start and count must be those of the allocation; part of a region cannot be given back.
        return r.major == MAJOR(from) && r.baseminor == MINOR(from) && r.count == count && !r.fops;
    });
    if (it == g_regions.end())
        g_misuse.push_back(
            format("unregister_chrdev_region of a region not allocated: %u:%u", MAJOR(from), MINOR(from)));
    else
        g_regions.erase(it);
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops) {
    // Wipes the whole structure, so a driver has to set fields such as the owner after this call.
    std::memset(cdev, 0, sizeof(*cdev));
    cdev->ops = fops;
}

int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count) {
    if (int err = take_fault("cdev_add")) return err;
    Lock l(g_lock);
    // All numbers are checked before one is entered, so a refused call leaves nothing behind.
    for (unsigned i = 0; i < count; ++i)
        if (g_cdevs.count(dev + i)) return -EBUSY;
    cdev->dev = dev;
    cdev->count = count;
    for (unsigned i = 0; i < count; ++i) g_cdevs[dev + i] = cdev;
    return 0;
}

// Removes every device number that points to this cdev, whatever count it was added with.
void cdev_del(struct cdev *cdev) {
    Lock l(g_lock);
    bool found = false;
    for (auto it = g_cdevs.begin(); it != g_cdevs.end();) {
        if (it->second == cdev) {
            it = g_cdevs.erase(it);
            found = true;
        } else {
            ++it;
        }
    }
    if (!found) g_misuse.push_back("cdev_del of a cdev not added");
}

// ---- classes, nodes, sysfs
struct kstub_class *class_create(struct module *owner, const char *name) {
    if (int err = take_fault("class_create")) return static_cast<kstub_class *>(ERR_PTR(err));
    Lock l(g_lock);
    if (g_classes.count(name)) return static_cast<kstub_class *>(ERR_PTR(-EEXIST));
    // The class keeps its own copy of the name, which class_destroy() frees.
    auto *cls = new kstub_class{strdup(name), owner};
    g_classes[name] = cls;
    return cls;
}

void class_destroy(struct kstub_class *cls) {
    // Null and error pointers are accepted, so an error path may pass on what class_create()
    // returned.
    if (IS_ERR_OR_NULL(cls)) return;
    Lock l(g_lock);
    // Nodes keep a pointer to their class, so they must be destroyed first.
    for (const Node &n : g_nodes)
        if (n.cls == cls) g_misuse.push_back("class_destroy with node still present: " + n.name);
    g_classes.erase(cls->name);
    std::free(const_cast<char *>(cls->name));
    delete cls;
}

struct device *device_create(struct kstub_class *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...) {
    if (int err = take_fault("device_create")) return static_cast<device *>(ERR_PTR(err));
    va_list ap;
    va_start(ap, fmt);
    std::string name = vformat(fmt, ap);
    va_end(ap);
    Lock l(g_lock);
    if (IS_ERR_OR_NULL(cls)) {
        g_misuse.push_back("device_create without a class");
        return static_cast<device *>(ERR_PTR(-EINVAL));
    }
    // Names are unique within a class only; the same name under another class is accepted.
    for (const Node &n : g_nodes)
        if (n.cls == cls && n.name == name) return static_cast<device *>(ERR_PTR(-EEXIST));
    auto *dev = new device{};
    dev->parent = parent;
    dev->driver_data = drvdata;
    // A separate copy, because the string in g_nodes moves when the vector grows or an earlier
    // entry is erased.
    dev->kobj.name = strdup(name.c_str());
    g_nodes.push_back({name, cls, devt, dev});
    return dev;
}

void device_destroy(struct kstub_class *cls, dev_t devt) {
    Lock l(g_lock);
    auto it = std::find_if(g_nodes.begin(), g_nodes.end(),
                           [&](const Node &n) { return n.cls == cls && n.devt == devt; });
    if (it == g_nodes.end()) return;  // as the kernel: nothing to destroy
    std::free(const_cast<char *>(it->dev->kobj.name));
    delete it->dev;
    g_nodes.erase(it);
}

// Removes the link with this owner and name. A link that does not exist is not reported.
void sysfs_remove_link(struct kobject *kobj, const char *name) {
    Lock l(g_lock);
    for (auto &[n, line] : g_lines) {
        auto it = std::find(line.links.begin(), line.links.end(), std::make_pair(kobj, std::string(name)));
        if (it != line.links.end()) {
            line.links.erase(it);
            return;
        }
    }
}

// ---- device tree
struct device_node *of_find_node_by_path(const char *path) {
    Lock l(g_lock);
    auto it = g_dt.find(path);
    if (it == g_dt.end()) return nullptr;
    // The caller owns this reference and must give it back with of_node_put(), or leftovers()
    // lists the node.
    ++it->second->refs;
    return &it->second->node;
}

void of_node_put(struct device_node *node) {
    if (!node) return;
    Lock l(g_lock);
    DtNode *n = dt_find(node);
    if (!n || n->refs <= 0)
        g_misuse.push_back("of_node_put without a reference");
    else
        --n->refs;
}

int of_get_named_gpio(const struct device_node *np, const char *propname, int index) {
    Lock l(g_lock);
    DtNode *n = dt_find(np);
    // Only the first entry of a property is modelled, so another index counts as missing.
    if (!n || index != 0) return -ENOENT;
    auto it = n->gpios.find(propname);
    return it == n->gpios.end() ? -ENOENT : it->second;
}

// ---- GPIO
int gpio_export(unsigned int gpio, bool direction_may_change) {
    Lock l(g_lock);
    Line &line = g_lines[gpio];
    // Only a requested line can be exported.
    if (!line.requested) return -EPERM;
    if (line.exported) return -EBUSY;
    std::string name = format("gpio%u", gpio);
    if (gpio_chip *gc = chip_of(gpio))
        if (gc->names && gc->names[gpio - gc->base]) name = gc->names[gpio - gc->base];
    // Exported names share one directory, so they must differ even between chips.
    for (auto &[n, other] : g_lines)
        if (other.exported && other.sysfs_name == name) return -EEXIST;
    line.exported = true;
    line.may_change = direction_may_change;
    line.sysfs_name = name;
    return 0;
}

void gpio_unexport(unsigned int gpio) {
    Lock l(g_lock);
    auto it = g_lines.find(gpio);
    // Unexporting a line that is not exported does nothing, so an error path may call it in any
    // state.
    if (it == g_lines.end() || !it->second.exported) return;
    it->second.exported = false;
    it->second.sysfs_name.clear();
}

// Works in three steps: claim the line under g_lock, let the chip set the direction without it,
// then take the lock again to record the result or undo the claim.
int gpio_request_one(unsigned int gpio, unsigned long flags, const char *label) {
    might_sleep("gpio_request_one");
    if (int err = take_fault("gpio_request")) return err;
    gpio_chip *gc;
    {
        Lock l(g_lock);
        if (!line_exists(gpio)) return -EINVAL;
        Line &line = g_lines[gpio];
        if (line.requested) return -EBUSY;
        gc = chip_of(gpio);
        // Keeps the chip's module loaded for as long as the line is requested; gpio_free() or the
        // error path below gives the reference back.
        if (gc && !module_get(gc->owner)) return -ENODEV;
        // Set before the lock is dropped, so that a second request meanwhile gets -EBUSY.
        line.requested = true;
        line.label = label ? label : "";
        line.owner = gc ? gc->owner : nullptr;
    }
    int err = 0;
    int value = (flags & GPIOF_INIT_HIGH) ? 1 : 0;
    if (flags & GPIOF_DIR_IN) {
        // A chip without this callback is taken to need nothing for input, whereas output without
        // its callback fails with -EIO.
        if (gc && gc->direction_input) err = gc->direction_input(gc, gpio - gc->base);
    } else if (gc) {
        err = gc->direction_output ? gc->direction_output(gc, gpio - gc->base, value) : -EIO;
    }
    Lock l(g_lock);
    // Looked up again because the lock was given up during the callback.
    Line &line = g_lines[gpio];
    if (!err) {
        line.output = !(flags & GPIOF_DIR_IN);
        if (line.output) {
            line.value = value;
            trace(format("gpio %u=%d", gpio, value));
        }
        // Export is part of the request: if it fails, the line is released below like after a
        // failed direction change.
        if (flags & GPIOF_EXPORT) err = gpio_export(gpio, flags & GPIOF_EXPORT_CHANGEABLE);
    }
    if (err) {
        line.requested = false;
        line.label.clear();
        module_put(line.owner);
        line.owner = nullptr;
    }
    return err;
}

void gpio_free(unsigned int gpio) {
    might_sleep("gpio_free");
    Lock l(g_lock);
    auto it = g_lines.find(gpio);
    if (it == g_lines.end() || !it->second.requested) {
        // Reported and not acted on, so a double free does not drop a second module reference.
        g_misuse.push_back(format("gpio_free of line %u not requested", gpio));
        return;
    }
    Line &line = it->second;
    line.exported = false;
    line.sysfs_name.clear();
    line.requested = false;
    line.label.clear();
    line.output = false;
    // Ends the reference taken by gpio_request_one(). A line taken by its own chip has no owner,
    // and this does nothing.
    module_put(line.owner);
    line.owner = nullptr;
}

namespace {
// Lines outside the drivers' own chips sit on a controller that may sleep, as lines of an
// expander or of the test machine's simulated chip do: the non-sleeping accessors refuse them.
bool line_can_sleep(unsigned gpio) {
    Lock l(g_lock);
    gpio_chip *gc = chip_of(gpio);
    return gc ? gc->can_sleep : true;
}

int line_read(unsigned gpio);
void line_write(unsigned gpio, int value);
}  // namespace

int gpio_get_value(unsigned int gpio) {
    // The misuse is only recorded; the read is still done, so the test goes on with a real value.
    if (line_can_sleep(gpio)) misuse(format("gpio_get_value of line %u, whose controller may sleep", gpio));
    return line_read(gpio);
}

void gpio_set_value(unsigned int gpio, int value) {
    if (line_can_sleep(gpio)) misuse(format("gpio_set_value of line %u, whose controller may sleep", gpio));
    line_write(gpio, value);
}

int gpio_get_value_cansleep(unsigned int gpio) {
    might_sleep("gpio_get_value_cansleep");
    return line_read(gpio);
}

void gpio_set_value_cansleep(unsigned int gpio, int value) {
    might_sleep("gpio_set_value_cansleep");
    line_write(gpio, value);
}

namespace {
// Lines without a registered chip are answered from the records, the others by the chip's own
// callback after g_lock was released.
int line_read(unsigned gpio) {
    gpio_chip *gc;
    {
        Lock l(g_lock);
        gc = chip_of(gpio);
        if (!gc) {
            auto it = g_lines.find(gpio);
            if (it == g_lines.end()) return 0;
            // An output reads back what was driven, an input what the test applied with
            // gpio_set_level().
            return it->second.output ? it->second.value : it->second.level;
        }
    }
    return gc->get ? gc->get(gc, gpio - gc->base) : -EIO;
}

// Reduces the value to 0 or 1, records it and then passes it to the chip, if there is one.
void line_write(unsigned gpio, int value) {
    value = value ? 1 : 0;
    gpio_chip *gc;
    {
        Lock l(g_lock);
        Line &line = g_lines[gpio];
        // Only a line that is both requested and an output may be driven; other writes leave no
        // trace entry and change no level.
        if (!line.requested || !line.output) {
            g_misuse.push_back(format("gpio_set_value on line %u not requested as output", gpio));
            return;
        }
        line.value = value;
        // Traced before the chip's callback runs, so an SPI transfer started by that callback
        // comes after this entry.
        trace(format("gpio %u=%d", gpio, value));
        gc = chip_of(gpio);
    }
    if (gc && gc->set) gc->set(gc, gpio - gc->base, value);
}
}  // namespace

int gpio_export_link(struct device *dev, const char *name, unsigned int gpio) {
    Lock l(g_lock);
    auto it = g_lines.find(gpio);
    if (it == g_lines.end() || !it->second.exported) return -ENODEV;
    // The link name must be new for this device, whichever line the existing link leads to.
    for (auto &[n, line] : g_lines)
        for (auto &[kobj, link] : line.links)
            if (kobj == &dev->kobj && link == name) return -EEXIST;
    it->second.links.emplace_back(&dev->kobj, name);
    return 0;
}

int gpio_to_irq(unsigned int gpio) {
    if (int err = take_fault("gpio_to_irq")) return err;
    Lock l(g_lock);
    return line_exists(gpio) ? static_cast<int>(1000 + gpio) : -EINVAL;
}

int gpiochip_add_data(struct gpio_chip *gc, void *data) {
    if (int err = take_fault("gpiochip_add")) return err;
    Lock l(g_lock);
    // The chip must name its first line itself; a negative base is refused.
    if (gc->base < 0 || gc->ngpio == 0) return -EINVAL;
    // All the lines must be free. A chip of 4 lines at base 158 fails because 158 and 159 belong
    // to the SoC.
    for (unsigned i = 0; i < gc->ngpio; ++i)
        if (line_exists(gc->base + i)) return -EBUSY;
    gc->kstub_data = data;
    g_chips.push_back(gc);
    return 0;
}

void *gpiochip_get_data(struct gpio_chip *gc) {
    return gc->kstub_data;
}

void gpiochip_remove(struct gpio_chip *gc) {
    Lock l(g_lock);
    auto it = std::find(g_chips.begin(), g_chips.end(), gc);
    if (it == g_chips.end()) {
        g_misuse.push_back("gpiochip_remove of a chip not added");
        return;
    }
    // Drops the records of the chip's lines, so a chip added later at the same base starts with
    // fresh ones.
    for (unsigned i = 0; i < gc->ngpio; ++i) {
        auto line = g_lines.find(gc->base + i);
        if (line == g_lines.end()) continue;
        if (line->second.requested)
            g_misuse.push_back(format("gpiochip_remove with line %u still requested", gc->base + i));
        g_lines.erase(line);
    }
    g_chips.erase(it);
}

// A chip's own line is requested without a reference on the chip's module, as in the kernel.
struct gpio_desc *gpiochip_request_own_desc(struct gpio_chip *gc, unsigned int hwnum, const char *label,
                                            enum gpio_lookup_flags, enum gpiod_flags dflags) {
    might_sleep("gpiochip_request_own_desc");
    if (int err = take_fault("gpio_request")) return static_cast<gpio_desc *>(ERR_PTR(err));
    unsigned gpio;
    {
        Lock l(g_lock);
        // The chip must already be added and hwnum must lie within it; hwnum counts from the
        // chip's base.
        if (std::find(g_chips.begin(), g_chips.end(), gc) == g_chips.end() || hwnum >= gc->ngpio)
            return static_cast<gpio_desc *>(ERR_PTR(-EINVAL));
        gpio = gc->base + hwnum;
        Line &line = g_lines[gpio];
        if (line.requested) return static_cast<gpio_desc *>(ERR_PTR(-EBUSY));
        // Claimed before the lock is dropped for the callback, as in gpio_request_one().
        line.requested = true;
        line.label = label ? label : "";
    }
    int err = 0;
    bool output = dflags & 2;
    // As tested here, bit 1 asks for a direction, bit 2 chooses output and bit 4 the high level: 1
    // is input, 3 output low, 7 output high. Without bit 1 the chip is not called.
    if (dflags & 1) {
        err = output ? (gc->direction_output ? gc->direction_output(gc, hwnum, (dflags & 4) ? 1 : 0) : -EIO)
                     : (gc->direction_input ? gc->direction_input(gc, hwnum) : 0);
    }
    Lock l(g_lock);
    Line &line = g_lines[gpio];
    if (err) {
        line.requested = false;
        line.label.clear();
        return static_cast<gpio_desc *>(ERR_PTR(err));
    }
    line.output = output;
    return &g_descs[gpio];
}

void gpiochip_free_own_desc(struct gpio_desc *desc) {
    gpio_free(desc->gpio);
}

int gpiod_export(struct gpio_desc *desc, bool direction_may_change) {
    return gpio_export(desc->gpio, direction_may_change);
}

void gpiod_unexport(struct gpio_desc *desc) {
    gpio_unexport(desc->gpio);
}

// ---- SPI
int spi_register_driver(struct spi_driver *sdrv) {
    if (int err = take_fault("spi_register_driver")) return err;
    // Matching devices are gathered under g_lock and probed after it is released, since probe is
    // driver code that calls back into this file.
    std::vector<spi_device *> candidates;
    {
        Lock l(g_lock);
        g_spi_drivers.push_back(sdrv);
        for (SpiDev &d : g_spi_devs)
            if (!d.removed && !d.driver && spi_matches(sdrv, d.dev->modalias))
                candidates.push_back(d.dev.get());
    }
    for (spi_device *spi : candidates) {
        // A failed probe leaves the device unbound but does not fail the registration.
        if (sdrv->probe(spi) == 0) {
            Lock l(g_lock);
            spi_find(spi)->driver = sdrv;
        }
    }
    return 0;
}

void spi_unregister_driver(struct spi_driver *sdrv) {
    std::vector<spi_device *> bound;
    {
        Lock l(g_lock);
        for (SpiDev &d : g_spi_devs)
            if (d.driver == sdrv) bound.push_back(d.dev.get());
    }
    // Remove runs while the device still counts as bound; the binding is cleared once it returns.
    for (spi_device *spi : bound) {
        if (sdrv->remove) sdrv->remove(spi);
        Lock l(g_lock);
        spi_find(spi)->driver = nullptr;
    }
    Lock l(g_lock);
    g_spi_drivers.erase(std::remove(g_spi_drivers.begin(), g_spi_drivers.end(), sdrv), g_spi_drivers.end());
}

// The bus lock is a mutex held from spi_bus_lock to spi_bus_unlock: a second locker waits.
int spi_bus_lock(struct spi_controller *ctlr) {
    might_sleep("spi_bus_lock");
    Lock l(g_lock);
    SpiCtlr *c = ctlr_find(ctlr);
    // Each path here returns 0; what went wrong is seen only in the misuse list.
    if (!c) {
        g_misuse.push_back("spi_bus_lock of an unknown controller");
        return 0;
    }
    g_lock_names[ctlr] = "the SPI bus lock of " + c->name;
    // Waiting for oneself would never end, so the call returns at once. The bus stays locked a
    // single time and needs a single unlock.
    if (c->locked && c->holder == std::this_thread::get_id()) {
        g_misuse.push_back("spi_bus_lock of a bus this task holds already");
        return 0;
    }
    lock_acquiring(ctlr);
    // A free bus is taken without giving up g_lock, so another thread sees this count above zero
    // only while somebody really waits.
    ++g_bus_waiters;
    bool free = g_wait_cv.wait_for(l, kSafetyLimit, [&] {
        // The controller is looked up anew at each wake-up because it may have been freed
        // meanwhile; then the wait ends too.
        SpiCtlr *now = ctlr_find(ctlr);
        return !now || !now->locked;
    });
    --g_bus_waiters;
    c = ctlr_find(ctlr);
    if (!free || !c) {
        g_misuse.push_back("spi_bus_lock waited for good");
        return 0;
    }
    c->locked = true;
    c->holder = std::this_thread::get_id();
    lock_acquired(ctlr);
    return 0;
}

// Does not ask who took the lock: another thread may give it back.
int spi_bus_unlock(struct spi_controller *ctlr) {
    Lock l(g_lock);
    SpiCtlr *c = ctlr_find(ctlr);
    if (!c || !c->locked) {
        g_misuse.push_back("spi_bus_unlock of a bus not locked");
        return 0;
    }
    c->locked = false;
    lock_released(ctlr);
    // notify_one could wake a wait-queue sleeper instead of a bus locker, as both use this
    // variable.
    g_wait_cv.notify_all();
    return 0;
}

// Sends nothing: it checks the rules and records each transfer's bytes with the line levels of
// that moment. The caller must hold the bus lock.
int spi_sync_locked(struct spi_device *spi, struct spi_message *message) {
    might_sleep("spi_sync_locked");
    Lock l(g_lock);
    SpiDev *d = spi_find(spi);
    if (!d) {
        g_misuse.push_back("spi_sync_locked on an unknown device");
        return -ENODEV;
    }
    // This and the check for the lock only add a report; the message is still recorded.
    if (d->removed) g_misuse.push_back("spi_sync_locked on a removed device");
    SpiCtlr *c = ctlr_find(spi->controller);
    bool locked = c && c->locked;
    if (!locked) g_misuse.push_back("spi_sync_locked on a bus not locked");
    // A planned fault fails the whole message, and none of its transfers is recorded.
    if (int err = take_fault("spi_transfer")) {
        message->status = err;
        return err;
    }
    for (unsigned i = 0; i < message->n_transfers; ++i) {
        const spi_transfer &t = message->transfers[i];
        kstub::SpiTransfer rec;
        const auto *tx = static_cast<const uint8_t *>(t.tx_buf);
        if (tx) rec.tx.assign(tx, tx + t.len);
        rec.lines = output_levels();
        rec.bus_locked = locked;
        // Bytes 0x01 and 0xA0 give "spi 01 A0"; a transfer without data to send gives just "spi".
        std::string text = "spi";
        for (uint8_t b : rec.tx) text += format(" %02X", b);
        g_trace.push_back(text);
        g_transfers.push_back(std::move(rec));
    }
    message->status = 0;
    return 0;
}

struct spi_device *spi_dev_get(struct spi_device *spi) {
    if (!spi) return nullptr;
    Lock l(g_lock);
    SpiDev *d = spi_find(spi);
    if (!d) {
        g_misuse.push_back("spi_dev_get of an unknown device");
        return nullptr;
    }
    // Keeps the record alive past the device's removal until the matching spi_dev_put().
    ++d->refs;
    return spi;
}

void spi_dev_put(struct spi_device *spi) {
    if (!spi) return;
    Lock l(g_lock);
    SpiDev *d = spi_find(spi);
    if (!d || d->refs <= 0) {
        g_misuse.push_back("spi_dev_put without a reference");
        return;
    }
    --d->refs;
    // If the device was already removed, the last put frees it here, and the pointer must not be
    // used afterwards.
    spi_collect();
}

struct spi_controller *spi_controller_get(struct spi_controller *ctlr) {
    if (!ctlr) return nullptr;
    Lock l(g_lock);
    SpiCtlr *c = ctlr_find(ctlr);
    // Unlike spi_dev_get(), an unknown controller is answered with null and no report.
    if (!c) return nullptr;
    ++c->refs;
    return ctlr;
}

void spi_controller_put(struct spi_controller *ctlr) {
    if (!ctlr) return;
    Lock l(g_lock);
    SpiCtlr *c = ctlr_find(ctlr);
    if (!c || c->refs <= 0) {
        g_misuse.push_back("spi_controller_put without a reference");
        return;
    }
    --c->refs;
    spi_collect();
}

// ---- platform devices
struct resource *platform_get_resource(struct platform_device *pdev, unsigned int type, unsigned int num) {
    // num counts only the resources of the wanted type, because it is decreased only after the
    // type matched. With memory, interrupt, memory and num 1, the third one is returned.
    for (unsigned i = 0; i < pdev->num_resources; ++i)
        if ((pdev->resource[i].flags & type) && num-- == 0) return &pdev->resource[i];
    return nullptr;
}

int platform_driver_register(struct platform_driver *drv) {
    if (int err = take_fault("platform_driver_register")) return err;
    std::vector<platform_device *> candidates;
    {
        Lock l(g_lock);
        g_plat_drivers.push_back(drv);
        // As for SPI drivers: choose under the lock, probe without it, then record the binding of
        // those that returned 0.
        for (PlatDev &d : g_plat_devs)
            if (!d.driver && plat_matches(drv, d)) candidates.push_back(d.dev.get());
    }
    for (platform_device *pdev : candidates) {
        if (drv->probe(pdev) == 0) {
            Lock l(g_lock);
            for (PlatDev &d : g_plat_devs)
                if (d.dev.get() == pdev) d.driver = drv;
        }
    }
    return 0;
}

void platform_driver_unregister(struct platform_driver *drv) {
    std::vector<platform_device *> bound;
    {
        Lock l(g_lock);
        for (PlatDev &d : g_plat_devs)
            if (d.driver == drv) bound.push_back(d.dev.get());
    }
    // The devices stay on the list unbound, so a driver registered later can take them.
    for (platform_device *pdev : bound) {
        if (drv->remove) drv->remove(pdev);
        Lock l(g_lock);
        for (PlatDev &d : g_plat_devs)
            if (d.dev.get() == pdev) d.driver = nullptr;
    }
    Lock l(g_lock);
    g_plat_drivers.erase(std::remove(g_plat_drivers.begin(), g_plat_drivers.end(), drv),
                         g_plat_drivers.end());
}

// ---- registers
void __iomem *ioremap(phys_addr_t offset, size_t size) {
    if (take_fault("ioremap")) return nullptr;
    Lock l(g_lock);
    // The window is a separate allocation, so addresses given out earlier stay valid when the
    // vector grows.
    g_mappings.push_back(Mapping{offset, size, std::make_unique<char[]>(size ? size : 1)});
    return g_mappings.back().window.get();
}

void iounmap(volatile void __iomem *addr) {
    Lock l(g_lock);
    // Only the exact address that ioremap() returned is accepted, not one inside the window.
    auto it = std::find_if(g_mappings.begin(), g_mappings.end(),
                           [&](const Mapping &m) { return m.window.get() == addr; });
    if (it == g_mappings.end())
        g_misuse.push_back("iounmap of an address not mapped");
    else
        g_mappings.erase(it);
}

u32 readl(const volatile void __iomem *addr) {
    Lock l(g_lock);
    uint64_t phys;
    // Registers are 32 bits wide and must be aligned: the two lowest address bits have to be 0.
    if (!phys_of(addr, &phys) || (phys & 3)) {
        g_misuse.push_back("readl outside a mapping or unaligned");
        return 0;
    }
    // A register neither written nor set by a test reads as 0.
    return g_regs[phys];
}

void writel(u32 value, volatile void __iomem *addr) {
    Lock l(g_lock);
    uint64_t phys;
    if (!phys_of(addr, &phys) || (phys & 3)) {
        g_misuse.push_back("writel outside a mapping or unaligned");
        return;
    }
    g_regs[phys] = value;
    // The value is kept for later reads, and the write is also logged in order, so writing the
    // same value twice shows up twice.
    g_mmio_writes.push_back({phys, value});
}

// ---- interrupts
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                         unsigned long flags, const char *name, void *dev) {
    might_sleep("request_threaded_irq");
    if (int err = take_fault("request_irq")) return err;
    // With neither function there is nothing to run, so the request is refused.
    if (!handler && !thread_fn) return -EINVAL;
    // A threaded-only interrupt must stay masked until its thread ran.
    if (!handler && !(flags & IRQF_ONESHOT)) return -EINVAL;
    Lock l(g_lock);
    // One owner per interrupt: sharing is not modelled, whatever the flags say.
    if (g_irqs.count(irq)) return -EBUSY;
    g_irqs[irq] = Irq{handler, thread_fn, flags, name ? name : "", dev};
    return 0;
}

const void *free_irq(unsigned int irq, void *dev_id) {
    might_sleep("free_irq");
    Lock l(g_lock);
    auto it = g_irqs.find(irq);
    // The pointer must be the one given at the request, so a driver cannot free another one's
    // interrupt.
    if (it == g_irqs.end() || it->second.dev != dev_id) {
        g_misuse.push_back(format("free_irq of interrupt %u not requested", irq));
        return nullptr;
    }
    g_irqs.erase(it);
    return nullptr;
}

// ---- locks
void mutex_init(struct mutex *lock) {
    pthread_mutex_init(&lock->lock, nullptr);
}

void mutex_lock(struct mutex *lock) {
    might_sleep("mutex_lock");
    std::function<void()> hook;
    {
        Lock l(g_lock);
        // Swapping takes the hook out before it runs, so it fires once and may lock mutexes itself
        // without calling itself again.
        hook.swap(g_mutex_hook);
    }
    // Runs before the wait for the mutex, which lets a test change things in the gap between a
    // driver's last step and its lock.
    if (hook) hook();
    lock_acquiring(lock);
    // A deadlock cannot end: after the safety limit the process stops with what was recorded.
    timespec until{};
    // pthread_mutex_timedlock() wants an absolute time on the real-time clock, not a duration.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += std::chrono::duration_cast<std::chrono::seconds>(kSafetyLimit).count();
    if (pthread_mutex_timedlock(&lock->lock, &until) != 0) {
        std::fprintf(
            stderr, "kstub: mutex_lock waited %lld s: deadlock\n",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kSafetyLimit).count()));
        // The qualified name is the test-side function that returns the list, not the recorder of
        // the same name above.
        for (const std::string &m : kstub::misuse()) std::fprintf(stderr, "kstub: %s\n", m.c_str());
        std::abort();
    }
    lock_acquired(lock);
}

void mutex_unlock(struct mutex *lock) {
    // Taken off the list while the mutex is still held, so two threads are not listed as holders
    // at the same time.
    lock_released(lock);
    pthread_mutex_unlock(&lock->lock);
}

void spin_lock_init(spinlock_t *lock) {
    pthread_mutex_init(&lock->lock, nullptr);
}

// The depth rises only once the lock is owned; from then on might_sleep() reports calls by this
// thread. Spinlocks take no part in the lock order check.
void spin_lock_irq(spinlock_t *lock) {
    pthread_mutex_lock(&lock->lock);
    ++t_task.spin_depth;
}

void spin_unlock_irq(spinlock_t *lock) {
    --t_task.spin_depth;
    pthread_mutex_unlock(&lock->lock);
}

// There is no interrupt state to save here, so both forms share one count and must be paired in
// the same way.
void kstub_spin_lock_irqsave(spinlock_t *lock) {
    spin_lock_irq(lock);
}

void kstub_spin_unlock_irqrestore(spinlock_t *lock) {
    spin_unlock_irq(lock);
}

// ---- user memory
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n) {
    might_sleep("copy_from_user");
    Lock l(g_lock);
    auto *dst = static_cast<unsigned char *>(to);
    const auto *src = static_cast<const unsigned char *>(from);
    // Copies byte by byte to stop exactly at the first bad one. With n 8 and a fault at byte 5,
    // five bytes are copied, three are zeroed and 3 is returned.
    for (unsigned long i = 0; i < n; ++i) {
        if (user_byte_faults(reinterpret_cast<uintptr_t>(src + i))) {
            std::memset(dst + i, 0, n - i);  // as the kernel: the rest is zero-filled
            return n - i;
        }
        dst[i] = src[i];
    }
    return 0;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n) {
    might_sleep("copy_to_user");
    Lock l(g_lock);
    auto *dst = static_cast<unsigned char *>(to);
    const auto *src = static_cast<const unsigned char *>(from);
    for (unsigned long i = 0; i < n; ++i) {
        // Returns the number of bytes not copied; those before the fault have already been
        // written.
        if (user_byte_faults(reinterpret_cast<uintptr_t>(dst + i))) return n - i;
        dst[i] = src[i];
    }
    return 0;
}

bool access_ok(const void __user *addr, unsigned long size) {
    auto a = reinterpret_cast<uintptr_t>(addr);
    if (size == 0) return true;
    // A range that wraps past the end of the address space is refused; without this test the sum
    // would look small and pass the check below.
    if (a + size < a) return false;
    Lock l(g_lock);
    // Only the ranges a test marked as kernel memory count here. Other bad addresses pass and fail
    // later, in the copy.
    for (auto [lo, hi] : g_kernel_ranges)
        if (a < hi && lo < a + size) return false;
    return true;
}

// ---- time, tasks, wait queues
void msleep(unsigned int msecs) {
    might_sleep("msleep");
    std::function<void(unsigned)> hook;
    {
        Lock l(g_lock);
        // Does not wait: the requested time is recorded and the hook stands in for whatever
        // happens during the sleep.
        g_sleeps.push_back(msecs);
        g_trace.push_back(format("sleep %u", msecs));
        // Copied so that it can run without g_lock, and kept for the next sleep.
        hook = g_sleep_hook;
    }
    if (hook) hook(msecs);
}

struct task_struct *kstub_current(void) {
    // The driver only passes this pointer around; signal_pending() turns it back into the Task.
    return reinterpret_cast<task_struct *>(&t_task);
}

int signal_pending(struct task_struct *task) {
    return reinterpret_cast<Task *>(task)->signal.load() ? 1 : 0;
}

// The queue head holds no state: waiters are found in g_waiters by the head's address.
void init_waitqueue_head(wait_queue_head_t *) {}

void kstub_wake_up(wait_queue_head_t *wq, int, int nr_exclusive) {
    Lock l(g_lock);
    ++g_wakeups;
    for (kstub_waiter *w : g_waiters) {
        // A waiter that has a wake-up pending is passed over, so two wake-ups in a row reach two
        // different exclusive waiters.
        if (w->wq != wq || w->woken) continue;
        w->woken = true;
        // With an ordinary waiter and two exclusive ones in that order and nr_exclusive 1, the
        // first two are woken. With 0 the count goes negative and does not hit zero, so all are
        // woken.
        if (w->exclusive && --nr_exclusive == 0) break;
    }
    // Wakes all threads on the shared variable; those whose own flag is not set go back to sleep.
    g_wait_cv.notify_all();
}

// Puts the task on the list before it sleeps, so a wake-up between a test of the condition and the
// sleep is kept in woken. The timeout is in milliseconds. Each begin needs one kstub_wait_end().
struct kstub_waiter *kstub_wait_begin(wait_queue_head_t *wq, long timeout, int exclusive) {
    might_sleep("wait_event");
    auto *w = new kstub_waiter{wq, &t_task, exclusive != 0};
    w->start = Clock::now();
    w->deadline = w->start + std::chrono::milliseconds(timeout);
    Lock l(g_lock);
    g_waiters.push_back(w);
    return w;
}

// Returns 0 when woken, 1 when the time is up and 2 on a signal. They are tested in that order, so
// a wake-up wins over a signal or a deadline that came at the same time.
int kstub_wait_sleep(struct kstub_waiter *w) {
    Lock l(g_lock);
    for (;;) {
        if (w->woken) {
            // Used up here, so the next sleep of the same waiter needs a new wake-up.
            w->woken = false;
            return 0;
        }
        if (w->task->signal.load()) return 2;
        auto now = Clock::now();
        // Worked out anew in each round, because hold_timeouts() can change the rule while the
        // task sleeps.
        auto until = g_hold_timeouts ? w->start + kSafetyLimit : w->deadline;
        if (now >= until) return 1;
        w->sleeping = true;
        ++g_sleeping;
        // May return for another waiter's wake-up, so the loop checks everything again.
        g_wait_cv.wait_until(l, until);
        --g_sleeping;
        w->sleeping = false;
    }
}

long kstub_wait_left(struct kstub_waiter *w) {
    // Rounds up and gives at least 1, since 0 would mean a timeout: 2.3 ms left gives 3, and a
    // deadline just passed gives 1.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(w->deadline - Clock::now()).count();
    return left > 0 ? static_cast<long>(left) : 1;
}

void kstub_wait_end(struct kstub_waiter *w) {
    Lock l(g_lock);
    // Taken off the list before it is freed, both under g_lock, so no wake-up can reach a dead
    // waiter.
    g_waiters.remove(w);
    delete w;
}

namespace {
// schedule_timeout() gets no queue entry, so the wait prepared by this thread is remembered here.
thread_local kstub_waiter *t_prepared;
}

void prepare_to_wait_exclusive(wait_queue_head_t *wq, struct wait_queue_entry *entry, int) {
    // Drivers call this in a loop. Only the first call joins the queue; later ones keep the place
    // in it. The timeout of 0 is replaced by schedule_timeout().
    if (!entry->kstub_w) entry->kstub_w = kstub_wait_begin(wq, 0, 1);
    t_prepared = entry->kstub_w;
}

void finish_wait(wait_queue_head_t *, struct wait_queue_entry *entry) {
    if (entry->kstub_w) kstub_wait_end(entry->kstub_w);
    // Cleared so that the entry can be prepared again and a second finish_wait() does nothing.
    entry->kstub_w = nullptr;
    t_prepared = nullptr;
}

long schedule_timeout(long timeout) {
    kstub_waiter *w = t_prepared;
    if (!w) {
        misuse("schedule_timeout without a prepared wait");
        return 0;
    }
    {
        Lock l(g_lock);
        // The wait was registered earlier, so its time starts to count only here.
        w->start = Clock::now();
        w->deadline = w->start + std::chrono::milliseconds(timeout);
    }
    // A wake-up between the preparation and this call ends the sleep at once, as in the kernel.
    if (kstub_wait_sleep(w) == 1) return 0;
    // Reached after a wake-up and after a signal alike; the driver has to check which one it was.
    return kstub_wait_left(w);
}

}  // extern "C"

// =====================================================================================
// Test side
// =====================================================================================
namespace kstub {

namespace {
// Clears the calling thread's signal after each open, ioctl and write, so a signal sent to
// interrupt one call does not hit the next.
void clear_signal() {
    t_task.signal = false;
}
}  // namespace

// Clears records, plans and hooks between tests. What drivers registered (modules, regions, nodes,
// chips, interrupts, SPI devices) stays and is reported by leftovers().
void reset() {
    Lock l(g_lock);
    g_log.clear();
    g_trace.clear();
    g_sleeps.clear();
    g_sleep_hook = nullptr;
    g_mutex_hook = nullptr;
    g_mmio_writes.clear();
    g_regs.clear();
    g_transfers.clear();
    g_faults.clear();
    g_user_faults.clear();
    g_kernel_ranges.clear();
    g_misuse.clear();
    g_hold_timeouts = false;
    g_wakeups = 0;
    // Frees the nodes, so device_node pointers from before the reset must not be used again.
    g_dt.clear();
    lock_forget_all();
    // Lines still requested are kept, since a driver owns them; the others lose their test levels
    // too.
    for (auto it = g_lines.begin(); it != g_lines.end();)
        it = it->second.requested ? std::next(it) : g_lines.erase(it);
}

std::vector<LogLine> log() {
    // The list is returned as a copy, so the caller can walk through it while drivers go on
    // logging.
    Lock l(g_lock);
    return g_log;
}

// Compares the whole text, including a newline at its end.
size_t log_count(const std::string &text) {
    Lock l(g_lock);
    return static_cast<size_t>(
        std::count_if(g_log.begin(), g_log.end(), [&](const LogLine &line) { return line.text == text; }));
}

void clear_log() {
    Lock l(g_lock);
    g_log.clear();
}

// Opens the library, which registers itself meanwhile, applies the parameters and runs init.
// Returns 0 or a negative errno, and after a failure the module is neither registered nor mapped.
int load_module(const std::string &name, const std::string &params) {
    Lock l(g_lock);
    if (g_modules.count(name) && g_modules[name].loaded) return -EEXIST;
    // Starts from an empty entry, so nothing of an earlier attempt mixes with the new
    // registrations.
    g_modules.erase(name);
    std::string path = std::string(KSTUB_MODULE_DIR) + "/" + name + ".so";
    // RTLD_NOW makes a missing symbol fail here and not in the middle of a test; RTLD_LOCAL keeps
    // equal names in different modules apart. g_lock is held, and the register calls take it again
    // on the same thread.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "kstub: cannot load %s: %s\n", path.c_str(), dlerror());
        return -ENOENT;
    }
    Module &m = g_modules[name];
    m.handle = handle;
    // The entry holds pointers into the library, so it goes before the library is closed.
    auto give_up = [&](int err) {
        g_modules.erase(name);
        dlclose(handle);
        return err;
    };

    size_t pos = 0;
    // Splits at spaces: "a=1  b" gives a with value "1", skips the empty piece and gives b with an
    // empty value.
    while (pos < params.size()) {
        size_t end = params.find(' ', pos);
        if (end == std::string::npos) end = params.size();
        std::string item = params.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) continue;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        auto it = m.params.find(key);
        if (it == m.params.end()) {
            // An unknown name is only worth a warning, as in the kernel; a bad value for a known
            // one stops the load.
            add_log(KERN_WARNING, "",
                    format("%s: unknown parameter '%s' ignored\n", name.c_str(), key.c_str()));
            continue;
        }
        Param p = it->second;
        // Released because a parameter's set operation is driver code.
        l.unlock();
        int err = set_param_value(name, key, p, value);
        l.lock();
        if (err) {
            add_log(
                KERN_ERR, "",
                format("%s: '%s' invalid for parameter '%s'\n", name.c_str(), value.c_str(), key.c_str()));
            return give_up(err);
        }
    }
    int (*init)() = m.init;
    m.loaded = true;  // owners may take references during init
    l.unlock();
    int err = init ? init() : 0;
    l.lock();
    // A failed init must have undone its own registrations: after dlclose, pointers into the
    // module would lead nowhere.
    if (err) return give_up(err);
    return 0;
}

int unload_module(const std::string &name) {
    Lock l(g_lock);
    auto it = g_modules.find(name);
    if (it == g_modules.end() || !it->second.loaded) return -ENOENT;
    // Checked before exit runs, so a busy module is left fully working.
    if (it->second.refs > 0) return -EBUSY;
    if (!it->second.exit) return -EBUSY;  // as the kernel: no exit function, no unload
    void (*exit_fn)() = it->second.exit;
    // The exit function calls back into this file and may wait for other threads, which need
    // g_lock.
    l.unlock();
    exit_fn();
    l.lock();
    void *handle = g_modules[name].handle;
    g_modules.erase(name);
    // Last step, because exit code and the pointers in the entry lie inside the library.
    dlclose(handle);
    // The module's own locks are gone; a later load may place others at the same addresses.
    lock_forget_all();
    return 0;
}

std::string module_info(const std::string &name, const std::string &tag) {
    Lock l(g_lock);
    auto it = g_modules.find(name);
    if (it == g_modules.end()) return "";
    auto info = it->second.info.find(tag);
    return info == it->second.info.end() ? "" : info->second;
}

bool param_info(const std::string &module, const std::string &param, ParamInfo *out) {
    Lock l(g_lock);
    auto it = g_modules.find(module);
    if (it == g_modules.end()) return false;
    auto p = it->second.params.find(param);
    if (p == it->second.params.end()) return false;
    out->type = p->second.type;
    out->perm = p->second.perm;
    return true;
}

int set_param(const std::string &module, const std::string &param, const std::string &value) {
    Lock l(g_lock);
    auto it = g_modules.find(module);
    if (it == g_modules.end() || !it->second.loaded) return -ENOENT;
    auto p = it->second.params.find(param);
    if (p == it->second.params.end()) return -ENOENT;
    // 0200 is the owner's write permission: a parameter without it can be set on the load line
    // only.
    if (!(p->second.perm & 0200)) return -EPERM;
    // A copy, since the value is applied without the lock.
    Param copy = p->second;
    l.unlock();
    return set_param_value(module, param, copy, value);
}

// Plans failures for one call name. A new plan replaces the old one for that name, including its
// counts.
void fail(const std::string &call, int err, int skip, int times) {
    Lock l(g_lock);
    g_faults[call] = Fault{err, skip, times};
}

device_node *dt_add_node(const std::string &path) {
    Lock l(g_lock);
    auto &n = g_dt[path];
    // An existing node is returned as it is, with its properties, so it may be added repeatedly.
    if (!n) {
        n = std::make_unique<DtNode>();
        n->path = path;
        // Points into the record's own string, which lives as long as the node.
        n->node.full_name = n->path.c_str();
    }
    return &n->node;
}

void dt_set_gpio(const std::string &path, const std::string &prop, int value) {
    Lock l(g_lock);
    dt_add_node(path);
    g_dt[path]->gpios[prop] = value;
}

GpioLine gpio_line(unsigned gpio) {
    Lock l(g_lock);
    GpioLine out;
    auto it = g_lines.find(gpio);
    if (it == g_lines.end()) return out;
    const Line &line = it->second;
    out.requested = line.requested;
    out.label = line.label;
    out.output = line.output;
    // The same choice as in line_read(), but from the records alone: a chip's get callback is not
    // asked.
    out.value = line.output ? line.value : line.level;
    out.exported = line.exported;
    out.direction_may_change = line.may_change;
    out.sysfs_name = line.sysfs_name;
    for (auto &[kobj, name] : line.links) out.links.push_back(name);
    return out;
}

void gpio_set_level(unsigned gpio, int level) {
    Lock l(g_lock);
    // Creates the record if needed, so a level can be set before the driver requests the line.
    g_lines[gpio].level = level ? 1 : 0;
}

// Call it with g_lock held, since it walks through g_lines.
static bool exported_line(const std::string &sysfs_name, unsigned *gpio) {
    for (auto &[n, line] : g_lines)
        if (line.exported && line.sysfs_name == sysfs_name) {
            *gpio = n;
            return true;
        }
    return false;
}

int gpio_sysfs_read(const std::string &sysfs_name, int *value) {
    unsigned gpio;
    {
        Lock l(g_lock);
        if (!exported_line(sysfs_name, &gpio)) return -ENOENT;
    }
    int v = line_read(gpio);
    // A negative result is the chip's error and is passed on; *value is left alone then.
    if (v < 0) return v;
    *value = v;
    return 0;
}

int gpio_sysfs_set_direction(const std::string &sysfs_name, const std::string &direction) {
    unsigned gpio;
    gpio_chip *gc;
    {
        Lock l(g_lock);
        if (!exported_line(sysfs_name, &gpio)) return -ENOENT;
        // Only lines exported with a changeable direction have a direction file to write.
        if (!g_lines[gpio].may_change) return -EPERM;
        gc = chip_of(gpio);
    }
    int err = 0;
    // All words but "in" mean output, and only "high" starts it at 1.
    bool out = direction != "in";
    if (gc) {
        if (out)
            err =
                gc->direction_output ? gc->direction_output(gc, gpio - gc->base, direction == "high") : -EIO;
        else
            err = gc->direction_input ? gc->direction_input(gc, gpio - gc->base) : 0;
    }
    // The record changes only after the chip agreed.
    if (!err) {
        Lock l(g_lock);
        g_lines[gpio].output = out;
    }
    return err;
}

bool gpio_chip_present(int base) {
    Lock l(g_lock);
    return std::any_of(g_chips.begin(), g_chips.end(), [&](const gpio_chip *gc) { return gc->base == base; });
}

IrqInfo irq_info(unsigned irq) {
    Lock l(g_lock);
    IrqInfo out;
    auto it = g_irqs.find(irq);
    if (it == g_irqs.end()) return out;
    out.requested = true;
    out.flags = it->second.flags;
    out.name = it->second.name;
    out.has_handler = it->second.handler != nullptr;
    out.has_thread_fn = it->second.thread_fn != nullptr;
    return out;
}

// Plays one interrupt on the calling thread: the handler first, then the thread function if it was
// asked for. When this returns, both have finished.
int fire_irq(unsigned irq) {
    Irq copy;
    {
        Lock l(g_lock);
        auto it = g_irqs.find(irq);
        if (it == g_irqs.end()) return -ENOENT;
        // The handlers run from a copy and without g_lock, so they may call back into this file.
        copy = it->second;
    }
    // Without a handler the interrupt goes straight to the thread function.
    irqreturn_t r = copy.handler ? copy.handler(static_cast<int>(irq), copy.dev) : IRQ_WAKE_THREAD;
    if (r == IRQ_WAKE_THREAD && copy.thread_fn) copy.thread_fn(static_cast<int>(irq), copy.dev);
    return 0;
}

std::vector<MmioWrite> mmio_writes() {
    Lock l(g_lock);
    return g_mmio_writes;
}

// Plays the hardware changing a register, so it does not appear among the recorded writes.
void mmio_set(uint64_t phys, uint32_t value) {
    Lock l(g_lock);
    g_regs[phys] = value;
}

size_t mmio_mappings() {
    Lock l(g_lock);
    return g_mappings.size();
}

std::vector<unsigned> sleeps() {
    Lock l(g_lock);
    return g_sleeps;
}

void on_msleep(std::function<void(unsigned)> hook) {
    Lock l(g_lock);
    g_sleep_hook = std::move(hook);
}

void before_next_mutex_lock(std::function<void()> hook) {
    Lock l(g_lock);
    g_mutex_hook = std::move(hook);
}

void hold_timeouts(bool hold) {
    Lock l(g_lock);
    g_hold_timeouts = hold;
    // Sleepers wake up to work out their deadline anew. After the hold ends, those whose time has
    // passed return at once.
    g_wait_cv.notify_all();
}

int sleeping_tasks() {
    Lock l(g_lock);
    return g_sleeping;
}

// Polls once a millisecond until at least count tasks sleep; false means that the time ran out
// first.
bool wait_for_sleepers(int count, int timeout_ms) {
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < until) {
        if (sleeping_tasks() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void signal_sleepers() {
    Lock l(g_lock);
    // Reaches every task with a registered wait, also one not asleep yet, which then sees the flag
    // before it sleeps.
    for (kstub_waiter *w : g_waiters) w->task->signal = true;
    g_wait_cv.notify_all();
}

int wakeups() {
    Lock l(g_lock);
    return g_wakeups;
}

spi_controller *spi_add_controller(int bus) {
    Lock l(g_lock);
    SpiCtlr c;
    c.ctlr = std::make_unique<spi_controller>();
    c.name = format("spi%d", bus);
    c.ctlr->bus_num = bus;
    c.ctlr->dev.kobj.name = nullptr;
    g_spi_ctlrs.push_back(std::move(c));
    SpiCtlr &added = g_spi_ctlrs.back();
    // Set after the move into the list: a short string keeps its characters inside itself, so its
    // address changes with the move.
    added.ctlr->dev.kobj.name = added.name.c_str();
    return added.ctlr.get();
}

void spi_remove_controller(spi_controller *ctlr) {
    std::vector<spi_device *> devs;
    {
        Lock l(g_lock);
        for (SpiDev &d : g_spi_devs)
            if (!d.removed && d.dev->controller == ctlr) devs.push_back(d.dev.get());
    }
    // Devices go before their controller, and without g_lock, because this calls the drivers'
    // remove functions.
    for (spi_device *spi : devs) spi_remove_device(spi);
    Lock l(g_lock);
    SpiCtlr *c = ctlr_find(ctlr);
    if (!c || c->removed) return;
    c->removed = true;
    // Drops the bus's own reference; the record lives on while a driver holds one.
    --c->refs;
    spi_collect();
}

// Adds the device and binds it to the first registered driver that matches. The device stays on
// the bus, unbound, when there is no driver or its probe fails.
spi_device *spi_add_device(spi_controller *ctlr, const std::string &modalias, const std::string &dt_path,
                           void *platform_data, int *probe_result) {
    spi_device *spi;
    spi_driver *drv = nullptr;
    {
        Lock l(g_lock);
        SpiDev d;
        d.dev = std::make_unique<spi_device>();
        d.dev->controller = ctlr;
        std::snprintf(d.dev->modalias, sizeof(d.dev->modalias), "%s", modalias.c_str());
        d.name = format("spi%d.%zu", ctlr->bus_num, g_spi_devs.size());
        d.dev->dev.parent = &ctlr->dev;
        d.dev->dev.platform_data = platform_data;
        if (!dt_path.empty()) d.dev->dev.of_node = dt_add_node(dt_path);
        g_spi_devs.push_back(std::move(d));
        SpiDev &added = g_spi_devs.back();
        added.dev->dev.kobj.name = added.name.c_str();
        spi = added.dev.get();
        for (spi_driver *candidate : g_spi_drivers)
            if (spi_matches(candidate, modalias)) {
                drv = candidate;
                break;
            }
    }
    // Stays 1 when no driver matched, which differs from success (0) and from a negative errno.
    int result = 1;
    if (drv) {
        result = drv->probe(spi);
        if (result == 0) {
            Lock l(g_lock);
            spi_find(spi)->driver = drv;
        }
    }
    if (probe_result) *probe_result = result;
    return spi;
}

void spi_remove_device(spi_device *spi) {
    spi_driver *drv;
    {
        Lock l(g_lock);
        SpiDev *d = spi_find(spi);
        if (!d || d->removed) return;
        drv = d->driver;
    }
    // The driver's remove runs while the device still counts as present, so transfers it makes are
    // not reported as use of a removed device.
    if (drv && drv->remove) drv->remove(spi);
    Lock l(g_lock);
    SpiDev *d = spi_find(spi);
    d->driver = nullptr;
    d->removed = true;
    // Drops the reference the record was created with. If the driver kept one, the record stays
    // until its spi_dev_put().
    --d->refs;
    spi_collect();
}

bool spi_bound(spi_device *spi) {
    Lock l(g_lock);
    SpiDev *d = spi_find(spi);
    return d && d->driver;
}

// Runs one power callback of the bound driver. No driver, no table, an unknown name and a missing
// callback all give -ENOENT.
int spi_pm(spi_device *spi, const std::string &op) {
    const dev_pm_ops *pm = nullptr;
    {
        Lock l(g_lock);
        SpiDev *d = spi_find(spi);
        if (d && d->driver) pm = d->driver->driver.pm;
    }
    if (!pm) return -ENOENT;
    int (*fn)(device *) = op == "suspend"    ? pm->suspend
                          : op == "resume"   ? pm->resume
                          : op == "freeze"   ? pm->freeze
                          : op == "thaw"     ? pm->thaw
                          : op == "poweroff" ? pm->poweroff
                          : op == "restore"  ? pm->restore
                                             : nullptr;
    return fn ? fn(&spi->dev) : -ENOENT;
}

std::vector<SpiTransfer> spi_transfers() {
    Lock l(g_lock);
    return g_transfers;
}

void clear_spi_transfers() {
    Lock l(g_lock);
    g_transfers.clear();
    // The trace is cleared as well, so GPIO and sleep entries go too.
    g_trace.clear();
}

int spi_bus_waiters() {
    Lock l(g_lock);
    return g_bus_waiters;
}

bool spi_bus_locked(spi_controller *ctlr) {
    Lock l(g_lock);
    SpiCtlr *c = ctlr_find(ctlr);
    return c && c->locked;
}

// Sums the references beyond the bus's own. A present device with refs 3 adds 2, a removed one
// with refs 1 adds 1.
int spi_references() {
    Lock l(g_lock);
    int refs = 0;
    for (const SpiDev &d : g_spi_devs) refs += d.refs - (d.removed ? 0 : 1);
    for (const SpiCtlr &c : g_spi_ctlrs) refs += c.refs - (c.removed ? 0 : 1);
    return refs;
}

std::vector<std::string> trace() {
    Lock l(g_lock);
    return g_trace;
}

platform_device *platform_add(const std::string &name, const std::string &compatible,
                              const std::vector<Resource> &resources, int *probe_result) {
    platform_device *pdev;
    platform_driver *drv = nullptr;
    {
        Lock l(g_lock);
        PlatDev d;
        d.dev = std::make_unique<platform_device>();
        d.name = name;
        d.compatible = compatible;
        // A resource's end is its last address, not the one after: start 0x1000 with size 0x100
        // ends at 0x10FF.
        for (const Resource &r : resources)
            d.resources.push_back({r.start, r.start + r.size - 1, nullptr, r.flags});
        g_plat_devs.push_back(std::move(d));
        PlatDev &added = g_plat_devs.back();
        // These pointers lead into the record, so they are set only after it reached its final
        // place in the list.
        added.dev->name = added.name.c_str();
        added.dev->id = -1;
        added.dev->dev.kobj.name = added.name.c_str();
        added.dev->num_resources = static_cast<unsigned>(added.resources.size());
        added.dev->resource = added.resources.data();
        pdev = added.dev.get();
        for (platform_driver *candidate : g_plat_drivers)
            if (plat_matches(candidate, added)) {
                drv = candidate;
                break;
            }
    }
    int result = 1;
    if (drv) {
        result = drv->probe(pdev);
        if (result == 0) {
            Lock l(g_lock);
            for (PlatDev &d : g_plat_devs)
                if (d.dev.get() == pdev) d.driver = drv;
        }
    }
    if (probe_result) *probe_result = result;
    return pdev;
}

void platform_remove(platform_device *pdev) {
    platform_driver *drv = nullptr;
    {
        Lock l(g_lock);
        for (PlatDev &d : g_plat_devs)
            if (d.dev.get() == pdev) drv = d.driver;
    }
    if (drv && drv->remove) drv->remove(pdev);
    Lock l(g_lock);
    // Frees the device at once, as platform devices are not counted; pointers to it end here.
    g_plat_devs.remove_if([&](const PlatDev &d) { return d.dev.get() == pdev; });
}

bool class_exists(const std::string &name) {
    Lock l(g_lock);
    return g_classes.count(name) != 0;
}

// Call it with g_lock held. The result points into g_nodes and is lost when a node is added or
// removed.
static const Node *find_node(const std::string &name) {
    for (const Node &n : g_nodes)
        if (n.name == name) return &n;
    return nullptr;
}

bool node_exists(const std::string &name) {
    Lock l(g_lock);
    return find_node(name) != nullptr;
}

dev_t node_devt(const std::string &name) {
    Lock l(g_lock);
    const Node *n = find_node(name);
    return n ? n->devt : 0;
}

std::string node_class(const std::string &name) {
    Lock l(g_lock);
    const Node *n = find_node(name);
    return n ? n->cls->name : "";
}

bool chrdev_region(unsigned major, std::string *name, unsigned *count) {
    Lock l(g_lock);
    for (const Region &r : g_regions)
        if (r.major == major) {
            *name = r.name;
            *count = r.count;
            return true;
        }
    return false;
}

// Follows the kernel's path: node name to device number, number to operations, then the driver's
// open. *out is filled only on success and must be given to release().
int open(const std::string &node, File *out) {
    const file_operations *fops = nullptr;
    cdev *cd = nullptr;
    dev_t devt;
    {
        Lock l(g_lock);
        const Node *n = find_node(node);
        if (!n) return -ENOENT;
        devt = n->devt;
        // A cdev comes first; a region from register_chrdev() is used only when there is none.
        auto c = g_cdevs.find(devt);
        if (c != g_cdevs.end()) {
            cd = c->second;
            fops = cd->ops;
        } else {
            for (const Region &r : g_regions)
                if (r.fops && r.major == MAJOR(devt) && MINOR(devt) >= r.baseminor &&
                    MINOR(devt) < r.baseminor + r.count)
                    fops = r.fops;
        }
        if (!fops) return -ENXIO;
        // Held while the file is open, so the module cannot be unloaded; a failed open and
        // release() give it back.
        if (!module_get(fops->owner)) return -ENXIO;
    }
    auto *filp = new file{};
    filp->f_op = fops;
    // Starts with every mode allowed; a driver's nonseekable_open() takes the seek bits away.
    filp->f_mode = FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    auto *ino = new inode{};
    ino->i_rdev = devt;
    ino->i_cdev = cd;
    int err = fops->open ? fops->open(ino, filp) : 0;
    clear_signal();
    if (err) {
        module_put(fops->owner);
        delete filp;
        delete ino;
        return err;
    }
    out->filp = filp;
    out->ino = ino;
    return 0;
}

int release(File &f) {
    // release() clears the pointers, so a second call ends here.
    if (!f.filp) return -EBADF;
    const file_operations *fops = f.filp->f_op;
    int err = fops->release ? fops->release(f.ino, f.filp) : 0;
    // Only after the driver's release returned, since that code lies in the module.
    module_put(fops->owner);
    delete f.filp;
    delete f.ino;
    f.filp = nullptr;
    f.ino = nullptr;
    return err;
}

long ioctl(File &f, unsigned cmd, unsigned long arg) {
    if (!f.filp->f_op->unlocked_ioctl) return -ENOTTY;
    long r = f.filp->f_op->unlocked_ioctl(f.filp, cmd, arg);
    clear_signal();
    return r;
}

long write(File &f, const void *buf, size_t count) {
    if (!f.filp->f_op->write) return -EINVAL;
    // The driver gets the file's own position and may advance it between writes.
    long r = f.filp->f_op->write(f.filp, static_cast<const char *>(buf), count, &f.filp->f_pos);
    clear_signal();
    return r;
}

unsigned poll(File &f) {
    // A file without a poll function counts as readable and writable, as in the kernel.
    if (!f.filp->f_op->poll) return EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM;
    poll_table pt{};
    return f.filp->f_op->poll(f.filp, &pt);
}

bool seekable(const File &f) {
    return (f.filp->f_mode & FMODE_LSEEK) != 0;
}

void user_fault(const void *p, size_t n) {
    Lock l(g_lock);
    auto a = reinterpret_cast<uintptr_t>(p);
    // Stays in force until reset(); calls add up, so several ranges can be bad at once.
    g_user_faults.emplace_back(a, a + n);
}

void kernel_range(const void *p, size_t n) {
    Lock l(g_lock);
    auto a = reinterpret_cast<uintptr_t>(p);
    g_kernel_ranges.emplace_back(a, a + n);
}

long live_allocations() {
    Lock l(g_lock);
    return static_cast<long>(g_allocations.size());
}

std::vector<std::string> misuse() {
    Lock l(g_lock);
    return g_misuse;
}

// Lists what is still registered, requested, mapped, referenced or allocated. After all modules
// are unloaded and the test's devices are removed, each entry is something that was not given
// back.
std::vector<std::string> leftovers() {
    Lock l(g_lock);
    std::vector<std::string> out;
    for (auto &[name, m] : g_modules)
        if (m.loaded) out.push_back("module " + name);
    for (const Region &r : g_regions) out.push_back(format("chrdev region %u %s", r.major, r.name.c_str()));
    for (auto &[devt, cd] : g_cdevs) out.push_back(format("cdev %u:%u", MAJOR(devt), MINOR(devt)));
    for (auto &[name, cls] : g_classes) out.push_back("class " + name);
    for (const Node &n : g_nodes) out.push_back("node " + n.name);
    for (auto &[n, line] : g_lines) {
        if (line.requested) out.push_back(format("gpio %u requested", n));
        if (line.exported) out.push_back(format("gpio %u exported", n));
        for (auto &[kobj, name] : line.links) out.push_back("gpio link " + name);
    }
    for (const gpio_chip *gc : g_chips) out.push_back(format("gpio chip at %d", gc->base));
    for (auto &[irq, i] : g_irqs) out.push_back(format("irq %u", irq));
    for (const Mapping &m : g_mappings)
        out.push_back(format("mapping of 0x%llx", static_cast<unsigned long long>(m.phys)));
    for (auto &[path, n] : g_dt)
        if (n->refs) out.push_back("device-tree node reference " + path);
    // The bus's own reference is left out: a present device may have one, a removed one none.
    for (const SpiDev &d : g_spi_devs)
        if (d.refs > (d.removed ? 0 : 1)) out.push_back("reference to " + d.name);
    for (const SpiCtlr &c : g_spi_ctlrs) {
        if (c.locked) out.push_back("bus " + c.name + " locked");
        if (c.refs > (c.removed ? 0 : 1)) out.push_back("reference to " + c.name);
    }
    for (const spi_driver *d : g_spi_drivers) out.push_back(std::string("spi driver ") + d->driver.name);
    for (const platform_driver *d : g_plat_drivers)
        out.push_back(std::string("platform driver ") + d->driver.name);
    if (!g_allocations.empty()) out.push_back(format("%zu allocations", g_allocations.size()));
    return out;
}

}  // namespace kstub
