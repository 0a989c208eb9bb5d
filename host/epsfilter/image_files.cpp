// Image files for the command-line host: which format a file is, and its
// rows read and written through that format's reader and writer
// (png_files.cpp and tiff_files.cpp in libraries of their own, loaded at
// their first file; netpbm_files.cpp).
#include "host/epsfilter/image_files.h"

#include "host/epsfilter/image_formats.h"
#include "host/library/filter_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace epsfilter {

namespace formats {

bool hasPngSignature(const unsigned char* head, size_t length) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The length is tested first, so a file shorter than the signature is turned down without
    // comparing bytes that were not read.
    return length >= sizeof signature && std::memcmp(head, signature, sizeof signature) == 0;
}

}  // namespace formats

namespace {

// A format's library, loaded at the first file of its kind and kept until
// the process ends (its readers' and writers' code lives there).
struct FormatLibrary {
    const char* file;     // epsfilter-png.so
    const char* formats;  // PNG files
    const char* needs;    // libpng
    std::once_flag loaded;
    // After the first call of entriesOf either this points to the library's table, or it stays
    // null and `failure` holds the reason.
    const formats::FormatEntries* entries = nullptr;
    std::string failure;
};
FormatLibrary pngLibrary{"epsfilter-png.so", "PNG files", "libpng", {}, nullptr, {}};
FormatLibrary tiffLibrary{"epsfilter-tiff.so", "TIFF files", "libtiff", {}, nullptr, {}};

const formats::FormatEntries* entriesOf(FormatLibrary& library, std::string& why) {
    // The load is tried once per library, and threads that arrive meanwhile wait for it. A failure
    // counts as done too: later calls report the same text and do not try again.
    std::call_once(library.loaded, [&library] {
        const std::string path = defaultModuleFolder() + "/" + library.file;
        const std::string cannot = std::string(library.formats) + " are read and written through " + library.needs +
                                   ", which cannot be loaded: ";
        // RTLD_NOW resolves the library's function symbols here, so a missing one is reported as a
        // failed load and not met halfway through a file. RTLD_LOCAL keeps its symbols from
        // serving libraries loaded later.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* error = dlerror();
            library.failure = cannot + (error != nullptr ? error : path);
            return;
        }
        const auto entry = reinterpret_cast<formats::FormatEntryFunction>(dlsym(handle, formats::kFormatEntryName));
        const formats::FormatEntries* entries = entry != nullptr ? entry() : nullptr;
        // The size is compared before either function pointer is used, because a library built
        // with a different table layout could have them elsewhere.
        if (entries == nullptr || entries->size != sizeof(formats::FormatEntries)) {
            library.failure = cannot + path + " is not this epsfilter's";
            dlclose(handle);
            return;
        }
        // The handle is not closed on this path, since the table and the code it points to are
        // inside the library.
        library.entries = entries;
    });
    // `why` is written only on failure, so after a success it keeps whatever the caller had in it.
    if (library.entries == nullptr) why = library.failure;
    return library.entries;
}

std::unique_ptr<RowReader> openReaderOf(FormatLibrary& library, const std::string& path, std::string& why) {
    const formats::FormatEntries* entries = entriesOf(library, why);
    return entries != nullptr ? entries->openReader(path, why) : nullptr;
}

std::unique_ptr<RowWriter> openWriterOf(FormatLibrary& library, const std::string& path, int32_t width, int32_t height,
                                        bool grey, int level, std::string& why) {
    const formats::FormatEntries* entries = entriesOf(library, why);
    return entries != nullptr ? entries->openWriter(path, width, height, grey, level, why) : nullptr;
}

}  // namespace

namespace {

std::string lowerExtension(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder name: "out.d/picture" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = path.substr(dot + 1);
    // The cast to unsigned char matters for bytes above 127, which std::tolower must not be given
    // as negative values.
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
    // A file shorter than eight bytes is no error. Each test below looks at how many bytes arrived
    // before it trusts them.
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    if (formats::hasPngSignature(head, got)) return FileKind::Png;
    // The first two bytes give the TIFF byte order, and the number 42 follows in that order: low
    // byte first after II, high byte first after MM.
    if (got >= 4 && ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
                     (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42)))
        return FileKind::Tiff;
    // All six Netpbm variants come back as Pnm, because the reader takes the exact variant from
    // the magic itself. The blank after the digit keeps other text that happens to begin with P
    // and a digit from matching.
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

bool formatAvailable(FileKind kind, std::string& why) {
    // Asking may load the library, and the outcome is the one that openRowReader and openRowWriter
    // will later find.
    if (kind == FileKind::Png) return entriesOf(pngLibrary, why) != nullptr;
    if (kind == FileKind::Tiff) return entriesOf(tiffLibrary, why) != nullptr;
    return true;
}

std::unique_ptr<RowReader> openRowReader(const std::string& path, FileKind kind, std::string& why) {
    try {
        switch (kind) {
        case FileKind::Png: return openReaderOf(pngLibrary, path, why);
        // The four Netpbm kinds share one reader that goes by the file's magic, so a PPM named
        // .pgm still opens.
        case FileKind::Pgm:
        case FileKind::Ppm:
        case FileKind::Pbm:
        case FileKind::Pnm: return formats::openNetpbmReader(path, why);
        case FileKind::Tiff: return openReaderOf(tiffLibrary, path, why);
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

// The answer also fixes the row layout: pass it as `grey` to openRowWriter, and then supply one
// byte a pixel when true, three when false.
bool writesGrey(FileKind kind, const HostImage& shape) {
    if (kind == FileKind::Pgm || kind == FileKind::Pbm) return true;
    if (kind == FileKind::Ppm) return false;
    return looksGrey(shape);
}

std::unique_ptr<RowWriter> openRowWriter(const std::string& path, FileKind kind, int32_t width, int32_t height,
                                         bool grey, const WriteOptions& options, std::string& why) {
    // The comma expression sets `why` first and then returns null.
    if (width <= 0 || height <= 0) return why = "the image has no pixels", nullptr;
    try {
        switch (kind) {
        case FileKind::Png:
            // The level is brought into zlib's range of 0 to 9, so 12 becomes 9 and -3 becomes 0.
            return openWriterOf(pngLibrary, path, width, height, grey, std::clamp(options.pngLevel, 0, 9), why);
        case FileKind::Pgm:
        case FileKind::Ppm:
        case FileKind::Pbm:
        case FileKind::Pnm: return formats::openNetpbmWriter(path, kind, width, height, grey, why);
        case FileKind::Tiff: return openWriterOf(tiffLibrary, path, width, height, grey, 0, why);
        default: why = "cannot write this kind of file"; return nullptr;
        }
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        return nullptr;
    }
}

bool readImageFile(const std::string& path, FileKind kind, HostImage& image, std::string& why) {
    // The image is reset first, so a file that cannot be opened leaves it empty and not with its
    // earlier contents. A failure further on leaves the shape and the rows reached so far, so use
    // the image only after true.
    image = HostImage{};
    std::unique_ptr<RowReader> reader = openRowReader(path, kind, why);
    if (!reader) return false;
    image = reader->shape();
    const size_t rowBytes = image.rowBytes();
    try {
        // A header that claims a huge height therefore costs memory only for rows the reader
        // delivers, plus the one being read.
        for (int32_t y = 0; y < image.height; ++y) {
            // Grown row by row, as the rows really arrive.
            image.pixels.resize(rowBytes * static_cast<size_t>(y + 1));
            // The address is taken after the resize, which may have moved the buffer. With rows of
            // 300 bytes, row 2 is written at offset 600 of 900.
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
        // One buffer serves every row and must match the layout promised to the writer: a width of
        // 100 needs 100 bytes for grey and 300 for RGB.
        std::vector<uint8_t> row(static_cast<size_t>(image.width) * (grey ? 1 : 3));
        // Writers take the top row first, so the rows are fetched through displayRow, which undoes
        // bottomUp storage.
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
    // Bytes may still be buffered after the last row, so only the result of finish tells whether
    // the file was written.
    return writer->finish(why);
}

}  // namespace epsfilter
