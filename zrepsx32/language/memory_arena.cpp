// The evaluator's arena over kernel blocks.
#include "zrepsx32/language/memory_arena.h"

#include "frame/kernel.h"

#include <cstring>

namespace zreps::wide {

MemoryArena::~MemoryArena() {
    for (int32_t at = 0; at < blockCount_; ++at) zrFree(blocks_[at]);
}

void* MemoryArena::takeBlock(int64_t size, bool zeroed) noexcept {
    if (blockCount_ >= kMostBlocks || size > INT32_MAX) {
        ++budgetRefusals_;
        return nullptr;
    }
    // A zeroed record is cleared by the allocator itself, which leaves pages
    // fresh from the system untouched until the program uses them: a short
    // program does not pay for all of a large table it was given.
    void* block = zeroed ? zrAllocateRecord(static_cast<int32_t>(size), 1) : zrAllocate(static_cast<int32_t>(size));
    if (block == nullptr) {
        kernelRefused_ = true;
        return nullptr;
    }
    blocks_[blockCount_++] = block;
    return block;
}

void* MemoryArena::take(int64_t size, bool zeroed) noexcept {
    kernelRefused_ = false;
    if (size < 0) return nullptr;
    const int64_t rounded = (size + 7) & ~int64_t{7};
    if (rounded > budgetLeft_) {
        ++budgetRefusals_;
        return nullptr;
    }
    void* result = nullptr;
    if (rounded > kLargestShared) {
        result = takeBlock(rounded == 0 ? 8 : rounded, zeroed);
    } else {
        // Chunks are cleared piece by piece as they are handed out, so that
        // a chunk the allocator had used before costs only what is taken.
        if (chunk_ == nullptr || chunkUsed_ + rounded > kChunkSize) {
            chunk_ = static_cast<uint8_t*>(takeBlock(kChunkSize, false));
            chunkUsed_ = 0;
            if (chunk_ == nullptr) return nullptr;
        }
        result = chunk_ + chunkUsed_;
        chunkUsed_ += static_cast<int32_t>(rounded == 0 ? 8 : rounded);
        if (zeroed) std::memset(result, 0, static_cast<size_t>(rounded));
    }
    if (result == nullptr) return nullptr;
    budgetLeft_ -= rounded;
    return result;
}

}  // namespace zreps::wide
