// The host's row conversion for a save, as both modules' writers drive it:
// started once, ended exactly once on every path that started it.
#pragma once

#include "frame/filter_abi.h"

#include <cstdint>

namespace zreps {

// Owns one convertStart/convertRow/convertEnd sequence of `request`'s host
// callbacks into rows of `bitsPerPixel`. The writer ends it where its release
// order wants; the destructor ends it otherwise.
class HostConversion {
public:
    HostConversion(SaveRequest* request, int32_t bitsPerPixel) noexcept
        : request_(request), bitsPerPixel_(bitsPerPixel) {}
    ~HostConversion() { end(); }
    HostConversion(const HostConversion&) = delete;
    HostConversion& operator=(const HostConversion&) = delete;

    int32_t start() noexcept {
        started_ = true;
        return request_->convertStart(request_->bitmap, &convertedBitmap, bitsPerPixel_, &request_->saveFlags,
                                      &rowBuffer, 1, request_->convertParam1, request_->convertParam2,
                                      &conversionState);
    }
    int32_t convert(int32_t rowIndex) noexcept {
        return request_->convertRow(request_->bitmap, convertedBitmap, rowBuffer, rowIndex, 1, request_->saveFlags,
                                    request_->convertParam1, request_->convertParam2, conversionState);
    }
    void end() noexcept {
        if (!started_ || ended_) return;
        ended_ = true;
        request_->convertEnd(request_->bitmap, &convertedBitmap, &request_->saveFlags, &rowBuffer, &conversionState);
    }

    BitmapDescriptor* convertedBitmap = nullptr;
    uint8_t* rowBuffer = nullptr;
    FltUserWord conversionState = 0;

private:
    SaveRequest* request_;
    int32_t bitsPerPixel_;
    bool started_ = false;
    bool ended_ = false;
};

}  // namespace zreps
