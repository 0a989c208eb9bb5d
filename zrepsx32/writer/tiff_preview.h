// The TIFF preview of a DOS binary EPS file: the image shrunk by area averaging
// to at most kPreviewSide pixels on its longer side, 8-bit grey or RGB, kept in
// one block of at most kPreviewSide² pixels while the rows go by, then written
// as a baseline TIFF in one strip, PackBits-compressed when that is smaller.
#pragma once

#include "zrepsx32/writer/colour_census.h"
#include "zrepsx32/writer/output_file.h"

#include <cstdint>

namespace zreps::wide {

constexpr int32_t kPreviewSide = 512;

class TiffPreview {
public:
    // The preview of a width x height image whose rows arrive as `kind`;
    // `colour` keeps three samples a pixel, otherwise grey (the R sample of an
    // RGB row, which the caller uses only when every pixel is grey).
    TiffPreview(int32_t width, int32_t height, RowKind kind, bool colour) noexcept;
    ~TiffPreview();
    TiffPreview(const TiffPreview&) = delete;
    TiffPreview& operator=(const TiffPreview&) = delete;

    // FLT_OK, or FLT_ERR_MEMORY when the blocks cannot be had.
    int32_t allocate() noexcept;
    // Takes the image's rows top first, each exactly once.
    void addRow(const uint8_t* row) noexcept;
    // Writes the whole TIFF file at the output's position.
    void write(OutputFile& out) const noexcept;

    int32_t previewWidth() const noexcept { return previewWidth_; }
    int32_t previewHeight() const noexcept { return previewHeight_; }

private:
    void finishPreviewRow() noexcept;

    int32_t width_, height_;
    RowKind kind_;
    int32_t channels_;
    int32_t previewWidth_, previewHeight_;
    int32_t sourceRow_ = 0;
    int32_t previewRow_ = 0;       // the preview row being gathered
    int32_t rowsGathered_ = 0;     // source rows added into it
    uint64_t* sums_ = nullptr;     // previewWidth * channels
    int32_t* columnCounts_ = nullptr;  // source columns that fall in each preview column
    uint8_t* pixels_ = nullptr;    // previewWidth * previewHeight * channels
    uint8_t* packedRow_ = nullptr; // runLengthBound(previewWidth * channels)
};

}  // namespace zreps::wide
