// PNG files through libpng, read and written row by row.
#include "host/epsfilter/image_formats.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace epsfilter::formats {

namespace {

// libpng reports failures by longjmp. The functions that call setjmp keep no
// object with a destructor of their own and change nothing but what their
// callers own, so that a jump skips no destructor and leaves no stale local.
struct PngErrors {
    // Each wrapper below sets this anew, because a jump into a function that has already returned
    // is undefined. A libpng call that can fail by jumping therefore belongs inside such a
    // wrapper, not directly in the classes.
    jmp_buf jump;
    char message[256];
};

// Must not return, since libpng cannot go on after an error, so it ends by jumping to the setjmp
// of the wrapper now running. The text is copied into the fixed buffer first and cut at 255
// characters.
void pngFailure(png_structp png, png_const_charp message) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", message != nullptr ? message : "libpng failed");
    longjmp(errors->jump, 1);
}

// Without a callback of ours libpng prints its warnings to stderr; this one drops them.
void pngWarning(png_structp, png_const_charp) {}

// The shape a PNG's header gives, once libpng's transformations are set.
struct PngHeader {
    uint32_t width = 0, height = 0;
    // passes is 1 for a plain image and 7 for an interlaced one.
    int bitDepth = 0, colourType = 0, passes = 1;
    size_t rowBytes = 0;
    bool alpha = false;  // an alpha channel or a transparent colour, delivered as RGBA
};

bool startPngRead(png_structp png, png_infop info, FILE* file, PngErrors& errors, PngHeader& header) {
    if (setjmp(errors.jump) != 0) return false;
    png_init_io(png, file);
    // Raises libpng's default limit of a million pixels a side to the largest size PNG allows,
    // which still fits the int32_t width and height of the host's shape.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(png, info);
    const int stored = png_get_color_type(png, info);
    const bool transparentColour = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // Every kind of transparency comes as straight RGBA, for the host to
    // composite on its background.
    header.alpha = (stored & PNG_COLOR_MASK_ALPHA) != 0 || transparentColour;
    // Without transparency, palette indices and small grey samples stay packed as stored. With it,
    // palette entries become RGB, grey is widened to at least 8 bits and then tripled: a 2-bit
    // grey image with a transparent colour arrives as 8-bit RGBA.
    if (header.alpha) {
        if (transparentColour) png_set_tRNS_to_alpha(png);
        png_set_expand(png);
        png_set_gray_to_rgb(png);
    }
    // Like the transformations above, this has to be set before png_read_update_info.
    header.passes = png_set_interlace_handling(png);
    // Brings info up to date with the transformations. Asked any earlier, the getters below would
    // describe the stored rows, and rowBytes could be too small for what png_read_row writes.
    png_read_update_info(png, info);
    header.colourType = png_get_color_type(png, info);
    header.width = png_get_image_width(png, info);
    header.height = png_get_image_height(png, info);
    header.bitDepth = png_get_bit_depth(png, info);
    header.rowBytes = png_get_rowbytes(png, info);
    return true;
}

// The row must hold rowBytes bytes. In an interlaced image a pass writes only its own pixels and
// leaves the others alone, so the caller keeps the same memory for a row through all passes.
bool readPngRow(png_structp png, PngErrors& errors, uint8_t* row) {
    if (setjmp(errors.jump) != 0) return false;
    png_read_row(png, row, nullptr);
    return true;
}

// Reads on to the end chunk, so that damage after the last row is reported too. It comes after
// every row of every pass.
bool finishPngRead(png_structp png, PngErrors& errors) {
    if (setjmp(errors.jump) != 0) return false;
    png_read_end(png, nullptr);
    return true;
}

// A libpng read over a file of its own.
class PngDecoder {
public:
    // Runs before the members are destroyed, so libpng is finished while stream_ still exists. It
    // also cleans up after an open() that stopped halfway, when info_ may still be null.
    ~PngDecoder() {
        if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
    }
    bool open(const std::string& path, std::string& why) {
        if (!stream_.open(path, "rb")) return why = systemError(path), false;
        // libpng keeps the address of errors_, so the decoder must not move once it is open.
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors_, pngFailure, pngWarning);
        if (png_ == nullptr) return why = "out of memory", false;
        // Reports failure by returning null instead of jumping, so it needs no wrapper.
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
    // Called once a wrapper has returned false, when pngFailure has already filled the message.
    bool broken(std::string& why) { return why = std::string("broken PNG file: ") + errors_.message, false; }
    Stream stream_;
    PngErrors errors_{};
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngHeader header_;
};

class PngRowReader : public RowReader {
public:
    // Takes the shape and the losses from the header. A plain image is then streamed by readRow,
    // while an interlaced one is decoded in full before open returns.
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
        // Only plain grey ends up here, because grey with alpha has already been turned into RGBA.
        default: shape_.model = ColourModel::Grey; break;
        }
        if (header.alpha) {
            shape_.alpha = AlphaKind::Straight;
            losses_.alpha = true;
        }
        // Records the depth only: the 16-bit samples are still delivered in full, high byte first
        // as PNG stores them.
        if (header.bitDepth > 8) losses_.deepBits = header.bitDepth;
        if (!checkShape(shape_, SIZE_MAX, why)) return false;
        // libpng writes header.rowBytes bytes for each row, but the buffers here are sized by
        // shape_. If the two differed, a row would overrun its buffer or leave part of it unset.
        if (header.rowBytes != shape_.rowBytes()) return why = "unexpected PNG row layout", false;
        if (shape_.rowBytes() > kMaxPieceBytes) return why = "the PNG rows are too long", false;
        if (shape_.model == ColourModel::Palette) {
            // The entries belong to libpng's info struct, so they are copied into the shape.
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

    // Gives the rows from the top down, one for each call and at most shape_.height of them, as
    // next_ alone selects a held row.
    bool readRow(uint8_t* row, std::string& why) override {
        if (!held_.empty()) {
            std::memcpy(row, held_.data() + shape_.rowBytes() * static_cast<size_t>(next_++), shape_.rowBytes());
            return true;
        }
        if (!decoder_.row(row, why)) return false;
        // The last row counts as read only if the rest of the file can be read as well.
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
            // libpng reads a file only forwards, so the proof needs a decoder of its own, and
            // decoder_ stays before its first row. The block's end frees this decoder and the
            // scratch row before the large allocation.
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
        // Every pass visits all rows and adds its pixels to those already in held_; an image of
        // 100 rows takes 700 calls.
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
    // Fixes what writeRow must be given: 8-bit samples, width bytes a row for grey and three times
    // that for RGB.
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

// Writes out the remaining compressed data and the end chunk, without which the file is
// incomplete.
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
        // Output passes through stdio's buffer, so the stream's error flag is checked as well as
        // libpng's own result.
        return (writePngRow(png_, errors_, row) && std::ferror(stream_.get()) == 0) || failed(why);
    }
    bool finish(std::string& why) override {
        if (!finishPngWrite(png_, errors_)) return failed(why);
        // Buffered bytes may reach the disk only at the close, so a full disk can show up first
        // here. The file is complete only once this returns true.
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

}  // namespace

std::unique_ptr<RowReader> openPngReader(const std::string& path, std::string& why) {
    return opened<PngRowReader>(path, why);
}

std::unique_ptr<RowWriter> openPngWriter(const std::string& path, int32_t width, int32_t height, bool grey, int level,
                                         std::string& why) {
    return opened<PngRowWriter>(path, width, height, grey, level, why);
}

}  // namespace epsfilter::formats

EPSFILTER_FORMAT_ENTRY epsfilterFormatEntries() {
    using namespace epsfilter::formats;
    // Static, so that the returned pointer stays valid after the call.
    static const FormatEntries entries{sizeof(FormatEntries), &openPngReader, &openPngWriter};
    return &entries;
}
