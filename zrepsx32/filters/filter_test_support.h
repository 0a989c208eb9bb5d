// What the filter tests share: an upstream in memory that hands its bytes out
// in chunks of a chosen size and takes back what a filter gives back, and a
// reader that drains a filter.
#pragma once

#include "zrepsx32/filters/byte_source.h"
#include "zrepsx32/filters/decode_filter.h"
#include "frame/filter_abi.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zreps::wide::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Serves `bytes` at most `chunk` at a time; unread() moves back within the
// last read, as the evaluator's file source does.
class MemorySource final : public ByteSource {
public:
    MemorySource(Bytes bytes, int32_t chunk = 1 << 20) : bytes_(std::move(bytes)), chunk_(chunk) {}
    int32_t read(uint8_t* buffer, int32_t capacity) noexcept override {
        int32_t count = static_cast<int32_t>(std::min<size_t>({static_cast<size_t>(capacity), static_cast<size_t>(chunk_), bytes_.size() - pos_}));
        if (failAt_ >= 0 && pos_ + count > static_cast<size_t>(failAt_)) {
            count = static_cast<int32_t>(static_cast<size_t>(failAt_) - pos_);
            if (count == 0) return -7;
        }
        if (count > 0) std::memcpy(buffer, bytes_.data() + pos_, static_cast<size_t>(count));
        pos_ += static_cast<size_t>(count);
        last_ = count;
        return count;
    }
    bool unread(int32_t count) noexcept override {
        if (count < 0 || count > last_) return false;
        pos_ -= static_cast<size_t>(count);
        last_ -= count;
        return true;
    }
    // Reads after this position fail with FLT_ERR_READ.
    void failAt(int64_t position) { failAt_ = position; }
    size_t position() const { return pos_; }
    Bytes rest() const { return Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes_.end()); }

private:
    Bytes bytes_;
    int32_t chunk_;
    size_t pos_ = 0;
    int32_t last_ = 0;
    int64_t failAt_ = -1;
};

struct Drained {
    Bytes bytes;
    int32_t code = 0;  // the first result <= 0
};

// Reads the filter dry, `readSize` bytes a call; gives up after `limit` bytes.
inline Drained drain(ByteSource& filter, int32_t readSize = 4096, size_t limit = 1u << 28) {
    Drained result;
    std::vector<uint8_t> buffer(static_cast<size_t>(readSize));
    for (;;) {
        int32_t count = filter.read(buffer.data(), readSize);
        if (count <= 0) {
            result.code = count;
            // Every later call must say the same.
            if (filter.read(buffer.data(), readSize) != count) result.code = 12345;
            return result;
        }
        result.bytes.insert(result.bytes.end(), buffer.begin(), buffer.begin() + count);
        if (result.bytes.size() > limit) return result;
    }
}

// Opens, drains and closes a filter of `kind` over `source`.
inline Drained decodeWith(FilterKind kind, const FilterParameters& parameters, ByteSource& source, int32_t readSize = 4096) {
    ByteSource* filter = openDecodeFilter(kind, parameters, source);
    if (filter == nullptr) return {{}, -1};
    Drained result = drain(*filter, readSize);
    closeDecodeFilter(filter);
    return result;
}

// A fixture from filters/testdata (made by make_fixtures.py there); empty
// when it cannot be read.
inline Bytes readFixture(const std::string& name) {
#ifdef ZREPS_FILTERS_TESTDATA
    std::ifstream in(std::string(ZREPS_FILTERS_TESTDATA) + "/" + name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
#else
    (void)name;
    return {};
#endif
}

// The samples of a binary PGM or PPM (P5/P6, maxval 255) or the rows of a PBM
// (P4); empty for anything else.
inline Bytes netpbmSamples(const Bytes& file, int* width = nullptr, int* height = nullptr) {
    if (file.size() < 3 || file[0] != 'P') return {};
    size_t pos = 2;
    int fields[3] = {0, 0, 1};
    int count = file[1] == '4' ? 2 : 3;
    for (int field = 0; field < count; ++field) {
        while (pos < file.size() && (file[pos] == ' ' || file[pos] == '\n' || file[pos] == '\r' || file[pos] == '\t')) ++pos;
        while (pos < file.size() && file[pos] >= '0' && file[pos] <= '9') fields[field] = fields[field] * 10 + (file[pos++] - '0');
    }
    ++pos;
    if (width != nullptr) *width = fields[0];
    if (height != nullptr) *height = fields[1];
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(std::min(pos, file.size())), file.end());
}

}  // namespace zreps::wide::testing
