// FlateDecode: a zlib stream inflated block by block, then the predictor, if
// any. At the stream's end the input zlib did not use goes back upstream.
#include "zrepsx32/filters/predicted_filter.h"

#include <zlib.h>

namespace zreps::wide::detail {
namespace {

voidpf allocateForZlib(voidpf, uInt items, uInt size) {
    uint64_t bytes = static_cast<uint64_t>(items) * size;
    if (bytes == 0 || bytes > 0x7FFFFFFF) return Z_NULL;
    return zrAllocate(static_cast<int32_t>(bytes));
}

void freeForZlib(voidpf, voidpf block) { zrFree(block); }

class FlateDecode final : public PredictedDecodeFilter {
public:
    FlateDecode(const FilterParameters& parameters, ByteSource& upstream) : input_(upstream) {
        if (configurePredictor(parameters) != FLT_OK) {
            finish(FLT_ERR_FORMAT);
            return;
        }
        z_.zalloc = allocateForZlib;
        z_.zfree = freeForZlib;
        z_.opaque = Z_NULL;
        z_.next_in = Z_NULL;
        z_.avail_in = 0;
        int result = inflateInit(&z_);
        if (result != Z_OK) {
            finish(result == Z_MEM_ERROR ? FLT_ERR_MEMORY : FLT_ERR_FORMAT);
            return;
        }
        zReady_ = true;
    }

    ~FlateDecode() override {
        if (zReady_) inflateEnd(&z_);
    }

private:
    // Inflates into buffer[0, capacity); sets *endCode once the stream has
    // ended (0), or on an error.
    int32_t decodeRaw(uint8_t* buffer, int32_t capacity, int32_t* endCode) noexcept override {
        z_.next_out = buffer;
        z_.avail_out = static_cast<uInt>(capacity);
        while (z_.avail_out > 0) {
            bool sourceEnded = false;
            if (z_.avail_in == 0) {
                int32_t available = input_.fill();
                if (available < 0) {
                    *endCode = available;
                    break;
                }
                if (available == 0) {
                    sourceEnded = true;
                } else {
                    z_.next_in = input_.bytes + input_.pos;
                    z_.avail_in = static_cast<uInt>(available);
                }
            }
            uInt roomBefore = z_.avail_out;
            int result = inflate(&z_, Z_NO_FLUSH);
            input_.pos = input_.end - static_cast<int32_t>(z_.avail_in);
            if (result == Z_STREAM_END) {
                input_.giveBack();
                z_.avail_in = 0;
                *endCode = 0;
                break;
            }
            if (result == Z_MEM_ERROR) {
                *endCode = FLT_ERR_MEMORY;
                break;
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                *endCode = FLT_ERR_FORMAT;
                break;
            }
            if (sourceEnded && z_.avail_out == roomBefore) {
                *endCode = 0;  // truncated: what was inflated is the data
                break;
            }
            if (result == Z_BUF_ERROR && z_.avail_in > 0 && z_.avail_out > 0) {
                *endCode = FLT_ERR_FORMAT;
                break;
            }
        }
        return capacity - static_cast<int32_t>(z_.avail_out);
    }

    InputWindow input_;
    z_stream z_{};
    bool zReady_ = false;
};

}  // namespace

ByteSource* openFlateDecode(const FilterParameters& parameters, ByteSource& upstream) noexcept {
    return createFilter<FlateDecode>(parameters, upstream);
}

}  // namespace zreps::wide::detail
