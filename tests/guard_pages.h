// Memory flush against an inaccessible page, for tests that place a call's
// buffers at the very end or the very start of what may be touched: a read or
// write of one byte beyond them faults, where inside a larger allocation it
// would pass unseen. A fault is reported with the case that caused it, and
// the program then dies of it as usual.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <sys/mman.h>
#include <unistd.h>
#endif

// Pages of data with a guard page before and after them.
struct GuardedRegion {
    uint8_t *base = nullptr; // the first guard page
    size_t page = 0;
    size_t size = 0; // bytes of data
    uint8_t *begin() const { return base + page; }
    uint8_t *end() const { return begin() + size; }
    // `len` bytes that end where the guard page after them starts.
    uint8_t *flush_end(size_t len) const { return end() - len; }
};

inline size_t page_size() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return size_t(sysconf(_SC_PAGESIZE));
#endif
}

// At least `bytes` of data; base is null if the memory could not be had.
inline GuardedRegion guarded_region(size_t bytes) {
    GuardedRegion region;
    region.page = page_size();
    region.size = (bytes + region.page - 1) / region.page * region.page;
    const size_t total = region.size + 2 * region.page;
#if defined(_WIN32)
    void *base = VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (base == nullptr) return region;
    region.base = static_cast<uint8_t *>(base);
    DWORD old = 0;
    if (!VirtualProtect(region.base, region.page, PAGE_NOACCESS, &old) ||
        !VirtualProtect(region.end(), region.page, PAGE_NOACCESS, &old)) {
        VirtualFree(base, 0, MEM_RELEASE);
        region.base = nullptr;
    }
#else
    void *base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return region;
    region.base = static_cast<uint8_t *>(base);
    if (mprotect(region.base, region.page, PROT_NONE) != 0 ||
        mprotect(region.end(), region.page, PROT_NONE) != 0) {
        munmap(base, total);
        region.base = nullptr;
    }
#endif
    return region;
}

inline void release(GuardedRegion &region) {
    if (region.base == nullptr) return;
#if defined(_WIN32)
    VirtualFree(region.base, 0, MEM_RELEASE);
#else
    munmap(region.base, region.size + 2 * region.page);
#endif
    region.base = nullptr;
}

// The region, released whatever the outcome.
struct Guarded {
    GuardedRegion region;
    explicit Guarded(size_t bytes) : region(guarded_region(bytes)) {}
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    ~Guarded() { release(region); }
    const GuardedRegion *operator->() const { return &region; }
};

// What the test is doing, for the fault report: a signal handler reaches
// only static storage.
inline char guard_case[256];

template <class... Args> void describe_case(const char *format, Args... args) {
    std::snprintf(guard_case, sizeof guard_case, format, args...);
}

#if defined(_WIN32)
inline LONG WINAPI report_guard_fault(EXCEPTION_POINTERS *info) {
    if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
        std::fprintf(stderr, "access violation at %p, beyond the buffers of: %s\n",
                     reinterpret_cast<void *>(info->ExceptionRecord->ExceptionInformation[1]),
                     guard_case);
        std::fflush(stderr);
    }
    return EXCEPTION_CONTINUE_SEARCH; // and the program dies of it
}

inline void report_guard_faults() { AddVectoredExceptionHandler(1, report_guard_fault); }
#else
inline void report_guard_fault(int, siginfo_t *, void *) {
    // Only async-signal-safe calls; SA_RESETHAND has restored the default
    // action, so the faulting access, run again on return, ends the program.
    static const char prefix[] = "fault beyond the buffers of: ";
    if (write(STDERR_FILENO, prefix, sizeof prefix - 1) < 0) return;
    if (write(STDERR_FILENO, guard_case, strnlen(guard_case, sizeof guard_case)) < 0) return;
    if (write(STDERR_FILENO, "\n", 1) < 0) return;
}

inline void report_guard_faults() {
    struct sigaction action = {};
    action.sa_sigaction = report_guard_fault;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
}
#endif
