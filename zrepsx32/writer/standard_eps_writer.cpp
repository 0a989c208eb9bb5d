// The standard EPS writer's entry: asks the host for rows of the depth the image
// needs, takes a census of their colours, and writes the file section by section
// (DSC header, program, data, trailer, and the TIFF preview of a DOS binary EPS)
// while the rows stream through the predictor, compressor and encoder chain.
#include "zrepsx32/writer/standard_eps_writer.h"

#include "zrepsx32/writer/colour_census.h"
#include "zrepsx32/writer/compressors.h"
#include "zrepsx32/writer/data_encoders.h"
#include "zrepsx32/writer/output_file.h"
#include "zrepsx32/writer/png_predictor.h"
#include "zrepsx32/writer/tiff_preview.h"
#include "frame/host_conversion.h"
#include "frame/kernel.h"
#include "frame/kernel_owned.h"

#include <cstring>
#include <new>
#include <string_view>

namespace zreps::wide {

namespace {

using namespace std::string_view_literals;

// The output's buffer: large enough that the kernel sees few writes.
constexpr int32_t kOutputBufferSize = 65536;
// Widest image accepted: every row buffer and the predictor's candidates then
// stay far inside 32-bit sizes.
constexpr int32_t kLargestWidth = 1 << 24;
// Bytes of the DOS binary EPS header, and the width of the counts patched in
// once the data is written.
constexpr int32_t kDosHeaderBytes = 30;
constexpr int32_t kPatchedDigits = 10;

// What saveFlags asks for.
struct SaveChoices {
    int32_t level = 3;
    bool binary = false;
    bool preview = false;
    bool lzw = false;  // level 2: LZW rather than RunLength, as the trial found smaller
    bool predict = false;  // level 3: the PNG predictors, as the trial found smaller
    // Level 3: the Flate level, as the trial chose for 8-bit samples; palette
    // indexes and black-and-white bits, which no trial compresses, get the
    // highest (such pictures gain most from the slow levels).
#if ZREPS_DEFLATE_LIBDEFLATE
    int32_t flateLevel = kDeflateLevels[kDeflateLevelCount - 1];
#else
    int32_t flateLevel = DeflateSettings{}.level;
#endif
};

SaveChoices choicesFrom(uint32_t saveFlags) noexcept {
    SaveChoices choices;
    const uint32_t level = saveFlags & FLT_SAVE_LEVEL_MASK;
    choices.level = level == 0 ? 3 : static_cast<int32_t>(level);
    // Level 1 has no binary form that every printer takes; hexadecimal it is.
    choices.binary = (saveFlags & FLT_SAVE_BINARY) != 0 && choices.level >= 2;
    choices.preview = (saveFlags & FLT_SAVE_TIFF_PREVIEW) != 0;
    return choices;
}

// The depth the writer asks ConvertStart for, from the source's depth as the
// host states it in the request (the bitmap record itself does not carry it).
// The kernel gives modules no way to read a palette's entries, so a palette
// source of 4 or 8 bits is asked for in colour: the census then finds out
// whether its colours are grey. 0: a depth the writer does not take.
int32_t depthToAsk(int32_t sourceBitsPerPixel, const BitmapDescriptor& source) noexcept {
    switch (sourceBitsPerPixel) {
    case 1: return 1;
    case 4:
    case 8: return source.paletteHandle != 0 ? 24 : 8;
    case 24:
    case 32: return 24;
    default: return 0;
    }
}

// Rows in the order the file holds them, top first, whichever way the bitmap
// stores them: the row index counts stored rows.
struct RowOrder {
    int32_t height;
    bool bottomUp;
    int32_t storedIndex(int32_t topIndex) const noexcept { return bottomUp ? height - 1 - topIndex : topIndex; }
};

// A line of text built in a fixed buffer; longer text is cut, which no line
// of this writer reaches (the title is bounded below).
class TextLine {
public:
    TextLine& text(std::string_view part) noexcept {
        for (char c : part) putChar(c);
        return *this;
    }
    TextLine& number(int64_t value) noexcept {
        char digits[24];
        int32_t count = 0;
        const bool negative = value < 0;
        uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative) putChar('-');
        while (count > 0) putChar(digits[--count]);
        return *this;
    }
    // A number in exactly kPatchedDigits digits, leading zeros included, so that
    // it can be overwritten in place later.
    TextLine& fixedNumber(int64_t value) noexcept {
        for (int32_t i = kPatchedDigits - 1; i >= 0; --i) {
            int64_t power = 1;
            for (int32_t k = 0; k < i; ++k) power *= 10;
            putChar(static_cast<char>('0' + (value / power) % 10));
        }
        return *this;
    }
    void putTo(OutputFile& out) const noexcept { out.put(std::string_view(buffer_, static_cast<size_t>(length_))); }
    int32_t length() const noexcept { return length_; }

private:
    void putChar(char c) noexcept {
        if (length_ < static_cast<int32_t>(sizeof buffer_)) buffer_[length_++] = c;
    }
    char buffer_[512];
    int32_t length_ = 0;
};

void putLine(OutputFile& out, TextLine& line) noexcept {
    line.text("\n"sv);
    line.putTo(out);
}

// The base name of the file, as DSC text: printable ASCII, at most 200 bytes,
// parentheses and backslashes (which DSC text would take as syntax) replaced.
void appendTitle(TextLine& line, const char* fileName) noexcept {
    const char* base = fileName;
    for (const char* p = fileName; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    int32_t count = 0;
    for (const char* p = base; *p != '\0' && count < 200; ++p, ++count) {
        const auto c = static_cast<unsigned char>(*p);
        const bool plain = c >= 0x20 && c < 0x7F && c != '(' && c != ')' && c != '\\';
        const char shown = plain ? static_cast<char>(c) : '_';
        line.text(std::string_view(&shown, 1));
    }
}

// Where the file's counts stand, to be patched once the data is written.
struct PatchPoints {
    int64_t beginDataCount = -1;  // the %%BeginData byte count
    int64_t subFileCount = -1;    // the SubFileDecode byte count in the program
    int64_t countedFrom = 0;      // where the bytes %%BeginData counts start
};

void putDscHeader(OutputFile& out, const SaveRequest& request, const ImageForm& form, int32_t width,
                  int32_t height, const SaveChoices& choices) noexcept {
    out.put("%!PS-Adobe-3.0 EPSF-3.0\n"sv);
    out.put("%%Creator: ZREPSX32\n"sv);
    TextLine title;
    title.text("%%Title: "sv);
    appendTitle(title, request.fileName);
    putLine(out, title);
    TextLine box;
    box.text("%%BoundingBox: 0 0 "sv).number(width).text(" "sv).number(height);
    putLine(out, box);
    TextLine hiResBox;
    hiResBox.text("%%HiResBoundingBox: 0 0 "sv).number(width).text(" "sv).number(height);
    putLine(out, hiResBox);
    TextLine level;
    level.text("%%LanguageLevel: "sv).number(choices.level);
    putLine(out, level);
    if (choices.level == 1 && form.space == ColourSpace::Rgb) out.put("%%Extensions: CMYK\n"sv);
    out.put(choices.binary ? "%%DocumentData: Binary\n"sv : "%%DocumentData: Clean7Bit\n"sv);
    out.put("%%Pages: 1\n%%EndComments\n%%Page: 1 1\n"sv);
}

// The colour space operand of a dictionary image: a name, or an Indexed array
// whose table is a hexadecimal string in lines of kEncodedLineLength digits.
void putColourSpace(OutputFile& out, const ImageForm& form) noexcept {
    switch (form.space) {
    case ColourSpace::Grey: out.put("/DeviceGray setcolorspace\n"sv); return;
    case ColourSpace::Rgb: out.put("/DeviceRGB setcolorspace\n"sv); return;
    case ColourSpace::IndexedGrey:
    case ColourSpace::IndexedRgb: break;
    }
    const bool rgb = form.space == ColourSpace::IndexedRgb;
    TextLine head;
    head.text(rgb ? "[/Indexed /DeviceRGB "sv : "[/Indexed /DeviceGray "sv).number(form.paletteCount - 1).text(" <"sv);
    putLine(out, head);
    HexEncoder table(out);
    table.put(form.palette, form.paletteCount * (rgb ? 3 : 1));
    table.finish();
    out.put(">] setcolorspace\n"sv);
}

// Whether level 3 data goes through the PNG predictors: only for samples of
// 8 bits. Palette indexes and black-and-white bits have no neighbours to
// predict from (a difference of indexes means nothing), and measured on
// quantised photographs, synthetic images and scans they deflate 3 to 23%
// smaller unfiltered, as PNG's own advice for such images has it.
bool predicts(const ImageForm& form) noexcept { return !form.indexed() && form.bitsPerComponent == 8; }

// Levels 2 and 3: one dictionary image whose data source is the chain of
// decode filters over `ZrData`, the outermost filter on the file. `ZrImage`
// paints and then reads the outermost filter to its end, so that the program
// goes on right after the data whatever the inner filters left unread.
void putDictionaryProgram(OutputFile& out, const ImageForm& form, int32_t width, int32_t height,
                          const SaveChoices& choices, PatchPoints& patches) noexcept {
    out.put("save\n20 dict begin\n"sv);
    if (choices.binary) {
        TextLine source;
        source.text("/ZrData currentfile "sv);
        patches.subFileCount = out.position() + source.length();
        source.fixedNumber(0).text(" () /SubFileDecode filter def"sv);
        putLine(out, source);
    } else {
        out.put("/ZrData currentfile /ASCII85Decode filter def\n"sv);
    }
    out.put("/ZrImage { image ZrData status { ZrData flushfile } if } bind def\n"sv);
    TextLine scale;
    scale.number(width).text(" "sv).number(height).text(" scale"sv);
    putLine(out, scale);
    putColourSpace(out, form);
    out.put("<<\n/ImageType 1\n"sv);
    TextLine size;
    size.text("/Width "sv).number(width).text(" /Height "sv).number(height).text(" /BitsPerComponent "sv)
        .number(form.bitsPerComponent);
    putLine(out, size);
    TextLine matrix;
    matrix.text("/ImageMatrix ["sv).number(width).text(" 0 0 "sv).number(-int64_t{height}).text(" 0 "sv)
        .number(height).text("]"sv);
    putLine(out, matrix);
    if (form.space == ColourSpace::Rgb) {
        out.put("/Decode [0 1 0 1 0 1]\n"sv);
    } else if (form.indexed()) {
        TextLine decode;
        decode.text("/Decode [0 "sv).number((1 << form.bitsPerComponent) - 1).text("]"sv);
        putLine(out, decode);
    } else {
        out.put("/Decode [0 1]\n"sv);
    }
    if (choices.level >= 3 && choices.predict) {
        TextLine source;
        source.text("/DataSource ZrData << /Predictor 15 /Colors "sv).number(form.components())
            .text(" /BitsPerComponent "sv).number(form.bitsPerComponent).text(" /Columns "sv).number(width)
            .text(" >> /FlateDecode filter"sv);
        putLine(out, source);
    } else if (choices.level >= 3) {
        out.put("/DataSource ZrData /FlateDecode filter\n"sv);
    } else {
        out.put(choices.lzw ? "/DataSource ZrData /LZWDecode filter\n"sv : "/DataSource ZrData /RunLengthDecode filter\n"sv);
    }
    out.put(">>\n"sv);
    if (choices.binary) {
        TextLine begin;
        begin.text("%%BeginData: "sv);
        patches.beginDataCount = out.position() + begin.length();
        begin.fixedNumber(0).text(" Binary Bytes"sv);
        putLine(out, begin);
        patches.countedFrom = out.position();
    }
    // The data starts right after the white space that ends this word.
    out.put("ZrImage\n"sv);
}

// Bytes the level 1 procedure reads at a time: a whole row when a string can
// hold it (level 1 strings end at 65535 bytes), else the largest part of a row
// that divides it, so that the last read ends exactly at the end of the data
// and readhexstring never takes the program's own text for digits.
int64_t level1ReadBytes(int64_t rowBytes) noexcept {
    constexpr int64_t kLongestString = 65535;
    if (rowBytes <= kLongestString) return rowBytes;
    for (int64_t part = kLongestString; part > 1; --part)
        if (rowBytes % part == 0) return part;
    return 1;
}

// Level 1: `image` or `colorimage` reading hexadecimal rows through a procedure.
void putLevel1Program(OutputFile& out, const ImageForm& form, int32_t width, int32_t height) noexcept {
    out.put("save\n20 dict begin\n"sv);
    TextLine row;
    row.text("/ZrRow "sv).number(level1ReadBytes(formRowBytes(form, width))).text(" string def"sv);
    putLine(out, row);
    TextLine scale;
    scale.number(width).text(" "sv).number(height).text(" scale"sv);
    putLine(out, scale);
    TextLine call;
    call.number(width).text(" "sv).number(height).text(" "sv).number(form.bitsPerComponent).text(" ["sv)
        .number(width).text(" 0 0 "sv).number(-int64_t{height}).text(" 0 "sv).number(height)
        .text("] {currentfile ZrRow readhexstring pop}"sv);
    call.text(form.space == ColourSpace::Rgb ? " false 3 colorimage"sv : " image"sv);
    putLine(out, call);
}

void putTrailer(OutputFile& out, const SaveChoices& choices) noexcept {
    if (choices.binary) out.put("\n%%EndData\n"sv);
    out.put("end restore showpage\n%%Trailer\n%%EOF\n"sv);
}

void patchNumber(OutputFile& out, int64_t offset, int64_t value) noexcept {
    if (offset < 0) return;
    uint8_t digits[kPatchedDigits];
    for (int32_t i = kPatchedDigits - 1; i >= 0; --i) {
        digits[i] = static_cast<uint8_t>('0' + value % 10);
        value /= 10;
    }
    out.patch(offset, digits, kPatchedDigits);
}

void putLittleEndian32(uint8_t* at, uint32_t value) noexcept {
    for (int32_t i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The DOS binary EPS header: PostScript and TIFF sections, no metafile, no checksum.
void dosHeader(uint8_t* header, uint32_t psOffset, uint32_t psLength, uint32_t tiffOffset,
               uint32_t tiffLength) noexcept {
    header[0] = 0xC5;
    header[1] = 0xD0;
    header[2] = 0xD3;
    header[3] = 0xC6;
    putLittleEndian32(header + 4, psOffset);
    putLittleEndian32(header + 8, psLength);
    putLittleEndian32(header + 12, 0);
    putLittleEndian32(header + 16, 0);
    putLittleEndian32(header + 20, tiffOffset);
    putLittleEndian32(header + 24, tiffLength);
    header[28] = 0xFF;
    header[29] = 0xFF;
}

// The blocks one save works in, each sized from the row and taken from the
// kernel once; nothing grows while the rows stream.
struct WorkBlocks {
    KernelBlock output{kOutputBufferSize};
    KernelBlock mappedRow;
    KernelBlock predictor;
    KernelBlock deflateOutput;
    KernelBlock lzwTable;
    KernelBlock packedRow;
    WorkBlocks(int64_t mappedBytes, bool predict, bool deflate, bool level2) noexcept
        : mappedRow(static_cast<int32_t>(mappedBytes)),
          predictor(predict ? static_cast<int32_t>(pngPredictorMemory(mappedBytes)) : 0),
          deflateOutput(deflate ? kDeflateBlockSize : 0), lzwTable(level2 ? kLzwMemory : 0),
          packedRow(level2 ? static_cast<int32_t>(runLengthBound(mappedBytes)) : 0), predict_(predict),
          deflate_(deflate), level2_(level2) {}
    bool complete() const noexcept {
        return output && mappedRow && (!predict_ || predictor) && (!deflate_ || deflateOutput) &&
               (!level2_ || (lzwTable && packedRow));
    }

private:
    bool predict_, deflate_, level2_;
};

// A stage that only counts what it is given, for the level 2 trial.
class ByteCounter final : public ByteStage {
public:
    void put(const uint8_t*, int32_t count) noexcept override { bytes += count; }
    void finish() noexcept override {}
    int32_t status() const noexcept override { return FLT_OK; }
    int64_t bytes = 0;
};

// Rows the level 2 trial compresses: about 256 KiB of stored rows, spread
// evenly over the image, so that its cost stays fixed whatever the image's size.
constexpr int64_t kTrialBytes = 262144;

// Level 2 has two lossless filters that suit different images: RunLength
// keeps noisy photographs within 1% of their size, where LZW grows them by a
// tenth, and LZW shrinks synthetic images and scans several times where
// RunLength only finds runs. Both compress a sample of the rows; the smaller wins.
int32_t chooseLevel2Filter(HostConversion& conversion, ColourCensus& census, const ImageForm& form, int32_t width,
                           const RowOrder& order, WorkBlocks& blocks, SaveChoices& choices) noexcept {
    const int64_t mappedBytes = formRowBytes(form, width);
    int64_t rows = kTrialBytes / (mappedBytes > 0 ? mappedBytes : 1);
    if (rows < 1) rows = 1;
    if (rows > order.height) rows = order.height;
    ByteCounter lzwBytes;
    ByteCounter runLengthBytes;
    LzwCompressor lzw(lzwBytes, blocks.lzwTable.as());
    RunLengthCompressor runLength(runLengthBytes, blocks.packedRow.as());
    for (int64_t i = 0; i < rows; ++i) {
        const auto top = static_cast<int32_t>(i * order.height / rows);
        const int32_t result = conversion.convert(order.storedIndex(top));
        if (result != FLT_OK) return result;
        if (!census.mapRow(form, conversion.rowBuffer, width, blocks.mappedRow.as())) return FLT_ERR_FORMAT;
        lzw.put(blocks.mappedRow.as(), static_cast<int32_t>(mappedBytes));
        runLength.put(blocks.mappedRow.as(), static_cast<int32_t>(mappedBytes));
    }
    lzw.finish();
    runLength.finish();
    choices.lzw = lzwBytes.bytes < runLengthBytes.bytes;
    return FLT_OK;
}

// Rows the level 3 trial compresses: runs of consecutive rows (so that the
// predictors see each row's real neighbour above), spread evenly over the
// image, about 256 KiB of stored rows in all.
constexpr int64_t kPredictorTrialBytes = 262144;
constexpr int64_t kPredictorTrialRuns = 4;
// Stored bytes of the smallest picture whose Flate level the trial chooses.
constexpr int64_t kSmallestFlateLevelTrial = 4 << 20;

// Compresses the trial's rows, predicted or as they are, at every Flate level
// the build offers, and gives the level chosen on them and the size there.
int32_t compressTrialRows(HostConversion& conversion, ColourCensus& census, const ImageForm& form, int32_t width,
                          const RowOrder& order, WorkBlocks& blocks, bool predicted, int64_t runs, int64_t rowsPerRun,
                          int32_t* level, int64_t* size) noexcept {
    const int64_t mappedBytes = formRowBytes(form, width);
    ByteCounter counted;
    KernelBlock block(kDeflateBlockSize);
    if (!block) return FLT_ERR_MEMORY;
    FlateCompressor flate(counted, block.as());
    const int32_t started = flate.startTrial(DeflateSettings{});
    if (started != FLT_OK) return started;
    const int32_t pixelBytes = form.components() * form.bitsPerComponent / 8;
    for (int64_t run = 0; run < runs; ++run) {
        // Each run starts the predictors afresh, as the file's first row does.
        PngPredictor predictor(flate, static_cast<int32_t>(mappedBytes), pixelBytes, blocks.predictor.as());
        ByteStage& chain = predicted ? static_cast<ByteStage&>(predictor) : flate;
        const int64_t first = run * order.height / runs;
        for (int64_t i = 0; i < rowsPerRun; ++i) {
            const int32_t result = conversion.convert(order.storedIndex(static_cast<int32_t>(first + i)));
            if (result != FLT_OK) return result;
            if (!census.mapRow(form, conversion.rowBuffer, width, blocks.mappedRow.as())) return FLT_ERR_FORMAT;
            chain.put(blocks.mappedRow.as(), static_cast<int32_t>(mappedBytes));
        }
    }
    flate.finish();
    *level = flate.trialLevel();
    *size = flate.trialSize();
    return flate.status();
}

// Level 3 chooses on a sample of the rows, compressed by the same Flate
// stage the file gets: whether 8-bit samples go through the PNG predictors
// (the predictors' choice per row goes by a proxy, the smallest sum of
// differences, which on noise or on smooth swirls of colour can pick rows that
// deflate worse than the samples as they are), and the Flate level, the
// lowest that comes within 1% of the highest's size (noise gains nothing from
// the slower levels, synthetic pictures several percent; photographs about
// 2% from 6 to 7, and that is kept).
int32_t chooseLevel3Data(HostConversion& conversion, ColourCensus& census, const ImageForm& form, int32_t width,
                         const RowOrder& order, WorkBlocks& blocks, SaveChoices& choices) noexcept {
    const int64_t mappedBytes = formRowBytes(form, width);
    int64_t rowsPerRun = kPredictorTrialBytes / kPredictorTrialRuns / (mappedBytes > 0 ? mappedBytes : 1);
    if (rowsPerRun < 2) rowsPerRun = 2;
    const int64_t runs = order.height / rowsPerRun < kPredictorTrialRuns ? 1 : kPredictorTrialRuns;
    if (rowsPerRun * runs > order.height) rowsPerRun = order.height / runs;
    // One after the other, so that only one Flate stage's memory is taken at a time.
    int32_t plainLevel = 0;
    int64_t plainSize = 0;
    int32_t result = compressTrialRows(conversion, census, form, width, order, blocks, false, runs, rowsPerRun,
                                       &plainLevel, &plainSize);
    if (result != FLT_OK) return result;
    choices.predict = false;
    choices.flateLevel = plainLevel;
    int32_t predictedLevel = 0;
    int64_t predictedSize = 0;
    result = compressTrialRows(conversion, census, form, width, order, blocks, true, runs, rowsPerRun,
                               &predictedLevel, &predictedSize);
    if (result != FLT_OK) return result;
    if (predictedSize < plainSize) {
        choices.predict = true;
        choices.flateLevel = predictedLevel;
    }
    // A small picture takes the highest level whatever the sample says: it
    // costs little time there, and a sample that is much of a small picture
    // can stand for the rest of it badly.
    if (mappedBytes * order.height <= kSmallestFlateLevelTrial) choices.flateLevel = SaveChoices{}.flateLevel;
    return FLT_OK;
}

// The census pass: rows until the census is settled or all are seen.
int32_t takeCensus(HostConversion& conversion, ColourCensus& census, int32_t width, int32_t height) noexcept {
    for (int32_t rowIndex = 0; rowIndex < height && !census.settled(); ++rowIndex) {
        const int32_t result = conversion.convert(rowIndex);
        if (result != FLT_OK) return result;
        census.addRow(conversion.rowBuffer, width);
    }
    return FLT_OK;
}

// The writing pass: each row converted, mapped to the stored form, handed to
// the chain and to the preview, top row first. Stops at the first failure.
int32_t streamRows(HostConversion& conversion, ColourCensus& census, const ImageForm& form, int32_t width,
                   const RowOrder& order, uint8_t* mappedRow, int32_t mappedBytes, ByteStage& chain,
                   TiffPreview* preview) noexcept {
    for (int32_t top = 0; top < order.height; ++top) {
        const int32_t result = conversion.convert(order.storedIndex(top));
        if (result != FLT_OK) return result;
        if (!census.mapRow(form, conversion.rowBuffer, width, mappedRow)) return FLT_ERR_FORMAT;
        chain.put(mappedRow, mappedBytes);
        if (preview != nullptr) preview->addRow(conversion.rowBuffer);
        const int32_t status = chain.status();
        if (status != FLT_OK) return status;
    }
    chain.finish();
    return chain.status();
}

// Everything after the census: the file, section by section. The caller
// closes the file and ends the conversion.
int32_t writeFile(OutputFile& out, const SaveRequest& request, HostConversion& conversion, ColourCensus& census,
                  const ImageForm& form, int32_t width, int32_t height, const SaveChoices& choices,
                  WorkBlocks& blocks, TiffPreview* preview) noexcept {
    if (preview != nullptr) {
        uint8_t placeholder[kDosHeaderBytes] = {};
        out.put(placeholder, kDosHeaderBytes);
    }
    const int64_t psStart = out.position();
    PatchPoints patches;
    putDscHeader(out, request, form, width, height, choices);
    if (choices.level == 1) {
        putLevel1Program(out, form, width, height);
    } else {
        putDictionaryProgram(out, form, width, height, choices, patches);
    }
    if (out.failed()) return FLT_ERR_WRITE;

    // The chain, last stage first.
    Ascii85Encoder ascii85(out);
    HexEncoder hex(out);
    BinaryPassage binary(out);
    ByteStage* encoder = &ascii85;
    if (choices.level == 1) encoder = &hex;
    if (choices.binary) encoder = &binary;
    FlateCompressor flate(*encoder, blocks.deflateOutput.as());
    LzwCompressor lzw(*encoder, blocks.lzwTable.as());
    RunLengthCompressor runLength(*encoder, blocks.packedRow.as());
    const auto mappedBytes = static_cast<int32_t>(formRowBytes(form, width));
    const int32_t pixelBytes = form.components() * form.bitsPerComponent / 8;
    PngPredictor predictor(flate, mappedBytes, pixelBytes, blocks.predictor.as());
    ByteStage* chain = encoder;
    if (choices.level == 2) chain = choices.lzw ? static_cast<ByteStage*>(&lzw) : &runLength;
    if (choices.level >= 3) {
        DeflateSettings settings;
        settings.level = choices.flateLevel;
        const int32_t started = flate.start(settings, defaultFlateWorkers());
        if (started != FLT_OK) return started;
        chain = choices.predict ? static_cast<ByteStage*>(&predictor) : &flate;
    }

    const RowOrder order{height, request.bitmap->viewPerspective == 2};
    const int32_t streamed =
        streamRows(conversion, census, form, width, order, blocks.mappedRow.as(), mappedBytes, *chain, preview);
    if (streamed != FLT_OK) return streamed;

    if (choices.binary) {
        const int64_t counted = out.position() - patches.countedFrom;
        putTrailer(out, choices);
        patchNumber(out, patches.subFileCount, binary.written());
        patchNumber(out, patches.beginDataCount, counted);
    } else {
        putTrailer(out, choices);
    }
    if (preview != nullptr) {
        const int64_t psEnd = out.position();
        preview->write(out);
        const int64_t tiffEnd = out.position();
        if (tiffEnd > UINT32_MAX) return FLT_ERR_WRITE;
        uint8_t header[kDosHeaderBytes];
        dosHeader(header, static_cast<uint32_t>(psStart), static_cast<uint32_t>(psEnd - psStart),
                  static_cast<uint32_t>(psEnd), static_cast<uint32_t>(tiffEnd - psEnd));
        out.patch(0, header, kDosHeaderBytes);
    }
    out.flush();
    return out.failed() ? FLT_ERR_WRITE : FLT_OK;
}

}  // namespace

int32_t saveStandardEps(SaveRequest* request) noexcept {
    if (request == nullptr || request->bitmap == nullptr || request->fileName == nullptr ||
        request->convertStart == nullptr || request->convertRow == nullptr || request->convertEnd == nullptr)
        return FLT_ERR_FORMAT;
    const BitmapDescriptor& source = *request->bitmap;
    const int32_t asked = depthToAsk(request->bitsPerPixel, source);
    if (asked == 0) return FLT_ERR_BPP;
    const int32_t width = source.width;
    const int32_t height = source.height;
    if (width < 1 || height < 1 || width > kLargestWidth) return FLT_ERR_FORMAT;
    const SaveChoices choices = choicesFrom(request->saveFlags);
    const auto kind = static_cast<RowKind>(asked);

    request->saveFlags |= FLT_SAVE_CONVERTING;
    HostConversion conversion(request, asked);
    int32_t result = conversion.start();
    if (result < 1) return result;  // the conversion ends on the way out
    // A host that says yes but hands over nothing to convert into cannot be
    // written from; its converted bitmap must also be the source's shape.
    if (conversion.convertedBitmap == nullptr || conversion.rowBuffer == nullptr ||
        conversion.convertedBitmap->width != width || conversion.convertedBitmap->height != height)
        return FLT_ERR_FORMAT;

    // The census and its mapping tables live in one kernel block.
    KernelBlock censusBlock(static_cast<int32_t>(sizeof(ColourCensus) + sizeof(ImageForm)));
    if (!censusBlock) return FLT_ERR_MEMORY;
    auto* census = new (censusBlock.as()) ColourCensus(kind);
    auto* form = new (censusBlock.as() + sizeof(ColourCensus)) ImageForm;
    result = takeCensus(conversion, *census, width, height);
    if (result != FLT_OK) return result;
    census->decide(*form);
    // Level 1 knows no palettes: indexes become the colours they stand for.
    if (choices.level == 1 && form->indexed()) {
        form->space = form->space == ColourSpace::IndexedRgb ? ColourSpace::Rgb : ColourSpace::Grey;
        form->bitsPerComponent = 8;
    }

    const int64_t mappedBytes = formRowBytes(*form, width);
    WorkBlocks blocks(mappedBytes, choices.level >= 3 && predicts(*form), choices.level >= 3, choices.level == 2);
    if (!blocks.complete()) return FLT_ERR_MEMORY;
    SaveChoices chosen = choices;
    if (choices.level == 2) {
        result = chooseLevel2Filter(conversion, *census, *form, width, RowOrder{height, source.viewPerspective == 2},
                                    blocks, chosen);
        if (result != FLT_OK) return result;
    }
    if (choices.level >= 3 && predicts(*form)) {
        result = chooseLevel3Data(conversion, *census, *form, width, RowOrder{height, source.viewPerspective == 2},
                                       blocks, chosen);
        if (result != FLT_OK) return result;
    }
    const bool colourPreview = form->space == ColourSpace::Rgb || form->space == ColourSpace::IndexedRgb;
    TiffPreview preview(width, height, kind, colourPreview);
    if (choices.preview && preview.allocate() != FLT_OK) return FLT_ERR_MEMORY;

    KernelFile file(zrOpen(request->fileName, ZR_OPEN_CREATE, ZR_MODE_WRITE));
    if (!file.isOpen()) return FLT_ERR_CREATE;
    OutputFile out(file.handle(), blocks.output.as(), kOutputBufferSize);
    result = writeFile(out, *request, conversion, *census, *form, width, height, chosen, blocks,
                       choices.preview ? &preview : nullptr);
    // The kernel may hold written bytes until the close; a close that cannot
    // deliver them has lost part of the file.
    if (file.close() < 0 && result == FLT_OK) result = FLT_ERR_WRITE;
    conversion.end();
    return result;
}

}  // namespace zreps::wide
