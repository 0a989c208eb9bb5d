// The program's own file, read forward, and the decode filters on it. Nothing
// here opens, writes or deletes a file: a file is only ever the program or a
// filter.
#include "zrepsx32/language/operator_support.h"

#include "frame/hex_pairs.h"

#include <cstring>

namespace zreps::wide {

using namespace operators;

namespace {

// The file being executed: the program's own, or a file the program runs with exec.
int32_t opCurrentFile(M& m) noexcept {
    for (int32_t at = m.frameCount - 1; at >= 0; --at)
        if (m.frames[at].kind == FrameKind::FileText) return m.push(m.frames[at].body);
    return m.push(m.makeFileObject(0));
}
int32_t opRead(M& m) noexcept {
    BufferedStream* stream = m.streamOf(m.top());
    if (stream == nullptr) {
        if (m.top().type != ObjectType::File) return kNo;
        m.top() = M::makeBoolean(false);  // a closed file reads as ended
        return kGo;
    }
    if (stream->available() == 0) stream->fillMore();
    if (stream->available() == 0) {
        if (stream->error() != 0) return stream->error();
        m.top() = M::makeBoolean(false);
        return kGo;
    }
    m.top() = M::makeInteger(stream->data()[0]);
    stream->consume(1);
    return m.push(M::makeBoolean(true));
}

// Takes the `file string` operands of readhexstring, readstring and
// readline; false, with nothing taken and typecheck named, unless they are a
// file and a string.
// *stream is null for a stale or closed file.
bool takeFileAndString(M& m, Object* string, BufferedStream** stream) noexcept {
    Object file = m.top(1);
    *string = m.top(0);
    if (string->type != ObjectType::String || file.type != ObjectType::File) {
        typeCheck(m);
        return false;
    }
    *stream = m.streamOf(file);
    m.operandCount -= 2;
    return true;
}

// The read operators' answer: the first `filled` bytes of `string`, then
// whether the read did what was asked.
int32_t pushFilledPart(M& m, Object string, uint32_t filled, bool complete) noexcept {
    string.length = filled;
    if (m.push(string) != kGo) return kNo;
    return m.push(M::makeBoolean(complete));
}

// Hex digits from the window into the string, skipping everything else, a
// window at a time: pairs of digits and the white space among them go through
// a tight loop, and only other separators (and a pair split by the window's
// end) take the slow path.
int32_t opReadHexString(M& m) noexcept {
    Object string;
    BufferedStream* stream = nullptr;
    if (!takeFileAndString(m, &string, &stream)) return kNo;
    chargeBulk(m, string.length);
    // A packet of a few bytes (programs that read a pixel at a time) whose
    // digits are all in the window, unbroken: pair by pair. Anything else,
    // a separator among them included, takes the general path from the start.
    if (stream != nullptr && string.length <= 16 && stream->available() >= static_cast<int32_t>(2 * string.length)) {
        const uint8_t* in = stream->data();
        uint32_t at = 0;
        for (; at < string.length; ++at) {
            const uint8_t high = hexDigitValue(in[2 * at]);
            const uint8_t low = hexDigitValue(in[2 * at + 1]);
            if ((high | low) > 0x0F) break;
            string.bytes[at] = static_cast<uint8_t>(high << 4 | low);
        }
        if (at == string.length) {
            stream->consume(static_cast<int32_t>(2 * at));
            return pushFilledPart(m, string, at, true);
        }
    }
    uint8_t* out = string.bytes;
    uint8_t* const outEnd = string.bytes + string.length;
    int32_t high = -1;  // a first digit whose partner is in the next window
    while (stream != nullptr && out < outEnd) {
        if (stream->available() == 0 && stream->fillMore() == 0) break;
        const uint8_t* next = stream->data();
        const uint8_t* const end = next + stream->available();
        while (out < outEnd && next < end) {
            if (high < 0) {
                // Digits and the line ends among them; any other byte that
                // is not a digit is passed over below.
                const HexPairsDecoded run = decodeHexPairsAcrossWhiteSpace(next, end, out, outEnd);
                out += run.bytesWritten;
                next += run.textConsumed;
                if (out >= outEnd || next >= end) break;
            }
            const uint8_t value = hexDigitValue(*next++);
            if (value == 0xFF) {
                // A line end is two separators: both go before the next run.
                while (next < end && hexDigitValue(*next) == 0xFF) ++next;
                continue;
            }
            if (high < 0) {
                high = value;
            } else {
                *out++ = static_cast<uint8_t>(high << 4 | value);
                high = -1;
            }
        }
        stream->consume(static_cast<int32_t>(next - stream->data()));
    }
    const auto filled = static_cast<uint32_t>(out - string.bytes);
    if (stream != nullptr && stream->error() != 0 && filled < string.length) return stream->error();
    return pushFilledPart(m, string, filled, filled == string.length);
}
int32_t opReadString(M& m) noexcept {
    Object string;
    BufferedStream* stream = nullptr;
    if (!takeFileAndString(m, &string, &stream)) return kNo;
    // As the language has it: a string of no bytes cannot take any.
    if (string.length == 0) return rangeCheck(m);
    chargeBulk(m, string.length);
    int32_t filled = stream == nullptr ? 0 : stream->read(string.bytes, static_cast<int32_t>(string.length));
    if (stream != nullptr && stream->error() != 0 && static_cast<uint32_t>(filled) < string.length) return stream->error();
    const auto filledBytes = static_cast<uint32_t>(filled);
    return pushFilledPart(m, string, filledBytes, filledBytes == string.length);
}
int32_t opReadLine(M& m) noexcept {
    Object string;
    BufferedStream* stream = nullptr;
    if (!takeFileAndString(m, &string, &stream)) return kNo;
    uint32_t filled = 0;
    bool sawEnd = false;
    while (stream != nullptr) {
        if (stream->available() == 0 && stream->fillMore() == 0) break;
        uint8_t byte = stream->data()[0];
        if (byte == '\n' || byte == '\r') {
            stream->consume(1);
            if (byte == '\r') {
                if (stream->available() == 0) stream->fillMore();
                if (stream->available() > 0 && stream->data()[0] == '\n') stream->consume(1);
            }
            sawEnd = true;
            break;
        }
        if (filled >= string.length) return kNo;  // rangecheck: the line is longer than the string
        if ((filled & 63) == 63) --m.operationsLeft;
        string.bytes[filled++] = byte;
        stream->consume(1);
    }
    return pushFilledPart(m, string, filled, sawEnd);
}
int32_t opToken(M& m) noexcept {
    Object source = m.pop();
    Object found;
    bool any = false;
    if (source.type == ObjectType::String) {
        int32_t consumed = 0;
        int32_t status = m.scanStringToken(source, &consumed, &found, &any);
        if (status != kGo) return status;
        if (!any) return m.push(M::makeBoolean(false));
        Object rest = source;
        rest.bytes = source.bytes + consumed;
        rest.length = source.length - static_cast<uint32_t>(consumed);
        if (m.push(rest) != kGo || m.push(found) != kGo) return kNo;
        return m.push(M::makeBoolean(true));
    }
    int32_t slot = m.slotOf(source);
    if (slot < 0) return source.type == ObjectType::File ? m.push(M::makeBoolean(false)) : kNo;
    int32_t status = m.scanFileToken(slot, &found, &any);
    if (status != kGo) return status;
    if (!any) return m.push(M::makeBoolean(false));
    if (m.push(found) != kGo) return kNo;
    return m.push(M::makeBoolean(true));
}
int32_t opBytesAvailable(M& m) noexcept {
    BufferedStream* stream = m.streamOf(m.top());
    if (m.top().type != ObjectType::File) return kNo;
    m.top() = M::makeInteger(stream == nullptr || stream->atEnd() ? -1 : stream->available());
    return kGo;
}

// Reads a filter to its end; for the program's own file, the program ends.
int32_t opFlushFile(M& m) noexcept {
    Object file = m.pop();
    if (file.type != ObjectType::File) return kNo;
    int32_t slot = m.slotOf(file);
    if (slot == 0) {
        m.program.close();
        return kGo;
    }
    if (slot < 0) return kGo;
    BufferedStream& stream = m.filterSlots[slot].stream;
    while (!stream.atEnd()) {
        stream.consume(stream.available());
        if (stream.fillMore() == 0 && stream.available() == 0) break;
        if (--m.operationsLeft < 0) return kNo;
    }
    return kGo;
}
int32_t opCloseFile(M& m) noexcept {
    Object file = m.pop();
    if (file.type != ObjectType::File) return kNo;
    int32_t slot = m.slotOf(file);
    if (slot == 0) m.program.close();
    if (slot <= 0) return kGo;
    BufferedStream& stream = m.filterSlots[slot].stream;
    // A font's encrypted section closes itself before its end; the program
    // goes on after the section, so the rest of it is read past first.
    if (m.filterSlots[slot].kind == FilterKind::Eexec) {
        while (!stream.atEnd()) {
            stream.consume(stream.available());
            if (stream.fillMore() == 0 && stream.available() == 0) break;
            if (--m.operationsLeft < 0) return kNo;
        }
    }
    stream.close();
    return kGo;
}

// file eexec: runs the decrypted text of an embedded Type 1 font's encrypted
// section as the program's next text, as `cvx exec` runs a file.
int32_t opEexec(M& m) noexcept {
    if (m.top().type != ObjectType::File && m.top().type != ObjectType::String) return kNo;
    Object file;
    int32_t status = m.openFilter(FilterKind::Eexec, false, FilterParameters{}, m.top(), &file);
    if (status != kGo) return status;
    m.pop();
    file.executable = true;
    return m.execute(file);
}
int32_t integerEntry(M& m, Dictionary* d, KnownName name, int32_t* out) noexcept {
    Object value;
    if (!m.lookupKnown(d, name, &value)) return kGo;
    if (value.type != ObjectType::Integer) return kNo;
    *out = value.integer;
    return kGo;
}
int32_t booleanEntry(M& m, Dictionary* d, KnownName name, bool* out) noexcept {
    Object value;
    if (!m.lookupKnown(d, name, &value)) return kGo;
    if (value.type != ObjectType::Boolean) return kNo;
    *out = value.boolean;
    return kGo;
}
int32_t readFilterParameters(M& m, Dictionary* d, FilterKind kind, FilterParameters* p) noexcept {
    int32_t status = kGo;
    auto take = [&status](int32_t result) {
        if (status == kGo) status = result;
    };
    take(integerEntry(m, d, KnownName::Predictor, &p->predictor));
    take(integerEntry(m, d, KnownName::Colors, &p->colors));
    take(integerEntry(m, d, KnownName::BitsPerComponent, &p->bitsPerComponent));
    // Columns means pixels a row to the fax filter and to the predictors alike.
    take(integerEntry(m, d, KnownName::Columns, kind == FilterKind::CCITTFax ? &p->faxColumns : &p->columns));
    take(integerEntry(m, d, KnownName::EarlyChange, &p->earlyChange));
    take(integerEntry(m, d, KnownName::K, &p->k));
    take(booleanEntry(m, d, KnownName::EndOfLine, &p->endOfLine));
    take(booleanEntry(m, d, KnownName::EncodedByteAlign, &p->encodedByteAlign));
    take(booleanEntry(m, d, KnownName::EndOfBlock, &p->endOfBlock));
    take(booleanEntry(m, d, KnownName::BlackIs1, &p->blackIs1));
    take(integerEntry(m, d, KnownName::Rows, &p->rows));
    take(integerEntry(m, d, KnownName::ColorTransform, &p->colorTransform));
    take(integerEntry(m, d, KnownName::EODCount, &p->eodCount));
    Object eod;
    if (m.lookupKnown(d, KnownName::EODString, &eod)) {
        if (eod.type != ObjectType::String) return kNo;
        p->eodString = eod.bytes;
        p->eodStringLength = static_cast<int32_t>(eod.length);
    }
    return status;
}

// source [dict] [EODCount EODString] /Name filter
int32_t opFilter(M& m) noexcept {
    Object name = m.top(0);
    if (name.type != ObjectType::Name) return kNo;
    int32_t nameLength = 0;
    const uint8_t* text = m.nameText(name.name, &nameLength);
    FilterKind kind = FilterKind::ASCIIHex;
    bool passThrough = false;
    if (name.name == m.known(KnownName::ReusableStreamDecode)) {
        passThrough = true;
    } else if (!filterKindFromName(reinterpret_cast<const char*>(text), nameLength, &kind)) {
        return kNo;  // encoding filters and unknown ones
    }
    int32_t used = 1;
    FilterParameters parameters;
    if (kind == FilterKind::SubFile && !passThrough) {
        if (m.operandCount < 3 || m.top(1).type != ObjectType::String || m.top(2).type != ObjectType::Integer) return kNo;
        parameters.eodString = m.top(1).bytes;
        parameters.eodStringLength = static_cast<int32_t>(m.top(1).length);
        parameters.eodCount = m.top(2).integer;
        used = 3;
    }
    if (m.operandCount < used + 1) return kNo;
    if (m.top(used).type == ObjectType::Dictionary) {
        if (used == 1) {
            int32_t status = readFilterParameters(m, m.top(used).dictionary, kind, &parameters);
            if (status != kGo) return status;
        }
        ++used;
    }
    if (m.operandCount < used + 1) return kNo;
    // A dictionary the filter cannot work with is the file's fault, as bad data would be.
    if (!passThrough && checkFilterParameters(kind, parameters) != FLT_OK) return FLT_ERR_FORMAT;
    Object source = m.top(used);
    char chain[sizeof(FilterSlot::chain)] = {};
    if (passThrough) {
        // A reusable stream takes all of its source now, so that the program
        // goes on after the data; it shows the filters that data came through.
        int32_t sourceSlot = m.slotOf(source);
        if (sourceSlot > 0) std::memcpy(chain, m.filterSlots[sourceSlot].chain, sizeof chain);
        int32_t status = m.readWholeSource(source, &source);
        if (status != kGo) return status;
    }
    Object file;
    int32_t status = m.openFilter(kind, passThrough, parameters, source, &file);
    if (status != kGo) return status;
    if (passThrough) std::memcpy(m.filterSlots[file.file.slot].chain, chain, sizeof chain);
    m.operandCount -= used + 1;
    return m.push(file);
}
int32_t opFileStatus(M& m) noexcept {
    if (m.top().type != ObjectType::File) return kNo;  // by name it would ask the file system
    BufferedStream* stream = m.streamOf(m.top());
    m.top() = M::makeBoolean(stream != nullptr && !stream->atEnd());
    return kGo;
}
int32_t opResetFile(M& m) noexcept {
    Object file = m.pop();
    if (file.type != ObjectType::File) return kNo;
    int32_t slot = m.slotOf(file);
    return slot > 0 ? m.rewindReusable(slot) : kGo;
}

const OperatorEntry kEntries[] = {
    {"currentfile", 0, opCurrentFile}, {"read", 1, opRead}, {"readhexstring", 2, opReadHexString},
    {"readstring", 2, opReadString}, {"readline", 2, opReadLine}, {"token", 1, opToken},
    {"bytesavailable", 1, opBytesAvailable}, {"flushfile", 1, opFlushFile}, {"closefile", 1, opCloseFile},
    {"filter", 2, opFilter}, {"status", 1, opFileStatus}, {"resetfile", 1, opResetFile},
    {"eexec", 1, opEexec},
};

}  // namespace

extern const OperatorFamily kFileOperators = operatorFamily(kEntries);

}  // namespace zreps::wide
