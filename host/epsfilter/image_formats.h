// What the image formats share behind image_files.h: the limits on what a
// reader takes in at once, a buffered stdio stream, and each format's opener.
// image_files.cpp chooses the format; png_files.cpp, tiff_files.cpp and
// netpbm_files.cpp hold one each.
#pragma once

#include "host/epsfilter/image_files.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

namespace epsfilter::formats {

// No single row, strip or tile beyond this is read at once.
constexpr size_t kMaxPieceBytes = size_t{64} << 20;
// A layout that must be held whole is held up to this many bytes, and only
// once its data has been seen.
constexpr uint64_t kMaxHeldBytes = uint64_t{4} << 30;
// Stream buffers: rows of raw Netpbm files come through in bulk, 64 KiB a
// system call; a larger buffer costs a page fault for each of its pages in
// every process, more than the calls it saves.
constexpr size_t kStreamBuffer = size_t{64} << 10;

// "path: " and the system's reason for the last failed call.
std::string systemError(const std::string& path);

// A stdio stream with a large buffer, closed by the destructor unless closed
// (and checked) before.
class Stream {
public:
    Stream() = default;
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    bool open(const std::string& path, const char* mode);
    FILE* get() const { return file_; }
    // Closes and says whether everything buffered reached the file.
    bool close();

private:
    FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;  // outlives the stream: closed first
};

// A reader or writer of type Format, opened with `arguments` (the last of
// them the `why` its open sets); null when it cannot be opened.
template <typename Format, typename... Arguments>
std::unique_ptr<Format> opened(Arguments&&... arguments) {
    auto format = std::make_unique<Format>();
    if (format->open(std::forward<Arguments>(arguments)...)) return format;
    return nullptr;
}

// Each format's reader and writer, opened; null with `why` set when they
// cannot be. They may throw std::bad_alloc, which the callers in
// image_files.cpp turn into "out of memory".
bool hasPngSignature(const unsigned char* head, size_t length);
std::unique_ptr<RowReader> openPngReader(const std::string& path, std::string& why);
std::unique_ptr<RowWriter> openPngWriter(const std::string& path, int32_t width, int32_t height, bool grey, int level,
                                         std::string& why);
std::unique_ptr<RowReader> openNetpbmReader(const std::string& path, std::string& why);
std::unique_ptr<RowWriter> openNetpbmWriter(const std::string& path, FileKind kind, int32_t width, int32_t height,
                                            bool grey, std::string& why);
std::unique_ptr<RowReader> openTiffReader(const std::string& path, std::string& why);
std::unique_ptr<RowWriter> openTiffWriter(const std::string& path, int32_t width, int32_t height, bool grey,
                                          std::string& why);

// PNG and TIFF live in libraries of their own, epsfilter-png.so (libpng) and
// epsfilter-tiff.so (libtiff), loaded beside the filter modules when a file
// of theirs comes along, so that a run that reads and writes EPS and Netpbm
// alone never loads libpng, libtiff and what they bring. Each exports
// kFormatEntryName, which gives its table; `level` is the PNG writer's zlib
// level, which the TIFF writer does not take.
struct FormatEntries {
    uint32_t size;  // sizeof(FormatEntries), for the loader to check
    std::unique_ptr<RowReader> (*openReader)(const std::string& path, std::string& why);
    std::unique_ptr<RowWriter> (*openWriter)(const std::string& path, int32_t width, int32_t height, bool grey,
                                             int level, std::string& why);
};
constexpr const char kFormatEntryName[] = "epsfilterFormatEntries";
using FormatEntryFunction = const FormatEntries* (*)();

#define EPSFILTER_FORMAT_ENTRY extern "C" __attribute__((visibility("default"))) const epsfilter::formats::FormatEntries*

}  // namespace epsfilter::formats
