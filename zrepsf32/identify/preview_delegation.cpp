// Preview delegation: an EPS file with a DOS binary header is identified and
// loaded by the sibling filter of its TIFF or WMF section, which reads the
// section in place through the redirected kernel hooks.
#include "zrepsf32/identify/preview_delegation.h"

#include "frame/kernel.h"
#include "frame/kernel_owned.h"
#include "frame/module_state.h"
#include "zrepsf32/identify/section_redirect.h"
#include "zrepsf32/reasons/last_reason.h"

namespace zreps {

namespace {

// Byte positions of the section pairs in the binary header.
constexpr int32_t kWmfOffsetAt = 12;
constexpr int32_t kWmfLengthAt = 16;
constexpr int32_t kTiffOffsetAt = 20;
constexpr int32_t kTiffLengthAt = 24;

// The header's offsets and lengths are unsigned; they reach the kernel's seek as
// 32-bit file positions.
int32_t headerWord(const uint8_t* header, int32_t at) noexcept {
    uint32_t value = static_cast<uint32_t>(header[at]) | static_cast<uint32_t>(header[at + 1]) << 8 |
                     static_cast<uint32_t>(header[at + 2]) << 16 | static_cast<uint32_t>(header[at + 3]) << 24;
    return static_cast<int32_t>(value);
}

// One of the two previews: where its pair sits in the header, who reads it and
// the format code it is reported under.
struct PreviewKind {
    int32_t offsetAt;
    int32_t lengthAt;
    const PreviewFilter* filter;
    int32_t format;
    const char* preview;  // for the reasons: "TIFF"
    const char* module;   // "ZRTIFF32"
};

PreviewKind tiffPreview() noexcept {
    return {kTiffOffsetAt, kTiffLengthAt, &tiffFilter, FMT_EPS_TIFF_PREVIEW, "TIFF", "ZRTIFF32"};
}
PreviewKind wmfPreview() noexcept {
    return {kWmfOffsetAt, kWmfLengthAt, &wmfFilter, FMT_EPS_WMF_PREVIEW, "WMF", "ZRWMFF32"};
}

// The sibling lacks the entry a call needs: it is not loaded, or it does not
// export that entry.
void explainMissingEntry(const PreviewKind& kind, const char* entry) noexcept {
    Reason reason("the ");
    reason.add(kind.preview).add(" preview needs ").add(kind.module).add(".DLL, which ");
    if (kind.filter->moduleHandle == nullptr)
        reason.add("is not loaded");
    else
        reason.add("has no ").add(entry);
    reason.keep();
}

// The sibling refused the section, or failed to load it, with its own code.
void explainSibling(const PreviewKind& kind, const uint8_t* header, const char* verb, int32_t result) noexcept {
    Reason(kind.module)
        .add(verb)
        .add(" the ")
        .add(kind.preview)
        .add(" preview at byte ")
        .number(static_cast<uint32_t>(headerWord(header, kind.offsetAt)))
        .add(" (")
        .number(static_cast<uint32_t>(headerWord(header, kind.lengthAt)))
        .add(" bytes; it gave ")
        .number(result)
        .add(")")
        .keep();
}

// Undoes a redirection when it goes out of scope, so that the hooks are back on
// every path before the caller goes on.
class SectionRedirect {
public:
    SectionRedirect(int32_t fileHandle, int32_t sectionOffset, int32_t sectionLength) noexcept {
        beginSectionRedirect(fileHandle, sectionOffset, sectionLength);
    }
    ~SectionRedirect() { endSectionRedirect(); }
    SectionRedirect(const SectionRedirect&) = delete;
    SectionRedirect& operator=(const SectionRedirect&) = delete;
};

}  // namespace

int32_t delegatePreviewInfo(InfoRequest* request, const uint8_t* header) noexcept {
    // TIFF wins whenever it is there, even if its sibling cannot read it.
    PreviewKind kind;
    if (headerWord(header, kTiffOffsetAt) != 0)
        kind = tiffPreview();
    else if (headerWord(header, kWmfOffsetAt) != 0)
        kind = wmfPreview();
    else
        return Reason("the DOS EPS header names neither a TIFF nor a WMF preview, the only sections this filter reads")
                   .keep(),
               FLT_NOT_RECOGNISED;

    int32_t siblingResult = FLT_NOT_RECOGNISED;
    {
        SectionRedirect redirect(request->fileHandle, headerWord(header, kind.offsetAt),
                                 headerWord(header, kind.lengthAt));
        FltInfoEntry info = kind.filter->infoEntry;
        if (info != nullptr) siblingResult = info(request);
    }
    // Only an exact 1 is a recognition; the sibling's own codes are not ours to pass on.
    if (siblingResult != FLT_OK) {
        if (kind.filter->infoEntry == nullptr)
            explainMissingEntry(kind, "fltInfo");
        else
            explainSibling(kind, header, " does not recognise", siblingResult);
        return FLT_NOT_RECOGNISED;
    }
    request->fileInfo->format = kind.format;
    return FLT_OK;
}

int32_t delegatePreviewLoad(LoadRequest* request, int32_t format) noexcept {
    PreviewKind kind;
    if (format == FMT_EPS_TIFF_PREVIEW)
        kind = tiffPreview();
    else if (format == FMT_EPS_WMF_PREVIEW)
        kind = wmfPreview();
    else
        return FLT_ERR_FORMAT;

    FltLoadEntry load = kind.filter->loadEntry;
    if (load == nullptr) return explainMissingEntry(kind, "fltLoad"), FLT_ERR_FORMAT;

    KernelFile file(zrOpen(request->fileName, ZR_OPEN_READ, ZR_MODE_READ));
    if (!file.isOpen()) return Reason("the file cannot be opened").keep(), FLT_ERR_OPEN;
    uint8_t header[kBinaryHeaderSize];
    const int32_t headerRead = zrRead(file.handle(), header, kBinaryHeaderSize);
    if (headerRead != kBinaryHeaderSize) {
        if (headerRead < 0)
            Reason("the file cannot be read at byte 0").keep();
        else
            Reason("the file is truncated: it ends at byte ").number(headerRead).add(", within its 30-byte DOS EPS header").keep();
        return FLT_ERR_READ;
    }
    // The format the host reported decides; the header is not checked again.
    int32_t result;
    {
        SectionRedirect redirect(file.handle(), headerWord(header, kind.offsetAt),
                                 headerWord(header, kind.lengthAt));
        result = load(request);
    }
    if (result != FLT_OK) explainSibling(kind, header, " could not load", result);
    // The redirection ended above, so the file goes through the kernel's own close.
    return result;
}

}  // namespace zreps
