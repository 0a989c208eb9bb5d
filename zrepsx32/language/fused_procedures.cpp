// The per-pixel procedures of ImageMagick's and GraphicsMagick's level-1
// writers, run natively. Their colorimage calls DirectClassPacket or
// PseudoClassPacket once for every pixel (or run of pixels), some thirty
// steps each; here a body that is, element for element, one of the two known
// ones (bound operators, the same names, the same literals) runs as one
// native call with exactly the effects the run loop would give it: the same
// lookups through the dictionary stack, the same bytes taken from the current
// file, the same definitions in the current dictionary, the same string left
// on the operand stack and the same operations charged. Everything that
// could make the run loop do anything else (a value of another type, a name
// found elsewhere, a key not yet in the current dictionary, digits that are
// not all in the window, a budget or a stack too near its end) is checked
// before anything is changed, and then the run loop runs the procedure
// instead, so every error is the run loop's own. What a call finds before it
// reads data is kept for the image's next calls, since only native code runs
// between them; any run of the program's own code forgets it.
#include "zrepsx32/language/machine.h"

#include "frame/hex_pairs.h"

#include <cstring>

namespace zreps::wide {

namespace {

// The bodies, as bind leaves them: a bare word is an operator, $name an
// executable name, /name a literal one, a number an integer literal, and
// braces a nested procedure.
constexpr const char* kDirectClassPacket =
    "currentfile $color_packet readhexstring pop pop $compression 0 eq "
    "{ /number_pixels 3 def } { currentfile $byte readhexstring pop 0 get /number_pixels exch 1 add 3 mul def } "
    "ifelse 0 3 $number_pixels 1 sub { $pixels exch $color_packet putinterval } for $pixels 0 $number_pixels getinterval";
constexpr const char* kPseudoClassPacket =
    "currentfile $byte readhexstring pop 0 get /offset exch 3 mul def /color_packet $colormap $offset 3 getinterval def "
    "$compression 0 eq "
    "{ /number_pixels 3 def } { currentfile $byte readhexstring pop 0 get /number_pixels exch 1 add 3 mul def } "
    "ifelse 0 3 $number_pixels 1 sub { $pixels exch $color_packet putinterval } for $pixels 0 $number_pixels getinterval";

enum FusedKind : int32_t { kDirectClass = 0, kPseudoClass = 1, kNotFused = -1 };

// Where each body keeps what its native run needs: the top-level places of
// its nested procedures (the ifelse branches, then the for body) and of the
// names it looks up.
struct BodyLayout {
    const char* shape;
    uint32_t length;
    int32_t nested[FusedShape::kNestedCount];
    int32_t compression, pixels;
    int32_t colorPacket;  // DirectClass: the string read into; PseudoClass: the literal name defined
    int32_t byte;         // PseudoClass: the index's string (DirectClass: in the second branch)
    int32_t offset, colormap;
};
constexpr BodyLayout kLayouts[2] = {
    {kDirectClassPacket, 22, {8, 9, 16}, 5, 18, 1, -1, -1, -1},
    {kPseudoClassPacket, 34, {20, 21, 28}, 17, 30, 11, 1, 6, 12},
};
// In both, the second branch reads the run's length into $byte (its second
// element), and the first branch defines its first element as its second.
constexpr int32_t kRunByteInBranch = 1;
constexpr int32_t kNumberPixelsInBranch = 0;
constexpr int32_t kThreeInBranch = 1;
// Steps the run loop takes for each part: the top-level elements, each
// branch, one pass of the for body (the loop's own step and four elements),
// and the loop's last step that ends it.
constexpr int32_t kFirstBranchSteps = 3;
constexpr int32_t kSecondBranchSteps = 13;
constexpr int32_t kStepsEachPass = 5;
constexpr int32_t kLoopEndSteps = 1;
// The most the run loop stacks above the caller's frames and operands.
constexpr int32_t kDeepestFrames = 3;
constexpr int32_t kDeepestOperands = 4;
// Strings read a packet at a time; longer ones are left to the run loop.
constexpr uint32_t kLongestPacket = 16;

// One word of a shape, and the text after it.
struct Word {
    const char* text;
    int32_t length;
};
Word nextWord(const char** shape) noexcept {
    const char* at = *shape;
    while (*at == ' ') ++at;
    const char* start = at;
    while (*at != ' ' && *at != 0) ++at;
    *shape = at;
    return Word{start, static_cast<int32_t>(at - start)};
}
bool wordIs(const Word& word, const char* text, int32_t length) noexcept {
    return word.length == length && std::memcmp(word.text, text, static_cast<size_t>(length)) == 0;
}

// True when `array`'s elements are, one for one, the words of *shape up to
// the brace that closes it (or the end), nested procedures included.
bool matchesShape(const Machine& m, const Object& array, const char** shape, int32_t depth) noexcept {
    for (uint32_t at = 0; at < array.length; ++at) {
        const Object& element = array.elements[at];
        const Word word = nextWord(shape);
        if (word.length == 0 || wordIs(word, "}", 1)) return false;
        const char first = word.text[0];
        if (wordIs(word, "{", 1)) {
            if (element.type != ObjectType::Array || !element.executable || depth > 0) return false;
            if (!matchesShape(m, element, shape, depth + 1)) return false;
        } else if (first == '$' || first == '/') {
            if (element.type != ObjectType::Name || element.executable != (first == '$')) return false;
            int32_t length = 0;
            const uint8_t* text = m.nameText(element.name, &length);
            if (word.length != length + 1 || std::memcmp(word.text + 1, text, static_cast<size_t>(length)) != 0)
                return false;
        } else if (first >= '0' && first <= '9') {
            if (element.type != ObjectType::Integer || element.executable || element.integer != first - '0' ||
                word.length != 1)
                return false;
        } else {
            if (element.type != ObjectType::Operator || !element.executable) return false;
            const OperatorEntry* entry = operatorAt(element.operatorIndex);
            if (entry == nullptr || !wordIs(word, entry->name, static_cast<int32_t>(std::strlen(entry->name))))
                return false;
        }
    }
    const Word end = nextWord(shape);
    return depth > 0 ? wordIs(end, "}", 1) : end.length == 0;
}

// The same body as the one last found to be `shape`, byte for byte.
bool sameAsKnown(const FusedShape& shape, const Object& body) noexcept {
    if (!shape.known || body.length != shape.length ||
        std::memcmp(body.elements, shape.elements, body.length * sizeof(Object)) != 0)
        return false;
    for (int32_t at = 0; at < FusedShape::kNestedCount; ++at) {
        const Object& nested = body.elements[shape.nestedAt[at]];
        if (std::memcmp(nested.elements, shape.nested[at], shape.nestedLength[at] * sizeof(Object)) != 0) return false;
    }
    return true;
}

void remember(FusedShape* shape, const BodyLayout& layout, const Object& body) noexcept {
    shape->length = body.length;
    std::memcpy(shape->elements, body.elements, body.length * sizeof(Object));
    for (int32_t at = 0; at < FusedShape::kNestedCount; ++at) {
        const Object& nested = body.elements[layout.nested[at]];
        shape->nestedAt[at] = layout.nested[at];
        shape->nestedLength[at] = nested.length;
        std::memcpy(shape->nested[at], nested.elements, nested.length * sizeof(Object));
    }
    shape->known = true;
}

FusedKind recognise(Machine& m, const Object& body) noexcept {
    for (int32_t kind = 0; kind < 2; ++kind) {
        if (sameAsKnown(m.fusedShapes[kind], body)) return static_cast<FusedKind>(kind);
    }
    for (int32_t kind = 0; kind < 2; ++kind) {
        const BodyLayout& layout = kLayouts[kind];
        if (body.length != layout.length || body.elements[0].type != ObjectType::Operator) continue;
        const char* shape = layout.shape;
        if (!matchesShape(m, body, &shape, 0)) continue;
        remember(&m.fusedShapes[kind], layout, body);
        return static_cast<FusedKind>(kind);
    }
    return kNotFused;
}

// `count` bytes of hex digits from the window, skipping whatever is not a
// digit, as readhexstring takes them: the window's bytes used (up to the last
// digit taken), or -1 when the window holds too few digits.
int32_t decodeHexInWindow(const uint8_t* window, int32_t available, uint8_t* out, uint32_t count) noexcept {
    int32_t at = 0;
    for (uint32_t made = 0; made < count; ++made) {
        uint8_t high = 0xFF;
        while (high > 0x0F) {
            if (at >= available) return -1;
            high = hexDigitValue(window[at++]);
        }
        uint8_t low = 0xFF;
        while (low > 0x0F) {
            if (at >= available) return -1;
            low = hexDigitValue(window[at++]);
        }
        out[made] = static_cast<uint8_t>(high << 4 | low);
    }
    return at;
}

// A name's value as executing it would push it: false unless it is a
// literal string of at most `longest` bytes.
bool lookUpString(Machine& m, const Object& name, uint32_t longest, Object* value) noexcept {
    return m.lookup(name, value) && value->type == ObjectType::String && !value->executable && value->length <= longest;
}

// The entry of a name the body defines, when the current dictionary holds
// it already: def replaces its value there (nothing is added, nothing moves)
// and every later lookup finds what def put, the current dictionary being
// the first one searched. Null when def would add the key.
DictionaryEntry* entryInCurrent(Machine& m, const Object& name) noexcept {
    DictionaryEntry* entry = m.findEntry(m.dictionaries[m.dictionaryCount - 1], Machine::makeNameObject(name.name, false));
    return entry->key.type == ObjectType::Null ? nullptr : entry;
}

// What a call of `procedure` would find before it reads any data, checked as
// the run loop would meet it; false when anything is not as the body needs.
bool prepareCall(Machine& m, const Object& procedure, FusedCall* call) noexcept {
    Object body = procedure;
    int64_t steps = 0;
    if (procedure.length == 1) {
        // { DirectClassPacket }: one step that executes the name.
        const Object& only = procedure.elements[0];
        if (only.type != ObjectType::Name || !only.executable) return false;
        if (!m.lookup(only, &body) || body.type != ObjectType::Array || !body.executable) return false;
        steps = 1;
    }
    if (body.length != kLayouts[kDirectClass].length && body.length != kLayouts[kPseudoClass].length) return false;
    const FusedKind kind = recognise(m, body);
    if (kind == kNotFused) return false;
    const BodyLayout& layout = kLayouts[kind];
    const Object* elements = body.elements;
    const Object& firstBranch = elements[layout.nested[0]];
    const Object& secondBranch = elements[layout.nested[1]];

    // currentfile, as the operator finds it.
    Object file = m.makeFileObject(0);
    for (int32_t at = m.frameCount - 1; at >= 0; --at) {
        if (m.frames[at].kind == FrameKind::FileText) {
            file = m.frames[at].body;
            break;
        }
    }
    call->stream = m.streamOf(file);
    if (call->stream == nullptr) return false;

    // compression 0 eq: true for an integer or real zero, false for any other literal.
    Object compression;
    if (!m.lookup(elements[layout.compression], &compression) || compression.executable) return false;
    call->uncompressed = (compression.type == ObjectType::Integer && compression.integer == 0) ||
                         (compression.type == ObjectType::Real && compression.real == 0.0);
    call->byte = Object{};
    if (kind == kPseudoClass || !call->uncompressed) {
        const Object& byteName = kind == kPseudoClass ? elements[layout.byte] : secondBranch.elements[kRunByteInBranch];
        // 0 get needs a byte; longer strings are read a packet at a time too.
        if (!lookUpString(m, byteName, kLongestPacket, &call->byte) || call->byte.length < 1) return false;
    }
    call->offset = call->colorPacket = nullptr;
    if (kind == kPseudoClass) {
        call->offset = entryInCurrent(m, elements[layout.offset]);
        call->colorPacket = entryInCurrent(m, elements[layout.colorPacket]);
        if (call->offset == nullptr || call->colorPacket == nullptr) return false;
        if (!lookUpString(m, elements[layout.colormap], UINT32_MAX, &call->packet)) return false;
    } else {
        if (!lookUpString(m, elements[layout.colorPacket], kLongestPacket, &call->packet)) return false;
    }
    call->numberPixels = entryInCurrent(m, firstBranch.elements[kNumberPixelsInBranch]);
    if (call->numberPixels == nullptr) return false;
    if (!lookUpString(m, elements[layout.pixels], UINT32_MAX, &call->pixels)) return false;
    call->three = firstBranch.elements[kThreeInBranch];
    call->procedure = procedure;
    call->kind = kind;
    call->fixedSteps = steps + layout.length + (call->uncompressed ? kFirstBranchSteps : kSecondBranchSteps) + kLoopEndSteps;
    return true;
}

// The call itself, once the data is known to let it go through as the run
// loop would: false, with nothing changed, when it would not.
bool runCall(Machine& m, const FusedCall& call) noexcept {
    if (m.frameCount + kDeepestFrames > kExecutionDepth || m.operandCount + kDeepestOperands > m.operandCapacity)
        return false;
    BufferedStream& stream = *call.stream;
    const uint8_t* window = stream.data();
    const int32_t available = stream.available();
    // The strings are written only once everything is known to go through,
    // in the order the body writes them (they may share bytes).
    uint8_t first[kLongestPacket];
    uint8_t run[kLongestPacket];
    const bool pseudo = call.kind == kPseudoClass;
    const Object& firstString = pseudo ? call.byte : call.packet;
    const int32_t firstUsed = decodeHexInWindow(window, available, first, firstString.length);
    if (firstUsed < 0) return false;
    int64_t charged = firstString.length / 64;
    Object colorPacket = call.packet;
    if (pseudo) {
        // /color_packet colormap offset 3 getinterval def
        const int32_t offset = first[0] * 3;
        if (int64_t{offset} + 3 > int64_t{call.packet.length}) return false;
        colorPacket.bytes = call.packet.bytes + offset;
        colorPacket.length = 3;
    }
    int32_t runUsed = 0;
    int32_t numberPixels = 3;
    if (!call.uncompressed) {
        runUsed = decodeHexInWindow(window + firstUsed, available - firstUsed, run, call.byte.length);
        if (runUsed < 0) return false;
        charged += call.byte.length / 64;
        numberPixels = (run[0] + 1) * 3;
    }
    const int32_t passes = (numberPixels - 1) / 3 + 1;
    if (int64_t{passes - 1} * 3 + colorPacket.length > int64_t{call.pixels.length} ||
        int64_t{numberPixels} > int64_t{call.pixels.length})
        return false;
    const int64_t steps = call.fixedSteps + int64_t{passes} * kStepsEachPass;
    charged += int64_t{passes} * (colorPacket.length / 64);
    if (m.operationsLeft - steps - charged < 0) return false;

    // Everything goes through: the effects, in the body's order.
    if (firstString.length > 0) std::memcpy(firstString.bytes, first, firstString.length);
    stream.consume(firstUsed);
    if (pseudo) {
        call.offset->value = Machine::makeInteger(call.byte.bytes[0] * 3);
        call.colorPacket->value = colorPacket;
    }
    if (call.uncompressed) {
        call.numberPixels->value = call.three;
    } else {
        std::memcpy(call.byte.bytes, run, call.byte.length);
        stream.consume(runUsed);
        numberPixels = (call.byte.bytes[0] + 1) * 3;
        call.numberPixels->value = Machine::makeInteger(numberPixels);
    }
    for (int32_t offset = 0; offset <= numberPixels - 1; offset += 3)
        std::memmove(call.pixels.bytes + offset, colorPacket.bytes, colorPacket.length);
    Object part = call.pixels;
    part.length = static_cast<uint32_t>(numberPixels);
    m.operationsLeft -= steps + charged;
    m.operands[m.operandCount++] = part;
    ++m.fusedCalls;
    return true;
}

}  // namespace

bool Machine::runFusedProcedure(const Object& procedure, int32_t* status) noexcept {
    // Only inside an operator's run, where the run loop would never collect.
    if (runNesting < 1 || procedure.type != ObjectType::Array || procedure.length == 0) return false;
    // Kept only for the calls the image being read makes itself, between
    // which nothing but native code runs: not for calls from inside a
    // procedure that the run loop is running, which goes on after them.
    const bool imageOwnCall = inImageData && runNesting == imageRunNesting;
    const bool kept = fusedCall.valid && imageOwnCall && procedure.bits == fusedCall.procedure.bits &&
                      procedure.length == fusedCall.procedure.length;
    if (!kept) {
        fusedCall.valid = false;
        if (!prepareCall(*this, procedure, &fusedCall)) return false;
        fusedCall.valid = imageOwnCall;
    }
    if (!runCall(*this, fusedCall)) return false;
    *status = kContinue;
    return true;
}

}  // namespace zreps::wide
