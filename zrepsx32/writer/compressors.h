// The compressing stages of the data chain: Flate (libdeflate's where the
// build found it, else zlib's deflate, with a fixed window and the kernel's
// memory either way), RunLength, the PostScript filter that TIFF knows as
// PackBits, and LZW.
#pragma once

#include "zrepsx32/writer/byte_stage.h"
#include "zrepsx32/writer/worker_threads.h"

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
// With libdeflate only `level` counts, as libdeflate's level (1 to 9), which
// the writer takes from the trial.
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
// The levels libdeflate may compress at, lowest first; which one a stream
// gets is chosen by content, on a sample (see FlateCompressor::startTrial).
constexpr int32_t kDeflateLevels[] = {6, 7, 8};
constexpr int32_t kDeflateLevelCount = 3;
#else
constexpr int32_t kDeflateLevelCount = 1;  // zlib's: DeflateSettings::level
#endif

// Input of one chunk of the Flate stage. Each chunk is compressed on its own,
// so that chunks can be compressed at once on several threads, and its blocks
// are joined to the stream's; with zlib each chunk's matches still reach into
// the 32 KiB before it, with libdeflate they start afresh (about 0.6% larger
// on photographs than one stream).
constexpr int32_t kDeflateChunkSize = 1 << 18;
// Bytes of the stream in front of a chunk that zlib is given as its dictionary.
constexpr int32_t kDeflateDictionarySize = 1 << 15;

// Threads of its own the Flate stage compresses on, at most, and chunks it
// holds at most: one being filled and one waiting to be written beside those
// being compressed.
constexpr int32_t kMostFlateWorkers = 4;
constexpr int32_t kMostFlateChunks = kMostFlateWorkers + 2;

// The worker threads a save's Flate stage takes: one a processor, at most
// kMostFlateWorkers, and none of its own (all on the caller's thread) on a
// single processor.
int32_t defaultFlateWorkers() noexcept;

// Flate as one zlib stream made of chunks compressed independently: every
// chunk's last block but the stream's own has its final-block bit cleared,
// and the chunks' bits are joined without padding between them, behind one
// zlib header and before the Adler-32 of all the data (the chunks' own sums
// combined). The bytes are the same whatever the number of threads: chunks
// are cut at fixed offsets and compressed alike on any thread, and written in
// their order. Every block of memory and every compressor is taken from the
// kernel by start() on the caller's thread; workers only compress.
class FlateCompressor final : public ByteStage {
public:
    // `block` holds kDeflateBlockSize bytes and outlives the stage.
    FlateCompressor(ByteStage& next, uint8_t* block) noexcept : next_(next), block_(block) {}
    ~FlateCompressor();
    FlateCompressor(const FlateCompressor&) = delete;
    FlateCompressor& operator=(const FlateCompressor&) = delete;

    // Compresses at settings.level (with libdeflate one of kDeflateLevels) on
    // up to `workers` threads of its own, started once the data outgrows one
    // chunk; 0 compresses on the caller's thread. FLT_OK, or FLT_ERR_MEMORY
    // when the chunks or compressors cannot be had.
    int32_t start(const DeflateSettings& settings, int32_t workers) noexcept;
    // Measures instead, on the caller's thread: what it is given is
    // compressed at every level the build offers and nothing is handed on
    // (finish() still finishes the next stage). After finish(), trialLevel()
    // is the lowest level whose size is within 1% of the highest level's, and
    // trialSize() the compressed size at that level.
    int32_t startTrial(const DeflateSettings& settings) noexcept;
    int32_t trialLevel() const noexcept;
    int64_t trialSize() const noexcept;

    void put(const uint8_t* bytes, int32_t count) noexcept override;
    void finish() noexcept override;
    int32_t status() const noexcept override;

    // One chunk, from being filled to being written.
    struct Chunk {
        uint8_t* memory = nullptr;  // the dictionary, the input, the output
        uint8_t* input = nullptr;   // kDeflateChunkSize bytes
        int32_t inputUsed = 0;
        int32_t dictionaryUsed = 0;  // bytes just before `input` that precede it in the stream
        uint8_t* output = nullptr;
        int64_t outputBits = 0;
        int64_t finalBlockBit = -1;  // the final-block bit to clear, -1 for none
        bool byteAligned = false;    // the output must start on a byte of the stream
        uint32_t adler = 1;
        int64_t levelSizes[kDeflateLevelCount] = {};  // trials only
        bool last = false;
        bool done = false;
        int32_t failure = 0;
    };

    // One thread's compressor, with what it needs to find a chunk's last block.
    struct Coder {
#if ZREPS_DEFLATE_LIBDEFLATE
        struct libdeflate_compressor* compressors[kDeflateLevelCount] = {};
        z_stream finder{};  // raw inflate, to find a chunk's last block
        bool finderReady = false;
#else
        z_stream stream{};
        bool streamReady = false;
#endif
    };

private:
    int32_t allocate(const DeflateSettings& settings, int32_t coders, int32_t chunks, bool trial) noexcept;
    void submit(bool last) noexcept;
    void startWorkers() noexcept;
    void emitOldest() noexcept;
    void stopWorkers() noexcept;
    static void workerMain(void* self) noexcept;
    void work(int32_t coder) noexcept;
    void compress(Coder& coder, Chunk& chunk) noexcept;
    void putBits(const uint8_t* bytes, int64_t bitCount) noexcept;
    void putByte(uint8_t byte) noexcept;

    ByteStage& next_;
    uint8_t* block_;
    int32_t blockUsed_ = 0;
    uint64_t bits_ = 0;  // pending output bits, the earliest lowest
    int32_t bitCount_ = 0;
    uint32_t adler_ = 1;
    DeflateSettings settings_{};
    bool trial_ = false;
    int64_t trialSizes_[kDeflateLevelCount] = {};
    int32_t outputCapacity_ = 0;

    Chunk chunks_[kMostFlateChunks];
    int32_t chunkCount_ = 0;
    Coder coders_[kMostFlateWorkers];
    int32_t coderCount_ = 0;
    WorkerThread threads_[kMostFlateWorkers];
    int32_t threadCount_ = 0;
    int32_t nextCoder_ = 0;  // the coder the next worker to start takes
    bool workersTried_ = false;
    // Chunks submitted, taken by a worker and written, counted from the
    // stream's start; chunk n is chunks_[n % chunkCount_]. Guarded by lock_
    // while workers run.
    int64_t submitted_ = 0;
    int64_t taken_ = 0;
    int64_t written_ = 0;
    bool stopping_ = false;
    ThreadLock lock_;
    ThreadSignal workReady_;
    ThreadSignal chunkDone_;

    bool started_ = false;
    int32_t failure_ = 0;
};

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
