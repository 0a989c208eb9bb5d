// PNG, Netpbm and TIFF reading and writing, row by row, for the command-line host.
#include "host/epsfilter/image_files.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace epsfilter {

namespace {

// No single row, strip or tile beyond this is read at once.
constexpr size_t kMaxPieceBytes = size_t{64} << 20;
// A layout that must be held whole is held up to this many bytes, and only
// once its data has been seen.
constexpr uint64_t kMaxHeldBytes = uint64_t{4} << 30;
// Stream buffers: rows of raw Netpbm files come through in bulk.
constexpr size_t kStreamBuffer = size_t{1} << 20;

std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

std::string systemError(const std::string& path) { return path + ": " + std::strerror(errno); }

// A stdio stream with a large buffer, closed by the destructor unless closed
// (and checked) before.
class Stream {
public:
    Stream() = default;
    ~Stream() {
        if (file_ != nullptr) std::fclose(file_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    bool open(const std::string& path, const char* mode) {
        file_ = std::fopen(path.c_str(), mode);
        if (file_ == nullptr) return false;
        // glibc sizes a buffer it allocates itself by the block size alone.
        buffer_.reset(new (std::nothrow) char[kStreamBuffer]);
        if (buffer_) std::setvbuf(file_, buffer_.get(), _IOFBF, kStreamBuffer);
        return true;
    }
    FILE* get() const { return file_; }
    // Closes and says whether everything buffered reached the file.
    bool close() {
        FILE* file = file_;
        file_ = nullptr;
        if (file == nullptr) return false;
        const bool failed = std::ferror(file) != 0;
        return std::fclose(file) == 0 && !failed;
    }

private:
    FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;  // outlives the stream: closed first
};

// ---- Netpbm ----------------------------------------------------------------------

class PnmRowReader : public RowReader {
public:
    bool open(const std::string& path, std::string& why) {
        if (!stream_.open(path, "rb")) return why = systemError(path), false;
        char magic[2];
        if (std::fread(magic, 1, 2, file()) != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6')
            return why = "not a Netpbm file", false;
        const int kind = magic[1] - '0';  // 1..3 plain, 4..6 raw; bitmap, greymap, pixmap
        raw_ = kind >= 4;
        family_ = (kind - 1) % 3;  // 0 bitmap, 1 greymap, 2 pixmap
        uint32_t width = 0, height = 0;
        if (!number(width) || !number(height) || (family_ != 0 && !number(maxval_)))
            return why = "broken Netpbm header", false;
        if (maxval_ == 0 || maxval_ > 65535) return why = "Netpbm maximum value out of range", false;
        if (raw_ && !endOfHeader()) return why = "broken Netpbm header", false;
        shape_.width = static_cast<int32_t>(width);
        shape_.height = static_cast<int32_t>(height);
        shape_.model = family_ == 2 ? ColourModel::Rgb : ColourModel::Grey;
        shape_.bitsPerSample = family_ == 0 ? 1 : maxval_ > 255 ? 16 : 8;
        if (!checkShape(shape_, SIZE_MAX, why)) return false;
        if (shape_.rowBytes() > kMaxPieceBytes) return why = "the Netpbm rows are too long", false;
        fullScale_ = shape_.bitsPerSample == 16 ? 65535 : 255;
        if (raw_ && maxval_ != fullScale_ && shape_.bitsPerSample == 8)
            for (uint32_t v = 0; v < 256; ++v) scale_[v] = static_cast<uint8_t>(scaled(v));
        return true;
    }

    bool readRow(uint8_t* row, std::string& why) override {
        const size_t rowBytes = shape_.rowBytes();
        const size_t width = static_cast<size_t>(shape_.width);
        if (family_ == 0) {
            // PBM marks black with 1; the host's 1-bit grey marks white with 1.
            if (raw_) {
                if (std::fread(row, 1, rowBytes, file()) != rowBytes) return endsEarly(why);
                for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
                return true;
            }
            std::memset(row, 0, rowBytes);
            for (size_t x = 0; x < width; ++x) {
                const int c = skipBlanks();
                if (c != '0' && c != '1') return endsEarly(why);
                if (c == '0') row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
            }
            return true;
        }
        const size_t samples = width * static_cast<size_t>(shape_.samplesPerPixel());
        if (raw_) {
            if (std::fread(row, 1, rowBytes, file()) != rowBytes) return endsEarly(why);
            if (maxval_ == fullScale_) return true;
            if (shape_.bitsPerSample == 8) {
                for (size_t i = 0; i < samples; ++i) row[i] = scale_[row[i]];
            } else {
                for (size_t i = 0; i < samples; ++i) put16(row, i, scaled(static_cast<uint32_t>(row[2 * i]) << 8 | row[2 * i + 1]));
            }
            return true;
        }
        for (size_t i = 0; i < samples; ++i) {
            uint32_t value = 0;
            if (!number(value)) return endsEarly(why);
            value = scaled(value);
            if (shape_.bitsPerSample == 16)
                put16(row, i, value);
            else
                row[i] = static_cast<uint8_t>(value);
        }
        return true;
    }

private:
    FILE* file() const { return stream_.get(); }
    static bool endsEarly(std::string& why) { return why = "the Netpbm file ends early", false; }
    static void put16(uint8_t* row, size_t i, uint32_t value) {
        row[2 * i] = static_cast<uint8_t>(value >> 8);
        row[2 * i + 1] = static_cast<uint8_t>(value);
    }
    uint32_t scaled(uint32_t value) const {
        if (value > maxval_) value = maxval_;
        return maxval_ == fullScale_ ? value : (value * fullScale_ + maxval_ / 2) / maxval_;
    }
    // The next header number: decimal digits after blanks and # comments.
    bool number(uint32_t& value) {
        int c = skipBlanks();
        if (c == EOF || !std::isdigit(c)) return false;
        uint64_t result = 0;
        while (c != EOF && std::isdigit(c)) {
            result = result * 10 + static_cast<uint64_t>(c - '0');
            if (result > 0x7FFFFFFFu) return false;
            c = std::getc(file());
        }
        if (c != EOF) std::ungetc(c, file());
        value = static_cast<uint32_t>(result);
        return true;
    }
    // The single blank that ends the header of a raw file.
    bool endOfHeader() {
        const int c = std::getc(file());
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }
    int skipBlanks() {
        int c = std::getc(file());
        while (c != EOF) {
            if (c == '#') {
                while (c != EOF && c != '\n' && c != '\r') c = std::getc(file());
            } else if (!std::isspace(c)) {
                break;
            }
            c = std::getc(file());
        }
        return c;
    }

    Stream stream_;
    bool raw_ = false;
    int family_ = 0;
    uint32_t maxval_ = 1;
    uint32_t fullScale_ = 255;
    uint8_t scale_[256] = {};
};

class PnmRowWriter : public RowWriter {
public:
    bool open(const std::string& path, FileKind kind, int32_t width, int32_t height, bool grey, std::string& why) {
        path_ = path;
        if (!stream_.open(path, "wb")) return why = systemError(path), false;
        bilevel_ = kind == FileKind::Pbm;
        width_ = static_cast<size_t>(width);
        if (bilevel_) {
            std::fprintf(stream_.get(), "P4\n%d %d\n", width, height);
            bits_.assign((width_ + 7) / 8, 0);
        } else {
            std::fprintf(stream_.get(), "%s\n%d %d\n255\n", grey ? "P5" : "P6", width, height);
        }
        rowBytes_ = width_ * (grey ? 1 : 3);
        return true;
    }
    bool writeRow(const uint8_t* row, std::string& why) override {
        if (bilevel_) {
            std::fill(bits_.begin(), bits_.end(), 0);
            for (size_t x = 0; x < width_; ++x)
                if (row[x] < 128) bits_[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
            if (std::fwrite(bits_.data(), 1, bits_.size(), stream_.get()) != bits_.size()) return failed(why);
            return true;
        }
        if (std::fwrite(row, 1, rowBytes_, stream_.get()) != rowBytes_) return failed(why);
        return true;
    }
    bool finish(std::string& why) override { return stream_.close() || failed(why); }

private:
    bool failed(std::string& why) { return why = "cannot write " + systemError(path_), false; }
    Stream stream_;
    std::string path_;
    bool bilevel_ = false;
    size_t width_ = 0, rowBytes_ = 0;
    std::vector<uint8_t> bits_;
};

// ---- PNG -----------------------------------------------------------------------
// libpng reports failures by longjmp. The functions that call setjmp keep no
// object with a destructor of their own and change nothing but what their
// callers own, so that a jump skips no destructor and leaves no stale local.

struct PngErrors {
    jmp_buf jump;
    char message[256];
};

void pngFailure(png_structp png, png_const_charp message) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", message != nullptr ? message : "libpng failed");
    longjmp(errors->jump, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// The shape a PNG's header gives, once libpng's transformations are set.
struct PngHeader {
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colourType = 0, passes = 1;
    size_t rowBytes = 0;
};

bool startPngRead(png_structp png, png_infop info, FILE* file, PngErrors& errors, PngHeader& header) {
    if (setjmp(errors.jump) != 0) return false;
    png_init_io(png, file);
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(png, info);
    header.colourType = png_get_color_type(png, info);
    if (header.colourType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_strip_alpha(png);
    header.passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    header.width = png_get_image_width(png, info);
    header.height = png_get_image_height(png, info);
    header.bitDepth = png_get_bit_depth(png, info);
    header.rowBytes = png_get_rowbytes(png, info);
    return true;
}

bool readPngRow(png_structp png, PngErrors& errors, uint8_t* row) {
    if (setjmp(errors.jump) != 0) return false;
    png_read_row(png, row, nullptr);
    return true;
}

bool finishPngRead(png_structp png, PngErrors& errors) {
    if (setjmp(errors.jump) != 0) return false;
    png_read_end(png, nullptr);
    return true;
}

// A libpng read over a file of its own.
class PngDecoder {
public:
    ~PngDecoder() {
        if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
    }
    bool open(const std::string& path, std::string& why) {
        if (!stream_.open(path, "rb")) return why = systemError(path), false;
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors_, pngFailure, pngWarning);
        if (png_ == nullptr) return why = "out of memory", false;
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) return why = "out of memory", false;
        if (!startPngRead(png_, info_, stream_.get(), errors_, header_)) return broken(why);
        return true;
    }
    bool row(uint8_t* target, std::string& why) { return readPngRow(png_, errors_, target) || broken(why); }
    bool end(std::string& why) { return finishPngRead(png_, errors_) || broken(why); }
    const PngHeader& header() const { return header_; }
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

private:
    bool broken(std::string& why) { return why = std::string("broken PNG file: ") + errors_.message, false; }
    Stream stream_;
    PngErrors errors_{};
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngHeader header_;
};

class PngRowReader : public RowReader {
public:
    bool open(const std::string& path, std::string& why) {
        if (!decoder_.open(path, why)) return false;
        const PngHeader& header = decoder_.header();
        shape_.width = static_cast<int32_t>(header.width);
        shape_.height = static_cast<int32_t>(header.height);
        shape_.bitsPerSample = header.bitDepth;
        switch (header.colourType) {
        case PNG_COLOR_TYPE_PALETTE: shape_.model = ColourModel::Palette; break;
        case PNG_COLOR_TYPE_RGB: shape_.model = ColourModel::Rgb; break;
        case PNG_COLOR_TYPE_RGB_ALPHA: shape_.model = ColourModel::Rgba; break;
        default: shape_.model = ColourModel::Grey; break;
        }
        if (!checkShape(shape_, SIZE_MAX, why)) return false;
        if (header.rowBytes != shape_.rowBytes()) return why = "unexpected PNG row layout", false;
        if (shape_.rowBytes() > kMaxPieceBytes) return why = "the PNG rows are too long", false;
        if (shape_.model == ColourModel::Palette) {
            png_colorp entries = nullptr;
            int count = 0;
            png_get_PLTE(decoder_.png(), decoder_.info(), &entries, &count);
            shape_.palette.resize(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i)
                shape_.palette[static_cast<size_t>(i)] = {entries[i].red, entries[i].green, entries[i].blue};
        }
        if (header.passes == 1) return true;
        return holdInterlaced(path, why);
    }

    bool readRow(uint8_t* row, std::string& why) override {
        if (!held_.empty()) {
            std::memcpy(row, held_.data() + shape_.rowBytes() * static_cast<size_t>(next_++), shape_.rowBytes());
            return true;
        }
        if (!decoder_.row(row, why)) return false;
        if (++next_ == shape_.height) return decoder_.end(why);
        return true;
    }

private:
    // An interlaced image's rows come complete only after the last pass. A
    // first read through a row of scratch proves that every pass's data is in
    // the file; only then is the whole image allocated and read again.
    bool holdInterlaced(const std::string& path, std::string& why) {
        const uint64_t bytes = static_cast<uint64_t>(shape_.rowBytes()) * static_cast<uint64_t>(shape_.height);
        if (bytes > kMaxHeldBytes) return why = "the interlaced PNG image is too large to hold", false;
        {
            PngDecoder proof;
            if (!proof.open(path, why)) return false;
            std::vector<uint8_t> scratch(shape_.rowBytes());
            for (int pass = 0; pass < proof.header().passes; ++pass)
                for (int32_t y = 0; y < shape_.height; ++y)
                    if (!proof.row(scratch.data(), why)) return false;
            if (!proof.end(why)) return false;
        }
        try {
            held_.assign(static_cast<size_t>(bytes), 0);
        } catch (const std::bad_alloc&) {
            return why = "out of memory", false;
        }
        for (int pass = 0; pass < decoder_.header().passes; ++pass)
            for (int32_t y = 0; y < shape_.height; ++y)
                if (!decoder_.row(held_.data() + shape_.rowBytes() * static_cast<size_t>(y), why)) return false;
        return decoder_.end(why);
    }

    PngDecoder decoder_;
    std::vector<uint8_t> held_;
    int32_t next_ = 0;
};

bool startPngWrite(png_structp png, png_infop info, FILE* file, PngErrors& errors, uint32_t width, uint32_t height,
                   bool grey, int level) {
    if (setjmp(errors.jump) != 0) return false;
    png_init_io(png, file);
    png_set_compression_level(png, level);
    // At the fast setting one cheap filter; otherwise libpng's adaptive choice.
    if (level <= 3) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, width, height, 8, grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    return true;
}

bool writePngRow(png_structp png, PngErrors& errors, const uint8_t* row) {
    if (setjmp(errors.jump) != 0) return false;
    png_write_row(png, row);
    return true;
}

bool finishPngWrite(png_structp png, PngErrors& errors) {
    if (setjmp(errors.jump) != 0) return false;
    png_write_end(png, nullptr);
    return true;
}

class PngRowWriter : public RowWriter {
public:
    ~PngRowWriter() override {
        if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
    }
    bool open(const std::string& path, int32_t width, int32_t height, bool grey, int level, std::string& why) {
        path_ = path;
        if (!stream_.open(path, "wb")) return why = systemError(path), false;
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors_, pngFailure, pngWarning);
        if (png_ == nullptr) return why = "out of memory", false;
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) return why = "out of memory", false;
        if (!startPngWrite(png_, info_, stream_.get(), errors_, static_cast<uint32_t>(width),
                           static_cast<uint32_t>(height), grey, level))
            return failed(why);
        return true;
    }
    bool writeRow(const uint8_t* row, std::string& why) override {
        return (writePngRow(png_, errors_, row) && std::ferror(stream_.get()) == 0) || failed(why);
    }
    bool finish(std::string& why) override {
        if (!finishPngWrite(png_, errors_)) return failed(why);
        return stream_.close() || (why = "cannot write " + systemError(path_), false);
    }

private:
    bool failed(std::string& why) {
        why = "cannot write " + path_ + ": " + (errno != 0 ? std::strerror(errno) : errors_.message);
        return false;
    }
    Stream stream_;
    std::string path_;
    PngErrors errors_{};
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

// ---- TIFF ------------------------------------------------------------------------

void keepTiffMessage(TIFF*, void* user, const char*, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    auto* message = static_cast<std::string*>(user);
    if (message->empty()) *message = text;
}
int ignoreTiffMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }
int keepTiffError(TIFF* tiff, void* user, const char* module, const char* format, va_list arguments) {
    keepTiffMessage(tiff, user, module, format, arguments);
    return 1;
}

TIFF* openTiff(const std::string& path, const char* mode, std::string& message) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepTiffError, &message);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreTiffMessage, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kMaxPieceBytes));
    TIFF* tiff = TIFFOpenExt(path.c_str(), mode, options);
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
Orientation orientationOf(uint16_t code) {
    Orientation o;
    o.transposed = code >= 5 && code <= 8;
    o.flipRows = code == 3 || code == 4 || code == 6 || code == 7;
    o.flipColumns = code == 2 || code == 3 || code == 7 || code == 8;
    return o;
}

class TiffRowReader : public RowReader {
public:
    bool open(const std::string& path, std::string& why) {
        // "m": no memory mapping, so that the file is read as the rows need it.
    tiff_.reset(openTiff(path, "rm", message_));
        if (!tiff_) return why = "cannot read TIFF file" + detail(), false;
        TIFF* tiff = tiff_.get();
        uint32_t width = 0, height = 0;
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
        if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
            return why = "the TIFF image has no pixels or is too large", false;
        if (orientation < 1 || orientation > 8) orientation = ORIENTATION_TOPLEFT;
        orientation_ = orientationOf(orientation);
        storedWidth_ = width;
        storedHeight_ = height;

        const bool scanlines = !TIFFIsTiled(tiff) && (planar == PLANARCONFIG_CONTIG || samples == 1);
        const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
        bool direct = false;
        HostImage stored;
        stored.width = static_cast<int32_t>(width);
        stored.height = static_cast<int32_t>(height);
        stored.bitsPerSample = bits;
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
            direct = true;
        }
        invert_ = photometric == PHOTOMETRIC_MINISWHITE;
        if (!direct) return holdComposited(path, orientation, why);

        if (!checkShape(stored, SIZE_MAX, why)) return false;
        if (stored.rowBytes() > kMaxPieceBytes) return why = "the TIFF rows are too long", false;
        if (static_cast<size_t>(TIFFScanlineSize(tiff)) != stored.rowBytes())
            return why = "unexpected TIFF row layout", false;
        if (stored.model == ColourModel::Palette && !readColourMap(stored, why)) return false;
        stored_ = stored;
        // Top-left and bottom-left rows stream as the file stores them.
        if (!orientation_.transposed && !orientation_.flipColumns) {
            shape_ = stored;
            shape_.bottomUp = orientation_.flipRows;
            return true;
        }
        return holdScanlines(why);
    }

    bool readRow(uint8_t* row, std::string& why) override {
        if (!holding_) return readScanline(row, why);
        gatherDisplayRow(next_++, row);
        return true;
    }

private:
    std::string detail() const { return message_.empty() ? std::string() : ": " + message_; }
    bool broken(std::string& why) const { return why = "broken TIFF file" + detail(), false; }

    bool readColourMap(HostImage& image, std::string& why) {
        uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (TIFFGetField(tiff_.get(), TIFFTAG_COLORMAP, &red, &green, &blue) != 1)
            return why = "the TIFF palette image has no colour map", false;
        const size_t count = size_t{1} << image.bitsPerSample;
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
        if (invert_)
            for (size_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
        return true;
    }

    // Orientations that move pixels between rows: the stored rows are held,
    // grown as each arrives, with samples of fewer than 8 bits widened to a
    // byte so that pixels can be picked one by one.
    bool holdScanlines(std::string& why) {
        HostImage held = stored_;
        if (held.bitsPerSample < 8) held.bitsPerSample = 8;
        pixelBytes_ = static_cast<size_t>(held.samplesPerPixel()) * (held.bitsPerSample == 16 ? 2 : 1);
        const size_t heldRow = held.rowBytes();
        if (static_cast<uint64_t>(heldRow) * storedHeight_ > kMaxHeldBytes)
            return why = "the TIFF image is too large to hold", false;
        std::vector<uint8_t> row(stored_.rowBytes());
        const int32_t bits = stored_.bitsPerSample;
        for (uint32_t y = 0; y < storedHeight_; ++y) {
            if (!readScanline(row.data(), why)) return false;
            try {
                pixels_.resize(pixels_.size() + heldRow);
            } catch (const std::bad_alloc&) {
                return why = "out of memory", false;
            }
            uint8_t* target = pixels_.data() + heldRow * y;
            if (bits >= 8) {
                std::memcpy(target, row.data(), heldRow);
                continue;
            }
            const uint32_t mask = (1u << bits) - 1;
            for (uint32_t x = 0; x < storedWidth_; ++x) {
                const uint32_t bit = x * static_cast<uint32_t>(bits);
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
        char reason[1024] = {};
        if (!TIFFRGBAImageOK(tiff, reason)) return why = std::string("unsupported TIFF image: ") + reason, false;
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
        if (TIFFReadRGBAImageOriented(tiff, storedWidth_, storedHeight_, reinterpret_cast<uint32_t*>(pixels_.data()),
                                      requested, 0) != 1)
            return broken(why);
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
        pixelBytes_ = 4;
        finishHolding(held);
        return true;
    }

    void finishHolding(const HostImage& held) {
        holding_ = true;
        heldRowBytes_ = held.rowBytes();
        shape_ = held;
        shape_.bottomUp = false;
        if (orientation_.transposed) std::swap(shape_.width, shape_.height);
    }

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
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
        rowBytes_ = static_cast<size_t>(width) * (grey ? 1 : 3);
        row_.assign(rowBytes_, 0);
        return true;
    }
    bool writeRow(const uint8_t* row, std::string& why) override {
        // libtiff may change the row it is given (byte swapping, encoding).
        std::memcpy(row_.data(), row, rowBytes_);
        if (TIFFWriteScanline(tiff_.get(), row_.data(), static_cast<uint32_t>(next_++), 0) != 1)
            return why = "cannot write " + path_ + detail(), false;
        return true;
    }
    bool finish(std::string& why) override {
        TIFF* tiff = tiff_.release();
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

FileKind kindFromExtension(const std::string& path) {
    const std::string extension = lowerExtension(path);
    if (extension == "eps" || extension == "epsf" || extension == "epsi" || extension == "ps") return FileKind::Eps;
    if (extension == "png") return FileKind::Png;
    if (extension == "pgm") return FileKind::Pgm;
    if (extension == "ppm") return FileKind::Ppm;
    if (extension == "pbm") return FileKind::Pbm;
    if (extension == "pnm") return FileKind::Pnm;
    if (extension == "tif" || extension == "tiff") return FileKind::Tiff;
    return FileKind::Unknown;
}

FileKind kindFromContents(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return FileKind::Eps;  // the filter's open reports why
    unsigned char head[8] = {};
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    if (got >= 8 && png_sig_cmp(head, 0, 8) == 0) return FileKind::Png;
    if (got >= 4 && ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
                     (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42)))
        return FileKind::Tiff;
    if (got >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6' && std::isspace(head[2])) return FileKind::Pnm;
    if (got >= 3 && head[0] == 'P' && head[1] == '7' && std::isspace(head[2])) return FileKind::Pam;
    return FileKind::Eps;
}

const char* extensionOf(FileKind kind) {
    switch (kind) {
    case FileKind::Eps: return "eps";
    case FileKind::Png: return "png";
    case FileKind::Pgm: return "pgm";
    case FileKind::Ppm: return "ppm";
    case FileKind::Pbm: return "pbm";
    case FileKind::Pnm: return "pnm";
    case FileKind::Tiff: return "tif";
    case FileKind::Pam: return "pam";
    case FileKind::Unknown: break;
    }
    return "";
}

std::unique_ptr<RowReader> openRowReader(const std::string& path, FileKind kind, std::string& why) {
    try {
        switch (kind) {
        case FileKind::Png: {
            auto reader = std::make_unique<PngRowReader>();
            if (reader->open(path, why)) return reader;
            return nullptr;
        }
        case FileKind::Pgm:
        case FileKind::Ppm:
        case FileKind::Pbm:
        case FileKind::Pnm: {
            auto reader = std::make_unique<PnmRowReader>();
            if (reader->open(path, why)) return reader;
            return nullptr;
        }
        case FileKind::Tiff: {
            auto reader = std::make_unique<TiffRowReader>();
            if (reader->open(path, why)) return reader;
            return nullptr;
        }
        case FileKind::Pam:
            why = "a PAM (P7) file, which epsfilter does not read (pamtopnm makes a PGM or PPM of it)";
            return nullptr;
        default: why = "not a PNG, Netpbm or TIFF file"; return nullptr;
        }
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        return nullptr;
    }
}

bool writesGrey(FileKind kind, const HostImage& shape) {
    if (kind == FileKind::Pgm || kind == FileKind::Pbm) return true;
    if (kind == FileKind::Ppm) return false;
    return looksGrey(shape);
}

std::unique_ptr<RowWriter> openRowWriter(const std::string& path, FileKind kind, int32_t width, int32_t height,
                                         bool grey, const WriteOptions& options, std::string& why) {
    if (width <= 0 || height <= 0) return why = "the image has no pixels", nullptr;
    try {
        switch (kind) {
        case FileKind::Png: {
            auto writer = std::make_unique<PngRowWriter>();
            if (writer->open(path, width, height, grey, std::clamp(options.pngLevel, 0, 9), why)) return writer;
            return nullptr;
        }
        case FileKind::Pgm:
        case FileKind::Ppm:
        case FileKind::Pbm:
        case FileKind::Pnm: {
            auto writer = std::make_unique<PnmRowWriter>();
            if (writer->open(path, kind, width, height, grey, why)) return writer;
            return nullptr;
        }
        case FileKind::Tiff: {
            auto writer = std::make_unique<TiffRowWriter>();
            if (writer->open(path, width, height, grey, why)) return writer;
            return nullptr;
        }
        default: why = "cannot write this kind of file"; return nullptr;
        }
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        return nullptr;
    }
}

bool readImageFile(const std::string& path, FileKind kind, HostImage& image, std::string& why) {
    image = HostImage{};
    std::unique_ptr<RowReader> reader = openRowReader(path, kind, why);
    if (!reader) return false;
    image = reader->shape();
    const size_t rowBytes = image.rowBytes();
    try {
        for (int32_t y = 0; y < image.height; ++y) {
            // Grown row by row, as the rows really arrive.
            image.pixels.resize(rowBytes * static_cast<size_t>(y + 1));
            if (!reader->readRow(image.pixels.data() + rowBytes * static_cast<size_t>(y), why)) return false;
        }
    } catch (const std::bad_alloc&) {
        return why = "out of memory", false;
    }
    return true;
}

bool writeImageFile(const std::string& path, FileKind kind, const HostImage& image, std::string& why) {
    const bool grey = writesGrey(kind, image);
    std::unique_ptr<RowWriter> writer = openRowWriter(path, kind, image.width, image.height, grey, WriteOptions{}, why);
    if (!writer) return false;
    try {
        RowConverter converter(image);
        std::vector<uint8_t> row(static_cast<size_t>(image.width) * (grey ? 1 : 3));
        for (int32_t y = 0; y < image.height; ++y) {
            if (grey)
                converter.toGrey(image.displayRow(y), row.data());
            else
                converter.toRgb(image.displayRow(y), row.data());
            if (!writer->writeRow(row.data(), why)) return false;
        }
    } catch (const std::bad_alloc&) {
        return why = "out of memory", false;
    }
    return writer->finish(why);
}

}  // namespace epsfilter
