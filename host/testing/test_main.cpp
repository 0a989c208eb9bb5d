// The main of every GoogleTest program: runs the tests and fails any test that
// leaves kernel blocks, file handles or palettes behind, so that a leak on any
// path is caught without each test checking for it by hand.
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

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
        zrTestReset();
    }

private:
    KernelCounts before_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new KernelBalanceCheck);
    return RUN_ALL_TESTS();
}
