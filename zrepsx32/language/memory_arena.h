// The evaluator's memory: blocks taken from the kernel (ordinal 174, whose
// blocks hold whatever they held) as the program asks for strings, arrays,
// dictionaries and names, up to a fixed total, all given back at once when the
// evaluation ends. Nothing is freed earlier, so every byte a program ever
// allocates counts against the budget.
#pragma once

#include <cstdint>

namespace zreps::wide {

class MemoryArena {
public:
    // `budgetBytes` is the most the arena takes from the kernel in all.
    explicit MemoryArena(int64_t budgetBytes) noexcept : budgetLeft_(budgetBytes) {}
    ~MemoryArena();
    MemoryArena(const MemoryArena&) = delete;
    MemoryArena& operator=(const MemoryArena&) = delete;

    // Zeroed bytes, 8-byte aligned; null when the budget or the kernel refuses.
    void* allocate(int64_t size) noexcept { return take(size, true); }
    // The same, counted alike, but with whatever the bytes held: for tables
    // that are written before they are read.
    void* allocateUnset(int64_t size) noexcept { return take(size, false); }
    // Why the last allocate returned null: true for the kernel, false for the budget.
    bool kernelRefused() const noexcept { return kernelRefused_; }
    int64_t budgetLeft() const noexcept { return budgetLeft_; }
    // Raises the budget by `bytes`, for memory that data already read pays for.
    void grant(int64_t bytes) noexcept { budgetLeft_ += bytes; }

private:
    static constexpr int32_t kFirstChunkSize = 1 << 17;  // chunks double up to kChunkSize
    static constexpr int32_t kChunkSize = 1 << 20;
    static constexpr int32_t kLargestShared = 1 << 16;  // larger requests get a block of their own
    static constexpr int32_t kMostBlocks = 512;

    void* take(int64_t size, bool zeroed) noexcept;
    void* takeBlock(int64_t size) noexcept;

    int64_t budgetLeft_;
    void* blocks_[kMostBlocks] = {};
    int32_t blockCount_ = 0;
    uint8_t* chunk_ = nullptr;
    int32_t chunkUsed_ = 0;
    int32_t chunkSize_ = 0;  // of the chunk in use
    bool kernelRefused_ = false;
};

}  // namespace zreps::wide
