// Image header resolution: the PostScript branch of fltInfo. The program is read
// statement by statement; definitions of the form /name ... def are kept, and
// the first statement that ends in image or colorimage, directly or through the
// definitions it names, gives the width, height and bits per sample from fixed
// word positions. Nothing is executed: there is no stack and no dictionary.
//
// Cost. A statement that names a definition continues in that definition's
// body, which may name another, up to the whole table. Walking those bodies
// again for every statement would let a small file of short statements cost
// far more than its length, so each definition remembers where the walk
// through its body ends (the operator, another definition, or nothing), and
// where the whole walk from it through the definitions it leads to ends. Both
// answers depend only on the bodies and on which names are defined, so they are
// recomputed only after a new name has been defined, which happens at most
// once per table entry. Names are found through a small hash index that keeps
// the table's rule: the definition read first wins.
#include "zrepsf32/postscript/image_header.h"

#include "frame/filter_support.h"

#include "frame/kernel.h"
#include "zrepsf32/postscript/statement_reader.h"
#include "zrepsf32/postscript/word_picker.h"
#include "zrepsf32/reasons/last_reason.h"

#include <array>

namespace zreps {

static_assert(kWorkBufferSize == kStatementBufferSize, "the work buffer is the statement buffer");

namespace {

constexpr int32_t kDefinitionCapacity = 500;
// Word buffers hold 99 characters. A longer word is passed over: it equals no
// name, no operator and no number. Names longer than that can therefore never
// be looked up either.
constexpr int32_t kWordSize = 100;
constexpr int32_t kLongestWord = kWordSize - 1;
// The definer name field holds 11 characters. A definer with a longer name
// still replaces the earlier one, so from then on no definer name applies.
constexpr int32_t kDefinerNameSize = 12;
constexpr int32_t kLongestDefinerName = kDefinerNameSize - 1;
// colorimage at the start of a scan text shorter than 12 characters has no
// component count in front of it; it is read as a single component.
constexpr int32_t kComponentsWithoutCount = 1;

constexpr int32_t kIndexSlots = 1024;  // a power of two, over twice the capacity
static_assert(kIndexSlots >= 2 * kDefinitionCapacity && (kIndexSlots & (kIndexSlots - 1)) == 0);
constexpr int16_t kEmptySlot = -1;
constexpr int32_t kNotFound = -1;

struct Text {
    const char* chars;
    int32_t length;
};

bool sameText(const char* a, int32_t aLength, const char* b, int32_t bLength) noexcept {
    if (aLength != bLength) return false;
    for (int32_t i = 0; i < aLength; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool isText(Text text, const char* literal) noexcept {
    int32_t length = 0;
    while (literal[length] != '\0') ++length;
    return sameText(text.chars, text.length, literal, length);
}

uint32_t hashOf(const char* chars, int32_t length) noexcept {
    uint32_t hash = 2166136261u;
    for (int32_t i = 0; i < length; ++i) {
        hash ^= static_cast<uint8_t>(chars[i]);
        hash *= 16777619u;
    }
    return hash;
}

// The number a word stands for: unsigned decimal digits, brackets passed over,
// modulo 2^32 read as signed. Anything else makes the word a name, reported as
// a negative value, like a digit string whose reading comes out negative.
int32_t numberValueOf(const char* word) noexcept {
    uint32_t value = 0;
    for (const char* at = word; *at != '\0'; ++at) {
        const char c = *at;
        if (c >= '0' && c <= '9')
            value = value * 10u + static_cast<uint32_t>(c - '0');
        else if (c != '[' && c != ']')
            return -1;
    }
    return static_cast<int32_t>(value);
}

// Whether a word is digits (and brackets) alone: a number, though perhaps one
// too large to be read as one.
bool isDigitsOnly(const char* word) noexcept {
    bool digit = false;
    for (const char* at = word; *at != '\0'; ++at) {
        if (*at >= '0' && *at <= '9')
            digit = true;
        else if (*at != '[' && *at != ']')
            return false;
    }
    return digit;
}

// How the resolution of one operand ended.
enum class Operand : uint8_t { Resolved, NoWord, LongWord, Undefined, Circular, Zero };

// How the walk back through a scan text ended.
enum class ScanEnd : uint8_t { GivenUp, Operator, Definition };

struct ScanOutcome {
    ScanEnd end = ScanEnd::GivenUp;
    int32_t scanLength = 0;      // Operator: the scan text's length, ending in the operator
    int32_t componentCount = 0;  // Operator
    int32_t definition = kNotFound;  // Definition: the entry whose name was met
};

struct Definition {
    char* text = nullptr;        // a kernel block of exactly textLength + 1 bytes
    int32_t textLength = 0;
    int32_t nameLength = -1;     // -1: no name any word can equal
    // What the scan takes from the body when it enters this definition: the
    // body itself, or its second word alone when it has no third.
    int32_t scanStart = 0;
    int32_t scanLength = 0;
    bool takesImageWord = false;       // the third (or second) word is image
    bool emptyScanLooksUpEmpty = false;  // an empty second word is left to look up
    // The remembered walk through the body, valid while no new name is defined.
    int32_t outcomeVersion = -1;
    ScanOutcome outcome;
    // The remembered walk from this definition through those it leads to: whether
    // it ends in the operator (in the body of chainTerminal) and whether one of
    // the bodies it enters moves the operands on. Valid while no new name is defined.
    int32_t chainVersion = -1;
    bool chainFindsOperator = false;
    bool chainSetsOffset = false;
    int32_t chainTerminal = kNotFound;
    // Marks for the walk being worked out and for this operand's resolution.
    uint32_t inWalk = 0;
    int32_t walkIndex = 0;
    uint32_t followedForOperand = 0;
};

class ImageHeaderScan {
public:
    ImageHeaderScan(InfoRequest* request, char* workBuffer) noexcept
        : fileHandle_(request->fileHandle), fileInfo_(request->fileInfo), buffer_(workBuffer) {
        index_.fill(kEmptySlot);
        definerName_[0] = '\0';
        currentWord_[0] = '\0';
    }
    ~ImageHeaderScan() {
        for (int32_t i = 0; i < definitionCount_; ++i) zrFree(definitions_[i].text);
    }
    ImageHeaderScan(const ImageHeaderScan&) = delete;
    ImageHeaderScan& operator=(const ImageHeaderScan&) = delete;

    int32_t run() noexcept;

private:
    int32_t storeDefinition(int32_t statementLength) noexcept;
    void describeBody(Definition& definition) noexcept;
    bool findOperator(int32_t statementLength, int32_t* scanLength, int32_t* componentCount) noexcept;
    ScanOutcome scanBack(const char* text, int32_t length) const noexcept;
    const ScanOutcome& outcomeOf(int32_t entry) noexcept;
    const Definition& chainOf(int32_t entry) noexcept;
    int32_t resolveOperands(int32_t scanLength, int32_t componentCount) noexcept;
    Operand resolveOperand(Text scanText, int32_t position, int32_t fallbackPosition, int32_t* value) noexcept;
    // Says why the statements ran out, or why an operand of the image statement
    // could not be resolved.
    void explainEnd(const StatementStop& stop) noexcept;
    void explainOperand(Operand outcome, const char* what) noexcept;
    int32_t filePosition() const noexcept { return zrSeek(fileHandle_, 0, ZR_SEEK_CUR); }

    int32_t lookUp(const char* word, int32_t length) const noexcept;
    void addToIndex(int32_t entry) noexcept;
    Text nameOf(int32_t entry) const noexcept { return {definitions_[entry].text, definitions_[entry].nameLength}; }

    const int32_t fileHandle_;
    FileInfo* const fileInfo_;
    char* const buffer_;

    std::array<Definition, kDefinitionCapacity> definitions_{};
    int32_t definitionCount_ = 0;
    std::array<int16_t, kIndexSlots> index_{};
    std::array<uint32_t, kIndexSlots> slotHash_{};  // the name's hash, to pass over other names fast
    std::array<int16_t, kDefinitionCapacity> walk_{};
    int32_t nameVersion_ = 0;  // grows with every name defined for the first time

    char definerName_[kDefinerNameSize];
    char currentWord_[kWordSize];
    int32_t operandOffset_ = 0;
    uint32_t walkSerial_ = 0;
    uint32_t operandSerial_ = 0;
    StatementStop imageStatement_;  // how the image statement was read, to tell where it begins
};

int32_t ImageHeaderScan::lookUp(const char* word, int32_t length) const noexcept {
    if (length > kLongestWord) return kNotFound;
    const uint32_t hash = hashOf(word, length);
    uint32_t slot = hash & (kIndexSlots - 1);
    while (index_[slot] != kEmptySlot) {
        if (slotHash_[slot] == hash) {
            Text name = nameOf(index_[slot]);
            if (sameText(name.chars, name.length, word, length)) return index_[slot];
        }
        slot = (slot + 1) & (kIndexSlots - 1);
    }
    return kNotFound;
}

void ImageHeaderScan::addToIndex(int32_t entry) noexcept {
    Text name = nameOf(entry);
    if (name.length < 0 || lookUp(name.chars, name.length) != kNotFound) return;  // the earlier one wins
    const uint32_t hash = hashOf(name.chars, name.length);
    uint32_t slot = hash & (kIndexSlots - 1);
    while (index_[slot] != kEmptySlot) slot = (slot + 1) & (kIndexSlots - 1);
    index_[slot] = static_cast<int16_t>(entry);
    slotHash_[slot] = hash;
    ++nameVersion_;
}

int32_t ImageHeaderScan::storeDefinition(int32_t statementLength) noexcept {
    // Definitions beyond the table's capacity are passed over entirely, also as definers.
    if (definitionCount_ == kDefinitionCapacity) return FLT_OK;

    const char* statement = buffer_;
    const int32_t textLength = statementLength > 5 ? statementLength - 5 : 0;
    auto* text = static_cast<char*>(zrAllocate(textLength + 1));
    if (text == nullptr) return FLT_ERR_MEMORY;
    Definition& definition = definitions_[definitionCount_];
    definition.text = text;
    ++definitionCount_;
    for (int32_t i = 0; i < textLength; ++i) text[i] = statement[1 + i];
    text[textLength] = '\0';
    definition.textLength = textLength;

    // A definition whose procedure binds or loads def defines a definer: a name
    // used in place of def. The search stops ten characters before the end, so
    // "bind def" as the closing words of the statement itself is not one.
    const int32_t withoutDef = statementLength - 4;
    for (int32_t at = 1; at <= withoutDef - 10; ++at) {
        if (!sameText(statement + at, 8, "bind def", 8) && !sameText(statement + at, 8, "load def", 8)) continue;
        WordSpan name{};
        findWord(text, textLength, 1, &name);  // the text is at least ten characters here
        pickWordIn(text, textLength, currentWord_, kWordSize, 1);
        // The name ends before the blank of "bind def", so " def" fits behind it.
        const char* suffix = " def";
        for (int32_t i = 0; i < 4; ++i) text[name.length + i] = suffix[i];
        text[name.length + 4] = '\0';
        definition.textLength = name.length + 4;
        if (name.length <= kLongestDefinerName) {
            for (int32_t i = 0; i < name.length; ++i) definerName_[i] = text[i];
            definerName_[name.length] = '\0';
        } else {
            definerName_[0] = '\0';
        }
        break;
    }

    describeBody(definition);
    addToIndex(definitionCount_ - 1);
    return FLT_OK;
}

void ImageHeaderScan::describeBody(Definition& definition) noexcept {
    const char* text = definition.text;
    const int32_t textLength = definition.textLength;
    // An empty text has no name at all; the name is word 1, possibly empty.
    if (textLength > 0) {
        WordSpan name{};
        findWord(text, textLength, 1, &name);
        definition.nameLength = name.length <= kLongestWord ? name.length : -1;
        const int32_t bodyStart = name.length < textLength ? name.length + 1 : textLength;
        definition.scanStart = bodyStart;
        definition.scanLength = textLength - bodyStart;
    }

    const char* body = text + definition.scanStart;
    const int32_t bodyLength = definition.scanLength;
    WordSpan word{};
    if (findWord(body, bodyLength, 3, &word) == kWordPicked) {
        definition.takesImageWord = isText({body + word.start, word.length}, "image");
    } else if (findWord(body, bodyLength, 2, &word) == kWordPicked) {
        definition.takesImageWord = isText({body + word.start, word.length}, "image");
        definition.scanStart += word.start;
        definition.scanLength = word.length;
        // The second word alone is the scan text; when it is empty the walk has
        // no last word to take and looks the empty second word up instead.
        definition.emptyScanLooksUpEmpty = word.length == 0;
    }
    // With neither, an empty body leaves the definition's own name as the word
    // to look up, which finds this same definition again: a cycle.
}

ScanOutcome ImageHeaderScan::scanBack(const char* text, int32_t length) const noexcept {
    ScanOutcome outcome;
    for (;;) {
        // length is never 0 here: statements and scanned bodies are not empty,
        // and dropping a word leaves at least the word before it.
        WordSpan last{};
        findWord(text, length, kLastWord, &last);
        const int32_t start = last.start;
        const Text word{text + start, length - start};
        if (isText(word, "image")) {
            outcome.end = ScanEnd::Operator;
            outcome.scanLength = length;
            outcome.componentCount = 1;
            return outcome;
        }
        if (isText(word, "colorimage")) {
            // The count stands in front of the operator as in "3 colorimage":
            // twelve characters back from the end, unchecked.
            outcome.end = ScanEnd::Operator;
            outcome.scanLength = length;
            outcome.componentCount =
                length >= 12 ? static_cast<int32_t>(static_cast<uint8_t>(text[length - 12])) - '0' : kComponentsWithoutCount;
            return outcome;
        }
        const int32_t entry = lookUp(word.chars, word.length);
        if (entry != kNotFound) {
            outcome.end = ScanEnd::Definition;
            outcome.definition = entry;
            return outcome;
        }
        if (start == 0) return outcome;  // the word was the whole text: nothing left
        length = start - 1;              // drop the word and the blank in front of it
    }
}

const ScanOutcome& ImageHeaderScan::outcomeOf(int32_t entry) noexcept {
    Definition& definition = definitions_[entry];
    if (definition.outcomeVersion == nameVersion_) return definition.outcome;
    ScanOutcome outcome;
    if (definition.scanLength > 0) {
        outcome = scanBack(definition.text + definition.scanStart, definition.scanLength);
    } else if (definition.emptyScanLooksUpEmpty) {
        const int32_t found = lookUp("", 0);
        if (found != kNotFound) {
            outcome.end = ScanEnd::Definition;
            outcome.definition = found;
        }
    }
    definition.outcome = outcome;
    definition.outcomeVersion = nameVersion_;
    return definition.outcome;
}

// Works out the walk from entry through the definitions it leads to, as a
// statement that names entry makes it, and remembers the answer for every
// definition on the way. A walk ends in the operator, in a body that names no
// definition, or at a definition met a second time; it may also reach one
// whose answer is known, which then finishes it.
const Definition& ImageHeaderScan::chainOf(int32_t entry) noexcept {
    if (definitions_[entry].chainVersion == nameVersion_) return definitions_[entry];
    ++walkSerial_;
    int32_t walkLength = 0;
    int32_t cycleStart = -1;  // where the definition met again stands in the walk
    bool findsOperator = false;
    int32_t terminal = kNotFound;
    bool knownSetsOffset = false;
    for (int32_t current = entry;;) {
        Definition& definition = definitions_[current];
        definition.inWalk = walkSerial_;
        definition.walkIndex = walkLength;
        walk_[walkLength++] = static_cast<int16_t>(current);
        const ScanOutcome& outcome = outcomeOf(current);
        if (outcome.end == ScanEnd::Operator) {
            findsOperator = true;
            terminal = current;
            break;
        }
        if (outcome.end == ScanEnd::GivenUp) break;
        const Definition& next = definitions_[outcome.definition];
        if (next.inWalk == walkSerial_) {
            cycleStart = next.walkIndex;
            break;
        }
        if (next.chainVersion == nameVersion_) {
            findsOperator = next.chainFindsOperator;
            terminal = next.chainTerminal;
            knownSetsOffset = next.chainSetsOffset;
            break;
        }
        current = outcome.definition;
    }

    // A definition on a cycle enters every body of the cycle before it meets one
    // again; one before the cycle enters the rest of the walk from it.
    bool cycleSetsOffset = false;
    if (cycleStart >= 0)
        for (int32_t i = cycleStart; i < walkLength; ++i) cycleSetsOffset |= definitions_[walk_[i]].takesImageWord;
    bool restSetsOffset = knownSetsOffset;
    for (int32_t i = walkLength - 1; i >= 0; --i) {
        Definition& definition = definitions_[walk_[i]];
        restSetsOffset |= definition.takesImageWord;
        definition.chainVersion = nameVersion_;
        definition.chainFindsOperator = findsOperator;
        definition.chainTerminal = terminal;
        definition.chainSetsOffset = cycleStart >= 0 && i >= cycleStart ? cycleSetsOffset : restSetsOffset;
    }
    return definitions_[entry];
}

bool ImageHeaderScan::findOperator(int32_t statementLength, int32_t* scanLength, int32_t* componentCount) noexcept {
    ScanOutcome outcome = scanBack(buffer_, statementLength);
    int32_t enteredDefinition = kNotFound;
    if (outcome.end == ScanEnd::Definition) {
        const Definition& chain = chainOf(outcome.definition);
        // Once a body that the walk enters has image as its third word, the
        // operands stand one word later, for the rest of the file, also when
        // the walk itself comes to nothing.
        if (chain.chainSetsOffset) operandOffset_ = 1;
        if (!chain.chainFindsOperator) return false;
        enteredDefinition = chain.chainTerminal;
        outcome = outcomeOf(enteredDefinition);
    }
    if (outcome.end != ScanEnd::Operator) return false;

    // The scan text, ending in the operator, goes into the work buffer: the
    // operands are counted in it.
    if (enteredDefinition != kNotFound) {
        const Definition& definition = definitions_[enteredDefinition];
        for (int32_t i = 0; i < outcome.scanLength; ++i) buffer_[i] = definition.text[definition.scanStart + i];
    }
    buffer_[outcome.scanLength] = '\0';
    *scanLength = outcome.scanLength;
    *componentCount = outcome.componentCount;
    return true;
}

Operand ImageHeaderScan::resolveOperand(Text scanText, int32_t position, int32_t fallbackPosition,
                                        int32_t* value) noexcept {
    ++operandSerial_;
    Text source = scanText;
    bool fallbackTaken = false;
    for (;;) {
        const int32_t picked = pickWordIn(source.chars, source.length, currentWord_, kWordSize, position);
        if (picked == kNoSuchWord) return Operand::NoWord;
        if (picked == kWordTooLong) return Operand::LongWord;  // passed over: no number, no name that is defined

        const int32_t number = numberValueOf(currentWord_);
        if (number > 0) {
            *value = number;
            return Operand::Resolved;
        }
        if (number == 0 && fallbackPosition > 0) {
            if (fallbackTaken) return Operand::Zero;
            fallbackTaken = true;
            source = scanText;
            position = fallbackPosition;
            continue;
        }
        const int32_t entry = lookUp(currentWord_, textLengthOf(currentWord_));
        if (entry == kNotFound) return number == 0 ? Operand::Zero : Operand::Undefined;
        Definition& definition = definitions_[entry];
        if (definition.followedForOperand == operandSerial_) return Operand::Circular;  // names that define each other
        definition.followedForOperand = operandSerial_;
        source = {definition.text, definition.textLength};
        position = 2;  // the first word after the name
    }
}

int32_t ImageHeaderScan::resolveOperands(int32_t scanLength, int32_t componentCount) noexcept {
    const Text scanText{buffer_, scanLength};
    if (scanLength >= 5 && sameText(buffer_, 5, "gsave", 5)) ++operandOffset_;

    // A zero width or height is taken from the image matrix instead: its first
    // and last elements in the five-operand form.
    int32_t width = 0;
    Operand outcome = resolveOperand(scanText, operandOffset_ + 1, operandOffset_ + 4, &width);
    if (outcome != Operand::Resolved) return explainOperand(outcome, "width"), FLT_NOT_RECOGNISED;
    fileInfo_->width = width;
    int32_t height = 0;
    outcome = resolveOperand(scanText, operandOffset_ + 2, operandOffset_ + 9, &height);
    if (outcome != Operand::Resolved) return explainOperand(outcome, "height"), FLT_NOT_RECOGNISED;
    fileInfo_->height = height;
    int32_t bits = 0;
    outcome = resolveOperand(scanText, operandOffset_ + 3, 0, &bits);
    if (outcome != Operand::Resolved) return explainOperand(outcome, "bits per sample"), FLT_NOT_RECOGNISED;

    const int32_t bitsPerPixel = bits == 8 ? componentCount * 8 : bits;
    fileInfo_->bitsPerPixel = bitsPerPixel;
    fileInfo_->format = FMT_EPS_RASTER;
    const uint32_t rowBits = static_cast<uint32_t>(width) * static_cast<uint32_t>(bitsPerPixel) + 31u;
    fileInfo_->imageSize = static_cast<int32_t>(rowBits / 32u * 4u * static_cast<uint32_t>(height));
    const char* none = "None";
    for (int32_t i = 0; i < 5; ++i) fileInfo_->compression[i] = none[i];
    return FLT_OK;
}

void ImageHeaderScan::explainEnd(const StatementStop& stop) noexcept {
    const int32_t now = filePosition();
    const int32_t callStart = now - stop.consumed;
    switch (stop.end) {
    case StatementEnd::ReadFailed: Reason("the file cannot be read at byte ").number(now).keep(); return;
    case StatementEnd::LoneCarriageReturn:
        // The reader stopped after the CR and the byte behind it.
        Reason("a CR without LF at byte ").number(now - 2).add(" ends the reading: lines that end in CR alone are not read").keep();
        return;
    case StatementEnd::TooLong: {
        Reason reason("the statement at byte ");
        reason.number(callStart + (stop.firstStoredAt > 0 ? stop.firstStoredAt : 0)).add(" is longer than 4999 characters");
        // A name left open keeps the statement going over every line after it.
        if (stop.openSlashAt >= 0)
            reason.add(", held open by the slash at byte ").number(callStart + stop.openSlashAt).add(", which opens a name that no def closes");
        reason.keep();
        return;
    }
    case StatementEnd::EndOfFile:
    case StatementEnd::Complete: break;
    }
    if (stop.openSlashAt >= 0) {
        Reason("the slash at byte ")
            .number(callStart + stop.openSlashAt)
            .add(" opens a name that no def closes before the file ends (byte ")
            .number(now)
            .add(")")
            .keep();
        return;
    }
    Reason("no statement ends in image or colorimage before the file ends (byte ")
        .number(now)
        .add(")")
        .keep();
}

void ImageHeaderScan::explainOperand(Operand outcome, const char* what) noexcept {
    // The file stands just after the image statement: where it began is counted back.
    const int32_t statementAt = filePosition() - imageStatement_.consumed +
                                 (imageStatement_.firstStoredAt > 0 ? imageStatement_.firstStoredAt : 0);
    Reason reason("the ");
    reason.add(what).add(" of the image statement at byte ").number(statementAt);
    const bool isOperator = isText({currentWord_, textLengthOf(currentWord_)}, "image") ||
                            isText({currentWord_, textLengthOf(currentWord_)}, "colorimage");
    switch (outcome) {
    case Operand::NoWord: reason.add(" is missing: the statement has too few words"); break;
    case Operand::LongWord: reason.add(" is a word of more than 99 characters"); break;
    case Operand::Zero: reason.add(" is 0"); break;
    case Operand::Circular: reason.add(", \"").word(currentWord_).add("\", is defined through itself"); break;
    case Operand::Undefined:
        if (isOperator) {
            // pnmtops and others put the operands on lines of their own.
            reason = Reason("the operands of the image statement at byte ");
            reason.number(statementAt).add(" are not on its line, where this filter reads them");
        } else if (isDigitsOnly(currentWord_)) {
            reason.add(", ").word(currentWord_).add(", is larger than 2147483647");
        } else {
            reason.add(", \"").word(currentWord_).add("\", is neither an unsigned number nor a name defined before it");
        }
        break;
    case Operand::Resolved: return;
    }
    reason.keep();
}

int32_t ImageHeaderScan::run() noexcept {
    zrSeek(fileHandle_, 0, ZR_SEEK_SET);
    // The first statement is the "%!PS" line; it says nothing about the image.
    readStatement(fileHandle_, buffer_, definerName_);
    StatementStop stop;
    for (;;) {
        if (readStatement(fileHandle_, buffer_, definerName_, &stop) != kStatementRead) {
            explainEnd(stop);
            return FLT_NOT_RECOGNISED;
        }
        const int32_t length = textLengthOf(buffer_);
        if (buffer_[0] == '%') continue;
        if (buffer_[0] == '/' && length >= 3 && sameText(buffer_ + length - 3, 3, "def", 3)) {
            if (storeDefinition(length) != FLT_OK) return keepMemoryReason(), FLT_ERR_MEMORY;
            continue;
        }
        int32_t scanLength = 0;
        int32_t componentCount = 0;
        if (findOperator(length, &scanLength, &componentCount)) {
            imageStatement_ = stop;
            return resolveOperands(scanLength, componentCount);
        }
    }
}

}  // namespace

int32_t resolveImageHeader(InfoRequest* request, char* workBuffer) noexcept {
    ImageHeaderScan scan(request, workBuffer);
    return scan.run();
}

}  // namespace zreps
