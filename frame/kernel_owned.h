// Owners for what the module takes from the kernel: a memory block and an open
// file, each given back exactly once when its owner goes out of scope.
#pragma once

#include "frame/kernel.h"

#include <cstdint>

namespace zreps {

// A block from the kernel's allocator. Null when the allocation failed.
class KernelBlock {
public:
    explicit KernelBlock(int32_t size) noexcept : block_(size > 0 ? zrAllocate(size) : nullptr) {}
    ~KernelBlock() { reset(); }
    KernelBlock(const KernelBlock&) = delete;
    KernelBlock& operator=(const KernelBlock&) = delete;

    explicit operator bool() const noexcept { return block_ != nullptr; }
    template <typename T = uint8_t>
    T* as() const noexcept { return static_cast<T*>(block_); }
    // Frees the block now, so that the order of releases can follow the caller's contract.
    void reset() noexcept {
        if (block_ != nullptr) zrFree(block_);
        block_ = nullptr;
    }

private:
    void* block_;
};

// A kernel file handle; negative when the open failed.
class KernelFile {
public:
    explicit KernelFile(int32_t handle) noexcept : handle_(handle) {}
    ~KernelFile() { close(); }
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;

    bool isOpen() const noexcept { return handle_ >= 0; }
    int32_t handle() const noexcept { return handle_; }
    // Closes now and returns the kernel's answer; later calls do nothing and return 0.
    int32_t close() noexcept {
        if (handle_ < 0) return 0;
        int32_t result = zrClose(handle_);
        handle_ = -1;
        return result;
    }

private:
    int32_t handle_;
};

}  // namespace zreps
