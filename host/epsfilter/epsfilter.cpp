// epsfilter: identifies and converts EPS raster images through the filter
// modules ZREPSF32.DLL and ZREPSX32.DLL, which read them without executing any
// PostScript, one row at a time and without ever leaving a partial output.
#include "frame/filter_abi.h"
#include "host/library/area_average.h"
#include "host/library/file_places.h"
#include "host/library/filter_host.h"
#include "host/epsfilter/image_files.h"

#include <nlohmann/json.hpp>

#include <getopt.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <system_error>
#include <vector>

#ifndef EPSFILTER_VERSION
#define EPSFILTER_VERSION "unknown"
#endif

namespace {

using namespace epsfilter;

// Exit statuses; README and the manual page list them for people.
constexpr int kExitOk = 0;
constexpr int kExitFileFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoModule = 3;

const char kUsage[] =
    "Usage: epsfilter [OPTION...] info [--json] FILE...\n"
    "       epsfilter [OPTION...] convert INPUT OUTPUT\n"
    "       epsfilter [OPTION...] convert --out-dir DIR [--to FORMAT] [--jobs N] INPUT...\n"
    "       epsfilter [OPTION...] thumbnail [-s SIZE] INPUT OUTPUT\n"
    "       epsfilter --help | --version\n"
    "\n"
    "Identifies and converts EPS raster images without executing PostScript.\n"
    "\n"
    "  info       tell, for each FILE, its format, size, bits per pixel, image\n"
    "             size, compression and which module read it\n"
    "  convert    EPS to PNG, PGM, PPM, PBM, PNM or TIFF; PNG, Netpbm or TIFF to\n"
    "             EPS; the output format follows OUTPUT's extension (or --to)\n"
    "  thumbnail  EPS to a PNG (or PGM, PPM, TIFF) of at most SIZE pixels on the\n"
    "             longer side, each pixel the mean of the area it covers\n"
    "\n"
    "A FILE or INPUT of '-' is standard input; an OUTPUT of '-' is standard\n"
    "output, with --to naming its format.\n"
    "\n"
    "Options:\n"
    "  --json              info: print one JSON array for scripts\n"
    "  --out-dir DIR       convert several inputs into DIR, each named after its input\n"
    "  --jobs N            with --out-dir: convert N files at once (default: one a\n"
    "                      core); messages still come in the order of the inputs\n"
    "  --to FORMAT         eps, png, pgm, ppm, pbm, pnm or tif (with --out-dir the\n"
    "                      default is png for EPS inputs, eps for the others)\n"
    "  --reader WHICH      auto (ZREPSX32, then ZREPSF32), wide (ZREPSX32 only) or\n"
    "                      filter (ZREPSF32 only); default auto\n"
    "  --writer WHICH      standard (ZREPSX32's colour writer, the default when it\n"
    "                      is installed) or filter (ZREPSF32's 8-bit grey writer)\n"
    "  --level N           standard writer: PostScript LanguageLevel 1, 2 or 3 (default 3)\n"
    "  --binary            standard writer: binary data instead of ASCII85\n"
    "  --preview tiff      standard writer: add a TIFF preview (DOS binary EPS)\n"
    "  --png-level N       zlib level of written PNG files, 0 to 9 (default 1, fast;\n"
    "                      9 gives the smallest files)\n"
    "  --background COLOUR what transparent pixels are shown on: white (the\n"
    "                      default), black or #RRGGBB\n"
    "  --max-pixels N      refuse pictures of more than N pixels (default 4294967296)\n"
    "  -s, --size SIZE     thumbnail: the longer side, 1 to 65535 (default 128); a\n"
    "                      smaller picture keeps its size\n"
    "  --orientation WHICH page (rows and columns as the page shows them, the\n"
    "                      default) or stored (in the order the file's data holds them)\n"
    "  --image N           convert the N-th picture a file paints (pieces of one\n"
    "                      picture count as one); default 1\n"
    "  --module PATH       ZREPSF32.DLL to use; ZREPSX32.DLL is looked for beside it\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "\n"
    "Exit status: 0 all files done, 1 some file failed or was not recognised,\n"
    "2 wrong usage, 3 a filter module could not be loaded.\n";

int usageError(const std::string& message) {
    std::fprintf(stderr, "epsfilter: %s\nTry 'epsfilter --help' for more information.\n", message.c_str());
    return kExitUsage;
}

void reportFailure(const std::string& file, const std::string& why) {
    std::fprintf(stderr, "epsfilter: %s: %s\n", file.c_str(), why.c_str());
}

// Standard output must have taken every byte; a full disk or a closed pipe
// is a failure like any other.
int finishStandardOutput(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "epsfilter: cannot write standard output: %s\n", std::strerror(errno));
        return status == kExitOk ? kExitFileFailed : status;
    }
    return status;
}

std::string explain(int32_t result, const std::string& detail) {
    std::string words = describeResult(result);
    if (!detail.empty()) words += " (" + detail + ")";
    return words;
}

// The largest picture converted unless --max-pixels says otherwise.
constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 32;

struct Options {
    std::string modulePath, outDir, format;
    bool json = false;
    Rgb background = kWhite;
    uint64_t maxPixels = kDefaultMaxPixels;
    ReaderChoice reader = ReaderChoice::Auto;
    std::string writer;  // "", "standard" or "filter"
    uint32_t saveFlags = 0;
    bool saveOptionsGiven = false;
    WriteOptions writeOptions;
    int32_t thumbnailSize = 0;  // 0: not given
    int32_t orientation = FLT_ORIENT_PAGE;
    int32_t picture = 1;
    size_t jobs = 0;  // 0: not given, one a core
};

// What a run needs of the modules and the options.
struct Run {
    Modules modules;
    std::string moduleFolder;
    Options options;
    SaveChoice save;
};

// ---- why a file is not recognised ---------------------------------------------------

uint32_t littleEndian32(const unsigned char* bytes) {
    return bytes[0] | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

bool fileExists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// A DOS EPS file whose preview filter is missing says so, rather than "not
// recognised"; otherwise the reason the modules gave (under --reader auto
// both, when both refused a file that begins as an EPS file).
std::string whyNotRecognised(const Run& run, const std::string& path, const Identification& identified) {
    const int32_t result = identified.result;
    if (result != FLT_NOT_RECOGNISED) return describeResult(result);
    // The identification asked ZREPSX32 how many pictures the file paints.
    const int32_t pictures = identified.pictures;
    if (run.options.picture > 1 && pictures > 0 && pictures < run.options.picture)
        return "the file paints " + std::to_string(pictures) + (pictures == 1 ? " image" : " images") + ", not " +
               std::to_string(run.options.picture);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file != nullptr) {
        unsigned char header[30] = {};
        const size_t got = std::fread(header, 1, sizeof header, file);
        std::fclose(file);
        if (got == sizeof header && header[0] == 0xC5 && header[1] == 0xD0 && header[2] == 0xD3 && header[3] == 0xC6) {
            const bool tiff = littleEndian32(header + 24) > 0, wmf = littleEndian32(header + 16) > 0;
            const std::string folder = run.moduleFolder;
            if (tiff && !fileExists(folder + "/ZRTIFF32.DLL"))
                return "an EPS file with a TIFF preview, but the TIFF preview filter ZRTIFF32.DLL is not installed in " +
                       folder;
            if (!tiff && wmf && !fileExists(folder + "/ZRWMFF32.DLL"))
                return "an EPS file with a WMF preview, but the WMF preview filter ZRWMFF32.DLL is not installed in " +
                       folder;
        }
    }
    if (!identified.reason.empty()) return "not recognised: " + identified.reason;
    return describeResult(result);
}

// Why a load failed: the module's reason when it gave one (both modules say
// "truncated" only of a file that ends early), else the words of its code.
std::string whyNotLoaded(const FilterModule& module, int32_t result, const std::string& detail) {
    const std::string reason = result == FLT_ERR_WRITE ? "" : module.lastReason();
    if (reason.empty()) return explain(result, detail);
    return reason + (detail.empty() ? "" : " (" + detail + ")");
}

// ---- info ----------------------------------------------------------------------

std::string moduleName(const Identification& identified) {
    return identified.module != nullptr ? identified.module->name() : "";
}

int runInfo(const Run& run, const std::vector<std::string>& files) {
    int status = kExitOk;
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const std::string& file : files) {
        InputFile input;
        std::string why;
        Identification identified;
        if (!input.open(file, why)) {
            identified.result = FLT_ERR_OPEN;
        } else {
            identified = identifyFile(run.modules, run.options.reader, input.path());
            if (identified.result != FLT_OK) why = whyNotRecognised(run, input.path(), identified);
        }
        const FileInfo& info = identified.info;
        const bool recognised = identified.result == FLT_OK;
        if (!recognised) {
            status = kExitFileFailed;
            reportFailure(file, why);
        }
        const CompressionParts parts = recognised ? splitCompression(info) : CompressionParts{};
        const int64_t imageSize = recognised ? imageSizeOf(info) : 0;
        // ZREPSX32 tells how many pictures the file paints and how many pieces
        // the one it identified is joined from.
        const bool surveyed = recognised && identified.pictures > 0;
        if (run.options.json) {
            nlohmann::ordered_json entry;
            entry["file"] = file;
            entry["recognised"] = recognised;
            if (recognised) {
                entry["format"] = formatName(info.format);
                entry["formatCode"] = info.format;
                entry["width"] = info.width;
                entry["height"] = info.height;
                entry["bitsPerPixel"] = info.bitsPerPixel;
                entry["imageSize"] = imageSize;
                entry["compression"] = parts.compression;
                if (!parts.colourSpace.empty()) {
                    entry["colourSpace"] = parts.colourSpace;
                    entry["bitsPerComponent"] = parts.bitsPerComponent;
                }
                entry["module"] = moduleName(identified);
                if (surveyed) {
                    entry["images"] = identified.pictures;
                    entry["pieces"] = identified.pieces;
                }
            } else {
                entry["result"] = identified.result;
                entry["error"] = why;
                if (!identified.reason.empty()) entry["reason"] = identified.reason;
            }
            array.push_back(entry);
        } else if (recognised) {
            std::string extra;
            if (!parts.colourSpace.empty())
                extra = ", colour space " + parts.colourSpace + ", " + std::to_string(parts.bitsPerComponent) +
                        " bits per component";
            std::string pictures;
            if (surveyed) {
                pictures = ", " + std::to_string(identified.pictures) + (identified.pictures == 1 ? " image" : " images");
                if (identified.pieces > 1) pictures += ", joined from " + std::to_string(identified.pieces) + " pieces";
            }
            std::printf("%s: %s, %d x %d pixels, %d bits per pixel, image size %lld bytes, compression %s%s, read by %s%s\n",
                        file.c_str(), formatName(info.format).c_str(), info.width, info.height, info.bitsPerPixel,
                        static_cast<long long>(imageSize), parts.compression.c_str(), extra.c_str(),
                        moduleName(identified).c_str(), pictures.c_str());
        }
    }
    if (run.options.json) {
        // One object a line, in the spacing people read; names that are not
        // UTF-8 become U+FFFD, so that the output stays JSON.
        auto dump = [](const nlohmann::ordered_json& value) {
            return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        };
        std::string text = "[";
        for (size_t i = 0; i < array.size(); ++i) {
            text += i == 0 ? "\n  {" : ",\n  {";
            bool first = true;
            for (const auto& [key, value] : array[i].items()) {
                text += (first ? "" : ", ") + dump(key) + ": " + dump(value);
                first = false;
            }
            text += "}";
        }
        text += array.empty() ? "]\n" : "\n]\n";
        std::fputs(text.c_str(), stdout);
    }
    return finishStandardOutput(status);
}

// ---- convert -------------------------------------------------------------------

// Writes a load's rows to an image file as they come.
class WriterConsumer : public ImageConsumer {
public:
    WriterConsumer(const std::string& path, FileKind kind, const WriteOptions& options, Rgb background)
        : path_(path), kind_(kind), options_(options), background_(background) {}
    bool start(const HostImage& shape, std::string& why) override {
        grey_ = writesGrey(kind_, shape);
        converter_ = std::make_unique<RowConverter>(shape, background_);
        row_.assign(static_cast<size_t>(shape.width) * (grey_ ? 1 : 3), 0);
        writer_ = openRowWriter(path_, kind_, shape.width, shape.height, grey_, options_, why);
        return writer_ != nullptr;
    }
    bool row(const uint8_t* row, std::string& why) override {
        if (grey_ && converter_->rowsAreGrey()) return writer_->writeRow(row, why);
        if (grey_)
            converter_->toGrey(row, row_.data());
        else
            converter_->toRgb(row, row_.data());
        return writer_->writeRow(row_.data(), why);
    }
    bool end(std::string& why) override { return writer_ != nullptr && writer_->finish(why); }
    // Whether anything may have reached the output.
    bool started() const { return converter_ != nullptr; }

private:
    std::string path_;
    FileKind kind_;
    WriteOptions options_;
    Rgb background_;
    bool grey_ = true;
    std::unique_ptr<RowConverter> converter_;
    std::unique_ptr<RowWriter> writer_;
    std::vector<uint8_t> row_;
};

// An image file's rows for a save, read as the save asks; an earlier row
// than the last one starts the file again from its top.
class FileSource : public SaveSource {
public:
    bool open(const std::string& path, FileKind kind, std::string& why) {
        path_ = path;
        kind_ = kind;
        reader_ = openRowReader(path, kind, why);
        if (!reader_) return false;
        row_.assign(reader_->shape().rowBytes() + 1, 0);
        return true;
    }
    const HostImage& shape() const override { return reader_->shape(); }
    const Losses& losses() const { return reader_->losses(); }
    const uint8_t* row(int32_t index, std::string& why) override {
        if (index == next_ - 1) return row_.data();
        if (index < next_) {
            std::unique_ptr<RowReader> again = openRowReader(path_, kind_, why);
            if (!again) return nullptr;
            reader_ = std::move(again);
            next_ = 0;
        }
        while (next_ <= index) {
            if (!reader_->readRow(row_.data(), why)) return nullptr;
            ++next_;
        }
        return row_.data();
    }

private:
    std::string path_;
    FileKind kind_ = FileKind::Unknown;
    std::unique_ptr<RowReader> reader_;
    std::vector<uint8_t> row_;
    int32_t next_ = 0;
};

// Whether the writer of `kind` puts out its rows as they come, so that an
// output of "-" can stream to a pipe; TIFF and EPS writers seek or read twice.
bool streams(FileKind kind) {
    return kind == FileKind::Png || kind == FileKind::Pgm || kind == FileKind::Ppm || kind == FileKind::Pbm ||
           kind == FileKind::Pnm;
}

// Refuses a picture larger than --max-pixels before anything is written.
bool tooLarge(const Run& run, int64_t width, int64_t height, std::string& why) {
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (width <= 0 || height <= 0 || pixels <= run.options.maxPixels) return false;
    why = "the picture is " + std::to_string(width) + " x " + std::to_string(height) + " = " +
          std::to_string(pixels) + " pixels, more than --max-pixels " + std::to_string(run.options.maxPixels) +
          " allows";
    return true;
}

// What an EPS load gives differently from the file: the reader converts
// CMYK to RGB and samples of more than 8 bits to 8.
void lossesOfLoad(const Identification& identified, Losses& losses) {
    const CompressionParts parts = splitCompression(identified.info);
    if (parts.colourSpace == "DeviceCMYK") losses.cmyk = true;
    if (parts.bitsPerComponent > 8) losses.deepBits = parts.bitsPerComponent;
}

// While it lives (or until end()), ZREPSX32 may identify a file on this
// thread by its first image alone, for a load that follows at once and checks
// it: the one evaluation of the program that a picture of one image needs.
class FirstLook {
public:
    FirstLook(const Run& run, bool wanted) : run_(run) {
        active_ = wanted && run.options.picture == 1 && run.options.reader != ReaderChoice::Filter &&
                  run.modules.wide.isOpen() && run.modules.wide.pictureOptions() != nullptr;
        if (active_) choose(FLT_PICTURE_FIRST_LOOK);
    }
    ~FirstLook() { end(); }
    FirstLook(const FirstLook&) = delete;
    FirstLook& operator=(const FirstLook&) = delete;
    bool active() const { return active_; }
    void end() {
        if (active_) choose(0);
        active_ = false;
    }

private:
    void choose(int32_t flags) const {
        const PictureOptions chosen{static_cast<int32_t>(sizeof(PictureOptions)), run_.options.orientation,
                                    run_.options.picture, flags};
        run_.modules.wide.pictureOptions()(&chosen, nullptr);
    }
    const Run& run_;
    bool active_ = false;
};

// Converts one opened input to one output; false with `why` set when it
// failed. *losses gets what the conversion leaves out.
bool convertFile(const Run& run, const InputFile& input, const std::string& output, FileKind target,
                 std::string& why, Losses& losses) {
    AtomicOutput out;
    losses = Losses{};
    // A streamed input is a PostScript program, read by the filter as it comes.
    const FileKind source = input.streamed() ? FileKind::Eps : kindFromContents(input.path());
    if (!formatAvailable(source, why) || !formatAvailable(target, why)) return false;
    const Rgb background = run.options.background;
    if (source == FileKind::Eps) {
        // A streamed input is read once, and a pipe or a device takes the
        // rows once: either way the picture is surveyed in full first.
        FirstLook look(run, !input.streamed() && !AtomicOutput::writesInPlace(output, streams(target)));
        Identification identified = identifyFile(run.modules, run.options.reader, input.path());
        if (identified.result != FLT_OK) return why = whyNotRecognised(run, input.path(), identified), false;
        if (tooLarge(run, identified.info.width, identified.info.height, why)) return false;
        if (!out.begin(output, why, streams(target), target == FileKind::Eps)) return false;
        // The identification, in full, that a load after a first look may
        // turn out to need; an output that cannot be written again from its
        // start needs it before the load.
        auto identifyInFull = [&]() {
            look.end();
            identified = identifyFile(run.modules, run.options.reader, input.path());
            if (identified.result != FLT_OK) return why = whyNotRecognised(run, input.path(), identified), false;
            return !tooLarge(run, identified.info.width, identified.info.height, why);
        };
        if (look.active() && !out.restartable() && !identifyInFull()) return false;
        bool wrote = false;
        // One load into the output; false when the save failed, which is the
        // output's fault and not the load's.
        auto loadOnce = [&](const Identification& from, int32_t& result, std::string& detail) {
            if (target == FileKind::Eps) {
                SpooledImage held;
                input.startLoading();
                result = loadImage(from, input.path(), held, detail);
                if (result != FLT_OK) return true;
                held.background = background;
                result = saveImage(run.save, out.path(), held, detail);
                wrote = true;
                losses.colourToGrey = held.colourTurnedGrey;
                return result == FLT_OK;
            }
            WriterConsumer writer(out.path(), target, run.options.writeOptions, background);
            input.startLoading();
            result = loadImage(from, input.path(), writer, detail);
            wrote = wrote || writer.started();
            return true;
        };
        std::string detail;
        int32_t result = FLT_OK;
        if (!loadOnce(identified, result, detail)) return why = output + ": " + explain(result, detail), false;
        if (result == FLT_ERR_IDENTIFY_AGAIN) {
            // The first image is one piece of a larger picture.
            if (!identifyInFull()) return false;
            detail.clear();
            if (!loadOnce(identified, result, detail)) return why = output + ": " + explain(result, detail), false;
        }
        if (result == FLT_OK) {
            lossesOfLoad(identified, losses);
            return out.commit(why);
        }
        std::string failure = whyNotLoaded(*identified.module, result, detail);
        // A file that ZREPSX32 recognised but could not load (a name it does
        // not know, a budget spent) may still be one that ZREPSF32 reads.
        // A streamed input is read once: what the first load took is gone.
        // When ZREPSF32 does not recognise it, ZREPSX32 got further and its
        // reason stands alone; when ZREPSF32's load fails too, both are said,
        // unless both found the file ending early.
        const bool retry = run.options.reader == ReaderChoice::Auto && identified.module == &run.modules.wide &&
                           result != FLT_ERR_WRITE && (out.restartable() || !wrote) && !input.streamed();
        if (retry) {
            const Identification other = identifyFile(run.modules.filter, input.path());
            if (other.result == FLT_OK && !tooLarge(run, other.info.width, other.info.height, why)) {
                std::string otherDetail;
                int32_t otherResult = FLT_OK;
                if (!loadOnce(other, otherResult, otherDetail))
                    return why = output + ": " + explain(otherResult, otherDetail), false;
                if (otherResult == FLT_OK) {
                    lossesOfLoad(other, losses);
                    return out.commit(why);
                }
                // Both found the data ending early: that is the file's fault,
                // which ZREPSX32 has said for both.
                if (result != FLT_ERR_READ || otherResult != FLT_ERR_READ)
                    failure = bothReasons(run.modules.wide, failure, run.modules.filter,
                                          whyNotLoaded(run.modules.filter, otherResult, otherDetail));
            }
        }
        return why = failure, false;
    }
    if (target == FileKind::Eps) {
        FileSource rows;
        if (!rows.open(input.path(), source, why)) return false;
        if (tooLarge(run, rows.shape().width, rows.shape().height, why)) return false;
        rows.background = background;
        if (!out.begin(output, why)) return false;
        std::string detail;
        const int32_t result = saveImage(run.save, out.path(), rows, detail);
        if (result != FLT_OK) {
            // A row the source could not give is the input's fault, not the output's.
            why = result == FLT_ERR_READ && !detail.empty() ? detail : output + ": " + explain(result, detail);
            return false;
        }
        losses = rows.losses();
        losses.colourToGrey = rows.colourTurnedGrey;
        return out.commit(why);
    }
    std::unique_ptr<RowReader> reader = openRowReader(input.path(), source, why);
    if (!reader) return false;
    const HostImage& shape = reader->shape();
    if (tooLarge(run, shape.width, shape.height, why)) return false;
    if (!out.begin(output, why, streams(target), false)) return false;
    WriterConsumer writer(out.path(), target, run.options.writeOptions, background);
    if (!writer.start(shape, why)) return false;
    std::vector<uint8_t> row(shape.rowBytes() + 1);
    std::vector<uint8_t> held;
    // Rows stored bottom first are held until the top one has been read.
    for (int32_t y = 0; y < shape.height; ++y) {
        if (!reader->readRow(row.data(), why)) return false;
        if (shape.bottomUp)
            held.insert(held.end(), row.begin(), row.begin() + static_cast<std::ptrdiff_t>(shape.rowBytes()));
        else if (!writer.row(row.data(), why))
            return false;
    }
    for (int32_t y = shape.height - 1; shape.bottomUp && y >= 0; --y)
        if (!writer.row(held.data() + shape.rowBytes() * static_cast<size_t>(y), why)) return false;
    if (!writer.end(why) || !out.commit(why)) return false;
    losses = reader->losses();
    return true;
}

// The writers name the file they write; a stream to standard output is
// called so, as people know it.
std::string namingStandardOutput(std::string why) {
    const std::string device = "/dev/stdout";
    for (size_t at = why.find(device); at != std::string::npos; at = why.find(device, at))
        why.replace(at, device.size(), "standard output");
    return why;
}

// Says on standard error, once for the file, what its conversion left out.
void reportLosses(const std::string& file, const Losses& losses, Rgb background) {
    std::vector<std::string> lines;
    if (losses.alpha) {
        char colour[8];
        std::snprintf(colour, sizeof colour, "#%02x%02x%02x", background[0], background[1], background[2]);
        lines.push_back(std::string("alpha dropped, composited on ") + (background == kWhite ? "white" : colour));
    }
    if (losses.deepBits > 8) lines.push_back(std::to_string(losses.deepBits) + " bits a sample reduced to 8");
    if (losses.cmyk) lines.push_back("CMYK given as RGB");
    if (losses.laterPages > 0)
        lines.push_back("pages after the first left out (" + std::to_string(losses.laterPages) + " of " +
                        std::to_string(losses.laterPages + 1) + " pages)");
    if (losses.colourToGrey) lines.push_back("colour turned grey by --writer filter");
    for (const std::string& line : lines) reportFailure(file, line);
}

bool knownFormat(const std::string& name, FileKind& kind) {
    kind = kindFromExtension("x." + name);
    return kind != FileKind::Unknown;
}

// Whether a conversion may start at all: the output is not an input.
bool refuseOverwrite(const InputIdentities& inputs, const std::string& output, std::string& why) {
    if (!inputs.wouldOverwrite(output)) return false;
    why = output + " is also an input of this command; it is not overwritten";
    return true;
}

std::string stemOf(const std::string& input) {
    if (input == "-") return "stdin";
    return std::filesystem::path(input).stem().string();
}

// A thumbnail's rows, averaged down as the load streams them, written as they
// come: the full picture is never held.
class ThumbnailWriter : public AreaAverage {
public:
    ThumbnailWriter(const std::string& path, FileKind kind, int32_t width, int32_t height, const WriteOptions& options)
        : AreaAverage(width, height, 0), path_(path), kind_(kind), width_(width), height_(height), options_(options) {}

protected:
    bool begin(const HostImage&, std::string& why) override {
        writer_ = openRowWriter(path_, kind_, width_, height_, channels() == 1, options_, why);
        return writer_ != nullptr;
    }
    bool deliver(int32_t, const uint8_t* row, std::string& why) override { return writer_->writeRow(row, why); }
    bool finish(std::string& why) override { return writer_ != nullptr && writer_->finish(why); }

private:
    std::string path_;
    FileKind kind_;
    int32_t width_, height_;
    WriteOptions options_;
    std::unique_ptr<RowWriter> writer_;
};

int runThumbnail(const Run& run, const std::string& input, const std::string& output) {
    FileKind target = kindFromExtension(output);
    if (!run.options.format.empty()) target = kindFromExtension("x." + run.options.format);
    std::string why;
    if (target == FileKind::Unknown || target == FileKind::Eps) {
        reportFailure(input, "a thumbnail is written as PNG, PGM, PPM, PNM or TIFF, not as " + output);
        return kExitFileFailed;
    }
    InputIdentities inputs;
    inputs.add(input);
    InputFile opened;
    if (refuseOverwrite(inputs, output, why) || !formatAvailable(target, why) || !opened.openStreaming(input, why)) {
        reportFailure(input, why);
        return kExitFileFailed;
    }
    const Identification identified = identifyFile(run.modules, run.options.reader, opened.path());
    if (identified.result != FLT_OK) {
        reportFailure(input, whyNotRecognised(run, opened.path(), identified));
        return kExitFileFailed;
    }
    if (tooLarge(run, identified.info.width, identified.info.height, why)) {
        reportFailure(input, why);
        return kExitFileFailed;
    }
    int32_t width = 0, height = 0;
    fitWithin(identified.info.width, identified.info.height,
              run.options.thumbnailSize != 0 ? run.options.thumbnailSize : 128, width, height);
    AtomicOutput out;
    if (!out.begin(output, why, false, false)) {
        reportFailure(input, why);
        return kExitFileFailed;
    }
    ThumbnailWriter writer(out.path(), target, width, height, run.options.writeOptions);
    std::string detail;
    opened.startLoading();
    const int32_t result = loadImage(identified, opened.path(), writer, detail);
    if (result != FLT_OK) {
        reportFailure(input, identified.module != nullptr ? whyNotLoaded(*identified.module, result, detail)
                                                          : explain(result, detail));
        return kExitFileFailed;
    }
    if (!out.commit(why)) {
        reportFailure(input, why);
        return kExitFileFailed;
    }
    return kExitOk;
}

int runConvertOne(const Run& run, const std::string& input, const std::string& output) {
    FileKind target = kindFromExtension(output);
    if (!run.options.format.empty()) knownFormat(run.options.format, target);
    std::string why;
    if (target == FileKind::Unknown) {
        reportFailure(input, "unknown output format for " + output);
        return kExitFileFailed;
    }
    InputIdentities inputs;
    inputs.add(input);
    InputFile opened;
    Losses losses;
    if (refuseOverwrite(inputs, output, why) || !opened.openStreaming(input, why) ||
        !convertFile(run, opened, output, target, why, losses)) {
        reportFailure(input, namingStandardOutput(why));
        return kExitFileFailed;
    }
    reportLosses(input, losses, run.options.background);
    return kExitOk;
}

// The batch's workers while they run, for a signal that ends this process:
// lock-free values, which its handler may read. A slot's folder is set before
// its process number and outlives it.
constexpr size_t kMostJobs = 4096;
std::atomic<pid_t> workerProcesses[kMostJobs];
std::atomic<const char*> workerFolders[kMostJobs];
std::atomic<size_t> workerSlots{0};

void registerWorkerForSignals(size_t slot, pid_t pid, const std::string& folder) {
    workerFolders[slot].store(folder.empty() ? nullptr : folder.c_str());
    workerProcesses[slot].store(pid);
    if (workerSlots.load() <= slot) workerSlots.store(slot + 1);
}

void forgetWorkerForSignals(size_t slot) { workerProcesses[slot].store(0); }

// In a new worker: the slots are its parent's, and its siblings are not its to stop.
void forgetWorkersForSignals() { workerSlots.store(0); }

// Asks every worker still running to end, waits until they have (a worker
// removes its own temporary files as it ends; one that has not ended after
// five seconds is killed) and removes their folders. Safe in a signal handler.
void stopWorkers() noexcept {
    const size_t slots = workerSlots.load();
    for (size_t k = 0; k < slots; ++k)
        if (const pid_t pid = workerProcesses[k].load(); pid > 0) kill(pid, SIGTERM);
    const timespec pause{0, 10 * 1000 * 1000};
    for (int round = 0;; ++round) {
        bool running = false;
        for (size_t k = 0; k < slots; ++k) {
            const pid_t pid = workerProcesses[k].load();
            if (pid <= 0) continue;
            const pid_t ended = waitpid(pid, nullptr, WNOHANG);
            if (ended == pid || (ended < 0 && errno != EINTR)) {
                workerProcesses[k].store(0);
                if (const char* folder = workerFolders[k].load(); folder != nullptr) rmdir(folder);
            } else {
                running = true;
            }
        }
        if (!running) return;
        if (round == 500)
            for (size_t k = 0; k < slots; ++k)
                if (const pid_t pid = workerProcesses[k].load(); pid > 0) kill(pid, SIGKILL);
        nanosleep(&pause, nullptr);
    }
}

int runConvertMany(const Run& run, const std::vector<std::string>& inputs) {
    const std::string& outDir = run.options.outDir;
    FileKind forced = FileKind::Unknown;
    if (!run.options.format.empty()) knownFormat(run.options.format, forced);
    // The outputs reach the folder by a rename alone: the temporary files are
    // made in one private folder of each process, not one folder a file.
    shareTemporaryFolders();
    std::error_code error;
    std::filesystem::create_directories(outDir, error);
    if (error || !std::filesystem::is_directory(outDir)) {
        std::fprintf(stderr, "epsfilter: cannot create the output folder %s: %s\n", outDir.c_str(),
                     error ? error.message().c_str() : "not a folder");
        return kExitFileFailed;
    }
    // Every output is named, and checked against every input, before any is
    // written; inputs that are not regular files are spooled first, so that
    // looking at their contents does not consume them.
    // Regular files are looked at by `jobs` threads at once (a look has no
    // side effects); others are read in order, after them, here.
    InputIdentities identities;
    std::vector<std::unique_ptr<InputFile>> opened(inputs.size());
    std::vector<std::string> openFailures(inputs.size());
    std::vector<InputIdentities::Entry> entries(inputs.size());
    std::vector<FileKind> contents(inputs.size(), FileKind::Unknown);
    std::vector<char> looked(inputs.size(), 0), ready(inputs.size(), 0);
    auto look = [&](size_t i) {
        const std::string& input = inputs[i];
        entries[i] = InputIdentities::entryOf(input);
        opened[i] = std::make_unique<InputFile>();
        struct stat info;
        if (input != "-" && stat(input.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            ready[i] = opened[i]->open(input, openFailures[i]);
            if (ready[i]) contents[i] = kindFromContents(opened[i]->path());
            looked[i] = 1;
        }
    };
    {
        std::atomic<size_t> next{0};
        auto lookSome = [&] {
            constexpr size_t kBatch = 32;
            for (size_t first; (first = next.fetch_add(kBatch)) < inputs.size();)
                for (size_t i = first; i < std::min(first + kBatch, inputs.size()); ++i) look(i);
        };
        std::vector<std::thread> lookers;
        const size_t threads = std::min(run.options.jobs, inputs.size() / 64);
        try {
            for (size_t t = 1; t < threads; ++t) lookers.emplace_back(lookSome);
        } catch (const std::system_error&) {
            // Fewer threads look, that is all.
        }
        lookSome();
        for (std::thread& looker : lookers) looker.join();
    }
    std::vector<std::pair<std::string, FileKind>> outputs;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string& input = inputs[i];
        identities.add(entries[i]);
        if (!looked[i]) {
            ready[i] = opened[i]->open(input, openFailures[i]);
            if (ready[i]) contents[i] = kindFromContents(opened[i]->path());
        }
        FileKind target = forced;
        if (target == FileKind::Unknown)
            target = ready[i] && contents[i] == FileKind::Eps ? FileKind::Png : FileKind::Eps;
        outputs.emplace_back((std::filesystem::path(outDir) / (stemOf(input) + "." + extensionOf(target))).string(),
                             target);
    }
    std::vector<InputIdentities::Entry>().swap(entries);
    const bool progress = isatty(STDERR_FILENO) == 1;
    // Which input writes which output is settled here, in input order, so that
    // two inputs of one name never race for it, however many run at once.
    std::map<std::string, size_t> written;
    std::vector<std::string> refused(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (!openFailures[i].empty())
            refused[i] = openFailures[i];
        else if (!written.emplace(outputs[i].first, i).second)
            refused[i] = "another input already wrote " + outputs[i].first;
    }
    // Converts input i, saying on standard error what became of it; false if it failed.
    auto convertOne = [&](size_t i, bool clearProgress) {
        std::string why = refused[i];
        bool done = false;
        Losses losses;
        if (why.empty() && !refuseOverwrite(identities, outputs[i].first, why))
            done = convertFile(run, *opened[i], outputs[i].first, outputs[i].second, why, losses);
        if (clearProgress && (!done || losses.alpha || losses.deepBits > 0 || losses.cmyk || losses.laterPages > 0 ||
                              losses.colourToGrey))
            std::fprintf(stderr, "\r\033[K");
        if (!done)
            reportFailure(inputs[i], why);
        else
            reportLosses(inputs[i], losses, run.options.background);
        return done;
    };
    auto showProgress = [&](size_t i) {
        std::fprintf(stderr, "\r\033[K[%zu/%zu] %s", i + 1, inputs.size(), inputs[i].c_str());
        std::fflush(stderr);
    };
    size_t failures = 0;
    const size_t jobs = std::min(run.options.jobs, inputs.size());
    // What the workers share with this process: the position of the next
    // input to take, then, for each worker, the input it is converting.
    const size_t sharedBytes = (1 + jobs) * sizeof(std::atomic<uint64_t>);
    void* const shared = jobs > 1 ? mmap(nullptr, sharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)
                                  : MAP_FAILED;
    if (shared == MAP_FAILED) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (progress) showProgress(i);
            if (!convertOne(i, progress)) ++failures;
        }
    } else {
        // `jobs` processes take the inputs in turn, the next one free each,
        // their messages for each file sent back whole; they are shown once
        // every input before them has been shown. Each worker says in shared
        // memory which input it is converting before it starts on it, so that
        // one that ends while converting (a module that crashes, the OOM
        // killer) costs that input alone: it is reported as not converted and
        // never tried again, here or elsewhere, and a new worker takes over.
        struct Record {
            uint64_t index;
            uint32_t failed, size;
        };
        struct Worker {
            pid_t pid = -1;
            int pipe = -1;
            FILE* messages = nullptr;  // its standard error, emptied after each input
            std::string folder;        // its temporary outputs' folder, made here; "" for none
            std::string received;
        };
        constexpr uint64_t kNoInput = UINT64_MAX;
        std::atomic<uint64_t>* const nextInput = new (shared) std::atomic<uint64_t>(0);
        std::atomic<uint64_t>* const converting = nextInput + 1;
        for (size_t k = 0; k < jobs; ++k) new (converting + k) std::atomic<uint64_t>(kNoInput);
        std::vector<std::string> messages(inputs.size());
        std::vector<char> finished(inputs.size(), 0), failed(inputs.size(), 0);
        std::vector<Worker> workers(jobs);
        // The inputs this round of workers takes, in order.
        std::vector<size_t> queue(inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) queue[i] = i;
        const pid_t parent = getpid();
        // Converts queue[next] for next = 0, 1, ... as worker k, until none is left.
        auto work = [&](size_t k, int answers) {
            Worker& self = workers[k];
            for (size_t w = 0; w < workers.size(); ++w)
                if (w != k) {
                    if (workers[w].pipe >= 0) close(workers[w].pipe);
                    if (workers[w].messages != nullptr) std::fclose(workers[w].messages);
                }
            if (!self.folder.empty()) adoptSharedFolder(outputs[0].first, self.folder);
            if (dup2(fileno(self.messages), STDERR_FILENO) < 0) _exit(kExitFileFailed);
            for (uint64_t position; (position = nextInput->fetch_add(1)) < queue.size();) {
                const size_t i = queue[position];
                converting[k].store(i);
                const bool done = convertOne(i, false);
                converting[k].store(kNoInput);
                std::fflush(stderr);
                std::string text;
                char chunk[4096];
                lseek(STDERR_FILENO, 0, SEEK_SET);
                for (ssize_t got; (got = read(STDERR_FILENO, chunk, sizeof chunk)) > 0;)
                    text.append(chunk, static_cast<size_t>(got));
                lseek(STDERR_FILENO, 0, SEEK_SET);
                if (ftruncate(STDERR_FILENO, 0) != 0) {
                    removeSharedTemporaryFolders();
                    _exit(kExitFileFailed);
                }
                const Record record{i, done ? 0u : 1u, static_cast<uint32_t>(text.size())};
                std::string frame(reinterpret_cast<const char*>(&record), sizeof record);
                frame += text;
                for (size_t at = 0; at < frame.size();) {
                    const ssize_t put = write(answers, frame.data() + at, frame.size() - at);
                    if (put < 0 && errno == EINTR) continue;
                    if (put <= 0) {
                        removeSharedTemporaryFolders();
                        _exit(kExitFileFailed);
                    }
                    at += static_cast<size_t>(put);
                }
            }
            removeSharedTemporaryFolders();
            _exit(kExitOk);
        };
        // Starts worker k; false when it cannot.
        auto startWorker = [&](size_t k) {
            Worker& worker = workers[k];
            worker = Worker{};
            converting[k].store(kNoInput);
            worker.messages = std::tmpfile();
            int ends[2];
            if (worker.messages == nullptr) return false;
            if (pipe(ends) != 0) {
                std::fclose(worker.messages);
                worker.messages = nullptr;
                return false;
            }
            if (!makeWorkerFolder(outputs[0].first, worker.folder)) worker.folder.clear();
            std::fflush(stdout);
            std::fflush(stderr);
            // No signal comes between the fork and the bookkeeping that lets
            // its handler stop the worker.
            sigset_t all, before;
            sigfillset(&all);
            sigprocmask(SIG_BLOCK, &all, &before);
            const pid_t pid = fork();
            if (pid == 0) {
                forgetWorkersForSignals();
                disownInheritedTemporaryFiles();
                // A worker outlives no parent, however the parent ends.
                prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (getppid() != parent) _exit(kExitFileFailed);
                sigprocmask(SIG_SETMASK, &before, nullptr);
                close(ends[0]);
                work(k, ends[1]);
            }
            if (pid > 0) registerWorkerForSignals(k, pid, worker.folder);
            sigprocmask(SIG_SETMASK, &before, nullptr);
            close(ends[1]);
            if (pid < 0) {
                close(ends[0]);
                std::fclose(worker.messages);
                worker.messages = nullptr;
                if (!worker.folder.empty()) removeWorkerFolder(worker.folder);
                worker.folder.clear();
                return false;
            }
            worker.pid = pid;
            worker.pipe = ends[0];
            return true;
        };
        // Worker k has closed its end of the pipe, that is, it has ended: an
        // input it was converting is reported with how it ended and what it
        // had said of it; true if there was one.
        auto endWorker = [&](size_t k) {
            Worker& worker = workers[k];
            close(worker.pipe);
            worker.pipe = -1;
            // Waited for without reaping first, so that its number is not
            // given to another process while a signal's handler may still use it.
            siginfo_t how{};
            while (waitid(P_PID, static_cast<id_t>(worker.pid), &how, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            forgetWorkerForSignals(k);
            while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            worker.pid = -1;
            const uint64_t i = converting[k].exchange(kNoInput);
            const bool abandoned = i < inputs.size() && !finished[i];
            if (abandoned) {
                struct stat held;
                if (fstat(fileno(worker.messages), &held) == 0 && held.st_size > 0) {
                    messages[i].resize(static_cast<size_t>(held.st_size));
                    const ssize_t got = pread(fileno(worker.messages), messages[i].data(), messages[i].size(), 0);
                    messages[i].resize(got > 0 ? static_cast<size_t>(got) : 0);
                }
                const std::string ending =
                    how.si_code == CLD_EXITED ? "exit status " + std::to_string(how.si_status)
                                              : "signal " + std::to_string(how.si_status) + " (" +
                                                    std::string(strsignal(how.si_status)) + ")";
                messages[i] += "epsfilter: " + inputs[i] + ": not converted: the process converting it ended with " +
                               ending + "\n";
                failed[i] = 1;
                finished[i] = 1;
            }
            std::fclose(worker.messages);
            worker.messages = nullptr;
            if (!worker.folder.empty()) removeWorkerFolder(worker.folder);
            worker.folder.clear();
            worker.received.clear();
            return abandoned;
        };
        size_t shown = 0;
        auto showReady = [&] {
            for (; shown < inputs.size() && finished[shown]; ++shown) {
                if (progress) {
                    showProgress(shown);
                    if (!messages[shown].empty()) std::fprintf(stderr, "\r\033[K");
                }
                std::fwrite(messages[shown].data(), 1, messages[shown].size(), stderr);
                std::string().swap(messages[shown]);
                if (failed[shown]) ++failures;
            }
        };
        // Rounds of workers, until every input is answered for: an input that
        // a worker took and did not answer for without having started on it
        // (it ended in between) goes to the next round.
        while (!queue.empty()) {
            nextInput->store(0);
            size_t started = 0;
            for (size_t k = 0; k < std::min(jobs, queue.size()); ++k) started += startWorker(k) ? 1 : 0;
            if (started == 0) break;
            for (;;) {
                std::vector<pollfd> waiting;
                std::vector<size_t> owners;
                for (size_t k = 0; k < jobs; ++k)
                    if (workers[k].pipe >= 0) {
                        waiting.push_back(pollfd{workers[k].pipe, POLLIN, 0});
                        owners.push_back(k);
                    }
                if (waiting.empty()) break;
                if (poll(waiting.data(), waiting.size(), -1) < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                for (size_t w = 0; w < waiting.size(); ++w) {
                    if (waiting[w].revents == 0) continue;
                    Worker& worker = workers[owners[w]];
                    char text[65536];
                    const ssize_t got = read(worker.pipe, text, sizeof text);
                    if (got < 0 && errno == EINTR) continue;
                    if (got > 0) {
                        worker.received.append(text, static_cast<size_t>(got));
                        Record record;
                        while (worker.received.size() >= sizeof record) {
                            std::memcpy(&record, worker.received.data(), sizeof record);
                            if (worker.received.size() < sizeof record + record.size) break;
                            if (record.index < inputs.size()) {
                                messages[record.index] = worker.received.substr(sizeof record, record.size);
                                failed[record.index] = record.failed != 0;
                                finished[record.index] = 1;
                            }
                            worker.received.erase(0, sizeof record + record.size);
                        }
                        continue;
                    }
                    // A worker that ended on an input leaves the others to
                    // take the rest alone: another takes its place.
                    if (endWorker(owners[w]) && nextInput->load() < queue.size()) startWorker(owners[w]);
                }
                showReady();
            }
            std::vector<size_t> left;
            for (size_t i : queue)
                if (!finished[i]) left.push_back(i);
            // A round that answered for nothing would be followed by another like it.
            const bool progressed = left.size() < queue.size();
            queue.swap(left);
            if (!progressed) break;
        }
        // An input no worker answered for (no worker could start, or each
        // ended before it started on one) is converted here, in order. An
        // input that a worker ended on is never among them.
        for (size_t i = shown; i < inputs.size(); ++i) {
            if (finished[i]) continue;
            std::fflush(stderr);
            FILE* held = std::tmpfile();
            const int saved = dup(STDERR_FILENO);
            if (held != nullptr && saved >= 0 && dup2(fileno(held), STDERR_FILENO) >= 0) {
                failed[i] = !convertOne(i, false);
                std::fflush(stderr);
                std::rewind(held);
                char chunk[4096];
                for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, held)) > 0;) messages[i].append(chunk, got);
                dup2(saved, STDERR_FILENO);
            } else {
                failed[i] = 1;
                messages[i] = "epsfilter: " + inputs[i] + ": not converted: no process could take it\n";
            }
            if (saved >= 0) close(saved);
            if (held != nullptr) std::fclose(held);
            finished[i] = 1;
        }
        showReady();
        munmap(shared, sharedBytes);
    }
    if (progress) std::fprintf(stderr, "\r\033[K");
    if (failures > 0) {
        std::fprintf(stderr, "epsfilter: %zu of %zu files failed\n", failures, inputs.size());
        return kExitFileFailed;
    }
    return kExitOk;
}

// A module named at the start that cannot be loaded when a file needs it.
[[noreturn]] void moduleLoadFailed(const std::string& why) {
    std::fprintf(stderr, "epsfilter: %s\n", why.c_str());
    std::fflush(stderr);
    removeTemporaryFiles();
    removeSharedTemporaryFolders();
    std::_Exit(kExitNoModule);
}

void endOnSignal(int signal) {
    stopWorkers();
    removeTemporaryFiles();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

enum OptionCode {
    kJson = 1000, kModule, kOutDir, kTo, kReader, kWriter, kLevel, kBinary, kPreview, kPngLevel, kHelp, kVersion,
    kBackground, kMaxPixels, kSize, kOrientation, kImage, kJobs
};

const option kLongOptions[] = {
    {"json", no_argument, nullptr, kJson},           {"module", required_argument, nullptr, kModule},
    {"out-dir", required_argument, nullptr, kOutDir}, {"to", required_argument, nullptr, kTo},
    {"reader", required_argument, nullptr, kReader}, {"writer", required_argument, nullptr, kWriter},
    {"level", required_argument, nullptr, kLevel},   {"binary", no_argument, nullptr, kBinary},
    {"preview", required_argument, nullptr, kPreview}, {"png-level", required_argument, nullptr, kPngLevel},
    {"help", no_argument, nullptr, kHelp},           {"version", no_argument, nullptr, kVersion},
    {"background", required_argument, nullptr, kBackground}, {"max-pixels", required_argument, nullptr, kMaxPixels},
    {"size", required_argument, nullptr, kSize},
    {"orientation", required_argument, nullptr, kOrientation}, {"image", required_argument, nullptr, kImage},
    {"jobs", required_argument, nullptr, kJobs},
    {nullptr, 0, nullptr, 0},
};

// "white", "black" or "#RRGGBB" (the # may be left out).
bool parseColour(const std::string& text, Rgb& colour) {
    if (text == "white") return colour = kWhite, true;
    if (text == "black") return colour = Rgb{0, 0, 0}, true;
    const std::string digits = !text.empty() && text[0] == '#' ? text.substr(1) : text;
    if (digits.size() != 6 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    for (size_t c = 0; c < 3; ++c) colour[c] = static_cast<uint8_t>(std::stoul(digits.substr(2 * c, 2), nullptr, 16));
    return true;
}

// A decimal count of at least 1.
bool parseCount(const std::string& text, uint64_t& count) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    count = std::stoull(text);
    return count >= 1;
}

// Parses the options into `options` and the other words into `words`;
// returns -1 to go on or the exit status to end with.
int parseArguments(int argc, char** argv, Options& options, std::vector<std::string>& words) {
    opterr = 0;
    int code;
    while ((code = getopt_long(argc, argv, ":hs:", kLongOptions, nullptr)) != -1) {
        const std::string value = optarg != nullptr ? optarg : "";
        switch (code) {
        case 'h':
        case kHelp: std::fputs(kUsage, stdout); return finishStandardOutput(kExitOk);
        case kVersion: std::printf("epsfilter %s\n", EPSFILTER_VERSION); return finishStandardOutput(kExitOk);
        case kJson: options.json = true; break;
        case kModule: options.modulePath = value; break;
        case kOutDir: options.outDir = value; break;
        case kTo: options.format = value; break;
        case kReader:
            if (value == "auto") options.reader = ReaderChoice::Auto;
            else if (value == "wide") options.reader = ReaderChoice::Wide;
            else if (value == "filter") options.reader = ReaderChoice::Filter;
            else return usageError("--reader takes auto, wide or filter");
            break;
        case kWriter:
            if (value != "standard" && value != "filter") return usageError("--writer takes standard or filter");
            options.writer = value;
            break;
        case kLevel:
            if (value != "1" && value != "2" && value != "3") return usageError("--level takes 1, 2 or 3");
            options.saveFlags = (options.saveFlags & ~FLT_SAVE_LEVEL_MASK) | static_cast<uint32_t>(value[0] - '0');
            options.saveOptionsGiven = true;
            break;
        case kBinary:
            options.saveFlags |= FLT_SAVE_BINARY;
            options.saveOptionsGiven = true;
            break;
        case kPreview:
            if (value != "tiff") return usageError("--preview takes tiff");
            options.saveFlags |= FLT_SAVE_TIFF_PREVIEW;
            options.saveOptionsGiven = true;
            break;
        case 's':
        case kSize: {
            char* end = nullptr;
            const long size = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || size < 1 || size > 65535)
                return usageError("--size takes a number of pixels from 1 to 65535");
            options.thumbnailSize = static_cast<int32_t>(size);
            break;
        }
        case kPngLevel:
            if (value.size() != 1 || value[0] < '0' || value[0] > '9') return usageError("--png-level takes 0 to 9");
            options.writeOptions.pngLevel = value[0] - '0';
            break;
        case kBackground:
            if (!parseColour(value, options.background))
                return usageError("--background takes white, black or #RRGGBB");
            break;
        case kMaxPixels:
            if (!parseCount(value, options.maxPixels)) return usageError("--max-pixels takes a whole number from 1");
            break;
        case kJobs: {
            uint64_t jobs = 0;
            if (!parseCount(value, jobs) || jobs > kMostJobs) return usageError("--jobs takes a number from 1 to 4096");
            options.jobs = static_cast<size_t>(jobs);
            break;
        }
        case kOrientation:
            if (value == "page") options.orientation = FLT_ORIENT_PAGE;
            else if (value == "stored") options.orientation = FLT_ORIENT_STORED;
            else return usageError("--orientation takes page or stored");
            break;
        case kImage: {
            char* end = nullptr;
            errno = 0;
            const long number = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno != 0 || number < 1 || number > INT32_MAX)
                return usageError("--image takes a number from 1");
            options.picture = static_cast<int32_t>(number);
            break;
        }
        case ':': {
            const std::string name = optopt >= kJson ? kLongOptions[optopt - kJson].name
                                     : optopt == 's'   ? std::string("size")
                                                       : std::string(1, char(optopt));
            const char* needs = optopt == kModule ? "a path" : optopt == kOutDir ? "a folder" : optopt == kTo ? "a format"
                                                                                              : "a value";
            return usageError("--" + name + " needs " + needs);
        }
        default: {
            const std::string argument = argv[optind - 1] != nullptr ? argv[optind - 1] : "?";
            return usageError("unknown option '" + argument + "'");
        }
        }
    }
    for (int i = optind; i < argc; ++i) words.emplace_back(argv[i]);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // A file size limit makes the write fail (and the output be discarded)
    // instead of ending the process with a partial temporary file.
    std::signal(SIGXFSZ, SIG_IGN);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(signal, endOnSignal);

    Options options;
    std::vector<std::string> words;
    const int parsed = parseArguments(argc, argv, options, words);
    if (parsed >= 0) return parsed;
    if (words.empty()) return usageError("no command given");
    const std::string command = words.front();
    std::vector<std::string> files(words.begin() + 1, words.end());
    if (command != "info" && command != "convert" && command != "thumbnail")
        return usageError("unknown command '" + command + "'");
    if (options.thumbnailSize != 0 && command != "thumbnail") return usageError("--size belongs to thumbnail");
    FileKind forced = FileKind::Unknown;
    if (!options.format.empty() && !knownFormat(options.format, forced))
        return usageError("unknown format '" + options.format + "'");
    if (command == "info") {
        if (files.empty()) return usageError("info needs at least one file");
        if (!options.outDir.empty() || !options.format.empty()) return usageError("--out-dir and --to belong to convert");
    } else if (command == "thumbnail") {
        if (options.json || !options.outDir.empty()) return usageError("--json and --out-dir do not belong to thumbnail");
        if (files.size() != 2) return usageError("thumbnail takes INPUT and OUTPUT");
        if (files[1] == "-" && options.format.empty()) return usageError("an OUTPUT of '-' needs --to FORMAT");
    } else {
        if (options.json) return usageError("--json belongs to info");
        if (options.outDir.empty() && files.size() != 2)
            return usageError("convert takes INPUT and OUTPUT, or --out-dir DIR and inputs");
        if (options.outDir.empty() && !options.format.empty() && files[1] != "-")
            return usageError("--to needs --out-dir or an OUTPUT of '-'");
        if (options.outDir.empty() && files[1] == "-" && options.format.empty())
            return usageError("an OUTPUT of '-' needs --to FORMAT");
        if (!options.outDir.empty() && files.empty()) return usageError("convert --out-dir needs at least one input");
    }
    if (options.jobs != 0 && (command != "convert" || options.outDir.empty()))
        return usageError("--jobs belongs to convert --out-dir");
    // Counting the cores reads the kernel's settings: only a batch asks.
    if (options.jobs == 0 && !options.outDir.empty())
        options.jobs = std::min<size_t>(kMostJobs, std::max(1u, std::thread::hardware_concurrency()));
    if (options.writer == "filter" && options.saveOptionsGiven)
        return usageError("--level, --binary and --preview belong to the standard writer, not --writer filter");

    // The modules stay loaded until the process ends: unloading them on the
    // way out only costs time. (Reachable from here, so not a leak.)
    static Run* const kept = new Run;
    Run& run = *kept;
    run.options = options;
    std::string why;
    const std::string filterPath =
        options.modulePath.empty() ? defaultModuleFolder() + "/ZREPSF32.DLL" : options.modulePath;
    run.moduleFolder = folderOf(filterPath);
    // ZREPSF32 is loaded when a file needs it (ZREPSX32 reads most, and
    // conversions between image files need no module), for it loads its
    // preview filters and their libraries as it comes.
    if (!run.modules.filter.openWhenUsed(filterPath, why, moduleLoadFailed)) {
        std::fprintf(stderr, "epsfilter: %s\n", why.c_str());
        return kExitNoModule;
    }
    // ZREPSX32 is optional: without it ZREPSF32 reads and writes everything,
    // unless the command asked for ZREPSX32 by name.
    const std::string widePath = run.moduleFolder + "/ZREPSX32.DLL";
    // Only ZREPSX32 tells one picture of a file from another.
    if (options.picture > 1) {
        if (options.reader == ReaderChoice::Filter) return usageError("--image belongs to the wide reader, not --reader filter");
        run.options.reader = ReaderChoice::Wide;
    }
    const bool wideWanted = run.options.reader == ReaderChoice::Wide || options.writer == "standard" ||
                            (options.saveOptionsGiven && options.writer.empty());
    if (fileExists(widePath) || wideWanted) {
        std::string wideWhy;
        if (!run.modules.wide.open(widePath, wideWhy) && wideWanted) {
            std::fprintf(stderr, "epsfilter: %s\n", wideWhy.c_str());
            return kExitNoModule;
        }
    }
    if (run.modules.wide.isOpen()) {
        const PictureOptions chosen{static_cast<int32_t>(sizeof(PictureOptions)), options.orientation, options.picture, 0};
        if (run.modules.wide.pictureOptions() != nullptr) {
            run.modules.wide.pictureOptions()(&chosen, nullptr);
        } else if (options.picture > 1 || options.orientation != FLT_ORIENT_PAGE) {
            std::fprintf(stderr, "epsfilter: %s cannot choose a picture or an orientation\n", widePath.c_str());
            return kExitNoModule;
        }
    }
    const bool standard = options.writer != "filter" && run.modules.wide.isOpen();
    run.save.module = standard ? &run.modules.wide : &run.modules.filter;
    run.save.standard = standard;
    run.save.saveFlags = options.saveFlags;

    if (command == "info") return runInfo(run, files);
    if (command == "thumbnail") return runThumbnail(run, files[0], files[1]);
    if (!options.outDir.empty()) return runConvertMany(run, files);
    return runConvertOne(run, files[0], files[1]);
}
