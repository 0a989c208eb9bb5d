// Flate and RunLength compression for the data chain.
#include "zrepsx32/writer/compressors.h"

#include "frame/filter_abi.h"
#include "frame/kernel.h"

#include <climits>
#include <cstring>

#if ZREPS_DEFLATE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace zreps::wide {

namespace {

// zlib's memory comes from the kernel like every other block of the module.
voidpf kernelAllocate(voidpf, uInt items, uInt size) {
    const uint64_t bytes = static_cast<uint64_t>(items) * size;
    if (bytes == 0 || bytes > INT32_MAX) return Z_NULL;
    return zrAllocate(static_cast<int32_t>(bytes));
}

void kernelFree(voidpf, voidpf block) { zrFree(block); }

}  // namespace

#if ZREPS_DEFLATE_LIBDEFLATE

namespace {

void* libdeflateAllocate(size_t bytes) {
    if (bytes == 0 || bytes > INT32_MAX) return nullptr;
    return zrAllocate(static_cast<int32_t>(bytes));
}

void libdeflateFree(void* block) {
    if (block != nullptr) zrFree(block);
}

// How often the level is tried again, in chunks.
constexpr int64_t kLevelTrialEvery = 32;

}  // namespace

FlateCompressor::~FlateCompressor() {
    for (libdeflate_compressor*& compressor : compressors_) libdeflate_free_compressor(compressor);
    if (finderReady_) inflateEnd(&finder_);
    if (packed_ != nullptr) zrFree(packed_);
    if (chunk_ != nullptr) zrFree(chunk_);
}

int32_t FlateCompressor::start(const DeflateSettings&) noexcept {
    // The library is the module's own copy, so its allocator is the module's
    // too; set once, however many threads of the host save at a time.
    static const bool allocatorSet = (libdeflate_set_memory_allocator(libdeflateAllocate, libdeflateFree), true);
    (void)allocatorSet;
    failure_ = FLT_ERR_MEMORY;
    chunk_ = static_cast<uint8_t*>(zrAllocate(kDeflateChunkSize));
    if (chunk_ == nullptr) return failure_;
    for (int32_t i = 0; i < kDeflateLevelCount; ++i) {
        compressors_[i] = libdeflate_alloc_compressor(kDeflateLevels[i]);
        if (compressors_[i] == nullptr) return failure_;
    }
    const size_t bound = libdeflate_deflate_compress_bound(compressors_[kDeflateLevelCount - 1], kDeflateChunkSize);
    if (bound > INT32_MAX) return failure_;
    packedCapacity_ = static_cast<int32_t>(bound);
    packed_ = static_cast<uint8_t*>(zrAllocate(packedCapacity_));
    if (packed_ == nullptr) return failure_;
    finder_.zalloc = kernelAllocate;
    finder_.zfree = kernelFree;
    finder_.opaque = Z_NULL;
    if (inflateInit2(&finder_, -15) != Z_OK) return failure_;
    finderReady_ = true;
    failure_ = 0;
    started_ = true;
    // The zlib header: deflate, a 32 KiB window, the maximum compression level.
    putByte(0x78);
    putByte(0xDA);
    return FLT_OK;
}

void FlateCompressor::put(const uint8_t* bytes, int32_t count) noexcept {
    if (!started_ || failure_ != 0) return;
    while (count > 0) {
        int32_t taken = kDeflateChunkSize - chunkUsed_ < count ? kDeflateChunkSize - chunkUsed_ : count;
        std::memcpy(chunk_ + chunkUsed_, bytes, static_cast<size_t>(taken));
        chunkUsed_ += taken;
        bytes += taken;
        count -= taken;
        // A full chunk waits for the next byte: the last chunk is known only at finish().
        if (chunkUsed_ == kDeflateChunkSize && count > 0) compressChunk(false);
    }
}

// The index of the level for the chunk in hand: the lowest whose size is
// within 2% of the highest level's.
int32_t FlateCompressor::chooseLevel() noexcept {
    size_t sizes[kDeflateLevelCount] = {};
    for (int32_t i = kDeflateLevelCount - 1; i >= 0; --i)
        sizes[i] = libdeflate_deflate_compress(compressors_[i], chunk_, static_cast<size_t>(chunkUsed_), packed_,
                                               static_cast<size_t>(packedCapacity_));
    trialLowestSize_ = sizes[0];
    const size_t best = sizes[kDeflateLevelCount - 1];
    for (int32_t i = 0; i < kDeflateLevelCount; ++i)
        if (sizes[i] != 0 && sizes[i] * 100 <= best * 102) return i;
    return kDeflateLevelCount - 1;
}

void FlateCompressor::compressChunk(bool last) noexcept {
    if (failure_ != 0) return;
    adler_ = static_cast<uint32_t>(adler32(adler_, chunk_, static_cast<uInt>(chunkUsed_)));
    size_t packed = 0;
    if (chunks_ % kLevelTrialEvery == 0 && chunkUsed_ > 0) {
        level_ = chooseLevel();
        // The trial's last compression, at the lowest level, is still in packed_.
        if (level_ == 0) packed = trialLowestSize_;
    }
    ++chunks_;
    if (packed == 0)
        packed = libdeflate_deflate_compress(compressors_[level_], chunk_, static_cast<size_t>(chunkUsed_), packed_,
                                             static_cast<size_t>(packedCapacity_));
    chunkUsed_ = 0;
    if (packed == 0) {
        failure_ = FLT_ERR_FORMAT;  // the bound is libdeflate's own: never happens
        return;
    }
    // Where the chunk's last block begins and where its data ends, in bits:
    // inflate stops at every block boundary when asked to.
    uint8_t scratch[4096];
    inflateReset(&finder_);
    finder_.next_in = packed_;
    finder_.avail_in = static_cast<uInt>(packed);
    int64_t lastBlock = 0;
    int64_t end = -1;
    for (;;) {
        finder_.next_out = scratch;
        finder_.avail_out = sizeof scratch;
        const int result = inflate(&finder_, Z_BLOCK);
        // data_type holds the bits read ahead below 64, not always below 8.
        const int64_t position = static_cast<int64_t>(finder_.total_in) * 8 - (finder_.data_type & 63);
        if (result == Z_MEM_ERROR) {
            failure_ = FLT_ERR_MEMORY;  // zlib takes its window at the first inflate
            return;
        }
        if (result != Z_OK && result != Z_BUF_ERROR && result != Z_STREAM_END) break;
        // At a block's end: before the last block's header, or (marked last)
        // right after the last block's end code, ahead of the padding bits
        // that inflate then skips.
        if ((finder_.data_type & 128) != 0) {
            if ((finder_.data_type & 64) == 0) {
                lastBlock = position;
            } else {
                end = position;
            }
        }
        if (result == Z_STREAM_END || (result == Z_BUF_ERROR && finder_.avail_in == 0)) break;
    }
    if (end < 0) {
        failure_ = FLT_ERR_FORMAT;
        return;
    }
    if (!last) packed_[lastBlock / 8] = static_cast<uint8_t>(packed_[lastBlock / 8] & ~(1u << (lastBlock % 8)));
    // A stored block inside the chunk pads to a byte boundary counted from the
    // chunk's start, so the chunk must start on one: the stream before it is
    // brought there by an empty stored block, as zlib's sync flush does.
    if (bitCount_ > 0) {
        const uint8_t emptyStoredBlock[5] = {0, 0, 0, 0xFF, 0xFF};  // header bits 000, padding, LEN 0, NLEN
        putBits(emptyStoredBlock, 3);
        if (bitCount_ > 0) putBits(emptyStoredBlock, 8 - bitCount_);
        putBits(emptyStoredBlock + 1, 32);
    }
    putBits(packed_, end);
}

void FlateCompressor::putByte(uint8_t byte) noexcept {
    block_[blockUsed_++] = byte;
    if (blockUsed_ == kDeflateBlockSize) {
        next_.put(block_, blockUsed_);
        blockUsed_ = 0;
    }
}

// Appends the first `bitCount` bits of `bytes`, lowest bit first, behind the
// bits pending.
void FlateCompressor::putBits(const uint8_t* bytes, int64_t bitCount) noexcept {
    const int64_t whole = bitCount / 8;
    if (bitCount_ == 0) {
        for (int64_t i = 0; i < whole;) {
            int64_t room = kDeflateBlockSize - blockUsed_;
            int64_t count = whole - i < room ? whole - i : room;
            std::memcpy(block_ + blockUsed_, bytes + i, static_cast<size_t>(count));
            blockUsed_ += static_cast<int32_t>(count);
            i += count;
            if (blockUsed_ == kDeflateBlockSize) {
                next_.put(block_, blockUsed_);
                blockUsed_ = 0;
            }
        }
    } else {
        for (int64_t i = 0; i < whole; ++i) {
            bits_ |= static_cast<uint64_t>(bytes[i]) << bitCount_;
            putByte(static_cast<uint8_t>(bits_));
            bits_ >>= 8;
        }
    }
    const int32_t rest = static_cast<int32_t>(bitCount % 8);
    if (rest > 0) {
        bits_ |= static_cast<uint64_t>(bytes[whole] & ((1u << rest) - 1)) << bitCount_;
        bitCount_ += rest;
        if (bitCount_ >= 8) {
            putByte(static_cast<uint8_t>(bits_));
            bits_ >>= 8;
            bitCount_ -= 8;
        }
    }
}

void FlateCompressor::finish() noexcept {
    if (started_ && failure_ == 0) {
        compressChunk(true);
        if (failure_ == 0) {
            if (bitCount_ > 0) putByte(static_cast<uint8_t>(bits_));
            bits_ = 0;
            bitCount_ = 0;
            for (int shift = 24; shift >= 0; shift -= 8) putByte(static_cast<uint8_t>(adler_ >> shift));
            if (blockUsed_ > 0) next_.put(block_, blockUsed_);
            blockUsed_ = 0;
        }
    }
    next_.finish();
}

int32_t FlateCompressor::status() const noexcept { return failure_ != 0 ? failure_ : next_.status(); }

#else

FlateCompressor::~FlateCompressor() {
    if (started_) deflateEnd(&stream_);
}

int32_t FlateCompressor::start(const DeflateSettings& settings) noexcept {
    stream_.zalloc = kernelAllocate;
    stream_.zfree = kernelFree;
    stream_.opaque = Z_NULL;
    int result = deflateInit2(&stream_, settings.level, Z_DEFLATED, settings.windowBits, settings.memLevel,
                              settings.strategy);
    if (result != Z_OK) {
        failure_ = result == Z_MEM_ERROR ? FLT_ERR_MEMORY : FLT_ERR_FORMAT;
        return failure_;
    }
    started_ = true;
    if (settings.maxChain > 0)
        deflateTune(&stream_, settings.goodLength, settings.maxLazy, settings.niceLength, settings.maxChain);
    stream_.next_out = block_;
    stream_.avail_out = kDeflateBlockSize;
    return FLT_OK;
}

void FlateCompressor::run(int flush) noexcept {
    for (;;) {
        int result = deflate(&stream_, flush);
        if (result == Z_STREAM_ERROR) {
            failure_ = FLT_ERR_FORMAT;
            return;
        }
        const bool full = stream_.avail_out == 0;
        if (full || (flush == Z_FINISH && stream_.avail_out < static_cast<uInt>(kDeflateBlockSize))) {
            next_.put(block_, kDeflateBlockSize - static_cast<int32_t>(stream_.avail_out));
            stream_.next_out = block_;
            stream_.avail_out = kDeflateBlockSize;
        }
        if (flush == Z_FINISH) {
            if (result == Z_STREAM_END) return;
        } else if (stream_.avail_in == 0 && !full) {
            return;
        }
    }
}

void FlateCompressor::put(const uint8_t* bytes, int32_t count) noexcept {
    if (!started_ || failure_ != 0 || count <= 0) return;
    stream_.next_in = const_cast<Bytef*>(bytes);
    stream_.avail_in = static_cast<uInt>(count);
    run(Z_NO_FLUSH);
}

void FlateCompressor::finish() noexcept {
    if (started_ && failure_ == 0) {
        stream_.next_in = Z_NULL;
        stream_.avail_in = 0;
        run(Z_FINISH);
    }
    next_.finish();
}

int32_t FlateCompressor::status() const noexcept { return failure_ != 0 ? failure_ : next_.status(); }

#endif

int32_t packBits(const uint8_t* bytes, int32_t count, uint8_t* packed) noexcept {
    int32_t out = 0;
    int32_t i = 0;
    while (i < count) {
        // A repeat of two is worth a run only when it does not split a literal
        // stretch; three or more always are.
        int32_t run = 1;
        while (i + run < count && run < kRunLengthMaximum && bytes[i + run] == bytes[i]) ++run;
        if (run >= 3 || (run == 2 && (i + 2 == count || i == 0))) {
            packed[out++] = static_cast<uint8_t>(257 - run);
            packed[out++] = bytes[i];
            i += run;
            continue;
        }
        // A literal stretch ends where a run of three begins.
        int32_t start = i;
        int32_t length = 0;
        while (i < count && length < kRunLengthMaximum) {
            if (i + 2 < count && bytes[i] == bytes[i + 1] && bytes[i] == bytes[i + 2]) break;
            ++i;
            ++length;
        }
        packed[out++] = static_cast<uint8_t>(length - 1);
        for (int32_t k = 0; k < length; ++k) packed[out++] = bytes[start + k];
    }
    return out;
}

void RunLengthCompressor::put(const uint8_t* bytes, int32_t count) noexcept {
    if (count <= 0) return;
    next_.put(packed_, packBits(bytes, count, packed_));
}

void RunLengthCompressor::finish() noexcept {
    const uint8_t endOfData = 128;
    next_.put(&endOfData, 1);
    next_.finish();
}

namespace {

constexpr uint32_t kLzwClear = 256;
constexpr uint32_t kLzwEndOfData = 257;
constexpr uint32_t kLzwFirstCode = 258;
// The decoder's table holds 4096 codes and runs one entry behind the encoder's,
// so the encoder clears when its own next code would be 4094.
constexpr uint32_t kLzwFullAt = 4094;

inline uint32_t lzwSlot(uint32_t key) noexcept { return (key * 2654435761u) >> (32 - 13); }

}  // namespace

LzwCompressor::LzwCompressor(ByteStage& next, uint8_t* memory) noexcept
    : next_(next), slotKeys_(reinterpret_cast<uint32_t*>(memory)),
      slotCodes_(reinterpret_cast<uint16_t*>(memory + kLzwHashSlots * 4)),
      block_(memory + kLzwHashSlots * 6) {}

void LzwCompressor::clearTable() noexcept {
    std::memset(slotKeys_, 0, static_cast<size_t>(kLzwHashSlots) * 4);
    nextCode_ = kLzwFirstCode;
    codeWidth_ = 9;
}

void LzwCompressor::putCode(uint32_t code) noexcept {
    bitBuffer_ = (bitBuffer_ << codeWidth_) | code;
    bitCount_ += codeWidth_;
    while (bitCount_ >= 8) {
        bitCount_ -= 8;
        block_[blockUsed_++] = static_cast<uint8_t>(bitBuffer_ >> bitCount_);
        if (blockUsed_ == kLzwBlockSize) {
            next_.put(block_, blockUsed_);
            blockUsed_ = 0;
        }
    }
    bitBuffer_ &= (1u << bitCount_) - 1;
}

// Records the string `key` stands for under the next code, then widens the
// codes or starts a fresh table exactly where the decoder will.
void LzwCompressor::addEntry(uint32_t key) noexcept {
    if (key != 0) {
        uint32_t slot = lzwSlot(key);
        while (slotKeys_[slot] != 0) slot = (slot + 1) & (kLzwHashSlots - 1);
        slotKeys_[slot] = key;
        slotCodes_[slot] = static_cast<uint16_t>(nextCode_);
    }
    ++nextCode_;
    if (nextCode_ == kLzwFullAt) {
        putCode(kLzwClear);
        clearTable();
    } else if (nextCode_ > (1u << codeWidth_) - 1) {
        ++codeWidth_;
    }
}

void LzwCompressor::put(const uint8_t* bytes, int32_t count) noexcept {
    if (!started_) {
        started_ = true;
        clearTable();
        putCode(kLzwClear);
    }
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t byte = bytes[i];
        if (prefix_ < 0) {
            prefix_ = static_cast<int32_t>(byte);
            continue;
        }
        const uint32_t key = ((static_cast<uint32_t>(prefix_) << 8) | byte) + 1;
        uint32_t slot = lzwSlot(key);
        while (slotKeys_[slot] != 0 && slotKeys_[slot] != key) slot = (slot + 1) & (kLzwHashSlots - 1);
        if (slotKeys_[slot] == key) {
            prefix_ = slotCodes_[slot];
            continue;
        }
        putCode(static_cast<uint32_t>(prefix_));
        addEntry(key);
        prefix_ = static_cast<int32_t>(byte);
    }
}

void LzwCompressor::finish() noexcept {
    if (!started_) {
        started_ = true;
        clearTable();
        putCode(kLzwClear);
    }
    if (prefix_ >= 0) {
        putCode(static_cast<uint32_t>(prefix_));
        // The decoder adds an entry for this last code too; its width follows.
        addEntry(0);
    }
    putCode(kLzwEndOfData);
    // The last byte is filled with zero bits.
    if (bitCount_ > 0) {
        block_[blockUsed_++] = static_cast<uint8_t>(bitBuffer_ << (8 - bitCount_));
        bitBuffer_ = 0;
        bitCount_ = 0;
    }
    if (blockUsed_ > 0) next_.put(block_, blockUsed_);
    blockUsed_ = 0;
    next_.finish();
}

}  // namespace zreps::wide
