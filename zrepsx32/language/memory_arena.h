// The evaluator's memory: blocks taken from the kernel (ordinal 174, whose
// blocks hold whatever they held) as the program asks for strings, arrays,
// dictionaries and names, up to a fixed total. Small requests share chunks;
// larger ones get a kernel block of their own. Every block carries a header
// that says how large it is and what it holds, so that a collector can mark
// what the program can still reach and give back the rest: `sweep` frees
// every block that was not marked since `beginCollection` and credits its
// bytes to the budget again, so the budget bounds what the program holds,
// not what it ever made. Freed room in the chunks is used again; freed
// blocks of their own go back to the kernel. Everything left is given back
// when the evaluation ends.
#pragma once

#include <cstdint>

namespace zreps::wide {

// What a block holds, for the collector: plain bytes, a run of objects
// (array elements, dictionary entries), one dictionary record, or bytes
// that live until the evaluation ends (the names' texts).
enum class BlockKind : uint8_t { Bytes, Objects, Dictionary, Kept };

class MemoryArena {
public:
    // `budgetBytes` is the most the program may hold at once.
    explicit MemoryArena(int64_t budgetBytes) noexcept : budgetLeft_(budgetBytes) {}
    ~MemoryArena();
    MemoryArena(const MemoryArena&) = delete;
    MemoryArena& operator=(const MemoryArena&) = delete;

    // Zeroed bytes, 8-byte aligned; null when the budget or the kernel refuses.
    void* allocate(int64_t size, BlockKind kind = BlockKind::Bytes) noexcept { return take(size, kind, true); }
    // The same, counted alike, but with whatever the bytes held: for tables
    // that are written before they are read.
    void* allocateUnset(int64_t size) noexcept { return take(size, BlockKind::Bytes, false); }
    // Why the last allocate returned null: true for the kernel, false for the budget.
    bool kernelRefused() const noexcept { return kernelRefused_; }
    int64_t budgetLeft() const noexcept { return budgetLeft_; }
    // How many requests the budget has refused so far.
    int32_t budgetRefusals() const noexcept { return budgetRefusals_; }
    // Raises the budget by `bytes`, for memory that data already read pays for.
    void grant(int64_t bytes) noexcept { budgetLeft_ += bytes; }
    // Ties `bytes` granted before to the block that starts at `block`, so
    // that the grant ends with the block: freeing it gives back what it was
    // charged and takes back what was granted for it.
    void tieGrant(const void* block, int64_t bytes) noexcept;

    // ---- collection ----
    // True once the program has taken enough since the last collection for
    // another to pay.
    bool collectionDue() const noexcept { return untilCollection_ < 0; }
    // Asks for the next collection after the least gap.
    void scheduleCollection() noexcept { untilCollection_ = leastGap_; }
    // The least a program takes between two collections: 64 KiB, so that a
    // short program never collects; tests and fuzzing ask for less, down to
    // 0 (a collection after every step that took memory), to put every path
    // through a collection.
    static constexpr int64_t kLeastCollectionGap = 64 * 1024;
    void setLeastCollectionGap(int64_t bytes) noexcept { leastGap_ = bytes < 0 ? 0 : bytes; }
    // Bytes taken since the last call, for the caller to charge the work.
    int64_t takeBytesTaken() noexcept {
        const int64_t taken = taken_;
        taken_ = 0;
        return taken;
    }
    // Prepares marking: false when the kernel cannot lend the tables it needs
    // (nothing is freed then, and nothing needs to be undone). Nothing may be
    // allocated from here to `sweep`: a block made in between would be freed.
    bool beginCollection() noexcept;
    // Marks the block that holds `address` (any byte of it). True when it was
    // not marked before and holds objects or a dictionary, whose content the
    // caller then marks in turn: *payload and *size describe it. Addresses
    // outside every block in use are ignored.
    bool mark(const void* address, BlockKind* kind, uint8_t** payload, uint32_t* size) noexcept;
    // Calls `visit` for every marked block that holds objects or a dictionary
    // (after the caller's list of blocks to scan overflowed).
    void forEachMarked(void (*visit)(void* context, BlockKind kind, uint8_t* payload, uint32_t size),
                       void* context) noexcept;
    // Frees every block in use that was not marked (the kept ones aside),
    // clears the marks and schedules the next collection. Returns the bytes
    // the program holds after it.
    int64_t sweep() noexcept;

private:
    struct Header {
        uint32_t size;   // payload bytes, a multiple of 8
        uint8_t flags;   // kInUse, kMarked
        BlockKind kind;
        uint16_t spare;
        union {
            uint64_t granted;  // in use: bytes granted for it
            Header* next;      // free: the next free block of its list
        };
    };
    static_assert(sizeof(Header) == 16, "headers are two words");
    static constexpr uint8_t kInUse = 1;
    static constexpr uint8_t kMarked = 2;

    struct Block {
        uint8_t* base;     // from the kernel
        int32_t size;      // bytes of it
        int32_t limit;     // a chunk: bytes covered by headers (the chunk in use: see chunkUsed_)
        bool large;        // a block of one request, its header at base
    };
    struct Region {  // a block's address range, sorted, for marking
        uintptr_t begin, end;
        int32_t block;
        int32_t bitmapWord;  // a chunk: where its payload starts begin in bitmap_
    };

    static constexpr int32_t kFirstChunkSize = 1 << 17;  // chunks double up to kChunkSize
    static constexpr int32_t kChunkSize = 1 << 20;
    static constexpr int32_t kLargestShared = 1 << 16;  // larger requests get a block of their own
    static constexpr int32_t kMostBlocks = 512;
    static constexpr int32_t kExactLists = 128;         // free lists of 8, 16, ... 1024 bytes
    static constexpr int32_t kLargestExact = kExactLists * 8;
    // Chunks are taken only while they hold at most half as much again as
    // the blocks in use, and 2 MiB: room freed and not used again (scattered
    // between blocks still in use) never makes the arena much larger than
    // what the program holds.
    static constexpr int64_t kChunkSlack = 2 * 1024 * 1024;

    void* take(int64_t size, BlockKind kind, bool zeroed) noexcept;
    Header* takeShared(uint32_t size) noexcept;
    Header* takeFromLists(uint32_t size) noexcept;
    bool startChunk() noexcept;
    void sealChunk() noexcept;
    void addFree(Header* header) noexcept;
    void splitOff(Header* header, uint32_t size) noexcept;
    int32_t limitOf(const Block& block) const noexcept;
    void endCollection() noexcept;

    int64_t budgetLeft_;
    int64_t heldBytes_ = 0;   // of the blocks in use, headers included
    int64_t chunkBytes_ = 0;  // of the chunks taken from the kernel
    int64_t leastGap_ = kLeastCollectionGap;
    int64_t untilCollection_ = kLeastCollectionGap;
    int64_t taken_ = 0;
    Block blocks_[kMostBlocks] = {};
    int32_t blockCount_ = 0;
    uint8_t* chunk_ = nullptr;
    int32_t chunkUsed_ = 0;
    int32_t chunkSize_ = 0;  // of the chunk in use
    Header* exact_[kExactLists] = {};
    uint64_t exactFull_[kExactLists / 64] = {};  // which exact lists hold a block
    Header* larger_ = nullptr;                   // free blocks above kLargestExact
    bool kernelRefused_ = false;
    int32_t budgetRefusals_ = 0;
    // While collecting: the regions, sorted, and a bit for every 8 bytes of
    // the chunks, set where a block's payload starts.
    Region* regions_ = nullptr;
    int32_t regionCount_ = 0;
    uint64_t* bitmap_ = nullptr;
    void* collectionTables_ = nullptr;
};

}  // namespace zreps::wide
