// One stage of the chain the image data passes through on its way to the file
// (predictor, compressor, text encoder): each takes bytes, hands what it makes
// to the next stage, and holds only a fixed window of its own.
#pragma once

#include <cstdint>

namespace zreps::wide {

class ByteStage {
public:
    // Takes `count` bytes. A stage that has failed ignores what follows.
    virtual void put(const uint8_t* bytes, int32_t count) noexcept = 0;
    // Hands on everything still held, ends the stage's own stream (its EOD
    // marker, if it has one) and finishes the next stage.
    virtual void finish() noexcept = 0;
    // FLT_OK, or the first failure of this stage or any stage after it.
    virtual int32_t status() const noexcept = 0;

protected:
    ~ByteStage() = default;
};

}  // namespace zreps::wide
