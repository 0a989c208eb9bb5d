// TIFF files through libtiff, read row by row in any orientation (tiled,
// planar and transposed layouts held whole) and written as plain strips.
#include "host/epsfilter/image_formats.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace epsfilter::formats {

namespace {

// Keeps the first message alone, because later ones often merely follow from it. Text beyond 511
// characters is cut.
void keepTiffMessage(TIFF*, void* user, const char*, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    auto* message = static_cast<std::string*>(user);
    if (message->empty()) *message = text;
}
// A nonzero result tells libtiff that the message is dealt with, so its global handler, which
// prints to stderr, is not called as well.
int ignoreTiffMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }
int keepTiffError(TIFF* tiff, void* user, const char* module, const char* format, va_list arguments) {
    keepTiffMessage(tiff, user, module, format, arguments);
    return 1;
}

// Returns null on failure, with the reason in message if libtiff gave one. The handler keeps the
// address of message, so errors from later reads and writes on this handle land there too and
// detail() can show them.
TIFF* openTiff(const std::string& path, const char* mode, std::string& message) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepTiffError, &message);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreTiffMessage, nullptr);
    // Caps each single allocation made inside libtiff, so that a false size in a damaged file
    // makes the call fail instead of claiming huge amounts of memory.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kMaxPieceBytes));
    TIFF* tiff = TIFFOpenExt(path.c_str(), mode, options);
    // libtiff copies the options while opening, so they can be freed whether or not the open
    // succeeded.
    TIFFOpenOptionsFree(options);
    return tiff;
}

struct TiffCloser {
    void operator()(TIFF* tiff) const {
        if (tiff != nullptr) TIFFClose(tiff);
    }
};
using Tiff = std::unique_ptr<TIFF, TiffCloser>;

// The stored pixel at row r, column c for the display pixel (x, y) of each
// TIFF orientation (1 top-left ... 8 left-bottom): 5 to 8 swap rows and
// columns, and each orientation flips rows, columns, both or neither.
struct Orientation {
    bool transposed = false, flipRows = false, flipColumns = false;
};
// Code 6, for example, is transposed with flipped rows: display pixel (x, y) comes from stored
// column y and row height - 1 - x, a quarter turn clockwise. Codes outside 1 to 8 give the same
// result as 1, with nothing moved.
Orientation orientationOf(uint16_t code) {
    Orientation o;
    o.transposed = code >= 5 && code <= 8;
    o.flipRows = code == 3 || code == 4 || code == 6 || code == 7;
    o.flipColumns = code == 2 || code == 3 || code == 7 || code == 8;
    return o;
}

class TiffRowReader : public RowReader {
public:
    // Chooses one of three ways to deliver rows: straight from the file, from held scanlines when
    // the orientation moves pixels between or within rows, or from an RGBA image made by libtiff
    // for all other layouts.
    bool open(const std::string& path, std::string& why) {
        // "m": no memory mapping, so that the file is read as the rows need it.
    tiff_.reset(openTiff(path, "rm", message_));
        if (!tiff_) return why = "cannot read TIFF file" + detail(), false;
        TIFF* tiff = tiff_.get();
        uint32_t width = 0, height = 0;
        // These start values stand when a tag is absent; a missing width or height stays 0 and is
        // refused below.
        uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT,
                 photometric = 0;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
        if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 1)
            photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        // The upper limit lets both sizes be cast to int32_t and keeps the 64-bit byte counts
        // further down from overflowing.
        if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
            return why = "the TIFF image has no pixels or is too large", false;
        if (orientation < 1 || orientation > 8) orientation = ORIENTATION_TOPLEFT;
        orientation_ = orientationOf(orientation);
        storedWidth_ = width;
        storedHeight_ = height;
        // Has to run before the layout is chosen, because it sets alpha_, which the four-sample
        // case and holdComposited read.
        noteLosses(tiff, bits, photometric);

        // With a single sample per pixel, separate planes and interleaved samples are the same
        // thing, so such a file can still be read by scanlines.
        const bool scanlines = !TIFFIsTiled(tiff) && (planar == PLANARCONFIG_CONTIG || samples == 1);
        const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
        bool direct = false;
        HostImage stored;
        stored.width = static_cast<int32_t>(width);
        stored.height = static_cast<int32_t>(height);
        stored.bitsPerSample = bits;
        // The cases here are those where a scanline already has the host's layout, or needs no
        // more than the byte swap and inversion of readScanline.
        if (scanlines && samples == 1 && grey && (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16)) {
            stored.model = ColourModel::Grey;
            direct = true;
        } else if (scanlines && samples == 1 && photometric == PHOTOMETRIC_PALETTE &&
                   (bits == 1 || bits == 2 || bits == 4 || bits == 8)) {
            stored.model = ColourModel::Palette;
            direct = true;
        } else if (scanlines && photometric == PHOTOMETRIC_RGB && (bits == 8 || bits == 16) &&
                   (samples == 3 || samples == 4)) {
            stored.model = samples == 3 ? ColourModel::Rgb : ColourModel::Rgba;
            if (samples == 4) stored.alpha = alpha_;
            direct = true;
        }
        // Matters to readScanline only; libtiff's RGBA interface does this inversion itself.
        invert_ = photometric == PHOTOMETRIC_MINISWHITE;
        if (!direct) return holdComposited(path, orientation, why);

        if (!checkShape(stored, SIZE_MAX, why)) return false;
        if (stored.rowBytes() > kMaxPieceBytes) return why = "the TIFF rows are too long", false;
        // TIFFReadScanline takes no buffer size and writes a full scanline, so its length must
        // match the rows that the buffers are sized for.
        if (static_cast<size_t>(TIFFScanlineSize(tiff)) != stored.rowBytes())
            return why = "unexpected TIFF row layout", false;
        if (stored.model == ColourModel::Palette && !readColourMap(stored, why)) return false;
        stored_ = stored;
        // Top-left and bottom-left rows stream as the file stores them.
        if (!orientation_.transposed && !orientation_.flipColumns) {
            shape_ = stored;
            // A bottom-left image needs no holding: its rows go out in stored order and the shape
            // says that the lowest comes first.
            shape_.bottomUp = orientation_.flipRows;
            return true;
        }
        return holdScanlines(why);
    }

    // Streams from the file until finishHolding has set holding_, and after that gathers each
    // display row from pixels_. It serves one row a call, at most shape_.height of them.
    bool readRow(uint8_t* row, std::string& why) override {
        if (!holding_) return readScanline(row, why);
        gatherDisplayRow(next_++, row);
        return true;
    }

private:
    std::string detail() const { return message_.empty() ? std::string() : ": " + message_; }
    bool broken(std::string& why) const { return why = "broken TIFF file" + detail(), false; }

    // What the host's rows will leave out of the file: samples of more than
    // 8 bits, CMYK inks, an opacity (its kind kept in alpha_ for the
    // compositing) and the pages after the first.
    void noteLosses(TIFF* tiff, uint16_t bits, uint16_t photometric) {
        if (bits > 8) losses_.deepBits = bits;
        losses_.cmyk = photometric == PHOTOMETRIC_SEPARATED;
        uint16_t extraCount = 0;
        uint16_t* extraKinds = nullptr;
        // The array belongs to libtiff and is only looked at here. The first extra sample alone
        // decides the alpha kind; one of unspecified kind leaves alpha_ at None.
        if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraKinds) == 1 && extraCount > 0 &&
            extraKinds != nullptr) {
            if (extraKinds[0] == EXTRASAMPLE_ASSOCALPHA) alpha_ = AlphaKind::Premultiplied;
            if (extraKinds[0] == EXTRASAMPLE_UNASSALPHA) alpha_ = AlphaKind::Straight;
        }
        losses_.alpha = alpha_ != AlphaKind::None;
        const tdir_t pages = TIFFNumberOfDirectories(tiff);
        // A file of three pages gives 2.
        if (pages > 1) losses_.laterPages = static_cast<int32_t>(pages - 1);
    }

    bool readColourMap(HostImage& image, std::string& why) {
        uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (TIFFGetField(tiff_.get(), TIFFTAG_COLORMAP, &red, &green, &blue) != 1)
            return why = "the TIFF palette image has no colour map", false;
        const size_t count = size_t{1} << image.bitsPerSample;
        // TIFF colour maps hold 16-bit values, but some files store 8-bit ones. If no entry
        // exceeds 255 the values are used as they are; a single larger one means that all are
        // 16-bit and the high byte is taken, so 65535 becomes 255 and 32768 becomes 128.
        bool eightBit = true;
        for (size_t i = 0; i < count; ++i)
            if (red[i] > 255 || green[i] > 255 || blue[i] > 255) eightBit = false;
        const int shift = eightBit ? 0 : 8;
        image.palette.resize(count);
        for (size_t i = 0; i < count; ++i)
            image.palette[i] = {static_cast<uint8_t>(red[i] >> shift), static_cast<uint8_t>(green[i] >> shift),
                                static_cast<uint8_t>(blue[i] >> shift)};
        return true;
    }

    // The next stored row as the host keeps it: 16-bit samples high byte
    // first, MinIsWhite turned into MinIsBlack.
    bool readScanline(uint8_t* row, std::string& why) {
        // Rows are asked for strictly in order, since going back in a compressed strip would make
        // libtiff decode it again from its start.
        if (TIFFReadScanline(tiff_.get(), row, static_cast<uint32_t>(scanline_), 0) != 1) return broken(why);
        ++scanline_;
        const size_t bytes = stored_.rowBytes();
        if (stored_.bitsPerSample == 16) {
            // libtiff hands samples over in host order.
            for (size_t i = 0; i + 1 < bytes; i += 2) {
                uint16_t sample;
                std::memcpy(&sample, row + i, 2);
                row[i] = static_cast<uint8_t>(sample >> 8);
                row[i + 1] = static_cast<uint8_t>(sample);
            }
        }
        // Complementing a byte inverts every sample packed in it, whatever the depth, as the
        // complement of v in n bits is the largest n-bit value less v. An 8-bit 0, which is white
        // here, becomes 255.
        if (invert_)
            for (size_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
        return true;
    }

    // Orientations that move pixels between rows: the stored rows are held,
    // grown as each arrives, with samples of fewer than 8 bits widened to a
    // byte so that pixels can be picked one by one.
    bool holdScanlines(std::string& why) {
        HostImage held = stored_;
        // Palette images are widened as well, so held has one byte for each index while its
        // palette stays as it was.
        if (held.bitsPerSample < 8) held.bitsPerSample = 8;
        // Grey and palette pixels take 1 byte, 16-bit grey 2, and 16-bit RGBA 8.
        pixelBytes_ = static_cast<size_t>(held.samplesPerPixel()) * (held.bitsPerSample == 16 ? 2 : 1);
        const size_t heldRow = held.rowBytes();
        if (static_cast<uint64_t>(heldRow) * storedHeight_ > kMaxHeldBytes)
            return why = "the TIFF image is too large to hold", false;
        std::vector<uint8_t> row(stored_.rowBytes());
        const int32_t bits = stored_.bitsPerSample;
        for (uint32_t y = 0; y < storedHeight_; ++y) {
            if (!readScanline(row.data(), why)) return false;
            try {
                // Growing row by row means that a short file with a huge stated height fails in
                // readScanline before the full size is ever allocated.
                pixels_.resize(pixels_.size() + heldRow);
            } catch (const std::bad_alloc&) {
                return why = "out of memory", false;
            }
            uint8_t* target = pixels_.data() + heldRow * y;
            // From 8 bits up the depth is unchanged, so held and stored rows have the same length.
            if (bits >= 8) {
                std::memcpy(target, row.data(), heldRow);
                continue;
            }
            const uint32_t mask = (1u << bits) - 1;
            for (uint32_t x = 0; x < storedWidth_; ++x) {
                const uint32_t bit = x * static_cast<uint32_t>(bits);
                // Samples are packed from the high bits down. With 2 bits and x = 5, bit is 10, so
                // byte 1 is shifted right by 4 and masked with 3.
                uint32_t value = (row[bit / 8] >> (8 - bits - bit % 8)) & mask;
                // Grey levels are widened to 8 bits; palette indices stay indices.
                if (held.model == ColourModel::Grey) value = value * 255 / mask;
                target[x] = static_cast<uint8_t>(value);
            }
        }
        finishHolding(held);
        return true;
    }

    // Layouts that only libtiff's RGBA interface reads (tiles, separate
    // planes, other colour spaces): every strip or tile is decoded once into a
    // piece of scratch, which proves that the file holds the whole image,
    // before the image is allocated.
    bool holdComposited(const std::string& path, uint16_t orientation, std::string& why) {
        TIFF* tiff = tiff_.get();
        // libtiff expects room for 1024 characters here.
        char reason[1024] = {};
        if (!TIFFRGBAImageOK(tiff, reason)) return why = std::string("unsupported TIFF image: ") + reason, false;
        // Cannot overflow: even with both sides at 0x7FFFFFFF the product stays just below 2 to
        // the power 64.
        const uint64_t bytes = uint64_t{storedWidth_} * storedHeight_ * 4;
        if (bytes > kMaxHeldBytes) return why = "the TIFF image is too large to hold", false;
        const bool tiled = TIFFIsTiled(tiff) != 0;
        const tmsize_t pieceBytes = tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
        if (pieceBytes <= 0 || static_cast<uint64_t>(pieceBytes) > kMaxPieceBytes)
            return why = std::string("the TIFF ") + (tiled ? "tiles" : "strips") + " are too large", false;
        {
            std::vector<uint8_t> piece(static_cast<size_t>(pieceBytes));
            const uint32_t pieces = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
            for (uint32_t i = 0; i < pieces; ++i) {
                const tmsize_t got = tiled ? TIFFReadEncodedTile(tiff, i, piece.data(), pieceBytes)
                                           : TIFFReadEncodedStrip(tiff, i, piece.data(), pieceBytes);
                // Only a negative result is a failure, as the last strip may rightly decode to
                // fewer bytes than the buffer holds.
                if (got < 0) return broken(why);
            }
        }
        // The image is read through a handle of its own, mapped: libtiff's
        // RGBA reader refuses small uncompressed tiles of an unmapped file.
        tiff_.reset(openTiff(path, "r", message_));
        if (!tiff_) return broken(why);
        tiff = tiff_.get();
        try {
            pixels_.assign(static_cast<size_t>(bytes), 0);
        } catch (const std::bad_alloc&) {
            return why = "out of memory", false;
        }
        // libtiff treats orientations 5 to 8 as 1 to 4 without transposing;
        // asking for the file's own orientation gives the rows as stored.
        const int requested = orientation > 4 ? orientation - 4 : orientation;
        // The final 0 lets libtiff carry on past pieces it cannot decode, so damage in them is
        // caught by the scratch pass above and not by this result.
        if (TIFFReadRGBAImageOriented(tiff, storedWidth_, storedHeight_, reinterpret_cast<uint32_t*>(pixels_.data()),
                                      requested, 0) != 1)
            return broken(why);
        // Each pixel arrives as one 32-bit number with red in its lowest byte. Taking it apart
        // gives the byte order R, G, B, A on hosts of either endianness.
        for (size_t i = 0; i < pixels_.size(); i += 4) {
            uint32_t abgr;
            std::memcpy(&abgr, pixels_.data() + i, 4);
            pixels_[i] = static_cast<uint8_t>(TIFFGetR(abgr));
            pixels_[i + 1] = static_cast<uint8_t>(TIFFGetG(abgr));
            pixels_[i + 2] = static_cast<uint8_t>(TIFFGetB(abgr));
            pixels_[i + 3] = static_cast<uint8_t>(TIFFGetA(abgr));
        }
        HostImage held;
        held.width = static_cast<int32_t>(storedWidth_);
        held.height = static_cast<int32_t>(storedHeight_);
        held.model = ColourModel::Rgba;
        held.bitsPerSample = 8;
        // libtiff's RGBA pixels carry the colour multiplied by the opacity.
        held.alpha = alpha_ != AlphaKind::None ? AlphaKind::Premultiplied : AlphaKind::None;
        pixelBytes_ = 4;
        finishHolding(held);
        return true;
    }

    // The row length comes from held, before any swap, because pixels_ keeps the stored layout. A
    // stored image of 300 by 200 that is transposed is shown to the host as 200 by 300. Rows are
    // gathered from the top down, hence bottomUp is false.
    void finishHolding(const HostImage& held) {
        holding_ = true;
        heldRowBytes_ = held.rowBytes();
        shape_ = held;
        shape_.bottomUp = false;
        if (orientation_.transposed) std::swap(shape_.width, shape_.height);
    }

    // Maps each display pixel back to its stored place: first the swap of row and column, then the
    // flips, which therefore count in stored sizes. With code 6 and 3 by 2 stored pixels, display
    // pixel (0, 0) is stored row 1, column 0.
    void gatherDisplayRow(int32_t y, uint8_t* row) const {
        const uint32_t displayWidth = static_cast<uint32_t>(shape_.width);
        for (uint32_t x = 0; x < displayWidth; ++x) {
            uint32_t r = orientation_.transposed ? x : static_cast<uint32_t>(y);
            uint32_t c = orientation_.transposed ? static_cast<uint32_t>(y) : x;
            if (orientation_.flipRows) r = storedHeight_ - 1 - r;
            if (orientation_.flipColumns) c = storedWidth_ - 1 - c;
            std::memcpy(row + pixelBytes_ * x, pixels_.data() + heldRowBytes_ * r + pixelBytes_ * c, pixelBytes_);
        }
    }

    Tiff tiff_;
    std::string message_;
    HostImage stored_;
    Orientation orientation_;
    uint32_t storedWidth_ = 0, storedHeight_ = 0;
    bool invert_ = false;
    AlphaKind alpha_ = AlphaKind::None;
    bool holding_ = false;
    std::vector<uint8_t> pixels_;
    size_t pixelBytes_ = 1, heldRowBytes_ = 0;
    int32_t scanline_ = 0;
    int32_t next_ = 0;
};

class TiffRowWriter : public RowWriter {
public:
    bool open(const std::string& path, int32_t width, int32_t height, bool grey, std::string& why) {
        path_ = path;
        tiff_.reset(openTiff(path, "w", message_));
        if (!tiff_) return why = "cannot create " + path + detail(), false;
        TIFF* tiff = tiff_.get();
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, grey ? 1 : 3);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        // Comes after the size, depth and sample tags, because libtiff works out the default strip
        // height from the length of a scanline.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
        rowBytes_ = static_cast<size_t>(width) * (grey ? 1 : 3);
        row_.assign(rowBytes_, 0);
        return true;
    }
    // Takes rowBytes_ bytes of 8-bit samples for each row, from the top down, and needs the handle
    // that finish() gives up.
    bool writeRow(const uint8_t* row, std::string& why) override {
        // libtiff may change the row it is given (byte swapping, encoding).
        std::memcpy(row_.data(), row, rowBytes_);
        if (TIFFWriteScanline(tiff_.get(), row_.data(), static_cast<uint32_t>(next_++), 0) != 1)
            return why = "cannot write " + path_ + detail(), false;
        return true;
    }
    bool finish(std::string& why) override {
        // Releasing the handle keeps the destructor from closing it a second time, so finish() is
        // called once, after the last row.
        TIFF* tiff = tiff_.release();
        // TIFFClose returns nothing, so the flush is done separately to learn whether the
        // remaining data and the directory were written.
        const bool flushed = TIFFFlush(tiff) == 1;
        TIFFClose(tiff);
        return flushed || (why = "cannot write " + path_ + detail(), false);
    }

private:
    std::string detail() const { return message_.empty() ? std::string() : ": " + message_; }
    Tiff tiff_;
    std::string message_;
    std::string path_;
    size_t rowBytes_ = 0;
    std::vector<uint8_t> row_;
    int32_t next_ = 0;
};

}  // namespace

std::unique_ptr<RowReader> openTiffReader(const std::string& path, std::string& why) {
    return opened<TiffRowReader>(path, why);
}

std::unique_ptr<RowWriter> openTiffWriter(const std::string& path, int32_t width, int32_t height, bool grey,
                                          std::string& why) {
    return opened<TiffRowWriter>(path, width, height, grey, why);
}

}  // namespace epsfilter::formats

namespace {
// Gives the TIFF writer the signature that the table needs. The level is dropped because the
// strips are written uncompressed.
std::unique_ptr<epsfilter::RowWriter> openTiffWriterAtLevel(const std::string& path, int32_t width, int32_t height,
                                                            bool grey, int, std::string& why) {
    return epsfilter::formats::openTiffWriter(path, width, height, grey, why);
}
}  // namespace

EPSFILTER_FORMAT_ENTRY epsfilterFormatEntries() {
    using namespace epsfilter::formats;
    static const FormatEntries entries{sizeof(FormatEntries), &openTiffReader, &openTiffWriterAtLevel};
    return &entries;
}
