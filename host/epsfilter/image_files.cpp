// PNG, Netpbm and TIFF reading and writing for the command-line host.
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
#include <memory>
#include <new>

namespace epsfilter {

namespace {

constexpr size_t kMaxImageBytes = size_t{1} << 31;

std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

struct FileCloser {
    void operator()(FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

std::string systemError(const std::string& path) { return path + ": " + std::strerror(errno); }

// Makes room for the first `rows` rows. Readers grow the image row by row as
// the data arrives, so that a header promising more than its file holds costs
// no memory.
bool growRows(HostImage& image, int32_t rows, std::string& why) {
    const size_t bytes = image.rowBytes() * static_cast<size_t>(rows);
    if (image.pixels.size() >= bytes) return true;
    try {
        image.pixels.resize(bytes, 0);
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        return false;
    }
    return true;
}

bool allocatePixels(HostImage& image, std::string& why) {
    return checkShape(image, kMaxImageBytes, why) && growRows(image, image.height, why);
}

// Every writer takes its rows in one of two shapes.
struct OutputRows {
    bool grey;
    std::vector<uint8_t> row;
};

OutputRows outputRowsFor(const HostImage& image, bool forceGrey, bool forceRgb) {
    OutputRows rows;
    rows.grey = forceGrey || (!forceRgb && looksGrey(image));
    rows.row.assign(static_cast<size_t>(image.width) * (rows.grey ? 1 : 3) + 1, 0);
    return rows;
}

const uint8_t* fillOutputRow(const HostImage& image, OutputRows& rows, int32_t displayRow) {
    const int32_t stored = image.bottomUp ? image.height - 1 - displayRow : displayRow;
    if (rows.grey)
        storedRowToGrey(image, stored, rows.row.data());
    else
        storedRowToRgb(image, stored, rows.row.data());
    return rows.row.data();
}

// ---- PNG -----------------------------------------------------------------------
// libpng reports failures by longjmp. The functions that call setjmp keep no
// object with a destructor of their own and change nothing but what their
// callers own, so that a jump skips no destructor and leaves no stale local.

struct PngContext {
    jmp_buf jump;
    std::string message;
    std::vector<png_bytep> rows;
    OutputRows output;
};

void pngFailure(png_structp png, png_const_charp message) {
    auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
    context->message = message != nullptr ? message : "libpng failed";
    longjmp(context->jump, 1);
}

void pngWarning(png_structp, png_const_charp) {}

bool decodePng(PngContext& context, FILE* file, HostImage& image, std::string& why) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, pngFailure, pngWarning);
    if (png == nullptr) return why = "out of memory", false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return why = "out of memory", false;
    }
    if (setjmp(context.jump) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        why = "broken PNG file: " + context.message;
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    const int colourType = png_get_color_type(png, info);
    if (colourType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_strip_alpha(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);

    image.width = static_cast<int32_t>(png_get_image_width(png, info));
    image.height = static_cast<int32_t>(png_get_image_height(png, info));
    image.bitsPerSample = png_get_bit_depth(png, info);
    switch (colourType) {
    case PNG_COLOR_TYPE_PALETTE: image.model = ColourModel::Palette; break;
    case PNG_COLOR_TYPE_RGB: image.model = ColourModel::Rgb; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: image.model = ColourModel::Rgba; break;
    default: image.model = ColourModel::Grey; break;
    }
    // An interlaced image needs all its rows at once; the others grow row by row.
    bool ready = checkShape(image, kMaxImageBytes, why) && png_get_rowbytes(png, info) == image.rowBytes() &&
                 (passes == 1 || growRows(image, image.height, why));
    if (ready && image.model == ColourModel::Palette) {
        png_colorp entries = nullptr;
        int count = 0;
        png_get_PLTE(png, info, &entries, &count);
        image.palette.resize(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) image.palette[static_cast<size_t>(i)] = {entries[i].red, entries[i].green, entries[i].blue};
    }
    if (ready && passes == 1) {
        for (int32_t y = 0; y < image.height; ++y) {
            if (!growRows(image, y + 1, why)) png_error(png, "out of memory");
            png_read_row(png, image.pixels.data() + image.rowBytes() * static_cast<size_t>(y), nullptr);
        }
        png_read_end(png, nullptr);
    } else if (ready) {
        context.rows.resize(static_cast<size_t>(image.height));
        for (int32_t y = 0; y < image.height; ++y)
            context.rows[static_cast<size_t>(y)] = image.pixels.data() + image.rowBytes() * static_cast<size_t>(y);
        png_read_image(png, context.rows.data());
        png_read_end(png, nullptr);
    } else if (why.empty()) {
        why = "unexpected PNG row layout";
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return ready;
}

bool readPng(const std::string& path, HostImage& image, std::string& why) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return why = systemError(path), false;
    PngContext context;
    try {
        return decodePng(context, file.get(), image, why);
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        return false;
    }
}

bool encodePng(PngContext& context, FILE* file, const HostImage& image, std::string& why) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, pngFailure, pngWarning);
    if (png == nullptr) return why = "out of memory", false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return why = "out of memory", false;
    }
    if (setjmp(context.jump) != 0) {
        png_destroy_write_struct(&png, &info);
        why = "cannot write PNG: " + context.message;
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 context.output.grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int32_t y = 0; y < image.height; ++y) png_write_row(png, fillOutputRow(image, context.output, y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool writePng(const std::string& path, const HostImage& image, std::string& why) {
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) return why = systemError(path), false;
    PngContext context;
    context.output = outputRowsFor(image, false, false);
    if (!encodePng(context, file.get(), image, why)) return false;
    if (std::fclose(file.release()) != 0) return why = systemError(path), false;
    return true;
}

// ---- Netpbm ----------------------------------------------------------------------

class PnmReader {
public:
    explicit PnmReader(FILE* file) : file_(file) {}

    // The next header number: decimal digits after blanks and # comments.
    bool number(uint32_t& value) {
        int c = skipBlanks();
        if (c == EOF || !std::isdigit(c)) return false;
        uint64_t result = 0;
        while (c != EOF && std::isdigit(c)) {
            result = result * 10 + static_cast<uint64_t>(c - '0');
            if (result > 0x7FFFFFFFu) return false;
            c = std::fgetc(file_);
        }
        if (c != EOF) std::ungetc(c, file_);
        value = static_cast<uint32_t>(result);
        return true;
    }
    // The single blank that ends the header of a raw file.
    bool endOfHeader() {
        int c = std::fgetc(file_);
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }
    // A plain PBM digit, which needs no blank between neighbours.
    bool bit(uint32_t& value) {
        int c = skipBlanks();
        if (c != '0' && c != '1') return false;
        value = static_cast<uint32_t>(c - '0');
        return true;
    }
    bool bytes(uint8_t* target, size_t count) { return std::fread(target, 1, count, file_) == count; }

private:
    int skipBlanks() {
        int c = std::fgetc(file_);
        while (c != EOF) {
            if (c == '#') {
                while (c != EOF && c != '\n' && c != '\r') c = std::fgetc(file_);
            } else if (!std::isspace(c)) {
                break;
            }
            c = std::fgetc(file_);
        }
        return c;
    }
    FILE* file_;
};

bool readPnm(const std::string& path, HostImage& image, std::string& why) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return why = systemError(path), false;
    char magic[2];
    if (std::fread(magic, 1, 2, file.get()) != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6')
        return why = "not a Netpbm file", false;
    const int kind = magic[1] - '0';  // 1..3 plain, 4..6 raw; bitmap, greymap, pixmap
    const bool raw = kind >= 4;
    const int family = (kind - 1) % 3;  // 0 bitmap, 1 greymap, 2 pixmap
    PnmReader reader(file.get());
    uint32_t width = 0, height = 0, maxval = 1;
    if (!reader.number(width) || !reader.number(height) || (family != 0 && !reader.number(maxval)))
        return why = "broken Netpbm header", false;
    if (maxval == 0 || maxval > 65535) return why = "Netpbm maximum value out of range", false;
    if (raw && !reader.endOfHeader()) return why = "broken Netpbm header", false;

    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    image.model = family == 2 ? ColourModel::Rgb : ColourModel::Grey;
    image.bitsPerSample = family == 0 ? 1 : maxval > 255 ? 16 : 8;
    if (!checkShape(image, kMaxImageBytes, why)) return false;

    const size_t rowBytes = image.rowBytes();
    const size_t samplesPerRow = static_cast<size_t>(width) * static_cast<size_t>(image.samplesPerPixel());
    const uint32_t fullScale = image.bitsPerSample == 16 ? 65535 : 255;
    for (uint32_t y = 0; y < height; ++y) {
        if (!growRows(image, static_cast<int32_t>(y) + 1, why)) return false;
        uint8_t* row = image.pixels.data() + rowBytes * y;
        if (family == 0) {
            // PBM marks black with 1; the host's 1-bit grey marks white with 1.
            if (raw) {
                if (!reader.bytes(row, rowBytes)) return why = "the Netpbm file ends early", false;
                for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
            } else {
                for (uint32_t x = 0; x < width; ++x) {
                    uint32_t value = 0;
                    if (!reader.bit(value)) return why = "the Netpbm file ends early", false;
                    if (value == 0) row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
                }
            }
            continue;
        }
        for (size_t i = 0; i < samplesPerRow; ++i) {
            uint32_t value = 0;
            if (raw) {
                uint8_t sample[2] = {0, 0};
                if (!reader.bytes(sample, image.bitsPerSample == 16 ? 2 : 1))
                    return why = "the Netpbm file ends early", false;
                value = image.bitsPerSample == 16 ? (static_cast<uint32_t>(sample[0]) << 8 | sample[1]) : sample[0];
            } else if (!reader.number(value)) {
                return why = "the Netpbm file ends early", false;
            }
            if (value > maxval) value = maxval;
            if (maxval != fullScale) value = (value * fullScale + maxval / 2) / maxval;
            if (image.bitsPerSample == 16) {
                row[2 * i] = static_cast<uint8_t>(value >> 8);
                row[2 * i + 1] = static_cast<uint8_t>(value);
            } else {
                row[i] = static_cast<uint8_t>(value);
            }
        }
    }
    return true;
}

bool writePnm(const std::string& path, FileKind kind, const HostImage& image, std::string& why) {
    File file(std::fopen(path.c_str(), "wb"));
    if (!file) return why = systemError(path), false;
    OutputRows rows = outputRowsFor(image, kind == FileKind::Pgm || kind == FileKind::Pbm, kind == FileKind::Ppm);
    const char* magic = kind == FileKind::Pbm ? "P4" : rows.grey ? "P5" : "P6";
    if (kind == FileKind::Pbm)
        std::fprintf(file.get(), "%s\n%d %d\n", magic, image.width, image.height);
    else
        std::fprintf(file.get(), "%s\n%d %d\n255\n", magic, image.width, image.height);
    std::vector<uint8_t> bits(static_cast<size_t>(image.width + 7) / 8);
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = fillOutputRow(image, rows, y);
        if (kind == FileKind::Pbm) {
            std::fill(bits.begin(), bits.end(), 0);
            for (int32_t x = 0; x < image.width; ++x)
                if (row[x] < 128) bits[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80u >> (x % 8));
            std::fwrite(bits.data(), 1, bits.size(), file.get());
        } else {
            std::fwrite(row, 1, static_cast<size_t>(image.width) * (rows.grey ? 1 : 3), file.get());
        }
    }
    if (std::ferror(file.get()) != 0 || std::fclose(file.release()) != 0) return why = systemError(path), false;
    return true;
}

// ---- TIFF --------------------------------------------------------------------------

int keepTiffMessage(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
    auto* message = static_cast<std::string*>(user);
    if (message->empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        *message = module != nullptr && *module != '\0' ? std::string(module) + ": " + text : text;
    }
    return 1;
}

int ignoreTiffMessage(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TIFF* openTiff(const std::string& path, const char* mode, std::string& message) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepTiffMessage, &message);
    TIFFOpenOptionsSetWarningHandlerExtR(options, ignoreTiffMessage, nullptr);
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

// Orientations that scanline reading keeps: rows top first or bottom first.
bool readTiffScanlines(TIFF* tiff, HostImage& image, std::string& why, std::string& message) {
    for (int32_t y = 0; y < image.height; ++y) {
        if (!growRows(image, y + 1, why)) return false;
        uint8_t* row = image.pixels.data() + image.rowBytes() * static_cast<size_t>(y);
        if (TIFFReadScanline(tiff, row, static_cast<uint32_t>(y), 0) != 1) {
            why = "broken TIFF file" + (message.empty() ? std::string() : ": " + message);
            return false;
        }
        if (image.bitsPerSample == 16) {
            // libtiff hands samples over in host order; the host image keeps them high byte first.
            for (size_t i = 0; i + 1 < image.rowBytes(); i += 2) {
                uint16_t sample;
                std::memcpy(&sample, row + i, 2);
                row[i] = static_cast<uint8_t>(sample >> 8);
                row[i + 1] = static_cast<uint8_t>(sample);
            }
        }
    }
    return true;
}

bool readTiff(const std::string& path, HostImage& image, std::string& why) {
    std::string message;
    Tiff tiff(openTiff(path, "r", message));
    if (!tiff) return why = "cannot read TIFF file" + (message.empty() ? std::string() : ": " + message), false;
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT, photometric = 0;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
    if (TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric) != 1)
        photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return why = "the TIFF image is too large", false;
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);

    const bool scanlines = !TIFFIsTiled(tiff.get()) && (planar == PLANARCONFIG_CONTIG || samples == 1) &&
                           (orientation == ORIENTATION_TOPLEFT || orientation == ORIENTATION_BOTLEFT);
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    bool direct = false;
    if (scanlines && samples == 1 && grey && (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16)) {
        image.model = ColourModel::Grey;
        direct = true;
    } else if (scanlines && samples == 1 && photometric == PHOTOMETRIC_PALETTE &&
               (bits == 1 || bits == 2 || bits == 4 || bits == 8)) {
        image.model = ColourModel::Palette;
        direct = true;
    } else if (scanlines && photometric == PHOTOMETRIC_RGB && (bits == 8 || bits == 16) && (samples == 3 || samples == 4)) {
        image.model = samples == 3 ? ColourModel::Rgb : ColourModel::Rgba;
        direct = true;
    }

    if (direct) {
        image.bitsPerSample = bits;
        image.bottomUp = orientation == ORIENTATION_BOTLEFT;
        if (!checkShape(image, kMaxImageBytes, why)) return false;
        if (static_cast<size_t>(TIFFScanlineSize(tiff.get())) != image.rowBytes())
            return why = "unexpected TIFF row layout", false;
        if (image.model == ColourModel::Palette) {
            uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
            if (TIFFGetField(tiff.get(), TIFFTAG_COLORMAP, &red, &green, &blue) != 1)
                return why = "the TIFF palette image has no colour map", false;
            const size_t count = size_t{1} << bits;
            bool eightBit = true;
            for (size_t i = 0; i < count; ++i)
                if (red[i] > 255 || green[i] > 255 || blue[i] > 255) eightBit = false;
            const int shift = eightBit ? 0 : 8;
            image.palette.resize(count);
            for (size_t i = 0; i < count; ++i)
                image.palette[i] = {static_cast<uint8_t>(red[i] >> shift), static_cast<uint8_t>(green[i] >> shift),
                                    static_cast<uint8_t>(blue[i] >> shift)};
        }
        if (!readTiffScanlines(tiff.get(), image, why, message)) return false;
        if (photometric == PHOTOMETRIC_MINISWHITE)
            for (uint8_t& byte : image.pixels) byte = static_cast<uint8_t>(~byte);
        return true;
    }

    // Everything else through libtiff's RGBA interface, which also orients rows.
    char reason[1024] = {};
    if (!TIFFRGBAImageOK(tiff.get(), reason)) return why = std::string("unsupported TIFF image: ") + reason, false;
    image.model = ColourModel::Rgba;
    image.bitsPerSample = 8;
    if (!allocatePixels(image, why)) return false;
    std::vector<uint32_t> raster;
    try {
        raster.resize(static_cast<size_t>(width) * height);
    } catch (const std::bad_alloc&) {
        return why = "out of memory", false;
    }
    if (TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 0) != 1)
        return why = "broken TIFF file" + (message.empty() ? std::string() : ": " + message), false;
    for (size_t i = 0; i < raster.size(); ++i) {
        image.pixels[4 * i] = static_cast<uint8_t>(TIFFGetR(raster[i]));
        image.pixels[4 * i + 1] = static_cast<uint8_t>(TIFFGetG(raster[i]));
        image.pixels[4 * i + 2] = static_cast<uint8_t>(TIFFGetB(raster[i]));
        image.pixels[4 * i + 3] = static_cast<uint8_t>(TIFFGetA(raster[i]));
    }
    return true;
}

bool writeTiff(const std::string& path, const HostImage& image, std::string& why) {
    std::string message;
    Tiff tiff(openTiff(path, "w", message));
    if (!tiff) return why = "cannot create " + path + (message.empty() ? std::string() : ": " + message), false;
    OutputRows rows = outputRowsFor(image, false, false);
    TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
    TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
    TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, rows.grey ? 1 : 3);
    TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, rows.grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff.get(), 0));
    for (int32_t y = 0; y < image.height; ++y) {
        if (TIFFWriteScanline(tiff.get(), const_cast<uint8_t*>(fillOutputRow(image, rows, y)),
                              static_cast<uint32_t>(y), 0) != 1)
            return why = "cannot write " + path + (message.empty() ? std::string() : ": " + message), false;
    }
    TIFF* raw = tiff.release();
    if (TIFFFlush(raw) != 1) {
        TIFFClose(raw);
        return why = "cannot write " + path + (message.empty() ? std::string() : ": " + message), false;
    }
    TIFFClose(raw);
    return true;
}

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
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return FileKind::Eps;  // the filter's open reports why
    unsigned char head[8] = {};
    const size_t got = std::fread(head, 1, sizeof head, file.get());
    if (got >= 8 && png_sig_cmp(head, 0, 8) == 0) return FileKind::Png;
    if (got >= 4 && ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
                     (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42)))
        return FileKind::Tiff;
    if (got >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6' && std::isspace(head[2])) return FileKind::Pnm;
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
    case FileKind::Unknown: break;
    }
    return "";
}

bool readImageFile(const std::string& path, FileKind kind, HostImage& image, std::string& why) {
    image = HostImage{};
    switch (kind) {
    case FileKind::Png: return readPng(path, image, why);
    case FileKind::Pgm:
    case FileKind::Ppm:
    case FileKind::Pbm:
    case FileKind::Pnm: return readPnm(path, image, why);
    case FileKind::Tiff: return readTiff(path, image, why);
    default: why = "not a PNG, Netpbm or TIFF file"; return false;
    }
}

bool writeImageFile(const std::string& path, FileKind kind, const HostImage& image, std::string& why) {
    if (image.width <= 0 || image.height <= 0) return why = "the image has no pixels", false;
    try {
        switch (kind) {
        case FileKind::Png: return writePng(path, image, why);
        case FileKind::Pgm:
        case FileKind::Ppm:
        case FileKind::Pbm:
        case FileKind::Pnm: return writePnm(path, kind, image, why);
        case FileKind::Tiff: return writeTiff(path, image, why);
        default: why = "cannot write this kind of file"; return false;
        }
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        return false;
    }
}

}  // namespace epsfilter
