// The evaluator's arena over kernel blocks.
#include "language/memory_arena.h"

#include "frame/kernel.h"

namespace zreps::wide {

MemoryArena::~MemoryArena() {
    for (int32_t at = 0; at < blockCount_; ++at) zrFree(blocks_[at]);
}

void* MemoryArena::takeBlock(int64_t size) noexcept {
    if (blockCount_ >= kMostBlocks || size > INT32_MAX) return nullptr;
    // Records come zeroed, and zeroed by the allocator itself: pages fresh
    // from the system are not touched until the program uses them, so a
    // short program does not pay for the whole chunk or table it was given.
    void* block = zrAllocateRecord(static_cast<int32_t>(size), 1);
    if (block == nullptr) {
        kernelRefused_ = true;
        return nullptr;
    }
    blocks_[blockCount_++] = block;
    return block;
}

void* MemoryArena::allocate(int64_t size) noexcept {
    kernelRefused_ = false;
    if (size < 0) return nullptr;
    const int64_t rounded = (size + 7) & ~int64_t{7};
    if (rounded > budgetLeft_) return nullptr;
    void* result = nullptr;
    if (rounded > kLargestShared) {
        result = takeBlock(rounded == 0 ? 8 : rounded);
    } else {
        if (chunk_ == nullptr || chunkUsed_ + rounded > kChunkSize) {
            chunk_ = static_cast<uint8_t*>(takeBlock(kChunkSize));
            chunkUsed_ = 0;
            if (chunk_ == nullptr) return nullptr;
        }
        result = chunk_ + chunkUsed_;
        chunkUsed_ += static_cast<int32_t>(rounded == 0 ? 8 : rounded);
    }
    if (result == nullptr) return nullptr;
    // Nothing is handed out twice, so every byte here is still as the kernel
    // zeroed it.
    budgetLeft_ -= rounded;
    return result;
}

}  // namespace zreps::wide
