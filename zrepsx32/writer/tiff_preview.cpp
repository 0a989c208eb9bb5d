// Area-averaged preview rows and the baseline TIFF file that carries them.
#include "zrepsx32/writer/tiff_preview.h"

#include "zrepsx32/writer/compressors.h"

#include "frame/filter_abi.h"
#include "frame/kernel.h"

#include <cstring>

namespace zreps::wide {

namespace {

// Shrinks an image to a small preview by averaging blocks of source pixels, then writes it as a
// little-endian TIFF. The constructor fixes the preview size and allocate() must succeed before
// the first row. addRow() then adds samples into one row of per-column sums, and
// finishPreviewRow() turns these into bytes whenever the source crosses into the next preview row
// and after the last one. write() comes last, because the pixel block is complete only once all
// source rows have been added.
int32_t shrunkSide(int32_t side, int32_t longer) noexcept {
    if (longer <= kPreviewSide) return side;
    // Rounds to the nearest pixel in 64 bits: a side of 3 beside a longer one of 1000 gives (1536
    // + 500) / 1000 = 2. A very thin image can round to 0, so the next line keeps at least one
    // pixel.
    const int64_t shrunk = (int64_t{side} * kPreviewSide + longer / 2) / longer;
    return shrunk < 1 ? 1 : static_cast<int32_t>(shrunk);
}

// Little-endian fields of the TIFF file.
struct TiffBytes {
    // Moves past each field written. Nothing checks bounds, so the buffer must hold all that is
    // put into it.
    uint8_t* at;
    void u16(uint32_t value) noexcept {
        at[0] = static_cast<uint8_t>(value);
        at[1] = static_cast<uint8_t>(value >> 8);
        at += 2;
    }
    void u32(uint32_t value) noexcept {
        u16(value & 0xFFFF);
        u16(value >> 16);
    }
    // One directory entry: SHORT (3) values sit in the first two bytes of the
    // value field, LONG (4) in all four; anything longer is at an offset.
    void entry(uint32_t tag, uint32_t type, uint32_t count, uint32_t value) noexcept {
        u16(tag);
        u16(type);
        u32(count);
        // A count above 1 makes value an offset even for SHORT, as with the three BitsPerSample
        // values of an RGB preview.
        if (type == 3 && count == 1) {
            u16(value);
            u16(0);
        } else {
            u32(value);
        }
    }
};

}  // namespace

TiffPreview::TiffPreview(int32_t width, int32_t height, RowKind kind, bool colour) noexcept
    : width_(width), height_(height), kind_(kind), channels_(colour ? 3 : 1) {
    const int32_t longer = width > height ? width : height;
    previewWidth_ = shrunkSide(width, longer);
    previewHeight_ = shrunkSide(height, longer);
}

TiffPreview::~TiffPreview() {
    // A failed allocate() leaves the blocks it did get in place, and they are released here.
    zrFree(sums_);
    zrFree(columnCounts_);
    zrFree(pixels_);
    zrFree(packedRow_);
}

int32_t TiffPreview::allocate() noexcept {
    sums_ = static_cast<uint64_t*>(zrAllocate(previewWidth_ * channels_ * 8));
    columnCounts_ = static_cast<int32_t*>(zrAllocate(previewWidth_ * 4));
    pixels_ = static_cast<uint8_t*>(zrAllocate(previewWidth_ * previewHeight_ * channels_));
    packedRow_ = static_cast<uint8_t*>(zrAllocate(static_cast<int32_t>(runLengthBound(previewWidth_ * channels_))));
    if (sums_ == nullptr || columnCounts_ == nullptr || pixels_ == nullptr || packedRow_ == nullptr)
        return FLT_ERR_MEMORY;
    // Sums and counts are added to, so they must start at zero; pixels_ needs no clearing because
    // each finished row overwrites its own bytes.
    std::memset(sums_, 0, static_cast<size_t>(previewWidth_) * channels_ * 8);
    std::memset(columnCounts_, 0, static_cast<size_t>(previewWidth_) * 4);
    // Counts differ when the sides don't divide evenly: 1280 columns shrunk to 512 give 3, 2, 3, 2
    // and so on.
    for (int32_t x = 0; x < width_; ++x) ++columnCounts_[int64_t{x} * previewWidth_ / width_];
    return FLT_OK;
}

void TiffPreview::finishPreviewRow() noexcept {
    uint8_t* out = pixels_ + static_cast<size_t>(previewRow_) * previewWidth_ * channels_;
    for (int32_t x = 0; x < previewWidth_; ++x) {
        const uint64_t area = static_cast<uint64_t>(columnCounts_[x]) * static_cast<uint64_t>(rowsGathered_);
        for (int32_t c = 0; c < channels_; ++c) {
            uint64_t& sum = sums_[x * channels_ + c];
            // Adding half the area rounds to nearest: three white pixels out of six sum to 765,
            // and (765 + 3) / 6 = 128. The result can't pass 255.
            out[x * channels_ + c] = static_cast<uint8_t>(area == 0 ? 0 : (sum + area / 2) / area);
            sum = 0;
        }
    }
    rowsGathered_ = 0;
}

void TiffPreview::addRow(const uint8_t* row) noexcept {
    if (pixels_ == nullptr || sourceRow_ >= height_) return;
    // The preview is never taller than the source, so target rises by at most one per row and no
    // preview row is skipped.
    const auto target = static_cast<int32_t>(int64_t{sourceRow_} * previewHeight_ / height_);
    if (target != previewRow_) {
        finishPreviewRow();
        previewRow_ = target;
    }
    for (int32_t x = 0; x < width_; ++x) {
        // Must stay the same mapping as in allocate(), or the sums would be divided by the wrong
        // column counts.
        const auto column = static_cast<int32_t>(int64_t{x} * previewWidth_ / width_);
        uint64_t* sum = sums_ + column * channels_;
        switch (kind_) {
        case RowKind::BlackWhite1:
            *sum += ((row[x >> 3] >> (7 - (x & 7))) & 1) ? 255u : 0u;
            break;
        case RowKind::Grey8: *sum += row[x]; break;
        case RowKind::Rgb24:
            sum[0] += row[3 * x];
            if (channels_ == 3) {
                sum[1] += row[3 * x + 1];
                sum[2] += row[3 * x + 2];
            }
            break;
        }
    }
    ++rowsGathered_;
    ++sourceRow_;
    // No later row will trigger the flush, so the last preview row is finished here.
    if (sourceRow_ == height_) finishPreviewRow();
}

void TiffPreview::write(OutputFile& out) const noexcept {
    if (pixels_ == nullptr) return;
    constexpr uint32_t kEntries = 12;
    constexpr uint32_t kDirectoryOffset = 8;
    constexpr uint32_t kDirectoryBytes = 2 + kEntries * 12 + 4;
    constexpr uint32_t bitsOffset = kDirectoryOffset + kDirectoryBytes;  // three SHORTs for RGB
    constexpr uint32_t resolutionOffset = bitsOffset + 8;                // two RATIONALs
    // The offsets come to 158, 166 and 182, and the writes to head below must fill exactly these
    // 182 bytes in this order.
    constexpr uint32_t pixelOffset = resolutionOffset + 16;
    const uint32_t pixelBytes = static_cast<uint32_t>(previewWidth_) * previewHeight_ * channels_;
    // PackBits packs each row on its own, so its size is known before the rows
    // are written; photographs, which it cannot shrink, stay uncompressed.
    const int32_t rowBytes = previewWidth_ * channels_;
    // This pass only measures; packedRow_ is overwritten by each row, so the rows are packed again
    // when written.
    uint32_t packedBytes = 0;
    for (int32_t y = 0; y < previewHeight_; ++y)
        packedBytes += static_cast<uint32_t>(packBits(pixels_ + static_cast<size_t>(y) * rowBytes, rowBytes, packedRow_));
    const bool packed = packedBytes < pixelBytes;

    uint8_t head[pixelOffset];
    TiffBytes bytes{head};
    bytes.u16(0x4949);  // "II": little-endian
    bytes.u16(42);
    bytes.u32(kDirectoryOffset);
    bytes.u16(kEntries);
    // TIFF requires entries in ascending tag order, and their number must match kEntries.
    bytes.entry(256, 4, 1, static_cast<uint32_t>(previewWidth_));   // ImageWidth
    bytes.entry(257, 4, 1, static_cast<uint32_t>(previewHeight_));  // ImageLength
    if (channels_ == 3) {
        bytes.entry(258, 3, 3, bitsOffset);                          // BitsPerSample
    } else {
        bytes.entry(258, 3, 1, 8);
    }
    bytes.entry(259, 3, 1, packed ? 32773 : 1);                      // Compression: PackBits or none
    bytes.entry(262, 3, 1, channels_ == 3 ? 2 : 1);                  // RGB or BlackIsZero
    bytes.entry(273, 4, 1, pixelOffset);                             // StripOffsets
    bytes.entry(277, 3, 1, static_cast<uint32_t>(channels_));        // SamplesPerPixel
    bytes.entry(278, 4, 1, static_cast<uint32_t>(previewHeight_));   // RowsPerStrip
    bytes.entry(279, 4, 1, packed ? packedBytes : pixelBytes);       // StripByteCounts
    bytes.entry(282, 5, 1, resolutionOffset);                        // XResolution
    bytes.entry(283, 5, 1, resolutionOffset + 8);                    // YResolution
    bytes.entry(296, 3, 1, 2);                                       // ResolutionUnit: inch
    bytes.u32(0);                                                    // no further directory
    // Written for grey too, where no entry points to them, so that the later offsets hold for
    // both; the extra zero pads six bytes to eight.
    for (int32_t i = 0; i < 3; ++i) bytes.u16(8);
    bytes.u16(0);
    for (int32_t i = 0; i < 2; ++i) {
        bytes.u32(72);
        bytes.u32(1);
    }
    out.put(head, static_cast<int32_t>(pixelOffset));
    if (!packed) {
        out.put(pixels_, static_cast<int32_t>(pixelBytes));
        return;
    }
    for (int32_t y = 0; y < previewHeight_; ++y)
        out.put(packedRow_, packBits(pixels_ + static_cast<size_t>(y) * rowBytes, rowBytes, packedRow_));
}

}  // namespace zreps::wide
