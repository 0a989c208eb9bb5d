// Flate and RunLength compression for the data chain.
#include "zrepsx32/writer/compressors.h"

#include "frame/filter_abi.h"
#include "frame/kernel.h"

#include <climits>
#include <cstring>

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
