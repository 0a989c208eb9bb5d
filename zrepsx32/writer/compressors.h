// The compressing stages of the data chain: Flate (libdeflate's where the
// build found it, else zlib's deflate, with a fixed window and the kernel's
// memory either way), RunLength, the PostScript filter that TIFF knows as
// PackBits, and LZW.
#pragma once

#include "zrepsx32/writer/byte_stage.h"

#include <zlib.h>

#include <cstddef>

#if ZREPS_DEFLATE_LIBDEFLATE
struct libdeflate_compressor;
#endif

namespace zreps::wide {

// zlib's settings for the writer, chosen by measurement on photographs and
// synthetic images: level 9 with the largest window and hash; Z_FILTERED, which
// suits predicted rows (photographs 3 to 8% smaller than the default strategy,
// synthetic images within 0.3%); and level 9's match search cut from 4096 to
// 1024 candidates, which costs under 1% in size and halves the time on large
// smooth images, where the long searches are spent.
struct DeflateSettings {
    int level = 9;
    int memLevel = 9;
    int windowBits = 15;
    int strategy = Z_FILTERED;
    // deflateTune's search limits; a maxChain of 0 keeps the level's own.
    int goodLength = 32;
    int maxLazy = 258;
    int niceLength = 258;
    int maxChain = 1024;
};

// Size of the Flate stage's output block.
constexpr int32_t kDeflateBlockSize = 16384;

#if ZREPS_DEFLATE_LIBDEFLATE

// Input a chunk of the libdeflate Flate stage holds: each is compressed on its
// own (its matches reach no further back than its start, which costs about
// 0.1% on photographs) and its blocks are joined to the stream's.
constexpr int32_t kDeflateChunkSize = 1 << 20;

// The levels libdeflate may compress at, lowest first; which one a chunk gets
// is chosen by content (see FlateCompressor).
constexpr int32_t kDeflateLevels[] = {6, 7, 8};
constexpr int32_t kDeflateLevelCount = 3;

// Flate through libdeflate, which compresses whole buffers: the data is cut
// into chunks, each compressed as raw deflate blocks; every chunk's last block
// but the stream's own has its final-block bit cleared, and the chunks' bits
// are joined without padding between them, behind one zlib header and before
// the Adler-32 of all the data: one zlib stream, as zlib's deflate would make.
// The level is the lowest whose compressed size on a trial chunk is within
// 2% of the highest's, tried on the first chunk and again every 32 chunks.
class FlateCompressor final : public ByteStage {
public:
    // `block` holds kDeflateBlockSize bytes and outlives the stage.
    FlateCompressor(ByteStage& next, uint8_t* block) noexcept : next_(next), block_(block) {}
    ~FlateCompressor();
    FlateCompressor(const FlateCompressor&) = delete;
    FlateCompressor& operator=(const FlateCompressor&) = delete;

    // FLT_OK, or FLT_ERR_MEMORY when the chunks or compressors cannot be had.
    int32_t start(const DeflateSettings& settings) noexcept;
    void put(const uint8_t* bytes, int32_t count) noexcept override;
    void finish() noexcept override;
    int32_t status() const noexcept override;

private:
    void compressChunk(bool last) noexcept;
    int32_t chooseLevel() noexcept;
    void putBits(const uint8_t* bytes, int64_t bitCount) noexcept;
    void putByte(uint8_t byte) noexcept;

    ByteStage& next_;
    uint8_t* block_;
    int32_t blockUsed_ = 0;
    uint8_t* chunk_ = nullptr;
    int32_t chunkUsed_ = 0;
    uint8_t* packed_ = nullptr;
    int32_t packedCapacity_ = 0;
    struct libdeflate_compressor* compressors_[kDeflateLevelCount] = {};
    int32_t level_ = kDeflateLevelCount - 1;
    size_t trialLowestSize_ = 0;
    int64_t chunks_ = 0;
    uint32_t adler_ = 1;
    uint64_t bits_ = 0;  // pending output bits, the earliest lowest
    int32_t bitCount_ = 0;
    z_stream finder_{};  // raw inflate, to find a chunk's last block
    bool finderReady_ = false;
    bool started_ = false;
    int32_t failure_ = 0;
};

#else

class FlateCompressor final : public ByteStage {
public:
    // `block` holds kDeflateBlockSize bytes and outlives the stage.
    FlateCompressor(ByteStage& next, uint8_t* block) noexcept : next_(next), block_(block) {}
    ~FlateCompressor();
    FlateCompressor(const FlateCompressor&) = delete;
    FlateCompressor& operator=(const FlateCompressor&) = delete;

    // FLT_OK, or FLT_ERR_MEMORY when zlib cannot get its window.
    int32_t start(const DeflateSettings& settings) noexcept;
    void put(const uint8_t* bytes, int32_t count) noexcept override;
    void finish() noexcept override;
    int32_t status() const noexcept override;

private:
    void run(int flush) noexcept;

    ByteStage& next_;
    uint8_t* block_;
    z_stream stream_{};
    bool started_ = false;
    int32_t failure_ = 0;
};

#endif

// Largest number of bytes RunLength packs into one run of either kind.
constexpr int32_t kRunLengthMaximum = 128;

// Packs `count` bytes into `packed`, which holds at least
// runLengthBound(count) bytes, and returns the packed length. No end marker.
int32_t packBits(const uint8_t* bytes, int32_t count, uint8_t* packed) noexcept;
constexpr int64_t runLengthBound(int64_t count) noexcept { return count + (count + 127) / 128; }

// RunLength over the whole stream, packed a row at a time (a run never crosses
// a row); finish() writes the end-of-data byte 128.
class RunLengthCompressor final : public ByteStage {
public:
    // `packed` holds runLengthBound(rowBytes) bytes; put() takes at most
    // rowBytes bytes at a time.
    RunLengthCompressor(ByteStage& next, uint8_t* packed) noexcept : next_(next), packed_(packed) {}
    void put(const uint8_t* bytes, int32_t count) noexcept override;
    void finish() noexcept override;
    int32_t status() const noexcept override { return next_.status(); }

private:
    ByteStage& next_;
    uint8_t* packed_;
};

// Bytes of working memory an LzwCompressor needs: its code table's hash and
// the block its codes are packed into.
constexpr int32_t kLzwHashSlots = 8192;  // a power of two, twice the 4096 codes
constexpr int32_t kLzwBlockSize = 4096;
constexpr int32_t kLzwMemory = kLzwHashSlots * 4 + kLzwHashSlots * 2 + kLzwBlockSize;

// LZW as PostScript's LZWDecode reads it with its default EarlyChange 1 (the
// TIFF variant): 9- to 12-bit codes packed from the most significant bit,
// a Clear code first and whenever the table fills, the end-of-data code last.
class LzwCompressor final : public ByteStage {
public:
    // `memory` holds kLzwMemory bytes and outlives the stage.
    LzwCompressor(ByteStage& next, uint8_t* memory) noexcept;
    void put(const uint8_t* bytes, int32_t count) noexcept override;
    void finish() noexcept override;
    int32_t status() const noexcept override { return next_.status(); }

private:
    void putCode(uint32_t code) noexcept;
    void clearTable() noexcept;
    void addEntry(uint32_t key) noexcept;

    ByteStage& next_;
    uint32_t* slotKeys_;    // (prefix << 8 | byte) + 1; 0 marks a free slot
    uint16_t* slotCodes_;
    uint8_t* block_;
    int32_t blockUsed_ = 0;
    uint32_t bitBuffer_ = 0;
    int32_t bitCount_ = 0;
    int32_t prefix_ = -1;   // the code of the string matched so far, -1 before the first byte
    uint32_t nextCode_ = 0;
    int32_t codeWidth_ = 9;
    bool started_ = false;
};

}  // namespace zreps::wide
