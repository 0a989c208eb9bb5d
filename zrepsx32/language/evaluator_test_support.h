// A sink for tests and fuzzing that records what the evaluator hands on: the
// description and the bytes of each plane (and of a mask in the data), asking for exactly the bytes the
// image's rows need; and a helper that evaluates a program held in memory.
#pragma once

#include "frame/filter_abi.h"
#include "zrepsx32/language/image_sink.h"
#include "zrepsx32/language/machine.h"
#include "platform/kernel/kernel_host.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zreps::wide::testing {

class RecordingSink final : public ImageSink {
public:
    int32_t beginImage(const ImageDescription& image) noexcept override {
        description = image;
        // The lookup table lives only as long as the evaluation.
        lookup.assign(reinterpret_cast<const char*>(image.lookup), image.lookup ? static_cast<size_t>(image.lookupLength) : 0);
        description.lookup = nullptr;
        ++imagesBegun;
        const int32_t planes = image.multipleSources ? image.components : 1;
        const int64_t samplesARow = int64_t{image.width} * (image.multipleSources ? 1 : image.components);
        bytesPerPlane = (samplesARow * image.bitsPerComponent + 7) / 8 * image.height;
        planeBytes.assign(static_cast<size_t>(planes), std::string());
        if (bytesPerPlane > (int64_t{1} << 28)) return FLT_ERR_MEMORY;
        return answerAtBegin;
    }
    int32_t takeSamples(int32_t source, const uint8_t* bytes, int32_t count) noexcept override {
        if (source == kMaskSource && description.hasMaskRows && count > 0) {
            maskBytes.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
            return FLT_OK;
        }
        if (source < 0 || static_cast<size_t>(source) >= planeBytes.size() || count <= 0) return FLT_ERR_FORMAT;
        std::string& plane = planeBytes[static_cast<size_t>(source)];
        int64_t want = bytesPerPlane - static_cast<int64_t>(plane.size());
        if (want > 0) plane.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count < want ? count : want));
        for (const std::string& each : planeBytes)
            if (static_cast<int64_t>(each.size()) < bytesPerPlane) return FLT_OK;
        return kSinkDone;
    }

    int32_t answerAtBegin = FLT_OK;
    ImageDescription description;
    std::string lookup;
    int32_t imagesBegun = 0;
    int64_t bytesPerPlane = 0;
    std::vector<std::string> planeBytes;
    std::string maskBytes;  // a mask in the image's data (hasMaskRows), as it came
};

inline int32_t evaluateBytes(const std::string& program, ImageSink& sink) {
    int32_t handle = zrOpenMemory(program.data(), static_cast<int32_t>(program.size()));
    if (handle < 0) return -100;
    int32_t result = evaluateProgram(handle, 0, UINT32_MAX, sink);
    zrClose(handle);
    return result;
}

// The same with collections at least every `collectionGap` bytes the
// program takes (0: after every step that took any), and its reason.
inline int32_t evaluateBytesCollecting(const std::string& program, ImageSink& sink, int64_t collectionGap,
                                       std::string* reason = nullptr) {
    int32_t handle = zrOpenMemory(program.data(), static_cast<int32_t>(program.size()));
    if (handle < 0) return -100;
    char why[kReasonCapacity];
    int32_t result = evaluateProgramExplained(handle, 0, UINT32_MAX, sink, why, kOperationBudget, collectionGap);
    zrClose(handle);
    if (reason != nullptr) *reason = why;
    return result;
}

// A whole file's bytes; empty when it cannot be read.
inline std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Bytes as lower-case hex digits, for comparing planes in test messages.
inline std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

// A colour family's name as the producer corpus's Ghostscript capture writes
// it, so that what the evaluator hands on can be compared with the capture.
inline const char* captureFamilyName(ColourFamily family) {
    switch (family) {
    case ColourFamily::DeviceGray: return "DeviceGray";
    case ColourFamily::DeviceRGB: return "DeviceRGB";
    case ColourFamily::DeviceCMYK: return "DeviceCMYK";
    case ColourFamily::Indexed: return "Indexed";
    case ColourFamily::CIEBasedA: return "CIEBasedA";
    case ColourFamily::CIEBasedABC: return "CIEBasedABC";
    case ColourFamily::Mask: return "Mask";
    }
    return "?";
}

}  // namespace zreps::wide::testing
