// What the processor and the operating system let the wide code paths use,
// asked the first time a path wants to know rather than when a module loads:
// in a virtual machine each cpuid instruction traps to the hypervisor, and a
// load that decodes no hex should not pay for the question.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>

#include <cstdint>

namespace zreps {

namespace processor_detail {

// The state components the operating system saves on a task switch (XCR0).
// Only to be run where cpuid says OSXSAVE.
inline uint64_t savedStateComponents() noexcept {
    uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return uint64_t{high} << 32 | low;
}

inline bool askProcessorForAvx2() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    constexpr unsigned kOsXsave = 1u << 27, kAvx = 1u << 28;
    if ((ecx & (kOsXsave | kAvx)) != (kOsXsave | kAvx)) return false;
    // Without the XMM and YMM state saved, a 256-bit register would be lost
    // at the first task switch.
    constexpr uint64_t kXmmAndYmm = 0x6;
    if ((savedStateComponents() & kXmmAndYmm) != kXmmAndYmm) return false;
    // __get_cpuid_count checks that leaf 7 exists before asking for it.
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    constexpr unsigned kAvx2 = 1u << 5;
    return (ebx & kAvx2) != 0;
}

}  // namespace processor_detail

// True when 256-bit integer instructions (AVX2) may run: the processor has
// them and the operating system keeps their registers. Asked once, on the
// first call.
inline bool processorHasAvx2() noexcept {
    static const bool has = processor_detail::askProcessorForAvx2();
    return has;
}

}  // namespace zreps
#endif
