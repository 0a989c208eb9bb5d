// CCITTFaxDecode: Group 3 one-dimensional (K = 0), Group 3 mixed with
// two-dimensional rows (K > 0, a tag bit ahead of each row) and Group 4
// (K < 0), with EOL codes and fill, EncodedByteAlign, the end-of-block
// marker, Rows, and BlackIs1 (false: black pixels are 0 bits, as PostScript
// expects by default). Uncompressed mode is not supported.
#include "zrepsx32/filters/filter_base.h"

#include <array>
#include <cstring>

namespace zreps::wide::detail {
namespace {

struct Code {
    const char* bits;
    int16_t run;
};

// ITU-T T.4 run-length codes: terminating codes (0..63), make-up codes (64..1728).
constexpr Code kWhiteCodes[] = {
    {"00110101", 0},    {"000111", 1},      {"0111", 2},        {"1000", 3},        {"1011", 4},        {"1100", 5},
    {"1110", 6},        {"1111", 7},        {"10011", 8},       {"10100", 9},       {"00111", 10},      {"01000", 11},
    {"001000", 12},     {"000011", 13},     {"110100", 14},     {"110101", 15},     {"101010", 16},     {"101011", 17},
    {"0100111", 18},    {"0001100", 19},    {"0001000", 20},    {"0010111", 21},    {"0000011", 22},    {"0000100", 23},
    {"0101000", 24},    {"0101011", 25},    {"0010011", 26},    {"0100100", 27},    {"0011000", 28},    {"00000010", 29},
    {"00000011", 30},   {"00011010", 31},   {"00011011", 32},   {"00010010", 33},   {"00010011", 34},   {"00010100", 35},
    {"00010101", 36},   {"00010110", 37},   {"00010111", 38},   {"00101000", 39},   {"00101001", 40},   {"00101010", 41},
    {"00101011", 42},   {"00101100", 43},   {"00101101", 44},   {"00000100", 45},   {"00000101", 46},   {"00001010", 47},
    {"00001011", 48},   {"01010010", 49},   {"01010011", 50},   {"01010100", 51},   {"01010101", 52},   {"00100100", 53},
    {"00100101", 54},   {"01011000", 55},   {"01011001", 56},   {"01011010", 57},   {"01011011", 58},   {"01001010", 59},
    {"01001011", 60},   {"00110010", 61},   {"00110011", 62},   {"00110100", 63},   {"11011", 64},      {"10010", 128},
    {"010111", 192},    {"0110111", 256},   {"00110110", 320},  {"00110111", 384},  {"01100100", 448},  {"01100101", 512},
    {"01101000", 576},  {"01100111", 640},  {"011001100", 704}, {"011001101", 768}, {"011010010", 832}, {"011010011", 896},
    {"011010100", 960}, {"011010101", 1024}, {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280},
    {"011011010", 1344}, {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536}, {"010011010", 1600}, {"011000", 1664},
    {"010011011", 1728},
};

constexpr Code kBlackCodes[] = {
    {"0000110111", 0},    {"010", 1},           {"11", 2},            {"10", 3},            {"011", 4},           {"0011", 5},
    {"0010", 6},          {"00011", 7},         {"000101", 8},        {"000100", 9},        {"0000100", 10},      {"0000101", 11},
    {"0000111", 12},      {"00000100", 13},     {"00000111", 14},     {"000011000", 15},    {"0000010111", 16},   {"0000011000", 17},
    {"0000001000", 18},   {"00001100111", 19},  {"00001101000", 20},  {"00001101100", 21},  {"00000110111", 22},  {"00000101000", 23},
    {"00000010111", 24},  {"00000011000", 25},  {"000011001010", 26}, {"000011001011", 27}, {"000011001100", 28}, {"000011001101", 29},
    {"000001101000", 30}, {"000001101001", 31}, {"000001101010", 32}, {"000001101011", 33}, {"000011010010", 34}, {"000011010011", 35},
    {"000011010100", 36}, {"000011010101", 37}, {"000011010110", 38}, {"000011010111", 39}, {"000001101100", 40}, {"000001101101", 41},
    {"000011011010", 42}, {"000011011011", 43}, {"000001010100", 44}, {"000001010101", 45}, {"000001010110", 46}, {"000001010111", 47},
    {"000001100100", 48}, {"000001100101", 49}, {"000001010010", 50}, {"000001010011", 51}, {"000000100100", 52}, {"000000110111", 53},
    {"000000111000", 54}, {"000000100111", 55}, {"000000101000", 56}, {"000001011000", 57}, {"000001011001", 58}, {"000000101011", 59},
    {"000000101100", 60}, {"000001011010", 61}, {"000001100110", 62}, {"000001100111", 63}, {"0000001111", 64},   {"000011001000", 128},
    {"000011001001", 192}, {"000001011011", 256}, {"000000110011", 320}, {"000000110100", 384}, {"000000110101", 448},
    {"0000001101100", 512}, {"0000001101101", 576}, {"0000001001010", 640}, {"0000001001011", 704}, {"0000001001100", 768},
    {"0000001001101", 832}, {"0000001110010", 896}, {"0000001110011", 960}, {"0000001110100", 1024}, {"0000001110101", 1088},
    {"0000001110110", 1152}, {"0000001110111", 1216}, {"0000001010010", 1280}, {"0000001010011", 1344}, {"0000001010100", 1408},
    {"0000001010101", 1472}, {"0000001011010", 1536}, {"0000001011011", 1600}, {"0000001100100", 1664}, {"0000001100101", 1728},
};

// Make-up codes both colours share, for runs beyond 1728.
constexpr Code kExtendedCodes[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},  {"000000010010", 1984}, {"000000010011", 2048},
    {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240}, {"000000010111", 2304}, {"000000011100", 2368},
    {"000000011101", 2432}, {"000000011110", 2496}, {"000000011111", 2560},
};

// Two-dimensional mode codes.
enum Mode : int16_t { kPass, kHorizontal, kV0, kVR1, kVR2, kVR3, kVL1, kVL2, kVL3 };
constexpr Code kModeCodes[] = {
    {"0001", kPass}, {"001", kHorizontal}, {"1", kV0},          {"011", kVR1},        {"000011", kVR2},
    {"0000011", kVR3}, {"010", kVL1},      {"000010", kVL2},    {"0000010", kVL3},
};

constexpr int kRunBits = 13;
constexpr int kModeBits = 7;

struct Lookup {
    int16_t value;
    uint8_t length;  // 0: no code starts with these bits
};

template <int Bits, size_t N>
constexpr void addCodes(std::array<Lookup, (1u << Bits)>& table, const Code (&codes)[N]) {
    for (const Code& code : codes) {
        int length = 0;
        uint32_t prefix = 0;
        for (const char* p = code.bits; *p != '\0'; ++p, ++length) prefix = prefix << 1 | static_cast<uint32_t>(*p - '0');
        uint32_t first = prefix << (Bits - length);
        for (uint32_t key = first; key < first + (1u << (Bits - length)); ++key) table[key] = Lookup{code.run, static_cast<uint8_t>(length)};
    }
}

template <size_t N>
constexpr std::array<Lookup, (1u << kRunBits)> makeRunLookup(const Code (&codes)[N]) {
    std::array<Lookup, (1u << kRunBits)> table{};
    addCodes<kRunBits>(table, codes);
    addCodes<kRunBits>(table, kExtendedCodes);
    return table;
}

constexpr std::array<Lookup, (1u << kModeBits)> makeModeLookup() {
    std::array<Lookup, (1u << kModeBits)> table{};
    addCodes<kModeBits>(table, kModeCodes);
    return table;
}

constexpr auto kWhiteLookup = makeRunLookup(kWhiteCodes);
constexpr auto kBlackLookup = makeRunLookup(kBlackCodes);
constexpr auto kModeLookup = makeModeLookup();

constexpr int32_t kEndOfLine = 1;  // the 12-bit EOL code, 000000000001
constexpr int32_t kMaxColumns = 65536;

// What reading a code gave: a value, the end of the data, or corrupt data.
enum class Step { Ok, End, Corrupt, Memory };

class CCITTFaxDecode final : public DecodeFilterBase {
public:
    CCITTFaxDecode(const FilterParameters& parameters, ByteSource& upstream)
        : input_(upstream),
          k_(parameters.k),
          endOfBlock_(parameters.endOfBlock),
          byteAlign_(parameters.encodedByteAlign),
          endOfLine_(parameters.endOfLine),
          blackIs1_(parameters.blackIs1),
          columns_(parameters.faxColumns),
          rows_(parameters.rows),
          rowBytes_((parameters.faxColumns + 7) / 8) {}

    ~CCITTFaxDecode() override {
        zrFree(reference_);
        zrFree(current_);
    }

protected:
    int32_t decode(uint8_t* out, int32_t capacity) noexcept override {
        int32_t made = 0;
        while (capacity - made >= rowBytes_) {
            if (rows_ > 0 && rowsDone_ == rows_) {
                if (endOfBlock_) skipEndOfBlock(0);
                return end(made, 0);
            }
            Step step = startRow();
            if (step == Step::End) return end(made, sourceCode());
            if (step == Step::Corrupt) return end(made, FLT_ERR_FORMAT);
            step = twoDimensionalRow_ ? decodeTwoDimensionalRow() : decodeOneDimensionalRow();
            if (step == Step::Memory) return end(made, FLT_ERR_MEMORY);
            if (step == Step::Corrupt) return end(made, FLT_ERR_FORMAT);
            if (step == Step::End && currentCount_ == 0 && position_ <= 0) return end(made, sourceCode());
            // A row cut short by the end of the data is delivered as far as it came.
            renderRow(out + made);
            made += rowBytes_;
            ++rowsDone_;
            finishRow();
            if (step == Step::End) return end(made, sourceCode());
        }
        return made;
    }

private:
    int32_t end(int32_t made, int32_t code) noexcept {
        if (code == 0) {
            // Whole bytes already taken into the bit buffer go back first.
            int32_t wholeBytes = bits_ / 8;
            if (wholeBytes > 0 && input_.pos >= wholeBytes) {
                input_.pos -= wholeBytes;
                bits_ -= wholeBytes * 8;
                accumulator_ >>= wholeBytes * 8;
            }
            if (sourceStatus_ == InputWindow::kRunning) input_.giveBack();
        }
        finish(code);
        return made;
    }

    int32_t sourceCode() const noexcept { return sourceStatus_ < 0 ? sourceStatus_ : 0; }

    // Bits are taken one byte at a time and only when a code needs them.
    bool loadByte() noexcept {
        int32_t available = input_.fill();
        if (available <= 0) {
            sourceStatus_ = available;
            return false;
        }
        accumulator_ = accumulator_ << 8 | input_.bytes[input_.pos++];
        bits_ += 8;
        return true;
    }

    // The next n bits (n <= 24), zero-padded when fewer are held.
    uint32_t peek(int n) const noexcept {
        uint64_t value = bits_ >= n ? accumulator_ >> (bits_ - n) : accumulator_ << (n - bits_);
        return static_cast<uint32_t>(value & ((1u << n) - 1));
    }

    void consume(int n) noexcept {
        bits_ -= n;
        accumulator_ &= bits_ == 0 ? 0 : (~uint64_t{0} >> (64 - bits_));
    }

    // Reads one code from a table: a prefix code is settled as soon as its
    // own bits are all held, whatever the padding after them.
    // table has 2^keyBits entries.
    Step readCode(const Lookup* table, int keyBits, int16_t* value) noexcept {
        for (;;) {
            Lookup entry = table[peek(keyBits)];
            if (entry.length != 0 && entry.length <= bits_) {
                consume(entry.length);
                *value = entry.value;
                return Step::Ok;
            }
            if (entry.length == 0 && bits_ >= keyBits) return Step::Corrupt;
            if (!loadByte()) return Step::End;
        }
    }

    // One run of a colour: make-up codes, then a terminating code.
    Step readRun(bool black, int32_t* run) noexcept {
        int32_t total = 0;
        for (;;) {
            int16_t value = 0;
            Step step = readCode(black ? kBlackLookup.data() : kWhiteLookup.data(), kRunBits, &value);
            if (step != Step::Ok) return step;
            total += value;
            if (total > kMaxColumns) return Step::Corrupt;
            if (value < 64) break;
        }
        *run = total;
        return Step::Ok;
    }

    // Whether an EOL comes next, with any fill zeros before it: a run of
    // eleven zeros starts no other code. A byte is taken only while every bit
    // held is zero, so what is not an EOL stays (a whole byte of it at most)
    // where the end of the data can give it back.
    Step tryEndOfLine(bool* found) noexcept {
        *found = false;
        for (;;) {
            int held = bits_ < 12 ? bits_ : 12;
            uint32_t head = held == 0 ? 0 : peek(held);
            if (head != 0) {
                if (held == 12 && head == kEndOfLine) {
                    consume(12);
                    *found = true;
                }
                return Step::Ok;
            }
            if (held == 12) {
                consume(1);  // fill
                continue;
            }
            // Only zero padding left: the data has ended.
            if (!loadByte()) return Step::End;
        }
    }

    Step startRow() noexcept {
        if (byteAlign_ && rowsDone_ > 0 && (k_ < 0 || !endOfLine_)) consume(bits_ % 8);
        bool sawEndOfLine = false;
        for (;;) {
            bool found = false;
            Step step = tryEndOfLine(&found);
            if (step != Step::Ok) return step;
            if (!found) break;
            // Two EOLs in a row: G4's end-of-block, or the start of G3's
            // return to control (six of them).
            if (sawEndOfLine) {
                skipEndOfBlock(2);
                return Step::End;
            }
            sawEndOfLine = true;
            if (k_ > 0) {
                if (bits_ < 1 && !loadByte()) return Step::End;
                twoDimensionalRow_ = peek(1) == 0;
                consume(1);
            }
        }
        if (k_ > 0 && !sawEndOfLine) {
            if (bits_ < 1 && !loadByte()) return Step::End;
            twoDimensionalRow_ = peek(1) == 0;
            consume(1);
        }
        if (k_ < 0) twoDimensionalRow_ = true;
        if (k_ == 0) twoDimensionalRow_ = false;
        position_ = -1;
        currentCount_ = 0;
        black_ = false;
        return Step::Ok;
    }

    // Whether an EOL (and, for K > 0, a tag bit of 1 after it) comes next,
    // with fill only where EncodedByteAlign puts it (so that the EOL ends on
    // a byte boundary); taken only if so. Used where the data may end, so
    // program text after it is not mistaken for fill, and a byte is taken
    // only while what is held still matches.
    bool matchEndOfLine() noexcept {
        const int tagBits = k_ > 0 ? 1 : 0;
        const int fill = byteAlign_ ? ((bits_ - 12) % 8 + 8) % 8 : 0;
        const int need = fill + 12 + tagBits;
        const uint32_t expected = static_cast<uint32_t>(kEndOfLine) << tagBits | static_cast<uint32_t>(tagBits);
        for (;;) {
            int have = bits_ < need ? bits_ : need;
            if (have > 0 && peek(have) != expected >> (need - have)) return false;
            if (have == need) {
                consume(need);
                return true;
            }
            if (!loadByte()) return false;
        }
    }

    // Takes the rest of the end-of-block marker, `seen` EOLs of it already
    // read: two EOLs in all for G4, six for G3.
    void skipEndOfBlock(int seen) noexcept {
        if (seen > 0 && k_ > 0) {
            // The tag bit after the last EOL read.
            if ((bits_ >= 1 || loadByte()) && peek(1) == 1) consume(1);
        }
        const int total = k_ < 0 ? 2 : 6;
        for (int i = seen; i < total; ++i)
            if (!matchEndOfLine()) return;
    }

    // A row has at most columns + 1 changes; more is corrupt data (zero-length runs).
    Step grow(int32_t*& changes, int32_t& capacity, int32_t needed) noexcept {
        if (needed <= capacity) return Step::Ok;
        if (needed > columns_ + 8) return Step::Corrupt;
        int32_t grown = capacity == 0 ? 256 : capacity * 2;
        if (grown < needed) grown = needed;
        if (grown > columns_ + 8) grown = columns_ + 8;
        auto* block = static_cast<int32_t*>(zrAllocate(grown * static_cast<int32_t>(sizeof(int32_t))));
        if (block == nullptr) return Step::Memory;
        if (capacity > 0) std::memcpy(block, changes, static_cast<size_t>(capacity) * sizeof(int32_t));
        zrFree(changes);
        changes = block;
        capacity = grown;
        return Step::Ok;
    }

    Step addChange(int32_t at) noexcept {
        Step step = grow(current_, currentCapacity_, currentCount_ + 3);
        if (step != Step::Ok) return step;
        current_[currentCount_++] = at;
        return Step::Ok;
    }

    Step decodeOneDimensionalRow() noexcept {
        position_ = 0;
        while (position_ < columns_) {
            int32_t run = 0;
            Step step = readRun(black_, &run);
            if (step != Step::Ok) return step;
            position_ += run;
            if (position_ > columns_) return Step::Corrupt;
            if (position_ < columns_) {
                step = addChange(position_);
                if (step != Step::Ok) return step;
            }
            black_ = !black_;
        }
        return Step::Ok;
    }

    // b1: the first change on the reference row right of a0 whose colour is
    // the opposite of a0's (even entries start black runs, odd ones white).
    int32_t findB1(int32_t* index) noexcept {
        // a0 only moves right, so the scan resumes where it stopped.
        int32_t i = referenceIndex_;
        while (i < referenceCount_ && reference_[i] <= position_) ++i;
        referenceIndex_ = i;
        if ((i & 1) != (black_ ? 1 : 0)) ++i;
        *index = i;
        return i < referenceCount_ ? reference_[i] : columns_;
    }

    Step decodeTwoDimensionalRow() noexcept {
        position_ = -1;
        referenceIndex_ = 0;
        while (position_ < columns_) {
            int16_t mode = 0;
            Step step = readCode(kModeLookup.data(), kModeBits, &mode);
            if (step != Step::Ok) return step;
            int32_t index = 0;
            int32_t b1 = findB1(&index);
            int32_t b2 = index + 1 < referenceCount_ ? reference_[index + 1] : columns_;
            int32_t start = position_ < 0 ? 0 : position_;
            if (mode == kPass) {
                (void)start;
                position_ = b2;
                continue;
            }
            if (mode == kHorizontal) {
                int32_t first = 0, second = 0;
                step = readRun(black_, &first);
                if (step == Step::Ok) step = readRun(!black_, &second);
                if (step != Step::Ok) return step;
                int32_t a1 = start + first;
                int32_t a2 = a1 + second;
                // Each change lies right of the one before (a0 is -1 at the row's start).
                if (a2 > columns_ || a1 <= position_ || (a2 <= a1 && a2 < columns_)) return Step::Corrupt;
                step = addChange(a1);
                if (step == Step::Ok) step = addChange(a2);
                if (step != Step::Ok) return step;
                position_ = a2;
                continue;
            }
            static constexpr int32_t kOffsets[] = {0, 0, 0, 1, 2, 3, -1, -2, -3};
            int32_t a1 = b1 + kOffsets[mode];
            if (a1 <= position_ || a1 > columns_) return Step::Corrupt;
            step = addChange(a1);
            if (step != Step::Ok) return step;
            position_ = a1;
            black_ = !black_;
        }
        return Step::Ok;
    }

    // Writes the row (white from 0 to the first change, and so on) as bits.
    void renderRow(uint8_t* row) const noexcept {
        const uint8_t white = blackIs1_ ? 0x00 : 0xFF;
        std::memset(row, white, static_cast<size_t>(rowBytes_));
        for (int32_t i = 0; i + 1 <= currentCount_; i += 2) {
            int32_t from = current_[i];
            int32_t to = i + 1 < currentCount_ ? current_[i + 1] : columns_;
            if (to > columns_) to = columns_;
            if (from < 0) from = 0;
            if (from >= to) continue;
            paintBlack(row, from, to);
        }
        // Padding bits after the last column are zero.
        if (columns_ % 8 != 0) row[rowBytes_ - 1] &= static_cast<uint8_t>(0xFF << (8 - columns_ % 8));
    }

    void paintBlack(uint8_t* row, int32_t from, int32_t to) const noexcept {
        int32_t firstByte = from / 8;
        int32_t lastByte = (to - 1) / 8;
        uint8_t headMask = static_cast<uint8_t>(0xFF >> (from % 8));
        uint8_t tailMask = static_cast<uint8_t>(0xFF << (7 - (to - 1) % 8));
        auto paint = [this](uint8_t& byte, uint8_t mask) { byte = blackIs1_ ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask); };
        if (firstByte == lastByte) {
            paint(row[firstByte], static_cast<uint8_t>(headMask & tailMask));
            return;
        }
        paint(row[firstByte], headMask);
        if (lastByte - firstByte > 1) std::memset(row + firstByte + 1, blackIs1_ ? 0xFF : 0x00, static_cast<size_t>(lastByte - firstByte - 1));
        paint(row[lastByte], tailMask);
    }

    // The row just decoded becomes the reference for the next one.
    void finishRow() noexcept {
        int32_t* swap = reference_;
        reference_ = current_;
        current_ = swap;
        int32_t swapCapacity = referenceCapacity_;
        referenceCapacity_ = currentCapacity_;
        currentCapacity_ = swapCapacity;
        referenceCount_ = currentCount_;
        currentCount_ = 0;
    }

    InputWindow input_;
    const int32_t k_;
    const bool endOfBlock_;
    const bool byteAlign_;
    const bool endOfLine_;
    const bool blackIs1_;
    const int32_t columns_;
    const int32_t rows_;
    const int32_t rowBytes_;
    int32_t rowsDone_ = 0;
    int32_t sourceStatus_ = InputWindow::kRunning;
    uint64_t accumulator_ = 0;
    int32_t bits_ = 0;
    bool twoDimensionalRow_ = false;
    bool black_ = false;
    int32_t position_ = -1;  // a0; -1 before the row's first pixel
    // Changes of colour on the row being decoded and on the one above it,
    // grown only as a row actually has them.
    int32_t* current_ = nullptr;
    int32_t currentCapacity_ = 0;
    int32_t currentCount_ = 0;
    int32_t* reference_ = nullptr;
    int32_t referenceCapacity_ = 0;
    int32_t referenceCount_ = 0;
    int32_t referenceIndex_ = 0;
};

}  // namespace

ByteSource* openCCITTFaxDecode(const FilterParameters& parameters, ByteSource& upstream) noexcept {
    return createFilter<CCITTFaxDecode>(parameters, upstream);
}

}  // namespace zreps::wide::detail
