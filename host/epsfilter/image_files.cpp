// Image files for the command-line host: which format a file is, and its
// rows read and written through that format's reader and writer
// (png_files.cpp, tiff_files.cpp, netpbm_files.cpp).
#include "host/epsfilter/image_files.h"

#include "host/epsfilter/image_formats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace epsfilter {

namespace formats {

std::string systemError(const std::string& path) { return path + ": " + std::strerror(errno); }

Stream::~Stream() {
    if (file_ != nullptr) std::fclose(file_);
}

bool Stream::open(const std::string& path, const char* mode) {
    if (std::strcmp(mode, "wb") == 0) {
        // An empty file, as a freshly made output is, is not truncated: on
        // ext4 a truncation to nothing marks the file for a forced flush of
        // all its data at the close.
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        struct stat info;
        if (descriptor < 0) return false;
        if (fstat(descriptor, &info) != 0 || (S_ISREG(info.st_mode) && info.st_size > 0 && ftruncate(descriptor, 0) != 0) ||
            (file_ = fdopen(descriptor, "wb")) == nullptr) {
            const int error = errno;
            ::close(descriptor);
            errno = error;
            return false;
        }
    } else {
        file_ = std::fopen(path.c_str(), mode);
    }
    if (file_ == nullptr) return false;
    // glibc sizes a buffer it allocates itself by the block size alone.
    buffer_.reset(new (std::nothrow) char[kStreamBuffer]);
    if (buffer_) std::setvbuf(file_, buffer_.get(), _IOFBF, kStreamBuffer);
    return true;
}

bool Stream::close() {
    FILE* file = file_;
    file_ = nullptr;
    if (file == nullptr) return false;
    const bool failed = std::ferror(file) != 0;
    return std::fclose(file) == 0 && !failed;
}

}  // namespace formats

namespace {

std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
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
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return FileKind::Eps;  // the filter's open reports why
    unsigned char head[8] = {};
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    if (formats::hasPngSignature(head, got)) return FileKind::Png;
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
        case FileKind::Png: return formats::openPngReader(path, why);
        case FileKind::Pgm:
        case FileKind::Ppm:
        case FileKind::Pbm:
        case FileKind::Pnm: return formats::openNetpbmReader(path, why);
        case FileKind::Tiff: return formats::openTiffReader(path, why);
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
        case FileKind::Png:
            return formats::openPngWriter(path, width, height, grey, std::clamp(options.pngLevel, 0, 9), why);
        case FileKind::Pgm:
        case FileKind::Ppm:
        case FileKind::Pbm:
        case FileKind::Pnm: return formats::openNetpbmWriter(path, kind, width, height, grey, why);
        case FileKind::Tiff: return formats::openTiffWriter(path, width, height, grey, why);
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
