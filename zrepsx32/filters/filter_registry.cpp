// The filters by name and kind: the evaluator's way in to every decode filter.
#include "zrepsx32/filters/decode_filter.h"
#include "zrepsx32/filters/filter_base.h"
#include "zrepsx32/filters/predictor.h"

#include <cstring>

namespace zreps::wide {
namespace {

// Maps a filter's name to its kind, checks parameters for that kind, and builds and releases the
// filter object. The name table serves only the lookup; everything after it switches on the kind.
// Opening a filter repeats the parameter check itself, so a caller may check earlier to report a
// bad dictionary but need not. What is opened here must be released here, because the object lives
// in a kernel block.
struct FilterName {
    const char* name;
    FilterKind kind;
};

constexpr FilterName kNames[] = {
    {"ASCIIHexDecode", FilterKind::ASCIIHex}, {"AHx", FilterKind::ASCIIHex},
    {"ASCII85Decode", FilterKind::ASCII85},   {"A85", FilterKind::ASCII85},
    {"RunLengthDecode", FilterKind::RunLength}, {"RL", FilterKind::RunLength},
    {"FlateDecode", FilterKind::Flate},       {"Fl", FilterKind::Flate},
    {"LZWDecode", FilterKind::LZW},           {"LZW", FilterKind::LZW},
    {"DCTDecode", FilterKind::DCT},           {"DCT", FilterKind::DCT},
    {"CCITTFaxDecode", FilterKind::CCITTFax}, {"CCF", FilterKind::CCITTFax},
    {"SubFileDecode", FilterKind::SubFile},
};

}  // namespace

bool filterKindFromName(const char* name, int32_t length, FilterKind* kind) noexcept {
    if (name == nullptr || length <= 0) return false;
    for (const FilterName& entry : kNames) {
        // The name is counted, not terminated, so the lengths must agree before the bytes are
        // compared: "LZW" with length 3 matches the short entry and is not taken as a prefix of
        // "LZWDecode". Case counts.
        if (static_cast<int32_t>(std::strlen(entry.name)) == length && std::memcmp(entry.name, name, static_cast<size_t>(length)) == 0) {
            // A null kind just asks whether the name is known; on failure *kind is left as it was.
            if (kind != nullptr) *kind = entry.kind;
            return true;
        }
    }
    return false;
}

const char* filterDisplayName(FilterKind kind) noexcept {
    switch (kind) {
    case FilterKind::ASCIIHex: return "ASCIIHex";
    case FilterKind::ASCII85: return "ASCII85";
    case FilterKind::RunLength: return "RunLength";
    case FilterKind::Flate: return "Flate";
    case FilterKind::LZW: return "LZW";
    case FilterKind::DCT: return "DCT";
    case FilterKind::CCITTFax: return "CCITTFax";
    case FilterKind::SubFile: return "SubFile";
    case FilterKind::Eexec: return "eexec";
    }
    return "?";
}

int32_t checkFilterParameters(FilterKind kind, const FilterParameters& parameters) noexcept {
    switch (kind) {
    case FilterKind::Flate:
    case FilterKind::LZW: {
        detail::Predictor predictor;
        // The predictor's own configure() judges its parameters, so their ranges are not repeated
        // here; this object is thrown away afterwards.
        if (predictor.configure(parameters) != FLT_OK) return FLT_ERR_FORMAT;
        // Flate ignores EarlyChange, so a value of 5 is refused for LZW only.
        if (kind == FilterKind::LZW && parameters.earlyChange != 0 && parameters.earlyChange != 1) return FLT_ERR_FORMAT;
        return FLT_OK;
    }
    case FilterKind::CCITTFax:
        if (parameters.faxColumns < 1 || parameters.faxColumns > 65536 || parameters.rows < 0) return FLT_ERR_FORMAT;
        return FLT_OK;
    case FilterKind::SubFile:
        if (parameters.eodCount < 0 || parameters.eodStringLength < 0 || parameters.eodStringLength > 4096) return FLT_ERR_FORMAT;
        // A null string is fine while its length is 0, as in the defaults.
        if (parameters.eodStringLength > 0 && parameters.eodString == nullptr) return FLT_ERR_FORMAT;
        return FLT_OK;
    case FilterKind::DCT:
        if (parameters.colorTransform < -1 || parameters.colorTransform > 1 || parameters.wholeImageLimit < 1) return FLT_ERR_FORMAT;
        return FLT_OK;
    case FilterKind::ASCIIHex:
    case FilterKind::ASCII85:
    case FilterKind::RunLength:
    case FilterKind::Eexec:
        return FLT_OK;
    }
    return FLT_ERR_FORMAT;
}

ByteSource* openDecodeFilter(FilterKind kind, const FilterParameters& parameters, ByteSource& upstream) noexcept {
    // Checking first means the openers below see only parameters that passed. The failing filter
    // is not given the upstream, which therefore stays unread.
    if (checkFilterParameters(kind, parameters) != FLT_OK) return detail::createFilter<detail::FailingFilter>(FLT_ERR_FORMAT);
    switch (kind) {
    case FilterKind::ASCIIHex: return detail::openASCIIHexDecode(parameters, upstream);
    case FilterKind::ASCII85: return detail::openASCII85Decode(parameters, upstream);
    case FilterKind::RunLength: return detail::openRunLengthDecode(parameters, upstream);
    case FilterKind::Flate: return detail::openFlateDecode(parameters, upstream);
    case FilterKind::LZW: return detail::openLZWDecode(parameters, upstream);
    case FilterKind::DCT: return detail::openDCTDecode(parameters, upstream);
    case FilterKind::CCITTFax: return detail::openCCITTFaxDecode(parameters, upstream);
    case FilterKind::SubFile: return detail::openSubFileDecode(parameters, upstream);
    case FilterKind::Eexec: return detail::openEexecDecode(parameters, upstream);
    }
    // A value outside the enum has already failed the check above; this return only completes the
    // function.
    return detail::createFilter<detail::FailingFilter>(FLT_ERR_FORMAT);
}

void closeDecodeFilter(ByteSource* filter) noexcept {
    if (filter == nullptr) return;
    // The object was built with placement new in a zrAllocate block, so it is destroyed by hand
    // and the block freed separately; delete would use the wrong allocator. zrFree gets the
    // ByteSource pointer, so that base must sit at the very start of each filter.
    filter->~ByteSource();
    zrFree(filter);
}

}  // namespace zreps::wide
