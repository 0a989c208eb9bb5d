// The evaluator's arena over kernel blocks.
#include "zrepsx32/language/memory_arena.h"

#include "frame/kernel.h"

#include <cstring>

namespace zreps::wide {

MemoryArena::~MemoryArena() {
    for (int32_t at = 0; at < blockCount_; ++at) zrFree(blocks_[at]);
}

void* MemoryArena::takeBlock(int64_t size) noexcept {
    if (blockCount_ >= kMostBlocks || size > INT32_MAX) return nullptr;
    void* block = zrAllocate(static_cast<int32_t>(size));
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
    if (rounded > budgetLeft_) return nullptr;
    void* result = nullptr;
    if (rounded > kLargestShared) {
        result = takeBlock(rounded);
    } else {
        // Small requests share chunks, and a chunk is cleared piece by piece as
        // it is handed out, so that a program pays only for what it takes. The
        // first chunks are smaller, for the many programs that take little.
        if (chunk_ == nullptr || chunkUsed_ + rounded > chunkSize_) {
            const int32_t size = chunk_ == nullptr ? kFirstChunkSize : chunkSize_ < kChunkSize ? chunkSize_ * 2 : kChunkSize;
            uint8_t* chunk = static_cast<uint8_t*>(takeBlock(size));
            if (chunk == nullptr) return nullptr;
            chunk_ = chunk;
            chunkSize_ = size;
            chunkUsed_ = 0;
        }
        result = chunk_ + chunkUsed_;
        chunkUsed_ += static_cast<int32_t>(rounded == 0 ? 8 : rounded);
    }
    if (result == nullptr) return nullptr;
    // The kernel's blocks hold whatever they held: what is to be zero is cleared here.
    if (zeroed) std::memset(result, 0, static_cast<size_t>(rounded));
    budgetLeft_ -= rounded;
    return result;
}

}  // namespace zreps::wide
