// Heap allocations made by the library, counted in the bench program: malloc, calloc and realloc are
// defined here and forward to the C library's own entry points, so every call the shared library
// makes lands here first. A call counts when its return address lies in the library's code, which
// leaves out the simulated devices, the bench and the benchmark framework running in the same
// process. The library itself carries no counting code.
#include "bench/alloc_count.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "TorviPeripheral.h"

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void __libc_free(void *pointer);
}

namespace {

std::atomic<std::uintptr_t> g_text_begin{0};
std::atomic<std::uintptr_t> g_text_end{0};
std::atomic<long> g_library_allocations{0};

inline void count_caller(const void *caller) {
    const auto address = reinterpret_cast<std::uintptr_t>(caller);
    if (address >= g_text_begin.load(std::memory_order_relaxed) &&
        address < g_text_end.load(std::memory_order_relaxed)) {
        g_library_allocations.fetch_add(1, std::memory_order_relaxed);
    }
}

struct Search {
    std::uintptr_t base;
    std::uintptr_t begin;
    std::uintptr_t end;
};

// The executable segment of the loaded object whose load address is `base`.
int find_text(dl_phdr_info *info, std::size_t, void *data) {
    auto *search = static_cast<Search *>(data);
    if (info->dlpi_addr != search->base) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto &segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
            search->begin = info->dlpi_addr + segment.p_vaddr;
            search->end = search->begin + segment.p_memsz;
            return 1;
        }
    }
    return 0;
}

}  // namespace

extern "C" {

void *malloc(std::size_t size) {
    count_caller(__builtin_return_address(0));
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) {
    count_caller(__builtin_return_address(0));
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size) {
    count_caller(__builtin_return_address(0));
    return __libc_realloc(pointer, size);
}

void free(void *pointer) {
    __libc_free(pointer);
}

}  // extern "C"

namespace bench {

bool watch_library_allocations() {
    Dl_info where{};
    if (dladdr(reinterpret_cast<void *>(&AL_CDx_Clear), &where) == 0 || where.dli_fbase == nullptr) {
        return false;
    }
    Search search{reinterpret_cast<std::uintptr_t>(where.dli_fbase), 0, 0};
    if (dl_iterate_phdr(find_text, &search) == 0) {
        return false;
    }
    g_text_begin.store(search.begin);
    g_text_end.store(search.end);
    return true;
}

long library_allocations() {
    return g_library_allocations.load();
}

}  // namespace bench
