// Flate and RunLength compression for the data chain.
#include "compact_writer/compressors.h"

#include "frame/filter_abi.h"
#include "frame/kernel.h"

#include <climits>

namespace zreps::wide {

namespace {

// zlib's memory comes from the kernel like every other block of the module.
voidpf kernelAllocate(voidpf, uInt items, uInt size) {
    // The product is taken in 64 bits because two 32-bit factors can overflow; anything
    // zrAllocate's int32_t size cannot express is refused, and zlib then reports Z_MEM_ERROR.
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
        // The code stays in failure_, so later put() and finish() calls never hand zlib a stream
        // that was not set up.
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
        // Z_BUF_ERROR is not a failure here: it only says that no progress was possible, as when
        // the previous pass used up the input just as the block filled.
        if (result == Z_STREAM_ERROR) {
            failure_ = FLT_ERR_FORMAT;
            return;
        }
        const bool full = stream_.avail_out == 0;
        // Without Z_FINISH only whole blocks go on; the remainder waits in block_ for a later
        // call. An empty block is never passed.
        if (full || (flush == Z_FINISH && stream_.avail_out < static_cast<uInt>(kDeflateBlockSize))) {
            next_.put(block_, kDeflateBlockSize - static_cast<int32_t>(stream_.avail_out));
            stream_.next_out = block_;
            stream_.avail_out = kDeflateBlockSize;
        }
        // Finishing lasts until zlib reports the stream's end. Otherwise the input must be used up
        // and the block not full, since a full block may leave output pending inside zlib.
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
    // The next stage is finished even after a failure here, which status() still reports ahead of
    // the next stage's own.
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
        // For example, 7 7 7 1 2 packs to 254 7, then 1 1 2.
        if (run >= 3 || (run == 2 && (i + 2 == count || i == 0))) {
            // Runs of 2 to 128 give 255 down to 129, so 128 stays free for the end-of-data byte.
            packed[out++] = static_cast<uint8_t>(257 - run);
            packed[out++] = bytes[i];
            i += run;
            continue;
        }
        // A literal stretch ends where a run of three begins.
        int32_t start = i;
        int32_t length = 0;
        while (i < count && length < kRunLengthMaximum) {
            // This cannot break on the first pass, because a run of three at i was taken above;
            // length is therefore at least 1 and the outer loop always advances.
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

}  // namespace zreps::wide
