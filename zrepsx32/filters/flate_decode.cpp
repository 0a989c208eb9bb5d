// FlateDecode: a zlib stream inflated block by block, then the predictor, if
// any. At the stream's end the input the inflater did not use goes back
// upstream. The inflater is ISA-L's where the build found it and the library
// opens, else zlib's; both take the same streams and refuse the same ones,
// and both check the stream's Adler-32.
#include "zrepsx32/filters/predicted_filter.h"

#if ZREPS_INFLATE_ISAL
#include <dlfcn.h>
#include <isa-l/igzip_lib.h>
#endif
#include <zlib.h>

namespace zreps::wide::detail {
namespace {

#if ZREPS_INFLATE_ISAL

// ISA-L, opened at the first Flate stream rather than with the module: most
// files have none, and loading the library is a fifth of a short run's start.
// Null entries when it cannot be opened: zlib inflates then.
struct IsalEntries {
    decltype(&::isal_inflate_init) init = nullptr;
    decltype(&::isal_inflate) inflate = nullptr;
};

const IsalEntries& isal() noexcept {
    static const IsalEntries entries = [] {
        IsalEntries found;
        // Never closed: the streams of any thread may use it until the module goes.
        void* library = ::dlopen(ZREPS_ISAL_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return found;
        void* init = ::dlsym(library, "isal_inflate_init");
        void* inflate = ::dlsym(library, "isal_inflate");
        if (init == nullptr || inflate == nullptr) return found;
        found.init = reinterpret_cast<decltype(&::isal_inflate_init)>(init);
        found.inflate = reinterpret_cast<decltype(&::isal_inflate)>(inflate);
        return found;
    }();
    return entries;
}

class IsalFlateDecode final : public PredictedDecodeFilter {
public:
    IsalFlateDecode(const FilterParameters& parameters, ByteSource& upstream) : input_(upstream) {
        if (configurePredictor(parameters) != FLT_OK) {
            finish(FLT_ERR_FORMAT);
            return;
        }
        isal().init(&state_);
        // The two header bytes are read here, so that what ISA-L would let
        // through and zlib would not (a window above 32 KiB) is refused
        // alike; ISA-L reads the deflate data and checks the Adler-32 after it.
        state_.crc_flag = ISAL_ZLIB_NO_HDR_VER;
    }

private:
    // Inflates into buffer[0, capacity); sets *endCode once the stream has
    // ended (0), or on an error.
    int32_t decodeRaw(uint8_t* buffer, int32_t capacity, int32_t* endCode) noexcept override {
        state_.next_out = buffer;
        state_.avail_out = static_cast<uint32_t>(capacity);
        while (state_.avail_out > 0) {
            bool sourceEnded = false;
            if (state_.avail_in == 0) {
                int32_t available = input_.fill();
                if (available < 0) {
                    *endCode = available;
                    break;
                }
                if (available == 0) {
                    sourceEnded = true;
                } else if (headerBytes_ < 2) {
                    header_ = header_ << 8 | input_.bytes[input_.pos++];
                    if (++headerBytes_ == 2 && !acceptableHeader(header_)) {
                        *endCode = FLT_ERR_FORMAT;
                        break;
                    }
                    continue;
                } else {
                    state_.next_in = input_.bytes + input_.pos;
                    state_.avail_in = static_cast<uint32_t>(available);
                }
            }
            if (sourceEnded && headerBytes_ < 2) {
                *endCode = 0;  // truncated inside the header: nothing to give
                break;
            }
            uint32_t roomBefore = state_.avail_out;
            int result = isal().inflate(&state_);
            input_.pos = input_.end - static_cast<int32_t>(state_.avail_in);
            if (result != ISAL_DECOMP_OK) {
                *endCode = FLT_ERR_FORMAT;  // bad data or checksum
                break;
            }
            if (state_.block_state == ISAL_BLOCK_FINISH) {
                // ISA-L reads ahead a word at a time: whole bytes left in its
                // bit buffer lie past the stream too, just before next_in.
                int32_t readAhead = state_.read_in_length > 0 ? state_.read_in_length / 8 : 0;
                input_.pos = input_.pos - readAhead < 0 ? 0 : input_.pos - readAhead;
                input_.giveBack();
                state_.avail_in = 0;
                *endCode = 0;
                break;
            }
            if (sourceEnded && state_.avail_out == roomBefore) {
                *endCode = 0;  // truncated: what was inflated is the data
                break;
            }
        }
        return capacity - static_cast<int32_t>(state_.avail_out);
    }

    // zlib's rules for the two header bytes (RFC 1950): deflate with a window
    // of at most 32 KiB, the check bits right, no preset dictionary.
    static bool acceptableHeader(uint32_t header) noexcept {
        uint32_t method = header >> 8;
        return (method & 0x0F) == 8 && (method >> 4) <= 7 && header % 31 == 0 && (header & 0x20) == 0;
    }

    InputWindow input_;
    inflate_state state_{};
    uint32_t header_ = 0;
    int32_t headerBytes_ = 0;
};

#endif

voidpf allocateForZlib(voidpf, uInt items, uInt size) {
    uint64_t bytes = static_cast<uint64_t>(items) * size;
    if (bytes == 0 || bytes > 0x7FFFFFFF) return Z_NULL;
    return zrAllocate(static_cast<int32_t>(bytes));
}

void freeForZlib(voidpf, voidpf block) { zrFree(block); }

class FlateDecode final : public PredictedDecodeFilter {
public:
    FlateDecode(const FilterParameters& parameters, ByteSource& upstream) : input_(upstream) {
        if (configurePredictor(parameters) != FLT_OK) {
            finish(FLT_ERR_FORMAT);
            return;
        }
        z_.zalloc = allocateForZlib;
        z_.zfree = freeForZlib;
        z_.opaque = Z_NULL;
        z_.next_in = Z_NULL;
        z_.avail_in = 0;
        int result = inflateInit(&z_);
        if (result != Z_OK) {
            finish(result == Z_MEM_ERROR ? FLT_ERR_MEMORY : FLT_ERR_FORMAT);
            return;
        }
        zReady_ = true;
    }

    ~FlateDecode() override {
        if (zReady_) inflateEnd(&z_);
    }

private:
    // Inflates into buffer[0, capacity); sets *endCode once the stream has
    // ended (0), or on an error.
    int32_t decodeRaw(uint8_t* buffer, int32_t capacity, int32_t* endCode) noexcept override {
        z_.next_out = buffer;
        z_.avail_out = static_cast<uInt>(capacity);
        while (z_.avail_out > 0) {
            bool sourceEnded = false;
            if (z_.avail_in == 0) {
                int32_t available = input_.fill();
                if (available < 0) {
                    *endCode = available;
                    break;
                }
                if (available == 0) {
                    sourceEnded = true;
                } else {
                    z_.next_in = input_.bytes + input_.pos;
                    z_.avail_in = static_cast<uInt>(available);
                }
            }
            uInt roomBefore = z_.avail_out;
            int result = inflate(&z_, Z_NO_FLUSH);
            input_.pos = input_.end - static_cast<int32_t>(z_.avail_in);
            if (result == Z_STREAM_END) {
                input_.giveBack();
                z_.avail_in = 0;
                *endCode = 0;
                break;
            }
            if (result == Z_MEM_ERROR) {
                *endCode = FLT_ERR_MEMORY;
                break;
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                *endCode = FLT_ERR_FORMAT;
                break;
            }
            if (sourceEnded && z_.avail_out == roomBefore) {
                *endCode = 0;  // truncated: what was inflated is the data
                break;
            }
            if (result == Z_BUF_ERROR && z_.avail_in > 0 && z_.avail_out > 0) {
                *endCode = FLT_ERR_FORMAT;
                break;
            }
        }
        return capacity - static_cast<int32_t>(z_.avail_out);
    }

    InputWindow input_;
    z_stream z_{};
    bool zReady_ = false;
};

}  // namespace

ByteSource* openFlateDecode(const FilterParameters& parameters, ByteSource& upstream) noexcept {
#if ZREPS_INFLATE_ISAL
    if (isal().inflate != nullptr) return createFilter<IsalFlateDecode>(parameters, upstream);
#endif
    return createFilter<FlateDecode>(parameters, upstream);
}

}  // namespace zreps::wide::detail
