// epsfilter: identifies and converts EPS raster images through the filter
// module ZREPSF32.DLL, which reads them without executing any PostScript.
#include "frame/filter_abi.h"
#include "host/epsfilter/filter_host.h"
#include "host/epsfilter/image_files.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#ifndef EPSFILTER_VERSION
#define EPSFILTER_VERSION "unknown"
#endif

namespace {

using namespace epsfilter;

// Exit statuses; README lists them for people.
constexpr int kExitOk = 0;
constexpr int kExitFileFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoModule = 3;

const char kUsage[] =
    "Usage: epsfilter [--module PATH] info [--json] FILE...\n"
    "       epsfilter [--module PATH] convert INPUT OUTPUT\n"
    "       epsfilter [--module PATH] convert --out-dir DIR [--to FORMAT] INPUT...\n"
    "       epsfilter --help | --version\n"
    "\n"
    "Identifies and converts EPS raster images without executing PostScript.\n"
    "\n"
    "  info       tell, for each FILE, its format (PostScript raster, TIFF preview or\n"
    "             WMF preview), size, bits per pixel, image size and compression\n"
    "  convert    EPS to PNG, PGM, PPM, PBM or TIFF; PNG, Netpbm or TIFF to EPS\n"
    "             (8-bit grey); the output format follows OUTPUT's extension\n"
    "\n"
    "Options:\n"
    "  --json           info: print one JSON array for scripts\n"
    "  --out-dir DIR    convert several inputs into DIR, each named after its input\n"
    "  --to FORMAT      with --out-dir: eps, png, pgm, ppm, pbm, pnm or tif\n"
    "                   (default: png for EPS inputs, eps for the others)\n"
    "  --module PATH    the filter module to use (default: ZREPSF32.DLL beside epsfilter)\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Exit status: 0 all files done, 1 some file failed or was not recognised,\n"
    "2 wrong usage, 3 the filter module could not be loaded.\n";

int usageError(const std::string& message) {
    std::fprintf(stderr, "epsfilter: %s\nTry 'epsfilter --help' for more information.\n", message.c_str());
    return kExitUsage;
}

void reportFailure(const std::string& file, const std::string& why) {
    std::fprintf(stderr, "epsfilter: %s: %s\n", file.c_str(), why.c_str());
}

// The words for a result code, with what the host found added.
std::string explain(int32_t result, const std::string& detail) {
    std::string words = describeResult(result);
    if (!detail.empty()) words += " (" + detail + ")";
    return words;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string compressionOf(const FileInfo& info) {
    return std::string(info.compression, strnlen(info.compression, sizeof info.compression));
}

// ---- info ----------------------------------------------------------------------

int runInfo(const FilterModule& module, const std::vector<std::string>& files, bool json) {
    int status = kExitOk;
    if (json) std::printf("[");
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        const Identification identified = identifyFile(module, file);
        const FileInfo& info = identified.info;
        const bool recognised = identified.result == FLT_OK;
        if (!recognised) {
            status = kExitFileFailed;
            reportFailure(file, describeResult(identified.result));
        }
        if (json) {
            std::printf("%s\n  {\"file\": %s, \"recognised\": %s", i == 0 ? "" : ",", jsonString(file).c_str(),
                        recognised ? "true" : "false");
            if (recognised) {
                std::printf(", \"format\": %s, \"formatCode\": %d, \"width\": %d, \"height\": %d, "
                            "\"bitsPerPixel\": %d, \"imageSize\": %d, \"compression\": %s}",
                            jsonString(formatName(info.format)).c_str(), info.format, info.width, info.height,
                            info.bitsPerPixel, info.imageSize, jsonString(compressionOf(info)).c_str());
            } else {
                std::printf(", \"result\": %d, \"error\": %s}", identified.result,
                            jsonString(describeResult(identified.result)).c_str());
            }
        } else if (recognised) {
            std::printf("%s: %s, %d x %d pixels, %d bits per pixel, image size %d bytes, compression %s\n",
                        file.c_str(), formatName(info.format).c_str(), info.width, info.height, info.bitsPerPixel,
                        info.imageSize, compressionOf(info).c_str());
        }
    }
    if (json) std::printf("%s]\n", files.empty() ? "" : "\n");
    std::fflush(stdout);
    return status;
}

// ---- convert -------------------------------------------------------------------

// Converts one file; false with `why` set when it failed.
bool convertFile(const FilterModule& module, const std::string& input, const std::string& output, std::string& why) {
    const FileKind target = kindFromExtension(output);
    if (target == FileKind::Unknown) {
        why = "unknown output format for " + output;
        return false;
    }
    HostImage image;
    const FileKind source = kindFromContents(input);
    if (source == FileKind::Eps) {
        std::string detail;
        const int32_t result = loadImage(module, input, image, detail);
        if (result != FLT_OK) {
            why = explain(result, detail);
            return false;
        }
    } else if (!readImageFile(input, source, image, why)) {
        return false;
    }
    if (target == FileKind::Eps) {
        const int32_t result = saveImage(module, output, image);
        if (result != FLT_OK) {
            why = output + ": " + explain(result, "");
            return false;
        }
        return true;
    }
    return writeImageFile(output, target, image, why);
}

bool knownFormat(const std::string& name, FileKind& kind) {
    kind = kindFromExtension("x." + name);
    return kind != FileKind::Unknown;
}

int runConvertMany(const FilterModule& module, const std::vector<std::string>& inputs, const std::string& outDir,
                   const std::string& format) {
    FileKind forced = FileKind::Unknown;
    if (!format.empty() && !knownFormat(format, forced)) return usageError("unknown format '" + format + "'");
    std::error_code error;
    std::filesystem::create_directories(outDir, error);
    if (error || !std::filesystem::is_directory(outDir)) {
        std::fprintf(stderr, "epsfilter: cannot create the output folder %s: %s\n", outDir.c_str(),
                     error ? error.message().c_str() : "not a folder");
        return kExitFileFailed;
    }
    const bool progress = isatty(STDERR_FILENO) == 1;
    std::set<std::string> outputs;
    size_t failures = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string& input = inputs[i];
        if (progress) {
            std::fprintf(stderr, "\r\033[K[%zu/%zu] %s", i + 1, inputs.size(), input.c_str());
            std::fflush(stderr);
        }
        FileKind target = forced;
        if (target == FileKind::Unknown) target = kindFromContents(input) == FileKind::Eps ? FileKind::Png : FileKind::Eps;
        const std::string stem = std::filesystem::path(input).stem().string();
        const std::string output = (std::filesystem::path(outDir) / (stem + "." + extensionOf(target))).string();
        std::string why;
        bool done;
        if (!outputs.insert(output).second) {
            why = "another input already wrote " + output;
            done = false;
        } else {
            done = convertFile(module, input, output, why);
        }
        if (!done) {
            ++failures;
            if (progress) std::fprintf(stderr, "\r\033[K");
            reportFailure(input, why);
        }
    }
    if (progress) std::fprintf(stderr, "\r\033[K");
    if (failures > 0) {
        std::fprintf(stderr, "epsfilter: %zu of %zu files failed\n", failures, inputs.size());
        return kExitFileFailed;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command, modulePath, outDir, format;
    bool json = false;
    std::vector<std::string> files;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto valueOf = [&](std::string& value) {
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
            if (command.empty())
                command = argument;
            else
                files.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (argument == "--version") {
            std::printf("epsfilter %s\n", EPSFILTER_VERSION);
            return kExitOk;
        } else if (argument == "--json") {
            json = true;
        } else if (argument == "--module") {
            if (!valueOf(modulePath)) return usageError("--module needs a path");
        } else if (argument == "--out-dir") {
            if (!valueOf(outDir)) return usageError("--out-dir needs a folder");
        } else if (argument == "--to") {
            if (!valueOf(format)) return usageError("--to needs a format");
        } else {
            return usageError("unknown option '" + argument + "'");
        }
    }
    if (command.empty()) return usageError("no command given");
    if (command != "info" && command != "convert") return usageError("unknown command '" + command + "'");
    if (command == "info" && files.empty()) return usageError("info needs at least one file");
    if (command == "info" && (!outDir.empty() || !format.empty()))
        return usageError("--out-dir and --to belong to convert");
    if (command == "convert") {
        if (json) return usageError("--json belongs to info");
        if (outDir.empty() && files.size() != 2)
            return usageError("convert takes INPUT and OUTPUT, or --out-dir DIR and inputs");
        if (outDir.empty() && !format.empty()) return usageError("--to needs --out-dir");
        if (!outDir.empty() && files.empty()) return usageError("convert --out-dir needs at least one input");
    }

    FilterModule module;
    std::string why;
    if (!module.open(modulePath.empty() ? defaultModulePath() : modulePath, why)) {
        std::fprintf(stderr, "epsfilter: %s\n", why.c_str());
        return kExitNoModule;
    }
    if (command == "info") return runInfo(module, files, json);
    if (!outDir.empty()) return runConvertMany(module, files, outDir, format);
    if (!convertFile(module, files[0], files[1], why)) {
        reportFailure(files[0], why);
        return kExitFileFailed;
    }
    return kExitOk;
}
