// The arena under its collector: what a sweep frees and what it keeps, the
// budget as blocks come and go (grants included), room used again and
// cleared, and the marking of addresses inside blocks, between them and
// outside every block.
#include "zrepsx32/language/memory_arena.h"

#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zreps::wide {
namespace {

constexpr int64_t kBudget = 16 * 1024 * 1024;

bool markAt(MemoryArena& arena, const void* address) {
    BlockKind kind;
    uint8_t* payload = nullptr;
    uint32_t size = 0;
    return arena.mark(address, &kind, &payload, &size);
}

// Sizes from every way a block is had: the smallest, the exact lists, the
// first-fit list above them, the largest shared one, and blocks of their own.
const int64_t kSizes[] = {0, 1, 8, 24, 1000, 1024, 1032, 5000, 65536, 65544, 300000};

TEST(MemoryArenaTest, ASweepFreesWhatIsNotMarkedAndGivesItsBytesBack) {
    const int32_t liveBefore = zrTestLiveAllocations();
    MemoryArena arena(kBudget);
    std::vector<uint8_t*> blocks;
    for (int64_t size : kSizes) {
        auto* block = static_cast<uint8_t*>(arena.allocate(size));
        ASSERT_NE(block, nullptr) << size;
        std::memset(block, 0x5A, static_cast<size_t>(size));
        blocks.push_back(block);
    }
    EXPECT_LT(arena.budgetLeft(), kBudget);
    ASSERT_TRUE(arena.beginCollection());
    EXPECT_EQ(arena.sweep(), 0);
    EXPECT_EQ(arena.budgetLeft(), kBudget);
    // The blocks of their own went back to the kernel at once.
    EXPECT_EQ(zrTestLiveAllocations(), liveBefore + 1);  // the one chunk
}

TEST(MemoryArenaTest, MarkedBlocksStayWholeWhereverTheyAreMarked) {
    MemoryArena arena(kBudget);
    std::vector<uint8_t*> blocks;
    int64_t kept = 0;
    for (int64_t size : kSizes) {
        auto* block = static_cast<uint8_t*>(arena.allocate(size, BlockKind::Objects));
        ASSERT_NE(block, nullptr);
        std::memset(block, static_cast<int>(size & 0x7F), static_cast<size_t>(size));
        blocks.push_back(block);
    }
    ASSERT_TRUE(arena.beginCollection());
    for (size_t at = 0; at < blocks.size(); at += 2) {
        const int64_t size = kSizes[at];
        // A block is marked by any byte of it: its first, its last, one between.
        const uint8_t* inside = blocks[at] + (size <= 1 ? 0 : at % 4 == 0 ? size - 1 : size / 2);
        BlockKind kind;
        uint8_t* payload = nullptr;
        uint32_t length = 0;
        ASSERT_TRUE(arena.mark(inside, &kind, &payload, &length)) << size;
        EXPECT_EQ(payload, blocks[at]);
        EXPECT_GE(length, static_cast<uint32_t>(size));
        EXPECT_EQ(kind, BlockKind::Objects);
        EXPECT_FALSE(markAt(arena, blocks[at])) << "marked twice";
        kept += length;
    }
    EXPECT_EQ(arena.sweep(), kept);
    EXPECT_EQ(arena.budgetLeft(), kBudget - kept);
    for (size_t at = 0; at < blocks.size(); at += 2)
        for (int64_t byte = 0; byte < kSizes[at]; ++byte)
            ASSERT_EQ(blocks[at][byte], static_cast<uint8_t>(kSizes[at] & 0x7F)) << kSizes[at];
    // Marks last one collection: the next frees what nothing marks again.
    ASSERT_TRUE(arena.beginCollection());
    EXPECT_EQ(arena.sweep(), 0);
    EXPECT_EQ(arena.budgetLeft(), kBudget);
}

TEST(MemoryArenaTest, OnlyAddressesInsideBlocksInUseMarkAnything) {
    MemoryArena arena(kBudget);
    auto* first = static_cast<uint8_t*>(arena.allocate(40, BlockKind::Objects));
    auto* second = static_cast<uint8_t*>(arena.allocate(40, BlockKind::Objects));
    auto* dropped = static_cast<uint8_t*>(arena.allocate(40, BlockKind::Objects));
    ASSERT_TRUE(first && second && dropped);
    ASSERT_TRUE(arena.beginCollection());
    ASSERT_TRUE(markAt(arena, second));
    arena.sweep();
    ASSERT_TRUE(arena.beginCollection());
    int local = 0;
    EXPECT_FALSE(markAt(arena, &local));           // not the arena's
    EXPECT_FALSE(markAt(arena, nullptr));
    EXPECT_FALSE(markAt(arena, first + 40));       // just past a block: its neighbour's header
    EXPECT_FALSE(markAt(arena, dropped));          // freed
    EXPECT_FALSE(markAt(arena, first));            // freed too
    EXPECT_TRUE(markAt(arena, second + 39));
    arena.sweep();
}

TEST(MemoryArenaTest, RoomFreedIsUsedAgainAndClearedWithoutNewKernelMemory) {
    MemoryArena arena(kBudget);
    auto fill = [&arena](int64_t size, int32_t count) {
        for (int32_t at = 0; at < count; ++at) {
            auto* block = static_cast<uint8_t*>(arena.allocate(size + at % 3 * 8));
            ASSERT_NE(block, nullptr);
            for (int64_t byte = 0; byte < size + at % 3 * 8; ++byte) ASSERT_EQ(block[byte], 0) << at;
            std::memset(block, 0xFF, static_cast<size_t>(size + at % 3 * 8));
        }
    };
    fill(512, 2000);
    fill(3000, 100);
    // The peak of the first round, with the tables a collection borrows.
    zrTestReset();
    int32_t peak = 0;
    for (int round = 0; round < 6; ++round) {
        ASSERT_TRUE(arena.beginCollection());
        arena.sweep();
        // Free neighbours are joined, and the runs split for other sizes.
        fill(1200, 900);
        ASSERT_TRUE(arena.beginCollection());
        arena.sweep();
        fill(3000, 100);
        fill(512, 2000);
        if (round == 0) peak = zrTestPeakAllocatedBytes();
    }
    EXPECT_EQ(zrTestPeakAllocatedBytes(), peak);
}

// A program that keeps one block in four of those it makes, each time of a
// size the holes it left cannot take, would make the arena take chunk after
// chunk for little it holds: chunks stop at half as much again as what is
// held, and 2 MiB, and the requests beyond are the budget's refusals.
TEST(MemoryArenaTest, HolesBetweenBlocksKeptDoNotGrowTheArenaPastWhatItHolds) {
    MemoryArena arena(kBudget);
    std::vector<void*> kept;
    int64_t keptBytes = 0, mostHeld = 0;
    bool refused = false;
    zrTestReset();
    for (uint32_t size = 112; size <= 65520 && !refused; size = size * 2 + 16) {
        std::vector<void*> made;
        for (int64_t bytes = 0; bytes < (int64_t{3} << 20); bytes += size + 16) {
            void* block = arena.allocate(size);
            if (block == nullptr) {
                refused = true;
                EXPECT_FALSE(arena.kernelRefused());
                EXPECT_GT(arena.budgetLeft(), 0);
                break;
            }
            made.push_back(block);
            mostHeld = std::max(mostHeld, keptBytes + bytes + size + 16);
        }
        for (size_t at = 0; at < made.size(); at += 4) {
            kept.push_back(made[at]);
            keptBytes += size + 16;
        }
        ASSERT_TRUE(arena.beginCollection());
        for (void* block : kept) markAt(arena, block);
        arena.sweep();
    }
    EXPECT_TRUE(refused);
    // The chunks, the tables a collection borrows, and the chunk that may go
    // past the line.
    EXPECT_LE(zrTestPeakAllocatedBytes(), mostHeld + mostHeld / 2 + (2 << 20) + (1 << 20) + (1 << 19));
}

TEST(MemoryArenaTest, AGrantTiedToABlockEndsWithIt) {
    MemoryArena arena(kBudget);
    arena.grant(100);
    void* string = arena.allocate(64);
    ASSERT_NE(string, nullptr);
    arena.tieGrant(string, 100);
    void* kept = arena.allocate(32, BlockKind::Kept);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(arena.budgetLeft(), kBudget + 100 - 64 - 32);
    ASSERT_TRUE(arena.beginCollection());
    EXPECT_EQ(arena.sweep(), 32);
    EXPECT_EQ(arena.budgetLeft(), kBudget - 32);
    // The budget bounds what is held: all of it can be had again.
    void* whole = arena.allocate(kBudget - 32);
    EXPECT_NE(whole, nullptr);
    EXPECT_EQ(arena.allocate(8), nullptr);
}

TEST(MemoryArenaTest, MarkedObjectBlocksAreVisitedAfterAnOverflow) {
    MemoryArena arena(kBudget);
    std::vector<void*> blocks;
    for (int at = 0; at < 50; ++at) blocks.push_back(arena.allocate(16 * (at + 1), at % 2 ? BlockKind::Objects : BlockKind::Bytes));
    blocks.push_back(arena.allocate(100000, BlockKind::Dictionary));
    ASSERT_TRUE(arena.beginCollection());
    for (void* block : blocks) markAt(arena, block);
    int32_t visited = 0;
    arena.forEachMarked([](void* context, BlockKind kind, uint8_t*, uint32_t) {
        EXPECT_NE(kind, BlockKind::Bytes);
        ++*static_cast<int32_t*>(context);
    }, &visited);
    EXPECT_EQ(visited, 26);
    arena.sweep();
}

}  // namespace
}  // namespace zreps::wide
