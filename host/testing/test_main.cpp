// The main of every GoogleTest program: runs the tests and fails any test that
// leaves kernel blocks, file handles or palettes behind, or that calls the
// kernel outside its contract, so that a leak or a misuse on any path is
// caught without each test checking for it by hand.
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct KernelCounts {
    int32_t allocations = 0;
    int32_t handles = 0;
    int32_t palettes = 0;
};

KernelCounts kernelCountsNow() {
    return {zrTestLiveAllocations(), zrTestOpenHandles(), zrTestLivePalettes()};
}

// Counts from the test's start (before its fixture is set up) to its end (after
// the fixture is torn down); faults and call counters start cleared.
class KernelBalanceCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        zrTestReset();
        before_ = kernelCountsNow();
    }
    // Runs before the result printer's OnTestEnd (listeners end in reverse
    // order), so a failure here is reported as the test's own.
    void OnTestEnd(const ::testing::TestInfo&) override {
        const KernelCounts after = kernelCountsNow();
        EXPECT_EQ(after.allocations, before_.allocations) << "kernel blocks left allocated by the test";
        EXPECT_EQ(after.handles, before_.handles) << "kernel file handles left open by the test";
        EXPECT_EQ(after.palettes, before_.palettes) << "kernel palettes left unreleased by the test";
        char misuse[160];
        EXPECT_EQ(zrTestTakeMisuses(misuse, sizeof misuse), 0) << "the kernel was misused: " << misuse;
        zrTestReset();
    }

private:
    KernelCounts before_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // This process checks misuses test by test; the programs its tests start
    // (epsfilter) stop at their first one, so that their exit says so.
    zrTestKeepMisuses(1);
    if (std::getenv("ZRBASE32_MISUSE") == nullptr) {
#if defined(_WIN32)
        _putenv("ZRBASE32_MISUSE=abort");
#else
        setenv("ZRBASE32_MISUSE", "abort", 0);
#endif
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new KernelBalanceCheck);
    const int result = RUN_ALL_TESTS();
    char misuse[160];
    if (zrTestTakeMisuses(misuse, sizeof misuse) != 0) {
        std::fprintf(stderr, "the kernel was misused outside the tests: %s\n", misuse);
        return 1;
    }
    return result;
}
