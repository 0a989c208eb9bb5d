// The compressing stages of the data chain: Flate (zlib's deflate, with a fixed
// window and the kernel's memory) and RunLength, the PostScript filter that
// TIFF knows as PackBits.
#pragma once

#include "compact_writer/byte_stage.h"

#include <zlib.h>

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

}  // namespace zreps::wide
