// The painting operators. The image operators, `image`, `imagemask` and
// `colorimage` in both operand forms, capture each image with samples instead
// of painting it. They describe it to the sink with the CTM and clip it is
// painted under, then pull the data source (procedure, file or string, one or
// several) and hand the raw bytes on until the sink has the image, and the
// program goes on if the sink wants more. Reading the samples is not charged per byte, so
// that large images load. fill, rectfill and execform run the PaintProc of the
// current pattern or of the form, which may hold the image; stroke and shfill
// are kept for their stack effect only.
#include "zrepsx32/language/math_functions.h"
#include "zrepsx32/language/operator_support.h"

#include "frame/kernel.h"

#include <cmath>
#include <cstring>

namespace zreps::wide {

using namespace operators;

namespace {

struct ImageRequest {
    ImageDescription description;
    Object sources[4];
    int32_t sourceCount = 1;
    bool mask = false;
    // ImageType 3 with InterleaveType 2: blocks of mask rows come before the
    // image rows they cover, in the one source; the mask goes to the sink as
    // kMaskSource.
    int64_t maskBlockBytes = 0;
    int64_t dataBlockBytes = 0;
    int64_t blockPosition = 0;
    // InterleaveType 3: the mask's own data source, pulled in turns with the
    // image's, and the mask bytes it has still to give.
    bool maskOwnSource = false;
    Object maskSource;
    int64_t maskBytesLeft = 0;
    int64_t maskTotalBytes = 0;
    // Image bytes kept while the mask's source is pulled (it may run the
    // program, which may read on, refill or close the stream they lie in).
    uint8_t* kept = nullptr;
    int32_t keptCapacity = 0;

    ImageRequest() = default;
    ImageRequest(const ImageRequest&) = delete;
    ImageRequest& operator=(const ImageRequest&) = delete;
    ~ImageRequest() {
        if (kept != nullptr) zrFree(kept);
    }
    // Copies `count` bytes into kept; false when memory is short.
    bool keep(const uint8_t* bytes, int32_t count) noexcept {
        if (count > keptCapacity) {
            auto* grown = static_cast<uint8_t*>(zrAllocate(count));
            if (grown == nullptr) return false;
            if (kept != nullptr) zrFree(kept);
            kept = grown;
            keptCapacity = count;
        }
        std::memmove(kept, bytes, static_cast<size_t>(count));
        return true;
    }
};

bool integerValue(const Object& o, int32_t* out) noexcept {
    if (o.type == ObjectType::Integer) {
        *out = o.integer;
        return true;
    }
    if (o.type == ObjectType::Real && o.real == floorOf(o.real) && std::fabs(o.real) < 1e9) {
        *out = static_cast<int32_t>(o.real);
        return true;
    }
    return false;
}

bool validDepth(int32_t bits) noexcept {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 12 || bits == 16;
}

int32_t readImageMatrix(const Object& o, ImageDescription& d) noexcept {
    if (o.type != ObjectType::Array || o.length != 6) return kNo;
    for (int at = 0; at < 6; ++at) {
        if (!M::isNumber(o.elements[at])) return kNo;
        d.matrix[at] = M::numberValue(o.elements[at]);
    }
    return kGo;
}

uint8_t unitToByte(double value) noexcept {
    if (!(value > 0)) return 0;
    if (value >= 1) return 255;
    return static_cast<uint8_t>(floorOf(value * 255 + 0.5));
}

// Resolves a colour space family for Indexed bases and images.
int32_t deviceFamily(M& m, const Object& space, ColourFamily* family, int32_t* components) noexcept {
    Object name = space;
    if (space.type == ObjectType::Array) {
        if (space.length == 0) return kNo;
        name = space.elements[0];
    }
    if (m.nameIs(name, KnownName::DeviceGray)) {
        *family = ColourFamily::DeviceGray;
        *components = 1;
    } else if (m.nameIs(name, KnownName::DeviceRGB)) {
        *family = ColourFamily::DeviceRGB;
        *components = 3;
    } else if (m.nameIs(name, KnownName::DeviceCMYK)) {
        *family = ColourFamily::DeviceCMYK;
        *components = 4;
    } else if (m.nameIs(name, KnownName::CIEBasedABC)) {
        *family = ColourFamily::CIEBasedABC;
        *components = 3;
    } else if (m.nameIs(name, KnownName::CIEBasedA)) {
        *family = ColourFamily::CIEBasedA;
        *components = 1;
    } else {
        // Separation, DeviceN, Pattern and the rest: not guessed, but named.
        if (name.type == ObjectType::Name) {
            int32_t length = 0;
            const uint8_t* text = m.nameText(name.name, &length);
            m.noteFailure("the colour space ", text, length, " is not read");
        }
        return kNo;
    }
    return kGo;
}

int32_t describeColourSpace(M& m, const Object& space, ImageDescription& d) noexcept {
    Object name = space.type == ObjectType::Array && space.length > 0 ? space.elements[0] : space;
    if (!m.nameIs(name, KnownName::Indexed)) return deviceFamily(m, space, &d.family, &d.components);
    if (space.type != ObjectType::Array || space.length != 4) return kNo;
    ColourFamily base;
    int32_t baseComponents = 0;
    if (deviceFamily(m, space.elements[1], &base, &baseComponents) != kGo) return kNo;
    if (base == ColourFamily::CIEBasedABC) base = ColourFamily::DeviceRGB;
    if (base == ColourFamily::CIEBasedA) base = ColourFamily::DeviceGray;
    int32_t hival = 0;
    if (!integerValue(space.elements[2], &hival) || hival < 0 || hival > 4095) return kNo;
    d.family = ColourFamily::Indexed;
    d.indexedBase = base;
    d.components = 1;
    d.hival = hival;
    const Object& lookup = space.elements[3];
    if (lookup.type == ObjectType::String) {
        d.lookup = lookup.bytes;
        d.lookupLength = static_cast<int32_t>(lookup.length);
        return kGo;
    }
    if (lookup.type != ObjectType::Array || !lookup.executable) return kNo;
    // A lookup procedure: evaluate it once for every index.
    const int32_t bytes = (hival + 1) * baseComponents;
    auto* table = static_cast<uint8_t*>(m.arena.allocate(bytes));
    if (table == nullptr) return kNo;
    for (int32_t index = 0; index <= hival; ++index) {
        const int32_t base = m.operandCount;
        if (m.push(M::makeInteger(index)) != kGo) return kNo;
        int32_t status = m.callProcedure(lookup);
        if (status != kGo) return status;
        if (m.operandCount != base + baseComponents) return kNo;
        for (int32_t c = 0; c < baseComponents; ++c) {
            const Object& value = m.operands[base + c];
            if (!M::isNumber(value)) return kNo;
            table[index * baseComponents + c] = unitToByte(M::numberValue(value));
        }
        m.operandCount = base;
    }
    d.lookup = table;
    d.lookupLength = bytes;
    return kGo;
}

int32_t readDecode(const Object& decode, ImageDescription& d, int32_t values) noexcept {
    if (decode.type != ObjectType::Array || static_cast<int32_t>(decode.length) != values || values > 8) return kNo;
    for (int32_t at = 0; at < values; ++at) {
        if (!M::isNumber(decode.elements[at])) return kNo;
        d.decode[at] = M::numberValue(decode.elements[at]);
    }
    d.hasDecode = true;
    return kGo;
}

bool isDataSource(const Object& o) noexcept {
    return o.type == ObjectType::File || o.type == ObjectType::String ||
           (o.type == ObjectType::Array && o.executable);
}

// Reads an image dictionary (ImageType 1, 3 through its DataDict, or 4).
int32_t readImageDictionary(M& m, Dictionary* dictionary, ImageRequest& r) noexcept {
    Object value;
    int32_t imageType = 1;
    if (m.lookupKnown(dictionary, KnownName::ImageType, &value) && !integerValue(value, &imageType)) return kNo;
    if (imageType == 3) {
        Object data;
        if (!m.lookupKnown(dictionary, KnownName::DataDict, &data) || data.type != ObjectType::Dictionary) return kNo;
        int32_t interleave = 3;
        if (m.lookupKnown(dictionary, KnownName::InterleaveType, &value) && !integerValue(value, &interleave)) return kNo;
        if (interleave == 2 || interleave == 3) {
            Object maskDictionary;
            int32_t maskWidth = 0, maskHeight = 0, width = 0, height = 0, bits = 0, components = 0;
            ImageDescription space;
            if (!m.lookupKnown(dictionary, KnownName::MaskDict, &maskDictionary) ||
                maskDictionary.type != ObjectType::Dictionary ||
                !m.lookupKnown(maskDictionary.dictionary, KnownName::Width, &value) || !integerValue(value, &maskWidth) ||
                !m.lookupKnown(maskDictionary.dictionary, KnownName::Height, &value) || !integerValue(value, &maskHeight) ||
                !m.lookupKnown(data.dictionary, KnownName::Width, &value) || !integerValue(value, &width) ||
                !m.lookupKnown(data.dictionary, KnownName::Height, &value) || !integerValue(value, &height) ||
                !m.lookupKnown(data.dictionary, KnownName::BitsPerComponent, &value) || !integerValue(value, &bits) ||
                describeColourSpace(m, m.graphics().colourSpace, space) != kGo)
                return kNo;
            components = space.components;
            if (maskWidth < 1 || maskHeight < 1 || width < 1 || height < 1 || bits < 1 || bits > 16) return kNo;
            int32_t maskRows = 1, dataRows = 1;
            if (maskHeight >= height) {
                if (maskHeight % height != 0) {
                    m.noteFailure("a mask whose height is no whole multiple of its image's is not read");
                    return kNo;
                }
                maskRows = maskHeight / height;
            } else {
                if (height % maskHeight != 0) {
                    m.noteFailure("a mask whose height does not divide its image's is not read");
                    return kNo;
                }
                dataRows = height / maskHeight;
            }
            if (interleave == 3) {
                // The mask's samples come from its own source, one bit each.
                int32_t maskBits = 1;
                if (m.lookupKnown(maskDictionary.dictionary, KnownName::BitsPerComponent, &value) &&
                    (!integerValue(value, &maskBits) || maskBits != 1))
                    return kNo;
                if (!m.lookupKnown(maskDictionary.dictionary, KnownName::DataSource, &value) || !isDataSource(value))
                    return kNo;
                r.maskOwnSource = true;
                r.maskSource = value;
                r.maskBytesLeft = int64_t{maskHeight} * ((int64_t{maskWidth} + 7) / 8);
                r.maskTotalBytes = r.maskBytesLeft;
                r.description.maskOwnSource = true;
            }
            r.maskBlockBytes = int64_t{maskRows} * ((int64_t{maskWidth} + 7) / 8);
            r.dataBlockBytes = int64_t{dataRows} * ((int64_t{width} * bits * components + 7) / 8);
            // Where the mask's decoded sample is 0 the image is painted; without
            // a Decode the page shows the mask's 1 samples painted.
            bool paintsOnes = true;
            if (m.lookupKnown(maskDictionary.dictionary, KnownName::Decode, &value)) {
                ImageDescription scratch;
                if (readDecode(value, scratch, 2) != kGo) return kNo;
                paintsOnes = scratch.decode[0] == 1;
            }
            r.description.hasMaskRows = true;
            r.description.maskPaintsOnes = paintsOnes;
            r.description.maskWidth = maskWidth;
            r.description.maskRowsPerBlock = maskRows;
            r.description.rowsPerBlock = dataRows;
        } else {
            return kNo;  // mask samples inside each pixel
        }
        dictionary = data.dictionary;
        imageType = 1;
    }
    if (imageType != 1 && imageType != 4) return kNo;
    ImageDescription& d = r.description;
    if (!m.lookupKnown(dictionary, KnownName::Width, &value) || !integerValue(value, &d.width)) return kNo;
    if (!m.lookupKnown(dictionary, KnownName::Height, &value) || !integerValue(value, &d.height)) return kNo;
    if (!m.lookupKnown(dictionary, KnownName::BitsPerComponent, &value) || !integerValue(value, &d.bitsPerComponent))
        return kNo;
    if (!m.lookupKnown(dictionary, KnownName::ImageMatrix, &value) || readImageMatrix(value, d) != kGo) return kNo;
    if (m.lookupKnown(dictionary, KnownName::MultipleDataSources, &value)) {
        if (value.type != ObjectType::Boolean) return kNo;
        d.multipleSources = value.boolean;
    }
    if (r.mask) {
        d.family = ColourFamily::Mask;
        d.components = 1;
        d.multipleSources = false;
        if (m.lookupKnown(dictionary, KnownName::Decode, &value)) {
            ImageDescription scratch;
            if (readDecode(value, scratch, 2) != kGo) return kNo;
            d.maskPaintsOnes = scratch.decode[0] == 1;
        }
    } else {
        int32_t status = describeColourSpace(m, m.graphics().colourSpace, d);
        if (status != kGo) return status;
        if (m.lookupKnown(dictionary, KnownName::Decode, &value)) {
            if (readDecode(value, d, 2 * d.components) != kGo) return kNo;
        }
    }
    if (imageType == 4 && !r.mask) {
        // MaskColor: a value a component (that colour exactly) or a range a component.
        if (!m.lookupKnown(dictionary, KnownName::MaskColor, &value) || value.type != ObjectType::Array) return kNo;
        const int32_t n = d.components;
        const auto given = static_cast<int32_t>(value.length);
        if (given != n && given != 2 * n) return kNo;
        for (int32_t at = 0; at < given; ++at)
            if (!integerValue(value.elements[at], &d.maskColour[at])) return kNo;
        if (given == n)
            for (int32_t c = n - 1; c >= 0; --c) d.maskColour[2 * c] = d.maskColour[2 * c + 1] = d.maskColour[c];
        d.hasMaskColour = true;
    }
    if (!m.lookupKnown(dictionary, KnownName::DataSource, &value)) return kNo;
    if (d.multipleSources && d.components > 1) {
        if (value.type != ObjectType::Array || value.executable || static_cast<int32_t>(value.length) != d.components)
            return kNo;
        r.sourceCount = d.components;
        for (int32_t at = 0; at < d.components; ++at) r.sources[at] = value.elements[at];
    } else {
        d.multipleSources = false;
        r.sourceCount = 1;
        r.sources[0] = value;
    }
    for (int32_t at = 0; at < r.sourceCount; ++at)
        if (!isDataSource(r.sources[at])) return kNo;
    return kGo;
}

// Ends the pull of one image's data: the sink has it and wants the next one.
constexpr int32_t kNextImage = -1004;

int32_t deliverToSink(M& m, int32_t source, const uint8_t* bytes, int32_t count) noexcept {
    int32_t result = m.sink.takeSamples(source, bytes, count);
    if (result == kSinkDone) return kImageFinished;
    if (result == kSinkNextImage) return kNextImage;
    return result == FLT_OK ? kGo : result;
}

int32_t pullOnce(M& m, ImageRequest& r, const Object& source, int32_t index, int32_t most,
                 int64_t* limit = nullptr) noexcept;

// InterleaveType 3: the image's data goes to the sink a block of rows at a
// time, each after the block of mask rows that covers it, which its own
// source is pulled for as far as needed.
int32_t deliverAfterMask(M& m, ImageRequest& r, const uint8_t* bytes, int32_t count) noexcept {
    const int32_t maskMost = r.maskBlockBytes > (1 << 24) ? (1 << 24) : static_cast<int32_t>(r.maskBlockBytes);
    bool kept = false;
    while (count > 0) {
        const int64_t block = r.blockPosition / r.dataBlockBytes;
        const int64_t inBlock = r.dataBlockBytes - r.blockPosition % r.dataBlockBytes;
        const int32_t take = inBlock < count ? static_cast<int32_t>(inBlock) : count;
        const int64_t wanted = (block + 1) * r.maskBlockBytes;
        if (!kept && r.maskTotalBytes - r.maskBytesLeft < wanted && r.maskBytesLeft > 0) {
            if (!r.keep(bytes, count)) return FLT_ERR_MEMORY;
            bytes = r.kept;
            kept = true;
        }
        while (r.maskTotalBytes - r.maskBytesLeft < wanted && r.maskBytesLeft > 0) {
            const int32_t status = pullOnce(m, r, r.maskSource, kMaskSource, maskMost, &r.maskBytesLeft);
            if (status != kGo) return status;
        }
        const int32_t status = deliverToSink(m, 0, bytes, take);
        if (status != kGo) return status;
        r.blockPosition += take;
        bytes += take;
        count -= take;
    }
    return kGo;
}

int32_t deliver(M& m, ImageRequest& r, int32_t source, const uint8_t* bytes, int32_t count) noexcept {
    const auto fileBytes = static_cast<int64_t>(m.program.consumedOffset());
    const int64_t creditable = fileBytes - m.imageBytesCredited;
    if (creditable > 0) {
        const int64_t credited = count < creditable ? count : creditable;
        m.imageBytesCredited += credited;
        m.operationsLeft += kOperationsPerImageByte * credited;
    }
    if (r.maskBlockBytes == 0 || source == kMaskSource || (r.maskOwnSource && source != 0))
        return deliverToSink(m, source, bytes, count);
    if (r.maskOwnSource) return deliverAfterMask(m, r, bytes, count);
    const int64_t block = r.maskBlockBytes + r.dataBlockBytes;
    while (count > 0) {
        int64_t at = r.blockPosition % block;
        int64_t run = at < r.maskBlockBytes ? r.maskBlockBytes - at : block - at;
        int32_t take = run < count ? static_cast<int32_t>(run) : count;
        int32_t status = deliverToSink(m, at >= r.maskBlockBytes ? source : kMaskSource, bytes, take);
        if (status != kGo) return status;
        r.blockPosition += take;
        bytes += take;
        count -= take;
    }
    return kGo;
}

// At most what is left of a count, and what is left after it.
int32_t takeFrom(int64_t* left, int32_t count) noexcept {
    if (left == nullptr) return count;
    const int32_t taken = *left < count ? static_cast<int32_t>(*left) : count;
    *left -= taken;
    return taken;
}

// One piece of source `index`'s data: a procedure's string, a string, or what
// a file has (at most `most` bytes when the planes come from several files).
// With `limit`, no more than it says is delivered, and it is counted down.
int32_t pullOnce(M& m, ImageRequest& r, const Object& source, int32_t index, int32_t most,
                 int64_t* limit) noexcept {
    if (--m.operationsLeft < 0) return kNo;
    if (source.type == ObjectType::Array) {
        int32_t status = m.callProcedure(source);
        if (status != kGo) return status;
        if (m.operandCount < 1 || m.top().type != ObjectType::String) return kNo;
        Object data = m.pop();
        if (data.length == 0) return FLT_ERR_READ;  // the data ended before the image
        return deliver(m, r, index, data.bytes, takeFrom(limit, static_cast<int32_t>(data.length)));
    }
    if (source.type == ObjectType::String) {
        if (source.length == 0) return FLT_ERR_READ;
        return deliver(m, r, index, source.bytes, takeFrom(limit, static_cast<int32_t>(source.length)));
    }
    BufferedStream* stream = m.streamOf(source);
    if (stream == nullptr) return FLT_ERR_READ;
    if (limit != nullptr && *limit < most) most = static_cast<int32_t>(*limit);
    if (limit != nullptr) *limit -= most;
    int32_t left = most;
    while (left > 0) {
        if (stream->available() == 0 && stream->fillMore() == 0 && stream->available() == 0) {
            return stream->error() != 0 ? stream->error() : FLT_ERR_READ;
        }
        int32_t take = stream->available() < left ? stream->available() : left;
        const uint8_t* bytes = stream->data();
        stream->consume(take);
        left -= take;
        int32_t status = deliver(m, r, index, bytes, take);
        if (status != kGo) return status;
    }
    return kGo;
}

// A decode filter that has given an image its last byte reads ahead once, as
// a filter fills its buffer, so that an end-of-data mark right after the data
// (the > of ASCIIHex) is taken from the program's file before the program
// goes on to build the next image's filter there. What it reads stays in its
// buffer for the program's next read.
void readAheadToTheEnd(M& m, const ImageRequest& r) noexcept {
    for (int32_t at = 0; at < r.sourceCount; ++at) {
        if (r.sources[at].type != ObjectType::File || m.slotOf(r.sources[at]) <= 0) continue;
        BufferedStream* stream = m.streamOf(r.sources[at]);
        if (stream != nullptr && stream->available() == 0 && !stream->atEnd()) stream->fillMore();
    }
}

// The transfer function in force, evaluated once for every 8-bit level.
int32_t readTransfer(M& m, ImageDescription& d) noexcept {
    const Object procedure = m.graphics().transfer;
    if (procedure.type != ObjectType::Array || !procedure.executable || procedure.length == 0) return kGo;
    for (int32_t level = 0; level < 256; ++level) {
        const int32_t base = m.operandCount;
        if (m.push(M::makeReal(level / 255.0)) != kGo) return kNo;
        const int32_t status = m.callProcedure(procedure);
        if (status != kGo) return status;
        if (m.operandCount != base + 1 || !M::isNumber(m.top())) return kNo;
        d.transfer[level] = unitToByte(M::numberValue(m.pop()));
    }
    d.hasTransfer = true;
    return kGo;
}

int32_t paint(M& m, ImageRequest& r, int32_t operandsUsed) noexcept {
    ImageDescription& d = r.description;
    m.operandCount -= operandsUsed;
    if (d.width < 1 || d.height < 1) return kGo;  // paints nothing; the program goes on
    if (!validDepth(d.bitsPerComponent) || (r.mask && d.bitsPerComponent != 1)) return kNo;
    if (d.family == ColourFamily::Indexed && d.bitsPerComponent > 12) return kNo;
    if (m.inImageData) return kNo;
    for (int32_t at = 0; at < r.sourceCount; ++at) {
        if (r.sources[at].type != ObjectType::File) continue;
        int32_t slot = m.slotOf(r.sources[at]);
        if (slot > 0) std::memcpy(d.filters, m.filterSlots[slot].chain, sizeof d.filters);
        break;
    }
    if (r.maskOwnSource && r.maskSource.type == ObjectType::File) {
        // A mask read from the very stream its image's data comes from would
        // take that data's bytes from under it.
        for (int32_t at = 0; at < r.sourceCount; ++at) {
            if (r.sources[at].type == ObjectType::File && m.streamOf(r.sources[at]) == m.streamOf(r.maskSource)) {
                m.noteFailure("a mask read from its image's own data source is not read");
                return kNo;
            }
        }
    }
    if (readTransfer(m, d) != kGo) return kNo;
    std::memcpy(d.ctm, m.graphics().matrix, sizeof d.ctm);
    d.hasClip = m.graphics().hasClip;
    std::memcpy(d.clip, m.graphics().clip, sizeof d.clip);
    m.imageBegun = true;
    int32_t result = m.sink.beginImage(d);
    if (result == kSinkDone) return kImageFinished;
    if (result != FLT_OK) return result;
    m.inImageData = true;
    m.imageRunNesting = m.runNesting;
    m.fusedCall.valid = false;
    m.imageSourceCount = r.sourceCount;
    for (int32_t at = 0; at < r.sourceCount; ++at) m.imageSources[at] = r.sources[at];
    if (r.maskOwnSource) m.imageSources[m.imageSourceCount++] = r.maskSource;
    const int64_t rowBits = int64_t{d.width} * d.bitsPerComponent * (d.multipleSources ? 1 : d.components);
    const int32_t planeRowBytes = static_cast<int32_t>(rowBits / 8 + (rowBits % 8 != 0 ? 1 : 0) > (1 << 24) ? (1 << 24) : rowBits / 8 + (rowBits % 8 != 0 ? 1 : 0));
    const int32_t most = r.sourceCount > 1 ? planeRowBytes : INT32_MAX;
    if (r.maskOwnSource && r.sourceCount > 1) {
        // The mask goes ahead of the first plane's rows.
        const int64_t rows = d.rowsPerBlock > 0 ? d.rowsPerBlock : 1;
        r.dataBlockBytes = int64_t{planeRowBytes} * rows;
    }
    int32_t status = kGo;
    while (status == kGo) {
        for (int32_t at = 0; at < r.sourceCount && status == kGo; ++at) status = pullOnce(m, r, r.sources[at], at, most);
    }
    m.inImageData = false;
    m.fusedCall.valid = false;
    m.imageSourceCount = 0;
    if (status == kNextImage) readAheadToTheEnd(m, r);
    if (status != kImageFinished && status != kNextImage && m.sourceFailed) return m.sourceFailure;
    return status == kNextImage ? kGo : status;
}

// width height bits matrix source image, or dict image
int32_t operatorImage(M& m) noexcept {
    ImageRequest r;
    if (m.top().type == ObjectType::Dictionary) {
        int32_t status = readImageDictionary(m, m.top().dictionary, r);
        if (status != kGo) return status;
        return paint(m, r, 1);
    }
    if (m.operandCount < 5) return kNo;
    ImageDescription& d = r.description;
    if (!integerValue(m.top(4), &d.width) || !integerValue(m.top(3), &d.height) ||
        !integerValue(m.top(2), &d.bitsPerComponent) || readImageMatrix(m.top(1), d) != kGo || !isDataSource(m.top(0)))
        return kNo;
    d.family = ColourFamily::DeviceGray;  // the five-operand form is always grey
    d.components = 1;
    r.sources[0] = m.top(0);
    return paint(m, r, 5);
}

// width height polarity matrix source imagemask, or dict imagemask
int32_t operatorImageMask(M& m) noexcept {
    ImageRequest r;
    r.mask = true;
    if (m.top().type == ObjectType::Dictionary) {
        int32_t status = readImageDictionary(m, m.top().dictionary, r);
        if (status != kGo) return status;
        return paint(m, r, 1);
    }
    if (m.operandCount < 5) return kNo;
    ImageDescription& d = r.description;
    if (!integerValue(m.top(4), &d.width) || !integerValue(m.top(3), &d.height) ||
        m.top(2).type != ObjectType::Boolean || readImageMatrix(m.top(1), d) != kGo || !isDataSource(m.top(0)))
        return kNo;
    d.family = ColourFamily::Mask;
    d.bitsPerComponent = 1;
    d.components = 1;
    d.maskPaintsOnes = m.top(2).boolean;
    r.sources[0] = m.top(0);
    return paint(m, r, 5);
}

// width height bits matrix source0 [.. sourceN-1] multiple components colorimage
int32_t operatorColorImage(M& m) noexcept {
    ImageRequest r;
    ImageDescription& d = r.description;
    int32_t components = 0;
    if (!integerValue(m.top(0), &components) || m.top(1).type != ObjectType::Boolean) return kNo;
    if (components != 1 && components != 3 && components != 4) return kNo;
    const bool multiple = m.top(1).boolean && components > 1;
    r.sourceCount = multiple ? components : 1;
    const int32_t used = 6 + r.sourceCount;
    if (m.operandCount < used) return kNo;
    for (int32_t at = 0; at < r.sourceCount; ++at) {
        r.sources[at] = m.top(2 + r.sourceCount - 1 - at);
        if (!isDataSource(r.sources[at])) return kNo;
    }
    const int32_t base = 2 + r.sourceCount;
    if (!integerValue(m.top(base + 3), &d.width) || !integerValue(m.top(base + 2), &d.height) ||
        !integerValue(m.top(base + 1), &d.bitsPerComponent) || readImageMatrix(m.top(base), d) != kGo)
        return kNo;
    d.components = components;
    d.family = components == 1 ? ColourFamily::DeviceGray
               : components == 3 ? ColourFamily::DeviceRGB
                                 : ColourFamily::DeviceCMYK;
    d.multipleSources = multiple;
    return paint(m, r, used);
}

// Painting with a pattern runs its PaintProc, which may hold the image.
// Every painting ends the current path.
int32_t opFill(M& m) noexcept {
    const int32_t status = m.paintPattern();
    endPath(m);
    return status;
}
int32_t opStroke(M& m) noexcept {
    endPath(m);
    return kGo;
}
template <int Count>
int32_t opPaintArea(M& m) noexcept {
    if (m.top().type == ObjectType::Array) --m.operandCount;  // the array form of rectfill
    else if (m.operandCount >= Count) m.operandCount -= Count;
    else return kNo;  // the number form takes all its operands, which the table cannot say
    return m.paintPattern();
}

// execform paints a form: its PaintProc runs once with the form on the stack.
int32_t opExecForm(M& m) noexcept {
    Object form = m.top();
    if (form.type != ObjectType::Dictionary) return kNo;
    Object paint;
    --m.operandCount;
    if (!m.lookupIn(form.dictionary, M::makeNameObject(m.intern("PaintProc"), false), &paint) ||
        paint.type != ObjectType::Array)
        return kGo;
    if (m.push(form) != kGo) return kNo;
    return m.callProcedure(paint);
}

const OperatorEntry kEntries[] = {
    {"image", 1, operatorImage}, {"imagemask", 1, operatorImageMask}, {"colorimage", 7, operatorColorImage},
    {"fill", 0, opFill}, {"eofill", 0, opFill}, {"stroke", 0, opStroke}, {"rectfill", 1, opPaintArea<4>},
    {"rectstroke", 4, opDiscard<4>}, {"shfill", 1, opDiscard<1>}, {"execform", 1, opExecForm},
};

}  // namespace

extern const OperatorFamily kPaintingOperators = operatorFamily(kEntries);

}  // namespace zreps::wide
