// PNG, Netpbm and TIFF files for the command-line host, read and written one
// row at a time: PNG through libpng, TIFF through libtiff, the Netpbm formats
// by their short published grammar.
#pragma once

#include "host/library/host_image.h"

#include <memory>
#include <string>

namespace epsfilter {

enum class FileKind { Eps, Png, Pgm, Ppm, Pbm, Pnm, Tiff, Pam, Unknown };

// The kind named by a file name's extension (case-insensitive).
FileKind kindFromExtension(const std::string& path);
// The kind that a file's first bytes show: PNG, Netpbm, PAM or TIFF
// signatures; Eps for everything else, which the filter then judges.
FileKind kindFromContents(const std::string& path);
// The usual extension of a kind, without the dot.
const char* extensionOf(FileKind kind);

// The rows of an image file, in stored order (shape().bottomUp says whether
// the last row comes first). Rows are read from the file as they are asked
// for; only layouts that cannot be read so (interlaced PNG; tiled, planar or
// transposed TIFF) are held whole, and then only once the file's data has
// shown that it holds the whole image.
class RowReader {
public:
    virtual ~RowReader() = default;
    // The image's shape; its pixels stay empty.
    const HostImage& shape() const { return shape_; }
    // What the rows leave out of the file's picture (an opacity composited,
    // deep samples reduced, CMYK turned RGB, later pages).
    const Losses& losses() const { return losses_; }
    // Fills `row` (shape().rowBytes() bytes) with the next stored row; false
    // with `why` set when the file ends early or is broken.
    virtual bool readRow(uint8_t* row, std::string& why) = 0;

protected:
    HostImage shape_;
    Losses losses_;
};

// Whether files of `kind` can be read and written here: PNG and TIFF need
// their libraries, loaded by this call when they are not yet; false with
// `why` set when they cannot be.
bool formatAvailable(FileKind kind, std::string& why);

// Opens a PNG, Netpbm or TIFF file for reading rows; null with `why` set when
// it cannot.
std::unique_ptr<RowReader> openRowReader(const std::string& path, FileKind kind, std::string& why);

// How the image writers compress, where a format lets them choose.
struct WriteOptions {
    int pngLevel = 1;  // zlib level: 1 is fast, 9 is small
};

// Writes rows of 8-bit grey (one byte a pixel) or RGB (three) to a PNG, PGM,
// PPM, PBM, PNM or TIFF file, top row first. PBM takes grey rows and marks
// pixels darker than mid-grey black.
class RowWriter {
public:
    virtual ~RowWriter() = default;
    virtual bool writeRow(const uint8_t* row, std::string& why) = 0;
    // Completes and closes the file; false when any byte could not be written.
    virtual bool finish(std::string& why) = 0;
};

// Whether a writer of `kind` takes grey rows for an image of this shape:
// PGM and PBM always, PPM never, the others when the image is grey.
bool writesGrey(FileKind kind, const HostImage& shape);
std::unique_ptr<RowWriter> openRowWriter(const std::string& path, FileKind kind, int32_t width, int32_t height,
                                         bool grey, const WriteOptions& options, std::string& why);

// The whole image of a PNG, Netpbm or TIFF file, for tests and tools that
// want every row at once. False with `why` set when it cannot be read.
bool readImageFile(const std::string& path, FileKind kind, HostImage& image, std::string& why);

// Writes a held image as a PNG, PGM, PPM, PBM, PNM or TIFF file, 8 bits a
// sample: grey when the image is grey (PGM, PBM: always), RGB otherwise
// (PPM: always).
bool writeImageFile(const std::string& path, FileKind kind, const HostImage& image, std::string& why);

}  // namespace epsfilter
