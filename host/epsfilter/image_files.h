// PNG, Netpbm and TIFF files for the command-line host: PNG through libpng,
// TIFF through libtiff, the Netpbm formats by their short published grammar.
#pragma once

#include "host/epsfilter/host_image.h"

#include <string>

namespace epsfilter {

enum class FileKind { Eps, Png, Pgm, Ppm, Pbm, Pnm, Tiff, Unknown };

// The kind named by a file name's extension (case-insensitive).
FileKind kindFromExtension(const std::string& path);
// The kind that a file's first bytes show: PNG, Netpbm or TIFF signatures;
// Eps for everything else, which the filter then judges.
FileKind kindFromContents(const std::string& path);
// The usual extension of a kind, without the dot.
const char* extensionOf(FileKind kind);

// Reads a PNG, Netpbm or TIFF file. False with `why` set when it cannot.
bool readImageFile(const std::string& path, FileKind kind, HostImage& image, std::string& why);

// Writes `image` as a PNG, PGM, PPM, PBM, PNM or TIFF file, 8 bits a sample:
// grey when the image is grey (PGM, PBM: always), RGB otherwise (PPM: always).
// PBM marks pixels darker than mid-grey black.
bool writeImageFile(const std::string& path, FileKind kind, const HostImage& image, std::string& why);

}  // namespace epsfilter
