// Drives the standard EPS writer over a Netpbm file as a host would: the rows
// are read from the file as ConvertRow asks for them, so that the process holds
// no more of the image than the writer does and its peak memory is the
// writer's. bench/compact_writer_compare.sh runs it beside the other tools.
//
//   compact_writer_bench [--level N] [--binary] [--preview] IN.pnm OUT.eps
//
// IN is a binary PBM (P4), PGM (P5) or PPM (P6) with a maxval of 255 (255 is
// implied for PBM). Prints the seconds the save took and the file's size.
#include "zrepsx32/writer/standard_eps_writer.h"
#include "frame/filter_abi.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct PnmSource {
    std::FILE* file = nullptr;
    int32_t width = 0, height = 0;
    int32_t bitsPerPixel = 0;  // 1, 8 or 24
    long dataStart = 0;
    std::vector<uint8_t> stored;     // one stored row
    std::vector<uint8_t> converted;  // one converted row, handed to the writer
    BitmapDescriptor convertedBitmap{};
    int32_t askedBits = 0;
};

int readHeaderNumber(std::FILE* file) {
    int c = std::fgetc(file);
    for (;;) {
        while (c == ' ' || c == '\t' || c == '\r' || c == '\n') c = std::fgetc(file);
        if (c != '#') break;
        while (c != '\n' && c != EOF) c = std::fgetc(file);
    }
    int value = 0;
    while (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        c = std::fgetc(file);
    }
    return value;  // the single white space after the number is consumed
}

bool openSource(const char* path, PnmSource& source) {
    source.file = std::fopen(path, "rb");
    if (source.file == nullptr) return false;
    char magic[2];
    if (std::fread(magic, 1, 2, source.file) != 2 || magic[0] != 'P') return false;
    source.bitsPerPixel = magic[1] == '4' ? 1 : magic[1] == '5' ? 8 : magic[1] == '6' ? 24 : 0;
    if (source.bitsPerPixel == 0) return false;
    source.width = readHeaderNumber(source.file);
    source.height = readHeaderNumber(source.file);
    if (source.bitsPerPixel != 1 && readHeaderNumber(source.file) != 255) return false;
    source.dataStart = std::ftell(source.file);
    source.stored.resize((static_cast<size_t>(source.width) * source.bitsPerPixel + 7) / 8);
    return source.width > 0 && source.height > 0;
}

int32_t FLT_CALL convertStart(BitmapDescriptor*, BitmapDescriptor** converted, int32_t bitsPerPixel, uint32_t*,
                              uint8_t** rowBuffer, int32_t, FltUserWord param1, FltUserWord, FltUserWord* state) {
    auto* source = reinterpret_cast<PnmSource*>(param1);
    if (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24) return FLT_ERR_BPP;
    source->askedBits = bitsPerPixel;
    source->converted.assign((static_cast<size_t>(source->width) * bitsPerPixel + 7) / 8 + 4, 0);
    source->convertedBitmap.width = source->width;
    source->convertedBitmap.height = source->height;
    *converted = &source->convertedBitmap;
    *rowBuffer = source->converted.data();
    *state = 1;
    return FLT_OK;
}

int32_t FLT_CALL convertRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowBuffer, int32_t rowIndex, int32_t,
                            uint32_t, FltUserWord param1, FltUserWord, FltUserWord) {
    auto* source = reinterpret_cast<PnmSource*>(param1);
    if (rowIndex < 0 || rowIndex >= source->height) return FLT_ERR_FORMAT;
    const long offset = source->dataStart + static_cast<long>(rowIndex) * static_cast<long>(source->stored.size());
    if (std::fseek(source->file, offset, SEEK_SET) != 0 ||
        std::fread(source->stored.data(), 1, source->stored.size(), source->file) != source->stored.size())
        return FLT_ERR_READ;
    const int32_t width = source->width;
    const uint8_t* in = source->stored.data();
    if (source->askedBits == source->bitsPerPixel) {
        std::memcpy(rowBuffer, in, source->stored.size());
        // PBM's 1 is black; the writer's 1 is white.
        if (source->bitsPerPixel == 1)
            for (size_t i = 0; i < source->stored.size(); ++i) rowBuffer[i] = static_cast<uint8_t>(~in[i]);
        return FLT_OK;
    }
    if (source->askedBits == 24 && source->bitsPerPixel == 8) {
        for (int32_t x = 0; x < width; ++x) rowBuffer[3 * x] = rowBuffer[3 * x + 1] = rowBuffer[3 * x + 2] = in[x];
        return FLT_OK;
    }
    return FLT_ERR_BPP;
}

int32_t FLT_CALL convertEnd(BitmapDescriptor*, BitmapDescriptor** converted, uint32_t*, uint8_t** rowBuffer,
                            FltUserWord* state) {
    *converted = nullptr;
    *rowBuffer = nullptr;
    *state = 0;
    return FLT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t flags = 0;
    int arg = 1;
    for (; arg < argc && argv[arg][0] == '-'; ++arg) {
        const std::string option = argv[arg];
        if (option == "--level" && arg + 1 < argc) {
            flags = (flags & ~FLT_SAVE_LEVEL_MASK) | (static_cast<uint32_t>(std::atoi(argv[++arg])) & FLT_SAVE_LEVEL_MASK);
        } else if (option == "--binary") {
            flags |= FLT_SAVE_BINARY;
        } else if (option == "--preview") {
            flags |= FLT_SAVE_TIFF_PREVIEW;
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (argc - arg != 2) {
        std::fprintf(stderr, "usage: compact_writer_bench [--level N] [--binary] [--preview] IN.pnm OUT.eps\n");
        return 2;
    }
    PnmSource source;
    if (!openSource(argv[arg], source)) {
        std::fprintf(stderr, "cannot read %s as binary PBM, PGM or PPM\n", argv[arg]);
        return 1;
    }
    BitmapDescriptor bitmap{};
    bitmap.width = source.width;
    bitmap.height = source.height;
    SaveRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = argv[arg + 1];
    request.bitmap = &bitmap;
    request.bitsPerPixel = source.bitsPerPixel;
    request.saveFlags = flags;
    request.convertParam1 = reinterpret_cast<FltUserWord>(&source);
    request.convertStart = convertStart;
    request.convertRow = convertRow;
    request.convertEnd = convertEnd;
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = zreps::wide::saveStandardEps(&request);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fclose(source.file);
    if (result != FLT_OK) {
        std::fprintf(stderr, "save failed: %d\n", static_cast<int>(result));
        return 1;
    }
    std::printf("%.3f\n", seconds);
    return 0;
}
