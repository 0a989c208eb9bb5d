// The Netpbm formats (PBM, PGM, PPM, plain and raw) by their short published
// grammar, read and written row by row.
#include "host/epsfilter/image_formats.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace epsfilter::formats {

namespace {

// Reads one Netpbm file from front to back. The stream's position is the only record of the
// current row, so open must succeed first and each readRow call takes up where the last one
// stopped. Samples are brought to the full 8-bit or 16-bit range on the way.
class PnmRowReader : public RowReader {
public:
    bool open(const std::string& path, std::string& why) {
        if (!stream_.open(path, "rb")) return why = systemError(path), false;
        char magic[2];
        if (std::fread(magic, 1, 2, file()) != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6')
            return why = "not a Netpbm file", false;
        const int kind = magic[1] - '0';  // 1..3 plain, 4..6 raw; bitmap, greymap, pixmap
        raw_ = kind >= 4;
        // For P6 this is (6 - 1) % 3 = 2, a raw pixmap; for P2 it is 1, a plain greymap.
        family_ = (kind - 1) % 3;  // 0 bitmap, 1 greymap, 2 pixmap
        uint32_t width = 0, height = 0;
        // The numbers are read in file order. A bitmap header has no maximum value, so maxval_
        // keeps its initial 1 and passes the range test below.
        if (!number(width) || !number(height) || (family_ != 0 && !number(maxval_)))
            return why = "broken Netpbm header", false;
        if (maxval_ == 0 || maxval_ > 65535) return why = "Netpbm maximum value out of range", false;
        // Exactly one blank is consumed here. Skipping more would swallow leading pixels whose
        // bytes happen to equal a blank, such as 10 or 32.
        if (raw_ && !endOfHeader()) return why = "broken Netpbm header", false;
        shape_.width = static_cast<int32_t>(width);
        shape_.height = static_cast<int32_t>(height);
        shape_.model = family_ == 2 ? ColourModel::Rgb : ColourModel::Grey;
        // A maximum of 255 still fits one byte a sample, while 256 already needs two.
        shape_.bitsPerSample = family_ == 0 ? 1 : maxval_ > 255 ? 16 : 8;
        // The total size is left unlimited because rows are streamed; only the length of a single
        // row is bounded, just below.
        if (!checkShape(shape_, SIZE_MAX, why)) return false;
        if (shape_.rowBytes() > kMaxPieceBytes) return why = "the Netpbm rows are too long", false;
        fullScale_ = shape_.bitsPerSample == 16 ? 65535 : 255;
        // The table spares a division per sample. With a maximum of 15, the byte 7 maps to (7 *
        // 255 + 7) / 15 = 119, and bytes above 15 map to 255.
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
            // The row starts out black, and only white pixels set a bit.
            std::memset(row, 0, rowBytes);
            for (size_t x = 0; x < width; ++x) {
                // Plain bitmap digits are taken one character at a time, since they may stand
                // together without blanks, as in 1011.
                const int c = skipBlanks();
                if (c != '0' && c != '1') return endsEarly(why);
                // Pixel 10 sets bit 0x80 >> 2 = 0x20 of byte 1.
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
                // Rescaling in place works because both bytes of a sample are read before put16
                // overwrites them.
                for (size_t i = 0; i < samples; ++i) put16(row, i, scaled(static_cast<uint32_t>(row[2 * i]) << 8 | row[2 * i + 1]));
            }
            return true;
        }
        for (size_t i = 0; i < samples; ++i) {
            uint32_t value = 0;
            // Running out of digits and meeting a character that is no digit both end up here, so
            // broken text is also reported as an early end.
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
        // Values above the declared maximum are held to it. This keeps the result within the
        // sample's range, so the narrowing casts in the callers lose nothing.
        if (value > maxval_) value = maxval_;
        // Half the divisor is added to round to nearest: with a maximum of 1023, 512 becomes (512
        // * 65535 + 511) / 1023 = 32800. As the value is at most 65535, the sum stays within 32
        // bits.
        return maxval_ == fullScale_ ? value : (value * fullScale_ + maxval_ / 2) / maxval_;
    }
    // The next header number: decimal digits after blanks and # comments.
    bool number(uint32_t& value) {
        int c = skipBlanks();
        if (c == EOF || !std::isdigit(c)) return false;
        uint64_t result = 0;
        while (c != EOF && std::isdigit(c)) {
            result = result * 10 + static_cast<uint64_t>(c - '0');
            // Testing after every digit stops a long run of digits before the 64-bit sum can
            // overflow, and guarantees that width and height fit in int32_t.
            if (result > 0x7FFFFFFFu) return false;
            c = std::getc(file());
        }
        // The character after the number goes back to the stream, because endOfHeader must still
        // find the blank that follows the last header number.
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
            // A comment runs to the end of its line and counts as blank space, in the header and
            // between the samples of plain files alike.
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
    // Filled by open only for raw 8-bit files whose maximum is not 255; readRow does not consult
    // it otherwise.
    uint8_t scale_[256] = {};
};

// Writes raw Netpbm files only. The header goes out in open, then each writeRow appends one row,
// so the caller must supply exactly as many rows as the height it declared.
class PnmRowWriter : public RowWriter {
public:
    bool open(const std::string& path, FileKind kind, int32_t width, int32_t height, bool grey, std::string& why) {
        path_ = path;
        if (!stream_.open(path, "wb")) return why = systemError(path), false;
        bilevel_ = kind == FileKind::Pbm;
        width_ = static_cast<size_t>(width);
        if (bilevel_) {
            std::fprintf(stream_.get(), "P4\n%d %d\n", width, height);
            // Each PBM row is padded to whole bytes: a width of 10 takes 2.
            bits_.assign((width_ + 7) / 8, 0);
        } else {
            // Outside PBM the grey flag picks P5 or P6, not the kind, so it has to agree with what
            // writesGrey says for that kind.
            std::fprintf(stream_.get(), "%s\n%d %d\n255\n", grey ? "P5" : "P6", width, height);
        }
        rowBytes_ = width_ * (grey ? 1 : 3);
        return true;
    }
    bool writeRow(const uint8_t* row, std::string& why) override {
        if (bilevel_) {
            // The buffer is reused and bits are only ever switched on below, so black pixels of
            // the previous row would show through without this.
            std::fill(bits_.begin(), bits_.end(), 0);
            // PBM marks black with 1, so a level of 127 sets its bit and 128 leaves it clear.
            for (size_t x = 0; x < width_; ++x)
                if (row[x] < 128) bits_[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
            if (std::fwrite(bits_.data(), 1, bits_.size(), stream_.get()) != bits_.size()) return failed(why);
            return true;
        }
        if (std::fwrite(row, 1, rowBytes_, stream_.get()) != rowBytes_) return failed(why);
        return true;
    }
    // Closing flushes the buffered bytes, so a full disk may show up only here.
    bool finish(std::string& why) override { return stream_.close() || failed(why); }

private:
    // Call this straight after the failed operation, since systemError reports the reason of the
    // last failed call.
    bool failed(std::string& why) { return why = "cannot write " + systemError(path_), false; }
    Stream stream_;
    std::string path_;
    bool bilevel_ = false;
    size_t width_ = 0, rowBytes_ = 0;
    std::vector<uint8_t> bits_;
};

}  // namespace

std::unique_ptr<RowReader> openNetpbmReader(const std::string& path, std::string& why) {
    return opened<PnmRowReader>(path, why);
}

std::unique_ptr<RowWriter> openNetpbmWriter(const std::string& path, FileKind kind, int32_t width, int32_t height,
                                            bool grey, std::string& why) {
    return opened<PnmRowWriter>(path, kind, width, height, grey, why);
}

}  // namespace epsfilter::formats
