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

#if ZREPS_DEFLATE_LIBDEFLATE

void* libdeflateAllocate(size_t bytes) {
    if (bytes == 0 || bytes > INT32_MAX) return nullptr;
    return zrAllocate(static_cast<int32_t>(bytes));
}

void libdeflateFree(void* block) {
    if (block != nullptr) zrFree(block);
}

int32_t libdeflateLevel(int level) noexcept { return level < 1 ? 1 : level > 9 ? 9 : level; }

// A final stored block of one byte: inflating it makes zlib take its window,
// so that the workers' inflates never allocate.
constexpr uint8_t kOneByteStream[] = {0x01, 0x01, 0x00, 0xFE, 0xFF, 0x00};

#endif

uint32_t chunkAdler(const uint8_t* bytes, int32_t count) noexcept {
#if ZREPS_DEFLATE_LIBDEFLATE
    return libdeflate_adler32(1, bytes, static_cast<size_t>(count));
#else
    return static_cast<uint32_t>(adler32(1, bytes, static_cast<uInt>(count)));
#endif
}

}  // namespace

int32_t defaultFlateWorkers() noexcept {
    const int32_t processors = processorCount();
    if (processors <= 1) return 0;
    return processors < kMostFlateWorkers ? processors : kMostFlateWorkers;
}

FlateCompressor::~FlateCompressor() {
    stopWorkers();
    // Every coder, also one that start() left half made.
    for (Coder& coder : coders_) {
#if ZREPS_DEFLATE_LIBDEFLATE
        for (libdeflate_compressor*& compressor : coder.compressors) libdeflate_free_compressor(compressor);
        if (coder.finderReady) inflateEnd(&coder.finder);
#else
        if (coder.streamReady) deflateEnd(&coder.stream);
#endif
    }
    for (int32_t i = 0; i < chunkCount_; ++i)
        if (chunks_[i].memory != nullptr) zrFree(chunks_[i].memory);
}

int32_t FlateCompressor::start(const DeflateSettings& settings, int32_t workers) noexcept {
    if (workers < 0) workers = 0;
    if (workers > kMostFlateWorkers) workers = kMostFlateWorkers;
    // Without threads one chunk serves: it is written before it is filled again.
    return allocate(settings, workers > 0 ? workers : 1, workers > 0 ? workers + 2 : 1, false);
}

int32_t FlateCompressor::startTrial(const DeflateSettings& settings) noexcept {
    return allocate(settings, 1, 1, true);
}

int32_t FlateCompressor::allocate(const DeflateSettings& settings, int32_t coders, int32_t chunks,
                                  bool trial) noexcept {
    settings_ = settings;
    trial_ = trial;
    failure_ = FLT_ERR_MEMORY;
#if ZREPS_DEFLATE_LIBDEFLATE
    // The library is the module's own copy, so its allocator is the module's
    // too; set once, however many threads of the host save at a time.
    static const bool allocatorSet = (libdeflate_set_memory_allocator(libdeflateAllocate, libdeflateFree), true);
    (void)allocatorSet;
    for (coderCount_ = 0; coderCount_ < coders; ++coderCount_) {
        Coder& coder = coders_[coderCount_];
        if (trial) {
            for (int32_t i = 0; i < kDeflateLevelCount; ++i) {
                coder.compressors[i] = libdeflate_alloc_compressor(kDeflateLevels[i]);
                if (coder.compressors[i] == nullptr) return failure_;
            }
        } else {
            coder.compressors[0] = libdeflate_alloc_compressor(libdeflateLevel(settings.level));
            if (coder.compressors[0] == nullptr) return failure_;
        }
        coder.finder.zalloc = kernelAllocate;
        coder.finder.zfree = kernelFree;
        coder.finder.opaque = Z_NULL;
        if (inflateInit2(&coder.finder, -15) != Z_OK) return failure_;
        coder.finderReady = true;
        uint8_t byte = 0;
        coder.finder.next_in = const_cast<Bytef*>(kOneByteStream);
        coder.finder.avail_in = sizeof kOneByteStream;
        coder.finder.next_out = &byte;
        coder.finder.avail_out = 1;
        // Not Z_FINISH, after which zlib keeps no window and so takes none.
        if (inflate(&coder.finder, Z_NO_FLUSH) != Z_STREAM_END) return failure_;
    }
    size_t bound = 0;
    for (libdeflate_compressor* compressor : coders_[0].compressors)
        if (compressor != nullptr) {
            const size_t levelBound = libdeflate_deflate_compress_bound(compressor, kDeflateChunkSize);
            if (levelBound > bound) bound = levelBound;
        }
    const int32_t dictionary = 0;
#else
    for (coderCount_ = 0; coderCount_ < coders; ++coderCount_) {
        Coder& coder = coders_[coderCount_];
        coder.stream.zalloc = kernelAllocate;
        coder.stream.zfree = kernelFree;
        coder.stream.opaque = Z_NULL;
        const int result = deflateInit2(&coder.stream, settings.level, Z_DEFLATED, -settings.windowBits,
                                        settings.memLevel, settings.strategy);
        if (result != Z_OK) {
            if (result != Z_MEM_ERROR) failure_ = FLT_ERR_FORMAT;
            return failure_;
        }
        coder.streamReady = true;
        if (settings.maxChain > 0)
            deflateTune(&coder.stream, settings.goodLength, settings.maxLazy, settings.niceLength, settings.maxChain);
    }
    // A sync flush ends each chunk with an empty stored block, beyond the bound.
    const size_t bound = deflateBound(&coders_[0].stream, kDeflateChunkSize) + 64;
    const int32_t dictionary = kDeflateDictionarySize;
#endif
    if (bound > static_cast<size_t>(INT32_MAX - kDeflateChunkSize - dictionary)) return failure_;
    outputCapacity_ = static_cast<int32_t>(bound);
    for (chunkCount_ = 0; chunkCount_ < chunks;) {
        Chunk& chunk = chunks_[chunkCount_];
        chunk.memory = static_cast<uint8_t*>(zrAllocate(dictionary + kDeflateChunkSize + outputCapacity_));
        if (chunk.memory == nullptr) return failure_;
        ++chunkCount_;
        chunk.input = chunk.memory + dictionary;
        chunk.output = chunk.input + kDeflateChunkSize;
    }
    failure_ = 0;
    started_ = true;
    if (!trial) {
        // The zlib header: deflate, a 32 KiB window, the maximum compression level.
        putByte(0x78);
        putByte(0xDA);
    }
    return FLT_OK;
}

int32_t FlateCompressor::trialLevel() const noexcept {
#if ZREPS_DEFLATE_LIBDEFLATE
    const int64_t best = trialSizes_[kDeflateLevelCount - 1];
    for (int32_t i = 0; i < kDeflateLevelCount; ++i)
        if (trialSizes_[i] * 100 <= best * 101) return kDeflateLevels[i];
    return kDeflateLevels[kDeflateLevelCount - 1];
#else
    return settings_.level;
#endif
}

int64_t FlateCompressor::trialSize() const noexcept {
#if ZREPS_DEFLATE_LIBDEFLATE
    const int32_t level = trialLevel();
    for (int32_t i = 0; i < kDeflateLevelCount; ++i)
        if (kDeflateLevels[i] == level) return trialSizes_[i];
#endif
    return trialSizes_[0];
}

void FlateCompressor::put(const uint8_t* bytes, int32_t count) noexcept {
    if (!started_ || failure_ != 0) return;
    while (count > 0) {
        Chunk& chunk = chunks_[submitted_ % chunkCount_];
        const int32_t room = kDeflateChunkSize - chunk.inputUsed;
        const int32_t taken = room < count ? room : count;
        std::memcpy(chunk.input + chunk.inputUsed, bytes, static_cast<size_t>(taken));
        chunk.inputUsed += taken;
        bytes += taken;
        count -= taken;
        // A full chunk waits for the next byte: the last chunk is known only at finish().
        if (chunk.inputUsed == kDeflateChunkSize && count > 0) {
            submit(false);
            if (failure_ != 0) return;
        }
    }
}

// Hands the chunk being filled to the workers (or compresses it here), then
// makes the next one ready to fill: written, and given its dictionary.
void FlateCompressor::submit(bool last) noexcept {
    const int64_t sequence = submitted_;
    Chunk& chunk = chunks_[sequence % chunkCount_];
    chunk.last = last;
    chunk.done = false;
    chunk.failure = 0;
    if (!last && !workersTried_) startWorkers();
    if (threadCount_ > 0) {
        HeldLock held(lock_);
        ++submitted_;
        workReady_.wakeAll();
    } else {
        compress(coders_[0], chunk);
        chunk.done = true;
        ++submitted_;
        ++taken_;
    }
    if (last) return;
    if (submitted_ - written_ == chunkCount_) emitOldest();
    Chunk& following = chunks_[submitted_ % chunkCount_];
    following.inputUsed = 0;
    following.dictionaryUsed = 0;
#if !ZREPS_DEFLATE_LIBDEFLATE
    // The 32 KiB before the next chunk, from the full chunk just submitted
    // (which a worker may be reading too).
    std::memmove(following.input - kDeflateDictionarySize, chunk.input + kDeflateChunkSize - kDeflateDictionarySize,
                 kDeflateDictionarySize);
    following.dictionaryUsed = kDeflateDictionarySize;
#endif
}

void FlateCompressor::startWorkers() noexcept {
    workersTried_ = true;
    if (trial_ || chunkCount_ < 2) return;
    for (threadCount_ = 0; threadCount_ < coderCount_; ++threadCount_)
        if (!threads_[threadCount_].start(workerMain, this)) break;
}

void FlateCompressor::workerMain(void* self) noexcept {
    auto* stage = static_cast<FlateCompressor*>(self);
    // Each worker takes the next coder that is free; the coders are as many as the threads.
    int32_t coder = 0;
    {
        HeldLock held(stage->lock_);
        coder = stage->nextCoder_++;
    }
    stage->work(coder);
}

void FlateCompressor::work(int32_t coder) noexcept {
    lock_.lock();
    for (;;) {
        while (!stopping_ && taken_ == submitted_) workReady_.wait(lock_);
        if (taken_ == submitted_) break;  // stopping, with nothing left to compress
        Chunk& chunk = chunks_[taken_ % chunkCount_];
        ++taken_;
        lock_.unlock();
        compress(coders_[coder], chunk);
        lock_.lock();
        chunk.done = true;
        chunkDone_.wakeAll();
    }
    lock_.unlock();
}

void FlateCompressor::stopWorkers() noexcept {
    if (threadCount_ == 0) return;
    {
        HeldLock held(lock_);
        stopping_ = true;
        workReady_.wakeAll();
    }
    for (int32_t i = 0; i < threadCount_; ++i) threads_[i].join();
    threadCount_ = 0;
}

// Compresses one chunk; touches nothing but the chunk and the coder, so that
// any thread may run it.
void FlateCompressor::compress(Coder& coder, Chunk& chunk) noexcept {
    const size_t count = static_cast<size_t>(chunk.inputUsed);
    chunk.adler = chunkAdler(chunk.input, chunk.inputUsed);
    chunk.finalBlockBit = -1;
#if ZREPS_DEFLATE_LIBDEFLATE
    if (trial_) {
        for (int32_t i = 0; i < kDeflateLevelCount; ++i) {
            const size_t size = libdeflate_deflate_compress(coder.compressors[i], chunk.input, count, chunk.output,
                                                            static_cast<size_t>(outputCapacity_));
            if (size == 0) chunk.failure = FLT_ERR_FORMAT;  // the bound is libdeflate's own: never happens
            chunk.levelSizes[i] = static_cast<int64_t>(size);
        }
        return;
    }
    const size_t packed = libdeflate_deflate_compress(coder.compressors[0], chunk.input, count, chunk.output,
                                                      static_cast<size_t>(outputCapacity_));
    if (packed == 0) {
        chunk.failure = FLT_ERR_FORMAT;
        return;
    }
    // Where the chunk's last block begins and where its data ends, in bits:
    // inflate stops at every block boundary when asked to.
    z_stream& finder = coder.finder;
    uint8_t scratch[4096];
    inflateReset(&finder);
    finder.next_in = chunk.output;
    finder.avail_in = static_cast<uInt>(packed);
    int64_t lastBlock = 0;
    int64_t end = -1;
    for (;;) {
        finder.next_out = scratch;
        finder.avail_out = sizeof scratch;
        const int result = inflate(&finder, Z_BLOCK);
        // data_type holds the bits read ahead below 64, not always below 8.
        const int64_t position = static_cast<int64_t>(finder.total_in) * 8 - (finder.data_type & 63);
        if (result == Z_MEM_ERROR) {
            chunk.failure = FLT_ERR_MEMORY;
            return;
        }
        if (result != Z_OK && result != Z_BUF_ERROR && result != Z_STREAM_END) break;
        // At a block's end: before the last block's header, or (marked last)
        // right after the last block's end code, ahead of the padding bits
        // that inflate then skips.
        if ((finder.data_type & 128) != 0) {
            if ((finder.data_type & 64) == 0) {
                lastBlock = position;
            } else {
                end = position;
            }
        }
        if (result == Z_STREAM_END || (result == Z_BUF_ERROR && finder.avail_in == 0)) break;
    }
    if (end < 0) {
        chunk.failure = FLT_ERR_FORMAT;
        return;
    }
    chunk.outputBits = end;
    if (!chunk.last) chunk.finalBlockBit = lastBlock;
    // A stored block inside the chunk pads to a byte boundary counted from the
    // chunk's start, so the chunk must start on one.
    chunk.byteAligned = true;
#else
    z_stream& stream = coder.stream;
    if (deflateReset(&stream) != Z_OK) {
        chunk.failure = FLT_ERR_FORMAT;
        return;
    }
    if (chunk.dictionaryUsed > 0 &&
        deflateSetDictionary(&stream, chunk.input - chunk.dictionaryUsed, static_cast<uInt>(chunk.dictionaryUsed)) !=
            Z_OK) {
        chunk.failure = FLT_ERR_FORMAT;
        return;
    }
    stream.next_in = chunk.input;
    stream.avail_in = static_cast<uInt>(count);
    stream.next_out = chunk.output;
    stream.avail_out = static_cast<uInt>(outputCapacity_);
    // Every chunk but the last ends on a byte with an empty stored block, as
    // zlib's sync flush makes it, and no final block.
    const int result = deflate(&stream, chunk.last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool whole = chunk.last ? result == Z_STREAM_END : result == Z_OK && stream.avail_in == 0 && stream.avail_out > 0;
    if (!whole) {
        chunk.failure = FLT_ERR_FORMAT;
        return;
    }
    const int64_t bytes = outputCapacity_ - static_cast<int64_t>(stream.avail_out);
    chunk.outputBits = bytes * 8;
    chunk.levelSizes[0] = bytes;
    chunk.byteAligned = false;
#endif
}

// Writes the oldest chunk not yet written, once it is compressed.
void FlateCompressor::emitOldest() noexcept {
    Chunk& chunk = chunks_[written_ % chunkCount_];
    if (threadCount_ > 0) {
        HeldLock held(lock_);
        while (!chunk.done) chunkDone_.wait(lock_);
    }
    ++written_;
    if (failure_ != 0) return;
    if (chunk.failure != 0) {
        failure_ = chunk.failure;
        return;
    }
    adler_ = static_cast<uint32_t>(adler32_combine(adler_, chunk.adler, static_cast<z_off_t>(chunk.inputUsed)));
    if (trial_) {
        for (int32_t i = 0; i < kDeflateLevelCount; ++i) trialSizes_[i] += chunk.levelSizes[i];
        return;
    }
    if (chunk.finalBlockBit >= 0)
        chunk.output[chunk.finalBlockBit / 8] =
            static_cast<uint8_t>(chunk.output[chunk.finalBlockBit / 8] & ~(1u << (chunk.finalBlockBit % 8)));
    // The stream is brought to a byte boundary by an empty stored block, as
    // zlib's sync flush does.
    if (chunk.byteAligned && bitCount_ > 0) {
        const uint8_t emptyStoredBlock[5] = {0, 0, 0, 0xFF, 0xFF};  // header bits 000, padding, LEN 0, NLEN
        putBits(emptyStoredBlock, 3);
        if (bitCount_ > 0) putBits(emptyStoredBlock, 8 - bitCount_);
        putBits(emptyStoredBlock + 1, 32);
    }
    putBits(chunk.output, chunk.outputBits);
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
        const int32_t shift = bitCount_;
        for (int64_t i = 0; i < whole; ++i) {
            bits_ |= static_cast<uint64_t>(bytes[i]) << shift;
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
        submit(true);
        while (written_ < submitted_) emitOldest();
        stopWorkers();
        if (failure_ == 0 && !trial_) {
            if (bitCount_ > 0) putByte(static_cast<uint8_t>(bits_));
            bits_ = 0;
            bitCount_ = 0;
            for (int shift = 24; shift >= 0; shift -= 8) putByte(static_cast<uint8_t>(adler_ >> shift));
            if (blockUsed_ > 0) next_.put(block_, blockUsed_);
            blockUsed_ = 0;
        }
    }
    stopWorkers();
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
