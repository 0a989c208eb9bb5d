// The identification and load of ZREPSX32 around the bounded evaluator: the
// file's first bytes say where the program is, the evaluator runs it, and the
// sinks turn the picture its images make into a FileInfo or into rows.
#include "zrepsx32/reader/wide_file.h"

#include "frame/kernel.h"
#include "frame/kernel_owned.h"
#include "frame/picture_options.h"
#include "frame/thread_reason.h"
#include "zrepsx32/language/image_sink.h"
#include "zrepsx32/language/machine.h"
#include "zrepsx32/reader/picture_layout.h"
#include "zrepsx32/reader/row_delivery_sink.h"

#include <cstring>

namespace zreps::wide {

namespace {

constexpr uint8_t kDosEpsSignature[4] = {0xC5, 0xD0, 0xD3, 0xC6};
// Signature, then the PostScript section's offset and length.
constexpr int32_t kDosHeaderPrefix = 12;

uint32_t littleEndian32(const uint8_t* bytes) noexcept {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// Reads up to `size` bytes, through short reads, until the file ends.
int32_t readPrefix(int32_t fileHandle, uint8_t* buffer, int32_t size) noexcept {
    int32_t got = 0;
    while (got < size) {
        const int32_t delivered = zrRead(fileHandle, buffer + got, size - got);
        if (delivered < 0) return -1;
        if (delivered == 0) break;
        got += delivered > size - got ? size - got : delivered;
    }
    return got;
}

// Runs the program under the evaluator's budget or the caller's, and keeps
// the reason it ended without an image as the thread's last one.
int32_t evaluate(int32_t fileHandle, const ProgramRange& range, ImageSink& sink, int64_t operationBudget) noexcept {
    char why[kReasonCapacity];
    const int32_t result = evaluateProgramExplained(fileHandle, range.start, range.length, sink, why,
                                                    operationBudget == kEvaluatorBudget ? kOperationBudget
                                                                                        : operationBudget);
    rememberReason(why);
    return result;
}

// The reason of a file that holds no program, as locateProgram found it.
void rememberMissingProgram(int32_t located) noexcept {
    if (located == FLT_ERR_READ) rememberReason("the file cannot be read");
    else rememberReason("the file begins neither with %!PS nor with a DOS EPS header that names a PostScript section");
}

}  // namespace

int32_t locateProgram(int32_t fileHandle, ProgramRange* range) noexcept {
    if (zrSeek(fileHandle, 0, ZR_SEEK_SET) != 0) return FLT_ERR_READ;
    uint8_t prefix[kDosHeaderPrefix];
    const int32_t got = readPrefix(fileHandle, prefix, kDosHeaderPrefix);
    if (got < 0) return FLT_ERR_READ;
    // Some producers (GLE) and spoolers put the end-of-job byte, Ctrl-D, and a
    // line end ahead of the program; the evaluator skips them as white space.
    int32_t at = 0;
    while (at < got && prefix[at] == 0x04) ++at;
    while (at > 0 && at < got && (prefix[at] == '\r' || prefix[at] == '\n')) ++at;
    if (got - at >= 4 && std::memcmp(prefix + at, "%!PS", 4) == 0) {
        *range = ProgramRange{};
        return FLT_OK;
    }
    if (got == kDosHeaderPrefix && std::memcmp(prefix, kDosEpsSignature, 4) == 0) {
        const uint32_t start = littleEndian32(prefix + 4);
        const uint32_t length = littleEndian32(prefix + 8);
        // A section inside the header, or an empty one, holds no program.
        if (start < kDosHeaderPrefix || length == 0) return FLT_NOT_RECOGNISED;
        range->start = start;
        range->length = length;
        return FLT_OK;
    }
    return FLT_NOT_RECOGNISED;
}

int32_t FLT_CALL identifyWideFile(InfoRequest* request) noexcept {
    return identifyWideFileWithin(request, kEvaluatorBudget);
}

int32_t identifyWideFileWithin(InfoRequest* request, int64_t operationBudget) noexcept {
    rememberReason("");
    setLastSurveyReport(SurveyReport{});
    if (request == nullptr || request->fileInfo == nullptr) return FLT_ERR_FORMAT;
    ProgramRange range;
    const int32_t located = locateProgram(request->fileHandle, &range);
    if (located != FLT_OK) {
        rememberMissingProgram(located);
        return located == FLT_ERR_READ ? FLT_NOT_RECOGNISED : located;
    }

    // Every image the program paints is looked at, so that the size reported
    // is that of the whole picture its pieces make, and the count is right.
    const LoadOptions& options = currentLoadOptions();
    PictureSurvey sink(options.picture, options.orientation, false, options.firstLook);
    const int32_t result = evaluate(request->fileHandle, range, sink, operationBudget);
    const bool found = result == FLT_OK && sink.found();
    setLastSurveyReport(SurveyReport{sink.pictures(), found ? sink.layout().pieces : 0});
    if (found) {
        // The survey may read past the picture to the program's end; what
        // stopped it there is no reason against the picture found.
        rememberReason("");
        sink.fillFileInfo(request->fileInfo);
        return FLT_OK;
    }
    // Out of memory is the host's to know; every other end means that this
    // module has no image to offer for the file.
    return result == FLT_ERR_MEMORY ? FLT_ERR_MEMORY : FLT_NOT_RECOGNISED;
}

namespace {

// The load that follows an identification which may have looked at the first
// image alone: the rows go to the host as that identification had them, and
// a survey goes along until it knows the first picture. Should the image that
// comes after the first one continue it as a piece, the picture may be larger
// than the host was told, and the load ends with FLT_ERR_IDENTIFY_AGAIN. A
// first image that the first look does not take (one shown turned a quarter)
// was surveyed in full: its load goes as it would without the check.
class FirstLookCheck final : public ImageSink {
public:
    FirstLookCheck(RowDeliverySink& rows, Orientation orientation) noexcept
        : rows_(rows), survey_(1, orientation, true), orientation_(orientation) {}

    int32_t beginImage(const ImageDescription& image) noexcept override {
        if (passThrough_) return rows_.beginImage(image);
        const int32_t index = images_++;
        if (index == 0) {
            // Checked only where the identification took its first look.
            DeliveryPlan plan;
            PieceRun single;
            if (planDelivery(image, &plan) == FLT_OK) single.start(image, plan);
            passThrough_ = !single.started() || !firstLookTakes(single, orientation_);
            if (passThrough_) return rows_.beginImage(image);
            const int32_t surveyed = survey_.beginImage(image);
            if (surveyed != FLT_OK) return surveyed;
            return rows_.beginImage(image);
        }
        const int32_t surveyed = survey_.beginImage(image);
        // The first picture is known, and is the first image alone.
        if (survey_.found()) return rows_.complete() ? kSinkDone : rows_.beginImage(image);
        if (surveyed != FLT_OK) return surveyed;
        larger_ = true;
        return FLT_ERR_IDENTIFY_AGAIN;
    }

    int32_t takeSamples(int32_t source, const uint8_t* bytes, int32_t count) noexcept override {
        if (passThrough_) return rows_.takeSamples(source, bytes, count);
        const int32_t counted = survey_.takeSamples(source, bytes, count);
        if (rows_.complete()) return counted;
        const int32_t taken = rows_.takeSamples(source, bytes, count);
        // Every row is in: the program goes on until the picture is known.
        return taken == kSinkDone ? counted : taken;
    }

    int32_t programEnded(int32_t status) noexcept override {
        if (larger_) return FLT_ERR_IDENTIFY_AGAIN;
        if (passThrough_ || !rows_.complete()) return rows_.programEnded(status);
        return survey_.programEnded(status);
    }

    const char* refusal() const noexcept override {
        return larger_ ? "the picture is joined from pieces after its first image" : rows_.refusal();
    }

private:
    RowDeliverySink& rows_;
    PictureSurvey survey_;
    Orientation orientation_;
    bool passThrough_ = false;
    bool larger_ = false;
    int32_t images_ = 0;
};

// One delivery of the picture; a null layout takes the first image alone.
// The program is evaluated once, or, for a picture shown turned a quarter
// that is larger than a band, once a band: each pass delivers the rows after
// those of the last, so the host gets them in order, and the host's refusal
// of a row ends the load then and there.
int32_t deliverPicture(LoadRequest* request, int32_t fileHandle, const ProgramRange& range, const FileInfo& expected,
                       const PictureLayout* layout, Orientation orientation, int64_t operationBudget,
                       int64_t turnedBandBytes, bool checkFirstLook, bool* needsSurvey) noexcept {
    int32_t firstRow = 0;
    int32_t result = FLT_OK;
    for (;;) {
        RowDeliverySink sink(request, expected, layout, orientation, firstRow, turnedBandBytes);
        FirstLookCheck checked(sink, orientation);
        result = evaluate(fileHandle, range, checkFirstLook ? static_cast<ImageSink&>(checked) : sink, operationBudget);
        *needsSurvey = sink.needsSurvey() && !sink.bitmapTouched();
        if (result == FLT_OK && sink.complete()) {
            rememberReason("");
            return FLT_OK;
        }
        if (result != FLT_OK || !sink.passOver()) break;
        firstRow = sink.rowsDelivered();
    }
    if (result == FLT_OK) return FLT_ERR_READ;
    // A program that stops (or spends its budget), before or part way through
    // the picture's data, is the program's doing, not a file that ends early:
    // FLT_ERR_READ stays for the data that ends and the file that cannot be read.
    if (result == FLT_NOT_RECOGNISED) return FLT_ERR_FORMAT;
    return result;
}

}  // namespace

int32_t loadWideFromHandle(LoadRequest* request, int32_t fileHandle, const FileInfo& expected,
                           int64_t operationBudget, int64_t turnedBandBytes) noexcept {
    rememberReason("");
    ProgramRange range;
    const int32_t located = locateProgram(fileHandle, &range);
    if (located != FLT_OK) rememberMissingProgram(located);
    if (located == FLT_ERR_READ) return FLT_ERR_READ;
    if (located != FLT_OK) return located == FLT_NOT_RECOGNISED ? FLT_ERR_FORMAT : located;

    const LoadOptions options = currentLoadOptions();
    bool needsSurvey = options.picture != 1;
    if (!needsSurvey) {
        // The first image alone is the common answer, and is delivered in one
        // pass; a picture the host knows to be larger is joined from pieces.
        const int32_t result = deliverPicture(request, fileHandle, range, expected, nullptr, options.orientation,
                                              operationBudget, turnedBandBytes, options.firstLook, &needsSurvey);
        if (!needsSurvey) return result;
    }
    PictureSurvey survey(options.picture, options.orientation, true);
    if (locateProgram(fileHandle, &range) != FLT_OK) return FLT_ERR_READ;
    const int32_t surveyed = evaluate(fileHandle, range, survey, operationBudget);
    if (surveyed != FLT_OK || !survey.found()) return surveyed == FLT_ERR_MEMORY ? FLT_ERR_MEMORY : FLT_ERR_FORMAT;
    if (locateProgram(fileHandle, &range) != FLT_OK) return FLT_ERR_READ;
    const PictureLayout layout = survey.layout();
    return deliverPicture(request, fileHandle, range, expected, &layout, options.orientation, operationBudget,
                          turnedBandBytes, false, &needsSurvey);
}

int32_t FLT_CALL loadWideFile(LoadRequest* request) noexcept {
    if (request == nullptr || request->infoFunction == nullptr) return FLT_ERR_FORMAT;
    if (request->bitmap == nullptr || request->rowSink == nullptr) return FLT_ERR_FORMAT;
    FileInfo info;
    std::memset(&info, 0, sizeof info);
    const int32_t identified = request->infoFunction(request->fileName, &info);
    // The host's own failure (memory, a read) is the load's; any other answer
    // than a PostScript raster leaves this module nothing to load.
    rememberReason("");
    if (identified < 0) return identified;
    if (identified != FLT_OK || info.format != FMT_EPS_RASTER) {
        rememberReason("the host's identification names no PostScript raster");
        return FLT_ERR_FORMAT;
    }

    KernelFile file(zrOpen(request->fileName, ZR_OPEN_READ, ZR_MODE_READ));
    if (!file.isOpen()) {
        rememberReason("the file cannot be opened");
        return FLT_ERR_OPEN;
    }
    return loadWideFromHandle(request, file.handle(), info);
}

}  // namespace zreps::wide
