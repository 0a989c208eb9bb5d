// The evaluator's arena over kernel blocks: headers, chunks, free lists, and
// the marking and sweeping a collector drives.
#include "zrepsx32/language/memory_arena.h"

#include "frame/kernel.h"

#include <algorithm>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature, GCC by defining __SANITIZE_ADDRESS__. Should both hold, the
// second definition is identical to the first and therefore allowed.
#define ZREPS_ARENA_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZREPS_ARENA_ASAN 1
#endif
#if defined(ZREPS_ARENA_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace zreps::wide {

namespace {

// Room nobody may touch: freed blocks and the chunks' unused tails. Under
// AddressSanitizer a read or write there is reported where it happens; in
// other builds freed bytes are overwritten, so that a use after free reads
// the kernel's freed pattern instead of what was there.
constexpr uint8_t kFreedPattern = 0xDD;

inline void forbid(const void* address, size_t size) noexcept {
#if defined(ZREPS_ARENA_ASAN)
    ASAN_POISON_MEMORY_REGION(address, size);
#else
    (void)address;
    (void)size;
#endif
}

inline void allow(const void* address, size_t size) noexcept {
#if defined(ZREPS_ARENA_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(address, size);
#else
    (void)address;
    (void)size;
#endif
}

// Finds the highest set bit at position `bit` or lower, or -1 when there is none. With word
// 0b10010 and bit 3 the mask is 0b1111, which leaves 0b0010, so the answer is 1. The test for zero
// also guarantees that the loop below ends.
inline int32_t highestBitAtOrBelow(uint64_t word, int32_t bit) noexcept {
    const uint64_t masked = bit >= 63 ? word : word & ((uint64_t{2} << bit) - 1);
    if (masked == 0) return -1;
    int32_t at = 63;
    while ((masked >> at) == 0) --at;
    return at;
}

}  // namespace

MemoryArena::~MemoryArena() {
    endCollection();
    for (int32_t at = 0; at < blockCount_; ++at) {
        // Forbidden marks belong to the addresses, not to the allocation, so they are lifted
        // before the kernel gets the room back.
        allow(blocks_[at].base, static_cast<size_t>(blocks_[at].size));
        zrFree(blocks_[at].base);
    }
}

// `block` must be a payload pointer as take returned it, since the header is found directly in
// front of it. Grants add up until the block is released; sweep then gives back to the budget only
// the size less the granted bytes, so a 64-byte block with 40 granted returns 24.
void MemoryArena::tieGrant(const void* block, int64_t bytes) noexcept {
    if (block == nullptr || bytes <= 0) return;
    Header* header = const_cast<Header*>(static_cast<const Header*>(block)) - 1;
    header->granted += static_cast<uint64_t>(bytes);
}

// Lists a block whose size and kind are already set. Sizes are multiples of 8, so each exact list
// holds one size: 24 bytes go to list 2, 520 would go to list 64, which is bit 0 of word 1. The
// bit in exactFull_ must be set exactly while its list is not empty, because takeFromLists trusts
// it and takes the head without a null check.
void MemoryArena::addFree(Header* header) noexcept {
    header->flags = 0;
    if (header->size <= static_cast<uint32_t>(kLargestExact)) {
        const int32_t list = static_cast<int32_t>(header->size / 8) - 1;
        header->next = exact_[list];
        exact_[list] = header;
        exactFull_[list / 64] |= uint64_t{1} << (list % 64);
    } else {
        header->next = larger_;
        larger_ = header;
    }
}

// Cuts `size` bytes off the front of the free block `header` and lists the
// rest (at least a header and 8 bytes) as free.
void MemoryArena::splitOff(Header* header, uint32_t size) noexcept {
    if (header->size == size) return;
    auto* rest = reinterpret_cast<Header*>(reinterpret_cast<uint8_t*>(header + 1) + size);
    // The new header lies inside the payload of a free block, which is forbidden; only the header
    // is opened, and the payload behind it stays closed.
    allow(rest, sizeof(Header));
    rest->size = header->size - size - static_cast<uint32_t>(sizeof(Header));
    rest->kind = BlockKind::Bytes;
    rest->spare = 0;
    addFree(rest);
    header->size = size;
}

// Searches for a larger block to cut, starting at the smallest size that leaves a valid rest, and
// then goes through the larger blocks, first fit. An exact match among the small sizes is not
// looked for here, as takeShared has already tried that list.
MemoryArena::Header* MemoryArena::takeFromLists(uint32_t size) noexcept {
    // A block of the same size is taken whole; a larger one only when what is
    // left of it can be a block too, so that a block is never larger than
    // what it was charged for.
    const uint32_t splittable = size + static_cast<uint32_t>(sizeof(Header)) + 8;
    for (int32_t list = static_cast<int32_t>(splittable / 8) - 1; list < kExactLists; ++list) {
        const uint64_t word = exactFull_[list / 64] >> (list % 64);
        if (word == 0) {
            // The whole rest of this word is empty, so the search jumps ahead. From list 70 this
            // sets 127, and the loop's increment continues at 128, the start of the next word.
            list = (list / 64 + 1) * 64 - 1;
            continue;
        }
        if ((word & 1) == 0) continue;
        Header* header = exact_[list];
        exact_[list] = header->next;
        if (exact_[list] == nullptr) exactFull_[list / 64] &= ~(uint64_t{1} << (list % 64));
        splitOff(header, size);
        return header;
    }
    // `link` points at the pointer that leads to the current block, so the head and a later block
    // are unlinked in the same way.
    for (Header** link = &larger_; *link != nullptr; link = &(*link)->next) {
        Header* header = *link;
        if (header->size != size && header->size < splittable) continue;
        *link = header->next;
        splitOff(header, size);
        return header;
    }
    return nullptr;
}

// The walks over headers must stop here, as the bytes beyond hold no headers. The record of the
// chunk in use keeps limit 0 until sealChunk, so chunkUsed_ is the only valid end for it.
int32_t MemoryArena::limitOf(const Block& block) const noexcept {
    return block.base == chunk_ ? chunkUsed_ : block.limit;
}

// The chunk in use is left for a new one: its unused tail becomes a free
// block when it can hold one.
void MemoryArena::sealChunk() noexcept {
    if (chunk_ == nullptr) return;
    for (int32_t at = 0; at < blockCount_; ++at) {
        Block& block = blocks_[at];
        if (block.base != chunk_) continue;
        const int32_t tail = chunkSize_ - chunkUsed_;
        // A tail too small for a header and 8 bytes is left outside the limit and is not used
        // again; otherwise the limit moves to the chunk's end, so that walks see the new free
        // block.
        block.limit = chunkUsed_;
        if (tail >= static_cast<int32_t>(sizeof(Header)) + 8) {
            auto* header = reinterpret_cast<Header*>(chunk_ + chunkUsed_);
            allow(header, sizeof(Header));
            header->size = static_cast<uint32_t>(tail) - static_cast<uint32_t>(sizeof(Header));
            header->kind = BlockKind::Bytes;
            header->spare = 0;
            addFree(header);
            block.limit = chunkSize_;
        }
        break;
    }
    chunk_ = nullptr;
}

// Opens a new chunk, doubling the size from kFirstChunkSize until kChunkSize is reached.
// chunkSize_ outlives sealChunk, so the growth carries on from the last chunk.
bool MemoryArena::startChunk() noexcept {
    if (blockCount_ >= kMostBlocks) {
        ++budgetRefusals_;
        return false;
    }
    const int32_t size = chunkSize_ == 0 ? kFirstChunkSize : chunkSize_ < kChunkSize ? chunkSize_ * 2 : kChunkSize;
    // Keeps all chunks together within one and a half times the held bytes plus the slack: with
    // 1000 bytes held, 1500 plus kChunkSlack. Past that, fragmented free room is not answered with
    // yet more chunks.
    if (chunkBytes_ + size > heldBytes_ + heldBytes_ / 2 + kChunkSlack) {
        ++budgetRefusals_;
        return false;
    }
    auto* base = static_cast<uint8_t*>(zrAllocate(size));
    if (base == nullptr) {
        kernelRefused_ = true;
        return false;
    }
    // Sealed only once the new memory is there, so a refusal leaves the old chunk in use. It must
    // also come before chunk_, chunkSize_ and chunkUsed_ are overwritten, since sealChunk reads
    // them.
    sealChunk();
    blocks_[blockCount_++] = Block{base, size, 0, false};
    chunkBytes_ += size;
    forbid(base, static_cast<size_t>(size));
    chunk_ = base;
    chunkSize_ = size;
    chunkUsed_ = 0;
    return true;
}

// Tries the cheapest source first: a free block of exactly this size, then the chunk's tail, then
// cutting a larger free block, and a new chunk last. `size` must be a multiple of 8 and at least
// 8.
MemoryArena::Header* MemoryArena::takeShared(uint32_t size) noexcept {
    if (size <= static_cast<uint32_t>(kLargestExact)) {
        const int32_t list = static_cast<int32_t>(size / 8) - 1;
        if (Header* header = exact_[list]; header != nullptr) {
            exact_[list] = header->next;
            if (exact_[list] == nullptr) exactFull_[list / 64] &= ~(uint64_t{1} << (list % 64));
            return header;
        }
    }
    const int64_t needed = static_cast<int64_t>(sizeof(Header)) + size;
    if (chunk_ == nullptr || chunkUsed_ + needed > chunkSize_) {
        if (Header* header = takeFromLists(size); header != nullptr) return header;
        // The room is not checked again after this, so even a chunk of kFirstChunkSize must hold a
        // header and the largest shared block.
        if (!startChunk()) return nullptr;
    }
    auto* header = reinterpret_cast<Header*>(chunk_ + chunkUsed_);
    allow(header, sizeof(Header));
    header->size = size;
    chunkUsed_ += static_cast<int32_t>(needed);
    return header;
}

// Returns the payload, or null on refusal. kernelRefused_ tells afterwards whether the kernel was
// the cause; refusals by the limits are counted in budgetRefusals_, and a negative size sets
// neither. Blocks above kLargestShared get a kernel block of their own.
void* MemoryArena::take(int64_t size, BlockKind kind, bool zeroed) noexcept {
    kernelRefused_ = false;
    if (size < 0) return nullptr;
    // Rounds up to a multiple of 8: 13 becomes 16, and 0 becomes 8, so that even an empty request
    // gets an address of its own.
    const int64_t rounded = size == 0 ? 8 : (size + 7) & ~int64_t{7};
    if (rounded > budgetLeft_) {
        ++budgetRefusals_;
        return nullptr;
    }
    Header* header = nullptr;
    if (rounded > kLargestShared) {
        const int64_t whole = rounded + static_cast<int64_t>(sizeof(Header));
        if (blockCount_ >= kMostBlocks || whole > INT32_MAX) {
            ++budgetRefusals_;
            return nullptr;
        }
        auto* base = static_cast<uint8_t*>(zrAllocate(static_cast<int32_t>(whole)));
        if (base == nullptr) {
            kernelRefused_ = true;
            return nullptr;
        }
        blocks_[blockCount_++] = Block{base, static_cast<int32_t>(whole), 0, true};
        header = reinterpret_cast<Header*>(base);
        header->size = static_cast<uint32_t>(rounded);
    } else {
        header = takeShared(static_cast<uint32_t>(rounded));
        if (header == nullptr) return nullptr;
    }
    header->flags = kInUse;
    header->kind = kind;
    header->spare = 0;
    header->granted = 0;
    void* payload = header + 1;
    allow(payload, header->size);
    // The kernel's blocks hold whatever they held, and so does room used
    // again: what is to be zero is cleared here.
    if (zeroed) std::memset(payload, 0, header->size);
    // The budget and the collection countdown are charged for the payload alone, while heldBytes_
    // includes the header; sweep reverses the charges in the same terms. The countdown is only
    // lowered here, and take starts no collection itself.
    budgetLeft_ -= header->size;
    heldBytes_ += header->size + static_cast<int64_t>(sizeof(Header));
    untilCollection_ -= header->size;
    taken_ += header->size;
    return payload;
}

// ---- collection --------------------------------------------------------------

bool MemoryArena::beginCollection() noexcept {
    // Builds the tables that mark needs to find a block from an address. The order is
    // beginCollection, mark for what is reachable, forEachMarked if wanted, then sweep, with no
    // take in between: a block carved out later may have no bit, so mark would miss it and sweep
    // would release it. After a false result sweep must not run, because mark then refuses every
    // address and only Kept blocks would survive.
    endCollection();
    int64_t words = 0;
    for (int32_t at = 0; at < blockCount_; ++at)
        if (!blocks_[at].large) words += (blocks_[at].size / 8 + 63) / 64;
    // One bit stands for 8 bytes of a chunk, rounded up to whole words: 1000 bytes need 125 bits,
    // hence 2 words. The 8 bytes added below cover the alignment of the bitmap behind the regions.
    const int64_t regionBytes = int64_t{blockCount_} * static_cast<int64_t>(sizeof(Region));
    const int64_t bytes = regionBytes + words * 8 + 8;
    if (bytes > INT32_MAX) return false;
    auto* tables = static_cast<uint8_t*>(zrAllocate(static_cast<int32_t>(bytes)));
    if (tables == nullptr) return false;
    collectionTables_ = tables;
    regions_ = reinterpret_cast<Region*>(tables);
    bitmap_ = reinterpret_cast<uint64_t*>(tables + ((regionBytes + 7) & ~int64_t{7}));
    std::memset(bitmap_, 0, static_cast<size_t>(words * 8));
    int32_t word = 0;
    for (int32_t at = 0; at < blockCount_; ++at) {
        const Block& block = blocks_[at];
        Region& region = regions_[at];
        region.begin = reinterpret_cast<uintptr_t>(block.base);
        region.end = region.begin + static_cast<uintptr_t>(block.size);
        region.block = at;
        region.bitmapWord = block.large ? -1 : word;
        if (block.large) continue;
        const int32_t limit = limitOf(block);
        for (int32_t offset = 0; offset < limit;) {
            const auto* header = reinterpret_cast<const Header*>(block.base + offset);
            // The bit marks the start of the payload, not of the header, so an address inside a
            // header finds the block before it and fails the size check in mark.
            const int32_t bit = (offset + static_cast<int32_t>(sizeof(Header))) / 8;
            bitmap_[word + bit / 64] |= uint64_t{1} << (bit % 64);
            offset += static_cast<int32_t>(sizeof(Header) + header->size);
        }
        word += (block.size / 8 + 63) / 64;
    }
    regionCount_ = blockCount_;
    // Sorted by address for the binary search in mark. Each region carries its own bitmapWord, so
    // the new order does not disturb the bitmap.
    std::sort(regions_, regions_ + regionCount_, [](const Region& a, const Region& b) { return a.begin < b.begin; });
    return true;
}

// Accepts an address anywhere inside a payload. True means that the block was marked just now and
// has contents to follow, with the outputs filled in; a block already marked gives false, which
// ends cycles. Blocks of other kinds are marked too but also give false, as there is nothing in
// them to follow.
bool MemoryArena::mark(const void* address, BlockKind* kind, uint8_t** payload, uint32_t* size) noexcept {
    if (regions_ == nullptr || address == nullptr) return false;
    const auto at = reinterpret_cast<uintptr_t>(address);
    int32_t low = 0, high = regionCount_ - 1, found = -1;
    while (low <= high) {
        const int32_t middle = low + (high - low) / 2;
        if (regions_[middle].begin <= at) {
            found = middle;
            low = middle + 1;
        } else {
            high = middle - 1;
        }
    }
    // The search gives the last region that begins at or below the address; the address may still
    // lie in the gap behind it.
    if (found < 0 || at >= regions_[found].end) return false;
    const Region& region = regions_[found];
    Header* header = nullptr;
    if (region.bitmapWord < 0) {
        header = reinterpret_cast<Header*>(region.begin);
        if (at < region.begin + sizeof(Header)) return false;
    } else {
        const auto bit = static_cast<int32_t>((at - region.begin) / 8);
        int32_t start = -1;
        // Walks back to the nearest payload start. Offset 1000 is bit 125, so word 1 is searched
        // from bit 61 down, then word 0 from bit 63.
        for (int32_t word = bit / 64; word >= 0 && start < 0; --word) {
            const int32_t top = highestBitAtOrBelow(bitmap_[region.bitmapWord + word], word == bit / 64 ? bit % 64 : 63);
            if (top >= 0) start = word * 64 + top;
        }
        if (start < 0) return false;
        header = reinterpret_cast<Header*>(region.begin + static_cast<uintptr_t>(start) * 8) - 1;
    }
    const auto begin = reinterpret_cast<uintptr_t>(header + 1);
    if (at >= begin + header->size) return false;  // between blocks: nothing of any block
    if ((header->flags & kInUse) == 0 || (header->flags & kMarked) != 0) return false;
    header->flags |= kMarked;
    if (header->kind != BlockKind::Objects && header->kind != BlockKind::Dictionary) return false;
    *kind = header->kind;
    *payload = reinterpret_cast<uint8_t*>(header + 1);
    *size = header->size;
    return true;
}

// Visits the marked blocks of the kinds that mark reports. It has to run before sweep, which
// clears the marks.
void MemoryArena::forEachMarked(void (*visit)(void*, BlockKind, uint8_t*, uint32_t), void* context) noexcept {
    auto consider = [&](Header* header) {
        if ((header->flags & (kInUse | kMarked)) != (kInUse | kMarked)) return;
        if (header->kind != BlockKind::Objects && header->kind != BlockKind::Dictionary) return;
        visit(context, header->kind, reinterpret_cast<uint8_t*>(header + 1), header->size);
    };
    for (int32_t at = 0; at < blockCount_; ++at) {
        const Block& block = blocks_[at];
        if (block.large) {
            consider(reinterpret_cast<Header*>(block.base));
            continue;
        }
        const int32_t limit = limitOf(block);
        for (int32_t offset = 0; offset < limit;) {
            auto* header = reinterpret_cast<Header*>(block.base + offset);
            offset += static_cast<int32_t>(sizeof(Header) + header->size);
            consider(header);
        }
    }
}

// Releases every block in use that is neither marked nor Kept, and returns the payload bytes that
// remain. Old list links cannot survive, since joining neighbours swallows headers they point at.
// Large blocks go back to the kernel; chunks stay with the arena even when wholly free.
int64_t MemoryArena::sweep() noexcept {
    int64_t held = 0;
    auto release = [&](Header* header) {
        budgetLeft_ += static_cast<int64_t>(header->size) - static_cast<int64_t>(header->granted);
        heldBytes_ -= header->size + static_cast<int64_t>(sizeof(Header));
        header->flags = 0;
    };
    // The free lists are made again from what the walk finds, neighbours joined.
    std::memset(exact_, 0, sizeof exact_);
    std::memset(exactFull_, 0, sizeof exactFull_);
    larger_ = nullptr;
    // Runs backwards because a released large block is replaced by the last record: that one has
    // already been swept, so none is skipped or swept twice.
    for (int32_t at = blockCount_ - 1; at >= 0; --at) {
        Block& block = blocks_[at];
        if (block.large) {
            auto* header = reinterpret_cast<Header*>(block.base);
            if ((header->flags & kMarked) != 0 || header->kind == BlockKind::Kept) {
                header->flags &= static_cast<uint8_t>(~kMarked);
                held += header->size;
                continue;
            }
            release(header);
            allow(block.base, static_cast<size_t>(block.size));
            zrFree(block.base);
            blocks_[at] = blocks_[--blockCount_];
            continue;
        }
        const int32_t limit = limitOf(block);
        Header* run = nullptr;  // the first of the free blocks before `offset`
        auto endRun = [&](uint8_t* end) {
            if (run == nullptr) return;
            // The joined block reaches from behind the first header to `end`, so the headers of
            // the other free blocks in between become payload.
            run->size = static_cast<uint32_t>(end - reinterpret_cast<uint8_t*>(run + 1));
            run->kind = BlockKind::Bytes;
            run->spare = 0;
            forbid(run + 1, run->size);
            addFree(run);
            run = nullptr;
        };
        for (int32_t offset = 0; offset < limit;) {
            auto* header = reinterpret_cast<Header*>(block.base + offset);
            offset += static_cast<int32_t>(sizeof(Header) + header->size);
            const bool inUse = (header->flags & kInUse) != 0;
            if (inUse && ((header->flags & kMarked) != 0 || header->kind == BlockKind::Kept)) {
                header->flags &= static_cast<uint8_t>(~kMarked);
                held += header->size;
                endRun(reinterpret_cast<uint8_t*>(header));
                continue;
            }
            if (inUse) {
                release(header);
                // Only a block that was in use is overwritten, as the payload of one already free
                // may be forbidden. endRun closes the room afterwards, so this write must come
                // first.
                std::memset(header + 1, kFreedPattern, header->size);
            }
            if (run == nullptr) run = header;
        }
        if (run != nullptr && block.base == chunk_) {
            // Free room at the end of the chunk in use goes back to its tail.
            chunkUsed_ = static_cast<int32_t>(reinterpret_cast<uint8_t*>(run) - chunk_);
            // The run's own header is forbidden as well, because this room is no longer a block;
            // takeShared opens it again when it cuts from the tail.
            forbid(run, static_cast<size_t>(chunkSize_ - chunkUsed_));
            run = nullptr;
        }
        endRun(block.base + limit);
    }
    endCollection();
    // The next collection is due after half of what survived or half of the remaining budget,
    // whichever is less, but not before leastGap_. With 8,000,000 bytes held and 2,000,000 left,
    // the gap is 1,000,000.
    int64_t gap = std::min(held / 2, budgetLeft_ / 2);
    if (gap < leastGap_) gap = leastGap_;
    untilCollection_ = gap;
    return held;
}

// May be called at any time, also twice: beginCollection uses it to drop tables left by a
// collection that was never swept. With regions_ null, mark refuses every address.
void MemoryArena::endCollection() noexcept {
    if (collectionTables_ != nullptr) zrFree(collectionTables_);
    collectionTables_ = nullptr;
    regions_ = nullptr;
    bitmap_ = nullptr;
    regionCount_ = 0;
}

}  // namespace zreps::wide
