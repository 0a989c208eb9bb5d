// The evaluator's core: names and dictionaries in the arena, the execution
// loop over a fixed stack of frames (no recursion on the C stack for the
// program's own nesting), scanning program text into objects, and the file
// slots that filters occupy. The entry `evaluateProgram` is at the end.
#include "zrepsx32/language/machine.h"

#include "frame/filter_abi.h"
#include "frame/filter_support.h"
#include "frame/kernel.h"

#include <cstring>
#include <initializer_list>
#include <new>

namespace zreps::wide {

namespace {

// The order must be that of the KnownName enumerators, since start stores the name interned from
// text n as knownNames[n]. The assertion below compares the counts only, so two swapped texts
// would compile and make lookups ask for the wrong key.
constexpr const char* kKnownNameTexts[] = {
    "ImageType", "Width", "Height", "BitsPerComponent", "Decode", "ImageMatrix", "DataSource",
    "MultipleDataSources", "DataDict", "MaskDict", "InterleaveType", "DeviceGray", "DeviceRGB", "DeviceCMYK",
    "Indexed", "CIEBasedA", "CIEBasedABC", "Predictor", "Colors", "Columns", "EarlyChange", "K", "EndOfLine",
    "EncodedByteAlign", "EndOfBlock", "BlackIs1", "Rows", "ColorTransform", "EODCount", "EODString",
    "DecodeParms", "ReusableStreamDecode", "SubFileDecode", "Polarity", "MaskColor"};
static_assert(sizeof kKnownNameTexts / sizeof kKnownNameTexts[0] == static_cast<size_t>(KnownName::Count),
              "one text for each known name");

// The 32-bit FNV-1a hash. The unsigned product wraps around by design, and the caller masks the
// result down to the size of its table. intern and growNameSlots must both use it, or names would
// be searched for in other slots than they were put in.
uint32_t hashBytes(const uint8_t* text, int32_t length) noexcept {
    uint32_t hash = 2166136261u;
    for (int32_t at = 0; at < length; ++at) hash = (hash ^ text[at]) * 16777619u;
    return hash;
}

// Must give equal results for keys that sameKey calls equal. The type is mixed in, so integer 1
// and true start from different values. The high half of the product is returned because it
// depends on all the lower bits, while findEntry keeps just a few low bits of what it gets.
uint32_t hashKey(const Object& key) noexcept {
    uint64_t value = 0;
    switch (key.type) {
    case ObjectType::Name: value = static_cast<uint32_t>(key.name); break;
    // Through uint32_t, so that a negative integer is not sign-extended over the bits where the
    // type is mixed in.
    case ObjectType::Integer: value = static_cast<uint32_t>(key.integer); break;
    case ObjectType::Boolean: value = key.boolean ? 1 : 0; break;
    default: value = static_cast<uint64_t>(key.bits); break;
    }
    value ^= static_cast<uint64_t>(key.type) << 40;
    value *= 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(value >> 32);
}

bool sameKey(const Object& a, const Object& b) noexcept {
    if (a.type != b.type) return false;
    switch (a.type) {
    case ObjectType::Name: return a.name == b.name;
    case ObjectType::Integer: return a.integer == b.integer;
    case ObjectType::Boolean: return a.boolean == b.boolean;
    // Strings have become names by now, so this compares other objects by their raw value, such as
    // an array's element pointer. The length is compared too, which keeps apart two objects that
    // start at the same place but differ in extent.
    default: return a.bits == b.bits && a.length == b.length;
    }
}

int32_t roundUpToPowerOfTwo(int32_t value) noexcept {
    // Tables are indexed with capacity - 1 as a mask, which needs a power of two. Values up to 8
    // give 8, 9 gives 16 and 86 gives 128.
    int32_t result = 8;
    while (result < value && result < (1 << 24)) result <<= 1;
    return result;
}

// Builds a reason in a buffer of kReasonCapacity bytes, cut to fit and
// always terminated, without the C runtime's formatting.
class ReasonText {
public:
    // Starts after any text already in the buffer, so the buffer must hold a terminated string, if
    // only an empty one.
    explicit ReasonText(char* buffer) noexcept : buffer_(buffer) {
        while (buffer_[used_] != 0 && used_ + 1 < kReasonCapacity) ++used_;
    }
    void add(char c) noexcept {
        // One byte is kept for the terminator; once the buffer is full, further characters are
        // dropped without notice.
        if (used_ + 1 >= kReasonCapacity) return;
        buffer_[used_++] = c;
        buffer_[used_] = 0;
    }
    void add(const char* text) noexcept {
        for (; *text != 0; ++text) add(*text);
    }
    void addNumber(uint64_t value) noexcept {
        // The largest 64-bit value has 20 digits. They come out lowest first and are added in
        // reverse, and the do loop makes sure that 0 is written as "0".
        char digits[24];
        int32_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) add(digits[--count]);
    }

private:
    char* buffer_;
    int32_t used_ = 0;
};

// The frames that exit can end. A Procedure frame is not among them: exit passes through it on the
// way to the loop whose body it belongs to.
bool isLoopFrame(FrameKind kind) noexcept {
    return kind == FrameKind::Repeat || kind == FrameKind::For || kind == FrameKind::Loop || kind == FrameKind::ForAll;
}

}  // namespace

Machine::~Machine() {
    for (auto& slot : filterSlots) {
        // A released slot has already given up its filter and buffer, so only slots in use are
        // closed. Filters and stream buffers are released by hand here, as is the operand stack,
        // which is a kernel block of its own and not arena memory.
        if (!slot.inUse) continue;
        closeDecodeFilter(slot.filter);
        slot.stream.release();
    }
    program.release();
    if (operands != nullptr) zrFree(operands);
}

// The count is 64 bits wide so that a caller can add a large number to operandCount without
// overflow. When the stack grows it moves, so a reference or pointer into the operands must not be
// kept across a call that may push.
int32_t Machine::reserveOperands(int64_t count) noexcept {
    if (count <= operandCapacity) return kContinue;
    if (count > kOperandStackCapacity) {
        noteFailure("the budget of the operand stack (32768 objects) is spent");
        return FLT_NOT_RECOGNISED;
    }
    int64_t grown = operandCapacity == 0 ? kFirstOperandCapacity : operandCapacity;
    while (grown < count) grown *= 2;
    // Doubling may pass the budget, so the size is cut back to it; the test above has shown that
    // count still fits.
    if (grown > kOperandStackCapacity) grown = kOperandStackCapacity;
    auto* bigger = static_cast<Object*>(zrAllocate(static_cast<int32_t>(grown * static_cast<int64_t>(sizeof(Object)))));
    if (bigger == nullptr) {
        noteFailure(kKernelOutOfMemory);
        return FLT_ERR_MEMORY;
    }
    // The old block is freed only after the copy, and a refused allocation returns before anything
    // has changed, so a failure leaves the stack as it was.
    if (operandCount > 0) std::memcpy(static_cast<void*>(bigger), operands, static_cast<size_t>(operandCount) * sizeof(Object));
    if (operands != nullptr) zrFree(operands);
    operands = bigger;
    operandCapacity = static_cast<int32_t>(grown);
    return kContinue;
}

// ---- objects ---------------------------------------------------------------

bool Machine::makeString(int64_t length, Object* out) noexcept {
    // The length is checked as a 64-bit number before it is narrowed, and out is untouched on
    // failure. False means either a bad length or no memory; callers that care tell them apart by
    // testing the length again or asking the arena.
    if (length < 0 || length > kLongestString) return false;
    auto* bytes = static_cast<uint8_t*>(arena.allocate(length));
    if (bytes == nullptr) return false;
    *out = Object{};
    out->type = ObjectType::String;
    out->length = static_cast<uint32_t>(length);
    out->bytes = bytes;
    return true;
}

bool Machine::makeArray(int64_t length, Object* out) noexcept {
    if (length < 0 || length > kLongestArray) return false;
    // The block kind marks the contents as objects, unlike the plain bytes of a string. The
    // elements are constructed one by one so that an array the program has not filled yet already
    // holds valid objects.
    auto* elements =
        static_cast<Object*>(arena.allocate(length * static_cast<int64_t>(sizeof(Object)), BlockKind::Objects));
    if (elements == nullptr) return false;
    for (int64_t at = 0; at < length; ++at) new (&elements[at]) Object();
    *out = Object{};
    out->type = ObjectType::Array;
    out->length = static_cast<uint32_t>(length);
    out->elements = elements;
    return true;
}

bool Machine::makeDictionary(int32_t capacity, Object* out) noexcept {
    // The first table is sized for what the program asked for, but no more than
    // a modest amount: a dictionary grows as entries actually arrive.
    int32_t asked = capacity < 0 ? 0 : (capacity > 1024 ? 1024 : capacity);
    auto* dictionary = static_cast<Dictionary*>(arena.allocate(sizeof(Dictionary), BlockKind::Dictionary));
    if (dictionary == nullptr) return false;
    new (dictionary) Dictionary();
    // A third more than asked keeps the table under the three-quarter load at which define grows
    // it. For 64 entries this is 64 + 21 + 1 = 86, rounded up to 128, and 96 entries fit before it
    // grows.
    dictionary->capacity = roundUpToPowerOfTwo(asked + asked / 3 + 1);
    // Keeps the size the program asked for even where the table itself was made smaller.
    dictionary->maxLength = capacity < 0 ? 0 : capacity;
    // The entries are not constructed: cleared memory from the arena reads as null keys, which is
    // how findEntry recognises an empty entry.
    dictionary->entries = static_cast<DictionaryEntry*>(arena.allocate(
        static_cast<int64_t>(dictionary->capacity) * static_cast<int64_t>(sizeof(DictionaryEntry)), BlockKind::Objects));
    if (dictionary->entries == nullptr) return false;
    *out = Object{};
    out->type = ObjectType::Dictionary;
    out->dictionary = dictionary;
    return true;
}

Object Machine::makeFileObject(int32_t slot) noexcept {
    Object o;
    o.type = ObjectType::File;
    o.executable = false;
    o.file.slot = slot;
    // Slots are reused, so a file object carries the generation of its slot as well as the number,
    // and slotOf refuses it once the two differ. Slot 0 is the program's own file, which is not
    // reused and needs no such mark.
    o.file.generation = slot == 0 ? 0 : filterSlots[slot].generation;
    return o;
}

// ---- names -----------------------------------------------------------------

int32_t Machine::intern(const uint8_t* text, int32_t length) noexcept {
    // Returns the name's index, the same one for the same bytes every time, so names can be
    // compared as integers from here on. -1 means too long, too many or no memory.
    if (length < 0 || length > kLongestName) return -1;
    uint32_t mask = static_cast<uint32_t>(nameSlotCount - 1);
    uint32_t slot = hashBytes(text, length) & mask;
    // A slot holds the index plus one, since 0 marks it empty. The search walks on from the hashed
    // slot and ends at the first empty one, which exists because the table is at most half full.
    while (nameSlots[slot] != 0) {
        const NameRecord& record = nameRecords[nameSlots[slot] - 1];
        if (record.length == length && std::memcmp(record.text, text, static_cast<size_t>(length)) == 0)
            return nameSlots[slot] - 1;
        slot = (slot + 1) & mask;
    }
    if (nameCount >= kMostNames) {
        // Counted so that noteOperatorFailure can blame the names' budget when an operator fails
        // because of it.
        ++nameRefusals;
        return -1;
    }
    // With 512 slots the 256th name still fits, as 256 * 2 is not more than 512; the 257th doubles
    // the table. The search above ended in the old table, so the hash has to be masked and probed
    // again.
    if ((nameCount + 1) * 2 > nameSlotCount) {
        if (!growNameSlots()) return -1;
        mask = static_cast<uint32_t>(nameSlotCount - 1);
        slot = hashBytes(text, length) & mask;
        while (nameSlots[slot] != 0) slot = (slot + 1) & mask;
    }
    // Names live as long as the evaluation: their texts are never collected.
    auto* copy = static_cast<uint8_t*>(arena.allocate(length, BlockKind::Kept));
    if (copy == nullptr) return -1;
    if (length > 0) std::memcpy(copy, text, static_cast<size_t>(length));
    // The record is complete before the slot points to it. The first name is stored as 1 in its
    // slot and returned as 0.
    nameRecords[nameCount] = NameRecord{copy, length};
    nameSlots[slot] = ++nameCount;
    return nameCount - 1;
}

// The hash table and the records start small and double as names arrive, the
// table at most half full, so that a short program takes and clears little;
// every name moves over.
bool Machine::growNameSlots() noexcept {
    const int32_t grown = nameSlots == nullptr ? kFirstNameSlots : nameSlotCount * 2;
    auto* slots = static_cast<int32_t*>(arena.allocate(int64_t{grown} * static_cast<int64_t>(sizeof(int32_t))));
    // A record is written when its name is interned and read only after.
    auto* records = static_cast<NameRecord*>(
        arena.allocateUnset(int64_t{grown / 2} * static_cast<int64_t>(sizeof(NameRecord))));
    // Nothing has been replaced yet, so a refusal leaves the old table in use. If one of the two
    // blocks was obtained it stays with the arena.
    if (slots == nullptr || records == nullptr) return false;
    // There are half as many records as slots, which is enough because intern grows the table
    // before it is more than half full.
    if (nameCount > 0) std::memcpy(records, nameRecords, static_cast<size_t>(nameCount) * sizeof(NameRecord));
    nameRecords = records;
    const uint32_t mask = static_cast<uint32_t>(grown - 1);
    // The names are known to differ, so each goes to the first empty slot without comparing texts.
    // The hash must be masked anew, because the larger mask lets one more bit of it count.
    for (int32_t name = 0; name < nameCount; ++name) {
        uint32_t slot = hashBytes(nameRecords[name].text, nameRecords[name].length) & mask;
        while (slots[slot] != 0) slot = (slot + 1) & mask;
        slots[slot] = name + 1;
    }
    nameSlots = slots;
    nameSlotCount = grown;
    return true;
}

int32_t Machine::intern(const char* text) noexcept {
    return intern(reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(std::strlen(text)));
}

const uint8_t* Machine::nameText(int32_t name, int32_t* length) const noexcept {
    // An index out of range, such as the -1 of a failed intern, reads as an empty text. Otherwise
    // the bytes carry no terminating zero and must be used with the length.
    if (name < 0 || name >= nameCount) {
        *length = 0;
        return reinterpret_cast<const uint8_t*>("");
    }
    *length = nameRecords[name].length;
    return nameRecords[name].text;
}

// ---- dictionaries ------------------------------------------------------------

bool Machine::normaliseKey(const Object& key, Object* out) noexcept {
    // Brings keys that the language treats as equal to one form before they are hashed. (abc) and
    // /abc both become the literal name abc, and 3.0 becomes the integer 3, while 1.5 stays a
    // real. Null is refused because a null key marks an empty entry.
    switch (key.type) {
    case ObjectType::Null: return false;
    case ObjectType::String: {
        int32_t name = intern(key.bytes, static_cast<int32_t>(key.length));
        if (name < 0) return false;
        *out = makeNameObject(name, false);
        return true;
    }
    case ObjectType::Name: *out = makeNameObject(key.name, false); return true;
    case ObjectType::Real:
        // The range is tested first because converting a double outside it to int32_t is
        // undefined. NaN fails these comparisons and is kept as a real.
        if (key.real >= -2147483648.0 && key.real <= 2147483647.0 &&
            key.real == static_cast<double>(static_cast<int32_t>(key.real))) {
            *out = makeInteger(static_cast<int32_t>(key.real));
            return true;
        }
        *out = key;
        return true;
    default:
        *out = key;
        // Being executable is not part of a key's identity, so it is dropped.
        out->executable = false;
        return true;
    }
}

// Returns the entry that has the key or else the empty one where it would go, so the caller must
// test for a null key. The key must be normalised already. The loop ends because define keeps at
// least a quarter of the entries empty.
DictionaryEntry* Machine::findEntry(Dictionary* dictionary, const Object& key) noexcept {
    const uint32_t mask = static_cast<uint32_t>(dictionary->capacity - 1);
    uint32_t slot = hashKey(key) & mask;
    while (true) {
        DictionaryEntry& entry = dictionary->entries[slot];
        if (entry.key.type == ObjectType::Null) return &entry;
        if (sameKey(entry.key, key)) return &entry;
        slot = (slot + 1) & mask;
    }
}

bool Machine::lookupIn(Dictionary* dictionary, const Object& key, Object* value) noexcept {
    Object normal;
    if (!normaliseKey(key, &normal)) return false;
    DictionaryEntry* entry = findEntry(dictionary, normal);
    // False covers a missing key as well as one that cannot be a key; value is left as it was in
    // both cases.
    if (entry->key.type == ObjectType::Null) return false;
    *value = entry->value;
    return true;
}

bool Machine::lookupKnown(Dictionary* dictionary, KnownName name, Object* value) noexcept {
    return lookupIn(dictionary, makeNameObject(known(name), false), value);
}

int32_t Machine::define(Dictionary* dictionary, const Object& key, const Object& value) noexcept {
    if (key.type == ObjectType::Name) {
        // A name the dictionary stack last found in this very dictionary: its entry.
        const RememberedLookup& remembered = rememberedLookups[static_cast<uint32_t>(key.name) % kRememberedLookups];
        // The shortcut holds only while the stamp is current and the dictionary at the remembered
        // depth is the one being written. It replaces a value in place, which moves no entry and
        // hides no other definition, so the memory stays good.
        if (remembered.stamp == lookupStamp && remembered.name == key.name && dictionaries[remembered.depth] == dictionary) {
            remembered.entry->value = value;
            return kContinue;
        }
    }
    Object normal;
    if (!normaliseKey(key, &normal)) return FLT_NOT_RECOGNISED;
    DictionaryEntry* entry = findEntry(dictionary, normal);
    if (entry->key.type != ObjectType::Null) {
        entry->value = value;
        return kContinue;
    }
    // Three quarters full is the limit. A table of 8 takes 6 entries, as 6 * 4 is not more than 8
    // * 3, and the seventh doubles it to 16.
    if ((dictionary->count + 1) * 4 > dictionary->capacity * 3) {
        int32_t grown = dictionary->capacity * 2;
        if (grown > (1 << 20)) return FLT_NOT_RECOGNISED;
        auto* entries = static_cast<DictionaryEntry*>(arena.allocate(
            static_cast<int64_t>(grown) * static_cast<int64_t>(sizeof(DictionaryEntry)), BlockKind::Objects));
        if (entries == nullptr) return arena.kernelRefused() ? FLT_ERR_MEMORY : FLT_NOT_RECOGNISED;
        // The dictionary takes the new table before the entries are moved, so that findEntry below
        // searches the new one. count does not change, because the same entries are put back.
        DictionaryEntry* old = dictionary->entries;
        int32_t oldCapacity = dictionary->capacity;
        dictionary->entries = entries;
        dictionary->capacity = grown;
        for (int32_t at = 0; at < oldCapacity; ++at) {
            if (old[at].key.type == ObjectType::Null) continue;
            *findEntry(dictionary, old[at].key) = old[at];
        }
        // The place found earlier was in the old table.
        entry = findEntry(dictionary, normal);
    }
    entry->key = normal;
    entry->value = value;
    ++dictionary->count;
    // Remembered lookups may now be wrong in two ways: the new key can hide the same name in a
    // dictionary further down the stack, and growing moved the entries they point to.
    forgetLookups();
    return kContinue;
}

bool Machine::lookup(const Object& key, Object* value, Dictionary** where) noexcept {
    RememberedLookup* remembered = nullptr;
    if (key.type == ObjectType::Name) {
        // Each name has one place in a small table, shared with other names, so both the name and
        // the stamp must match. A later lookup of a name with the same place overwrites it.
        remembered = &rememberedLookups[static_cast<uint32_t>(key.name) % kRememberedLookups];
        if (remembered->stamp == lookupStamp && remembered->name == key.name) {
            *value = remembered->entry->value;
            if (where != nullptr) *where = dictionaries[remembered->depth];
            return true;
        }
    }
    Object normal;
    if (!normaliseKey(key, &normal)) return false;
    // The stack is searched from the top, so the program's own definitions are found before
    // systemDictionary's, which lie at the bottom.
    for (int32_t at = dictionaryCount - 1; at >= 0; --at) {
        DictionaryEntry* entry = findEntry(dictionaries[at], normal);
        if (entry->key.type == ObjectType::Null) continue;
        *value = entry->value;
        if (where != nullptr) *where = dictionaries[at];
        // Names alone are remembered. The entry itself is kept rather than its value, so that a
        // later define of the same name is seen; whatever moves entries or changes the dictionary
        // stack has to call forgetLookups.
        if (remembered != nullptr) *remembered = RememberedLookup{lookupStamp, key.name, at, entry};
        return true;
    }
    return false;
}

// ---- execution ---------------------------------------------------------------

void Machine::noteFailure(const char* before, const uint8_t* name, int32_t length, const char* after,
                          bool withOffset) noexcept {
    // The first reason stands. The code closest to the trouble speaks first, and the more general
    // reasons its callers add on the way out are ignored.
    if (reason[0] != 0) return;
    ReasonText text(reason);
    text.add(before);
    // A name is shown as the program spells it, its unprintable bytes as '?'.
    for (int32_t at = 0; at < length && at < 64; ++at)
        text.add(name[at] >= 0x20 && name[at] < 0x7F ? static_cast<char>(name[at]) : '?');
    if (length > 64) text.add("...");
    text.add(after);
    if (withOffset && tokenOffset >= 0) {
        text.add(" (byte ");
        text.addNumber(static_cast<uint64_t>(tokenOffset));
        text.add(")");
    }
}

// A refusal by the kernel is reported by its status alone, and noteEnd puts it in words. A refusal
// by the evaluator's own budget is a property of the program, so it is noted here and counts as
// not recognised.
int32_t Machine::refuseAllocation() noexcept {
    if (arena.kernelRefused()) return FLT_ERR_MEMORY;
    noteFailure(kMemorySpent);
    return FLT_NOT_RECOGNISED;
}

// Why an operator ended the program: a budget it ran into, too few operands,
// the error the handler named, or only which operator it was.
void Machine::noteOperatorFailure(const OperatorEntry& entry, int32_t operandsBefore, int32_t refusalsBefore) noexcept {
    // The order matters: a spent budget makes an arbitrary operator fail, so the budgets are
    // tested before the operator is blamed. The arena's refusals are compared with the count from
    // before the call, which leaves out earlier ones the program got past.
    if (reason[0] != 0) return;
    const auto* name = reinterpret_cast<const uint8_t*>(entry.name);
    const auto length = static_cast<int32_t>(std::strlen(entry.name));
    if (operationsLeft < 0) return noteFailure(kOperationsSpent);
    if (arena.budgetRefusals() != refusalsBefore) return noteFailure(kMemorySpent);
    if (nameRefusals != 0 && nameCount >= kMostNames) return noteFailure(kNamesSpent);
    if (std::strcmp(entry.name, "begin") == 0 && dictionaryCount >= kDictionaryStackCapacity)
        return noteFailure("the budget of the dictionary stack (50 dictionaries) is spent");
    if (imageBegun && !inImageData && sink.refusal() != nullptr) return noteFailure(sink.refusal());
    // Too few operands takes precedence over an error the handler named, since a handler short of
    // operands may fail with any error. A name left behind is cleared so that it cannot be
    // attached to a later failure.
    const char* error = operandsBefore < entry.operands ? "stackunderflow" : errorName;
    errorName = nullptr;
    if (error == nullptr) return noteFailure("the program stops with an error in ", name, length);
    char start[64] = {};
    ReasonText words(start);
    words.add("the program stops with ");
    words.add(error);
    words.add(" in ");
    noteFailure(start, name, length);
}

void Machine::noteEnd(int32_t status) noexcept {
    if (status == kImageFinished || reason[0] != 0) return;
    // Where the file's reading stopped, for the ends that happen in the data.
    const auto readingAt = int64_t{programStart} + static_cast<int64_t>(program.consumedOffset());
    if (status != kContinue && imageBegun && !inImageData && sink.refusal() != nullptr)
        return noteFailure(sink.refusal());
    switch (status) {
    // The program ran to its end and the sink was not satisfied. That has no place in the text
    // worth naming, so the offset is left out.
    case kContinue: noteFailure("no image is painted", nullptr, 0, "", false); return;
    case FLT_ERR_READ:
        // noteFailure appends the offset of the last token, but in image data the last token is
        // the image operator itself. Moving tokenOffset to where reading stopped makes the message
        // point into the data.
        tokenOffset = readingAt;
        if (program.error() != 0) return noteFailure("the file cannot be read");
        // Truncated only when the file itself ran out; data that ends at a
        // filter's end-of-data mark, or an empty string from a procedure,
        // leaves the rest of the file unread.
        if (!program.atEnd()) return noteFailure("the image's data ends before the image does");
        {
            char words[kReasonCapacity] = {};
            ReasonText text(words);
            text.add("the file is truncated: the image's data ends at byte ");
            text.addNumber(static_cast<uint64_t>(readingAt));
            return noteFailure(words, nullptr, 0, "", false);
        }
    case FLT_ERR_MEMORY: return noteFailure(kKernelOutOfMemory, nullptr, 0, "", false);
    case FLT_ERR_FORMAT:
        // A decode filter that met data it cannot decode (Ghostscript's ioerror).
        for (const FilterSlot& slot : filterSlots) {
            // Pass-through slots decode nothing, so an error seen in one came from further up the
            // chain. The first decoding filter that reports a format error is named.
            if (!slot.inUse || slot.stream.error() != FLT_ERR_FORMAT || slot.passThrough) continue;
            const char* name = filterDisplayName(slot.kind);
            tokenOffset = readingAt;
            return noteFailure("the ", reinterpret_cast<const uint8_t*>(name), static_cast<int32_t>(std::strlen(name)),
                               " data is broken");
        }
        if (operationsLeft < 0) return noteFailure(kOperationsSpent);
        return noteFailure("the evaluation stops");
    default:
        if (operationsLeft < 0) return noteFailure(kOperationsSpent);
        return noteFailure("the evaluation stops");
    }
}

int32_t Machine::execute(const Object& o) noexcept {
    // Literal objects, numbers among them, are their own value and just go on the stack.
    if (!o.executable) return push(o);
    switch (o.type) {
    case ObjectType::Operator: return callOperator(o.operatorIndex);
    case ObjectType::Array: return executeProcedure(o);
    case ObjectType::Null: return kContinue;
    case ObjectType::String:
    case ObjectType::File: {
        // Text is not run here. The frame is pushed and run takes its tokens step by step, so text
        // that executes text nests in the frame stack and not on the C stack.
        Frame frame;
        frame.kind = o.type == ObjectType::String ? FrameKind::StringText : FrameKind::FileText;
        frame.body = o;
        return pushFrame(frame);
    }
    case ObjectType::Name: {
        Object value = o;
        // A name's value may itself be an executable name (`token` makes
        // `false` one): follow such chains a few links, never recursing.
        for (int32_t link = 0; value.type == ObjectType::Name && value.executable; ++link) {
            // The name is copied because lookup writes its result over value. With /a defined as
            // the executable name b and b as an operator, the first round yields b and the second
            // the operator. Names defined as each other stop at the ninth round.
            Object name = value;
            if (link >= 8 || !lookup(name, &value)) {  // undefined: nothing generic to fall back on
                int32_t length = 0;
                const uint8_t* text = nameText(name.name, &length);
                if (link >= 8) noteFailure("the names are defined as one another too deeply at ", text, length);
                else noteFailure("", text, length, " is not evaluated");
                return FLT_NOT_RECOGNISED;
            }
        }
        if (!value.executable) return push(value);
        switch (value.type) {
        case ObjectType::Operator: return callOperator(value.operatorIndex);
        case ObjectType::Array: return executeProcedure(value);
        case ObjectType::Null: return kContinue;
        case ObjectType::String:
        // This recurses once at most: value is text here, and execute only pushes a frame for it.
        case ObjectType::File: return execute(value);
        default: noteFailure("a name's value cannot be executed"); return FLT_NOT_RECOGNISED;
        }
    }
    default: return FLT_NOT_RECOGNISED;
    }
}

int32_t Machine::closeProcedure(Frame* owner) noexcept {
    if (owner->count <= 0) {
        noteFailure("a } closes no procedure");
        return FLT_NOT_RECOGNISED;
    }
    // Marks of kind 1 stand for an opening brace; other marks the program left on the stack are
    // passed over. In "{ 1 { 2 } 3 }" the inner brace gathers 2 and leaves 1 and the inner
    // procedure above the outer mark, and the outer one then gathers three elements.
    int32_t markAt = operandCount - 1;
    while (markAt >= 0 && !(operands[markAt].type == ObjectType::Mark && operands[markAt].markKind == 1)) --markAt;
    if (markAt < 0) return FLT_NOT_RECOGNISED;
    int32_t elements = operandCount - markAt - 1;
    Object procedure;
    if (!makeArray(elements, &procedure)) {
        // A false answer from makeArray has two causes; the length is tested again to tell a
        // procedure that is too long from memory that ran out.
        if (elements > kLongestArray) {
            noteFailure("a procedure longer than 262144 elements");
            return FLT_NOT_RECOGNISED;
        }
        return refuseAllocation();
    }
    for (int32_t at = 0; at < elements; ++at) procedure.elements[at] = operands[markAt + 1 + at];
    procedure.executable = true;
    // The mark and the elements go before the procedure is pushed, so the stack gets shorter or
    // keeps its height and the push needs no new room.
    operandCount = markAt;
    --owner->count;
    return push(procedure);
}

int32_t Machine::objectFromToken(const Token& token, const uint8_t* window, Object* out) noexcept {
    // The token gives its text as an offset into the window it was scanned from, so the callers
    // consume it from the stream only after this call.
    const uint8_t* text = window + token.textStart;
    const int32_t length = token.textLength;
    switch (token.kind) {
    case TokenKind::Integer: *out = makeInteger(token.integer); return kContinue;
    case TokenKind::Real: *out = makeReal(token.real); return kContinue;
    case TokenKind::Name:
    case TokenKind::LiteralName:
    case TokenKind::ArrayBegin:
    case TokenKind::ArrayEnd:
    case TokenKind::DictionaryBegin:
    case TokenKind::DictionaryEnd: {
        // The brackets [ ] << >> become executable names like any other word and are looked up
        // when run, so the program may redefine them.
        int32_t name = intern(text, length);
        if (name < 0) {
            if (nameCount >= kMostNames) noteFailure(kNamesSpent);
            else if (length > kLongestName) noteFailure("a name longer than the longest one the evaluator keeps");
            else return refuseAllocation();
            return FLT_NOT_RECOGNISED;
        }
        *out = makeNameObject(name, token.kind != TokenKind::LiteralName);
        return kContinue;
    }
    case TokenKind::ImmediateName: {
        int32_t name = intern(text, length);
        // Replaced by its value at once, while the text is scanned. Inside a procedure the value
        // itself is stored, and a later redefinition of the name does not affect it.
        if (name < 0 || !lookup(makeNameObject(name, false), out)) {
            noteFailure("//", text, length, " is not defined");
            return FLT_NOT_RECOGNISED;
        }
        return kContinue;
    }
    case TokenKind::String:
    case TokenKind::HexString:
    case TokenKind::Ascii85String: {
        using Decoder = int32_t (*)(const uint8_t*, int32_t, uint8_t*, int32_t);
        Decoder decode = token.kind == TokenKind::String      ? decodeLiteralString
                         : token.kind == TokenKind::HexString ? decodeHexString
                                                              : decodeAscii85String;
        // The text is decoded twice: first with no buffer to learn the length, then into a string
        // of exactly that length. A negative length means the text is malformed.
        int32_t measured = decode(text, length, nullptr, 0);
        if (measured < 0) {
            noteFailure("a string in the program text is broken");
            return FLT_NOT_RECOGNISED;
        }
        if (!makeString(measured, out)) {
            if (measured > kLongestString) {
                noteFailure("a string longer than 4 MiB");
                return FLT_NOT_RECOGNISED;
            }
            return refuseAllocation();
        }
        decode(text, length, out->bytes, measured);
        return kContinue;
    }
    default: return FLT_NOT_RECOGNISED;
    }
}

// Finds the next token of a text frame (the program's file or an executed
// string) and runs it, or keeps it when a procedure is being scanned.
int32_t Machine::stepText(Frame& frame) noexcept {
    Token token;
    const uint8_t* window = nullptr;
    BufferedStream* stream = nullptr;
    if (frame.kind == FrameKind::ProgramText) stream = &program;
    if (frame.kind == FrameKind::FileText) {
        stream = streamOf(frame.body);  // an executed file: a filter's text
        // The file was closed, or its slot was taken over by another filter, while its text was
        // being executed. That counts as the end of the text, not as an error.
        if (stream == nullptr) {
            --frameCount;
            return kContinue;
        }
    }
    if (stream != nullptr) {
        while (true) {
            const int64_t windowOffset = int64_t{programStart} + static_cast<int64_t>(program.consumedOffset());
            ScanResult result = scanToken(stream->data(), stream->available(), stream->sourceEnded(), token);
            // Only the program's own file moves the offset. While a filter's output or a string is
            // executed, messages keep pointing at the last token read from the file itself.
            if (stream == &program) tokenOffset = windowOffset + (result == ScanResult::Token ? token.textStart : 0);
            if (result == ScanResult::NeedMore) {
                // What the scanner has finished with, such as white space, is consumed first to
                // make room for more. If nothing could be added although the source has not ended,
                // the buffer has reached its limit and a single token fills it.
                stream->consume(token.consumed);
                if (stream->fillMore() == 0 && !stream->sourceEnded()) {
                    noteFailure("a token longer than 4 MiB");
                    return FLT_NOT_RECOGNISED;
                }
                continue;
            }
            if (result == ScanResult::Error) {
                noteFailure("the program stops with syntaxerror");
                return FLT_NOT_RECOGNISED;
            }
            if (result == ScanResult::End) {
                if (stream->error() != 0) return stream->error();
                // The frame is popped before its count is read. The frame's storage is still
                // intact at that point, since nothing has been pushed over it. A count above 0
                // means that many braces are still open.
                --frameCount;
                if (frame.count > 0) noteFailure("the program ends inside a procedure");
                return frame.count > 0 ? FLT_NOT_RECOGNISED : kContinue;
            }
            break;
        }
        window = stream->data();
    } else {
        // A string is all there at once, so the scanner is told that no more will come: a token
        // that reaches the end of the string is complete.
        const int32_t left = static_cast<int32_t>(frame.body.length) - frame.index;
        window = frame.body.bytes + frame.index;
        ScanResult result = scanToken(window, left, true, token);
        if (result == ScanResult::Error) {
            noteFailure("the program stops with syntaxerror in an executed string");
            return FLT_NOT_RECOGNISED;
        }
        if (result == ScanResult::End) {
            --frameCount;
            if (frame.count > 0) noteFailure("an executed string ends inside a procedure");
            return frame.count > 0 ? FLT_NOT_RECOGNISED : kContinue;
        }
    }
    // Text the program executes again and again (a string, a filter's
    // output) is charged by its length, as a copy of it would be: a string
    // token made and dropped in a loop costs its bytes even where its memory
    // is taken back. The program's own file is read once, and bounds itself.
    if (frame.kind != FrameKind::ProgramText) operationsLeft -= token.textLength / kTextBytesPerOperation;
    Object object;
    int32_t status = kContinue;
    bool scanned = true;
    switch (token.kind) {
    case TokenKind::Comment: scanned = false; break;
    case TokenKind::ProcedureBegin:
        if (frame.count >= kExecutionDepth) {
            noteFailure(kDepthSpent);
            return FLT_NOT_RECOGNISED;
        }
        // The count of open braces lives in the frame, and the objects read meanwhile wait on the
        // operand stack above this mark until closeProcedure gathers them.
        ++frame.count;
        object = makeMark();
        object.markKind = 1;
        status = push(object);
        scanned = false;
        break;
    case TokenKind::ProcedureEnd:
        status = closeProcedure(&frame);
        scanned = false;
        break;
    case TokenKind::String:
    case TokenKind::HexString:
    case TokenKind::Ascii85String:
        // A string written out in the program's own file brings its bytes with
        // it: the memory it takes is granted beyond the budget, so that a
        // program that keeps its picture in strings (PyX) is bounded by the
        // size of its file, never by what it computes.
        // The grant goes with the string: once it is collected, the budget is
        // as it was before.
        if (frame.kind == FrameKind::ProgramText) arena.grant(token.textLength);
        status = objectFromToken(token, window, &object);
        if (frame.kind == FrameKind::ProgramText && status == kContinue && object.type == ObjectType::String)
            arena.tieGrant(object.bytes, token.textLength);
        break;
    default: status = objectFromToken(token, window, &object); break;
    }
    // This comes after the object is built, because the token's text lies in the window. It comes
    // before the object runs, because an operator may read from this same file, as when image data
    // follows the operator's name.
    if (stream != nullptr) {
        stream->consume(token.consumed);
    } else {
        frame.index += token.consumed;
    }
    if (status != kContinue || !scanned) return status;
    // Inside braces nothing runs; the object waits on the stack to become an element of the
    // procedure.
    if (frame.count > 0) return push(object);
    return executeDirect(object);
}

int32_t Machine::run(int32_t newFloor) noexcept {
    // Runs until the frames above newFloor are gone. A nested call, from callProcedure, sets the
    // floor to the depth it started at, so it leaves its callers' frames alone; the old floor is
    // put back on every way out.
    const int32_t savedFloor = floor;
    floor = newFloor;
    ++runNesting;
    int32_t status = kContinue;
    while (frameCount > floor) {
        // Every step costs an operation, including one that just ends a frame, so a program that
        // loops for ever still comes to an end.
        if (--operationsLeft < 0) {
            noteFailure(kOperationsSpent);
            status = FLT_NOT_RECOGNISED;
            break;
        }
        // Between two steps of the outermost run no operator is running, so
        // everything the program can reach is in the machine's own state.
        if (arena.collectionDue() && runNesting == 1) collectGarbage();
        Frame& frame = frames[frameCount - 1];
        switch (frame.kind) {
        case FrameKind::Procedure: {
            // Procedures' elements one after another, each a step, for as long
            // as the frame on top is a procedure's.
            Frame* current = &frame;
            while (true) {
                // The array stays where it is while its elements run.
                const Object& element = current->body.elements[current->index++];
                // The element is read before the length is tested, so a Procedure frame must have
                // at least one element. The element stays reachable through the array even when
                // its frame has just been popped.
                if (current->index >= static_cast<int32_t>(current->body.length)) --frameCount;  // a tail call keeps depth flat
                status = executeDirect(element);
                // An element may push frames of another kind, or end the last frame this run is
                // responsible for. Either way the outer loop has to decide what comes next.
                if (status != kContinue || frameCount <= floor) break;
                current = &frames[frameCount - 1];
                if (current->kind != FrameKind::Procedure) break;
                if (--operationsLeft < 0) {
                    noteFailure(kOperationsSpent);
                    status = FLT_NOT_RECOGNISED;
                    break;
                }
                // A step as any other: procedures that call procedures for
                // ever (tail calls) collect too.
                if (arena.collectionDue() && runNesting == 1) collectGarbage();
            }
            break;
        }
        case FrameKind::ProgramText:
        case FrameKind::FileText:
        case FrameKind::StringText: status = stepText(frame); break;
        case FrameKind::Repeat:
            // The count goes down before the body runs. For a count of 2 the body runs twice, and
            // the third visit finds 0 and drops the frame; a count of 0 or less runs it not at
            // all.
            if (frame.count <= 0) {
                --frameCount;
            } else {
                --frame.count;
                status = executeProcedure(frame.body);
            }
            break;
        case FrameKind::For: {
            // The sign of the step decides which side of the limit ends the loop. "1 2 5" gives 1,
            // 3 and 5, and 7 ends it. A step of 0 counts as upward, so it repeats until exit or
            // until the operations run out.
            bool done = frame.forStep >= 0 ? frame.forValue > frame.forLimit : frame.forValue < frame.forLimit;
            if (done) {
                --frameCount;
                break;
            }
            Object control = frame.forIntegers ? makeInteger(static_cast<int32_t>(frame.forValue)) : makeReal(frame.forValue);
            frame.forValue += frame.forStep;
            // The next value no longer fits an integer, so converting it on the next visit would
            // be undefined. Moving the limit out of reach on the other side makes that visit end
            // the loop. The value just made is still used.
            if (frame.forIntegers && (frame.forValue > 2147483647.0 || frame.forValue < -2147483648.0)) frame.forLimit = frame.forStep >= 0 ? -1e300 : 1e300;
            status = push(control);
            if (status == kContinue) status = executeProcedure(frame.body);
            break;
        }
        case FrameKind::Loop: status = executeProcedure(frame.body); break;
        case FrameKind::ForAll: {
            const Object& subject = frame.subject;
            if (subject.type == ObjectType::Dictionary) {
                // The table and its capacity are fetched from the dictionary at each step, because
                // the body may define entries and so move it. The index counts table places, not
                // entries; empty places are skipped.
                Dictionary* dictionary = subject.dictionary;
                while (frame.index < dictionary->capacity && dictionary->entries[frame.index].key.type == ObjectType::Null)
                    ++frame.index;
                if (frame.index >= dictionary->capacity) {
                    --frameCount;
                    break;
                }
                const DictionaryEntry& entry = dictionary->entries[frame.index++];
                status = push(entry.key);
                if (status == kContinue) status = push(entry.value);
            } else {
                if (frame.index >= static_cast<int32_t>(subject.length)) {
                    --frameCount;
                    break;
                }
                // The index moves on before the body runs, so the frame is already set for its
                // next visit. The bytes of a string are pushed as integers from 0 to 255.
                int32_t at = frame.index++;
                status = push(subject.type == ObjectType::String ? makeInteger(subject.bytes[at]) : subject.elements[at]);
            }
            if (status == kContinue) status = executeProcedure(frame.body);
            break;
        }
        case FrameKind::Stopped:
            // Reaching this frame in the ordinary way means that the body finished without stop,
            // so the answer is false. When stop occurs, the unwinding below pushes true instead.
            --frameCount;
            status = push(makeBoolean(false));
            break;
        }
        if (status == kContinue) continue;
        if (status == kExitLoop || status == kStopped) {
            bool caught = false;
            // Frames are dropped until one answers. exit ends the nearest loop, whose own frame
            // goes too, but it cannot pass a Stopped frame. The search also ends at the floor, so
            // an exit in a procedure called from an operator cannot end a loop outside that
            // operator.
            while (frameCount > floor) {
                FrameKind kind = frames[--frameCount].kind;
                if (status == kExitLoop && isLoopFrame(kind)) {
                    caught = true;
                    break;
                }
                if (kind == FrameKind::Stopped) {
                    caught = status == kStopped;
                    break;
                }
                if (kind == FrameKind::ProgramText || kind == FrameKind::FileText || kind == FrameKind::StringText) break;
            }
            // The push can itself fail when the operand stack is full; the stop then counts as not
            // caught.
            if (caught && status == kStopped) caught = push(makeBoolean(true)) == kContinue;
            if (caught) {
                status = kContinue;
                continue;
            }
            noteFailure(status == kStopped ? "the program stops with stop outside stopped"
                                           : "the program stops with exit outside a loop");
            status = FLT_NOT_RECOGNISED;
        }
        break;
    }
    floor = savedFloor;
    --runNesting;
    return status;
}

int32_t Machine::callProcedure(const Object& procedure) noexcept {
    // A fused procedure is carried out directly, without frames. When runFusedProcedure declines,
    // the procedure runs step by step as below.
    int32_t fusedStatus = kContinue;
    if (fusedProcedures && runFusedProcedure(procedure, &fusedStatus)) return fusedStatus;
    // The program's own code runs: what a fused call found may no longer hold.
    fusedCall.valid = false;
    const int32_t base = frameCount;
    // An array is run as a procedure even when it is not marked executable. This only sets the
    // frame up; run then works until the frame stack is back at base, so the caller finds the
    // results on the operand stack on return.
    int32_t status = procedure.type == ObjectType::Array ? executeProcedure(procedure) : execute(procedure);
    if (status == kContinue) status = run(base);
    fusedCall.valid = false;
    return status;
}

// ---- scanning for `token` ----------------------------------------------------

// One token of a `token` scan: a procedure's brackets nest in *scan (the
// objects between them wait on the operand stack); any other token becomes
// *object. *complete is set once a whole object has been read. An opening
// bracket past the execution depth ends the file.
int32_t Machine::takeScannedToken(const Token& token, const uint8_t* window, Frame* scan, Object* object,
                                  bool* complete) noexcept {
    if (token.kind == TokenKind::Comment) return kContinue;
    if (token.kind == TokenKind::ProcedureBegin) {
        if (scan->count >= kExecutionDepth) {
            noteFailure(kDepthSpent);
            return FLT_NOT_RECOGNISED;
        }
        ++scan->count;
        *object = makeMark();
        object->markKind = 1;
        return push(*object);
    }
    if (token.kind == TokenKind::ProcedureEnd) {
        // The procedure is left on the operand stack rather than in object. It is the whole answer
        // only when no outer brace is still open.
        int32_t status = closeProcedure(scan);
        *complete = scan->count == 0;
        return status;
    }
    int32_t status = objectFromToken(token, window, object);
    if (status == kContinue) {
        if (scan->count > 0) status = push(*object);
        else *complete = true;
    }
    return status;
}

int32_t Machine::scanStringToken(const Object& string, int32_t* consumed, Object* out, bool* found) noexcept {
    Frame scan;
    scan.kind = FrameKind::StringText;
    scan.body = string;
    // The height before the scan tells where the result is: a finished procedure lies on the stack
    // above it, while any other token is in object with the stack unchanged.
    const int32_t baseOperands = operandCount;
    *found = false;
    while (true) {
        Token token;
        const uint8_t* window = string.bytes + scan.index;
        ScanResult result = scanToken(window, static_cast<int32_t>(string.length) - scan.index, true, token);
        if (result == ScanResult::Error) return FLT_NOT_RECOGNISED;
        if (result == ScanResult::End) {
            // The end inside braces is an error. Otherwise the text had no token left, which is a
            // success with found still false, and consumed covers what the scanner passed over.
            if (scan.count > 0) return FLT_NOT_RECOGNISED;
            scan.index += token.consumed;
            *consumed = scan.index;
            return kContinue;
        }
        operationsLeft -= token.textLength / kTextBytesPerOperation;
        Object object;
        bool complete = false;
        int32_t status = takeScannedToken(token, window, &scan, &object, &complete);
        // The position moves on only after the token has been taken, because window is computed
        // from it and the token's text lies there.
        scan.index += token.consumed;
        if (status != kContinue) return status;
        if (complete) {
            if (operandCount > baseOperands) object = pop();
            *out = object;
            *found = true;
            *consumed = scan.index;
            return kContinue;
        }
    }
}

int32_t Machine::scanFileToken(int32_t slot, Object* out, bool* found) noexcept {
    // The slot number must come from slotOf, which refuses closed and reused files; it is not
    // checked again here.
    BufferedStream& stream = slot == 0 ? program : filterSlots[slot].stream;
    Frame scan;
    scan.kind = FrameKind::ProgramText;
    const int32_t baseOperands = operandCount;
    *found = false;
    while (true) {
        Token token;
        ScanResult result = scanToken(stream.data(), stream.available(), stream.sourceEnded(), token);
        if (result == ScanResult::NeedMore) {
            stream.consume(token.consumed);
            // No progress although the source goes on means that the token does not fit the
            // buffer.
            if (stream.fillMore() == 0 && !stream.sourceEnded()) return FLT_NOT_RECOGNISED;
            continue;
        }
        if (result == ScanResult::Error) return FLT_NOT_RECOGNISED;
        if (result == ScanResult::End) {
            stream.consume(token.consumed);
            return scan.count > 0 ? FLT_NOT_RECOGNISED : kContinue;
        }
        operationsLeft -= token.textLength / kTextBytesPerOperation;
        Object object;
        bool complete = false;
        int32_t status = takeScannedToken(token, stream.data(), &scan, &object, &complete);
        // Exactly this token is consumed, so the next reader of the file starts right behind it.
        stream.consume(token.consumed);
        if (status != kContinue) return status;
        if (complete) {
            if (operandCount > baseOperands) object = pop();
            *out = object;
            *found = true;
            return kContinue;
        }
    }
}

// ---- files and filters ---------------------------------------------------------

int32_t Machine::slotOf(const Object& file) noexcept {
    // -1 stands for anything that cannot be read: not a file, a slot out of range, or a handle
    // that has outlived its filter. A handle made in generation 5 of slot 3 stops working when
    // releaseSlot moves the slot on to 6, even if a new filter is open there.
    if (file.type != ObjectType::File) return -1;
    if (file.file.slot == 0) return 0;
    if (file.file.slot < 1 || file.file.slot >= kFilterSlots) return -1;
    const FilterSlot& slot = filterSlots[file.file.slot];
    if (!slot.inUse || slot.generation != file.file.generation) return -1;
    return file.file.slot;
}

BufferedStream* Machine::streamOf(const Object& file) noexcept {
    int32_t slot = slotOf(file);
    if (slot < 0) return nullptr;
    return slot == 0 ? &program : &filterSlots[slot].stream;
}

namespace {

// A procedure read as a file: each call leaves a string, an empty one ends
// the data. Runs inside a filter's read, so the procedure's own failure is
// kept in the machine for the image operator to report.
class ProcedureByteSource final : public ByteSource {
public:
    // `pending` is where the slot keeps the string being handed out, for the collector to see.
    ProcedureByteSource(Machine& machine, const Object& procedure, Object* pending) noexcept
        : machine_(machine), procedure_(procedure), pending_(*pending) {}
    int32_t read(uint8_t* buffer, int32_t capacity) noexcept override {
        if (ended_) return 0;
        // A loop, because the first read finds no string yet and later ones may find it used up. A
        // string longer than the buffer is handed out in parts: 100 bytes with a capacity of 64 go
        // out as 64 and then 36, with no call in between.
        while (offset_ >= static_cast<int32_t>(pending_.length)) {
            if (--machine_.operationsLeft < 0) return fail(FLT_NOT_RECOGNISED);
            // Procedures feeding filters whose data another such procedure
            // reads nest on the C stack: only a few levels.
            if (machine_.procedureSourceDepth >= 4) return fail(FLT_NOT_RECOGNISED);
            const int32_t base = machine_.operandCount;
            ++machine_.procedureSourceDepth;
            int32_t status = machine_.callProcedure(procedure_);
            --machine_.procedureSourceDepth;
            if (status != kContinue) return fail(status);
            // The procedure must leave exactly one more object than it found, and that must be a
            // string. Anything else would leave the operand stack out of step for the operator
            // that is reading.
            if (machine_.operandCount != base + 1 || machine_.top().type != ObjectType::String) return fail(FLT_NOT_RECOGNISED);
            // pending_ refers to the slot's sourcePiece, so this assignment is also what keeps the
            // string visible to the collector while it is handed out.
            pending_ = machine_.pop();
            offset_ = 0;
            if (pending_.length == 0) {
                ended_ = true;
                return 0;
            }
        }
        int32_t take = static_cast<int32_t>(pending_.length) - offset_;
        if (take > capacity) take = capacity;
        std::memcpy(buffer, pending_.bytes + offset_, static_cast<size_t>(take));
        offset_ += take;
        lastRead_ = take;
        return take;
    }
    bool unread(int32_t count) noexcept override {
        // Bytes can be given back from the last read only, and once, since lastRead_ is then
        // cleared. The string is still held, so moving the offset back is enough.
        if (count < 0 || count > lastRead_ || count > offset_) return false;
        offset_ -= count;
        lastRead_ = 0;
        return true;
    }

private:
    int32_t fail(int32_t status) noexcept {
        // The first failure is kept with its real status. The filter is told just that the data is
        // bad, because the ByteSource interface carries no evaluator statuses; ended_ keeps the
        // procedure from being called again.
        if (!machine_.sourceFailed) {
            machine_.sourceFailed = true;
            machine_.sourceFailure = status;
        }
        ended_ = true;
        return FLT_ERR_FORMAT;
    }

    Machine& machine_;
    Object procedure_;
    Object& pending_;
    int32_t offset_ = 0;
    int32_t lastRead_ = 0;
    bool ended_ = false;
};

// Sources are constructed in place inside their slot, without an allocation. A source type that
// outgrows the space must stop the build here, as it would overwrite the fields behind it.
static_assert(sizeof(ProcedureByteSource) <= sizeof(FilterSlot::upstreamPlace), "a procedure source fits its slot");
static_assert(sizeof(StringByteSource) <= sizeof(FilterSlot::upstreamPlace), "a string source fits its slot");
static_assert(sizeof(StreamByteSource) <= sizeof(FilterSlot::upstreamPlace), "a stream source fits its slot");

}  // namespace

bool Machine::markReachableSlots(bool* reachable) noexcept {
    // Work through what the stacks, the dictionaries and the image being read
    // hold, without recursion: a fixed worklist, dictionaries stamped so that
    // each is visited once, and a bound on the steps (charged to the budget).
    constexpr int32_t kWorklist = 2048;
    constexpr int64_t kMostSteps = 2'000'000;
    Object work[kWorklist];
    int32_t pending = 0;
    int64_t steps = 0;
    // A new stamp makes all dictionaries unvisited at once, with nothing to clear.
    ++sweepStamp;
    bool complete = true;
    auto add = [&](const Object& o) {
        if (o.type == ObjectType::File) {
            int32_t slot = slotOf(o);
            if (slot > 0) reachable[slot] = true;
        } else if (o.type == ObjectType::Array || o.type == ObjectType::Dictionary) {
            if (o.type == ObjectType::Dictionary) {
                if (o.dictionary->visitStamp == sweepStamp) return;
                o.dictionary->visitStamp = sweepStamp;
            }
            // With the list full the whole answer is given up. Going on without this object could
            // miss a file inside it, and the slot would be released under a program that still
            // uses it.
            if (pending >= kWorklist) {
                complete = false;
                return;
            }
            work[pending++] = o;
        }
    };
    for (int32_t at = 0; at < operandCount; ++at) add(operands[at]);
    for (int32_t at = 0; at < dictionaryCount; ++at) {
        Object d;
        d.type = ObjectType::Dictionary;
        d.dictionary = dictionaries[at];
        add(d);
    }
    for (int32_t at = 0; at < frameCount; ++at) {
        add(frames[at].body);
        add(frames[at].subject);
    }
    for (int32_t at = 0; at <= graphicsDepth; ++at) {
        add(graphicsStates[at].colourSpace);
        add(graphicsStates[at].pattern);
        add(graphicsStates[at].transfer);
    }
    for (int32_t at = 0; at < imageSourceCount; ++at) add(imageSources[at]);
    while (pending > 0 && complete) {
        Object o = work[--pending];
        if (o.type == ObjectType::Array) {
            // Arrays carry no stamp, so one that contains itself is visited again and again until
            // the bound on the steps ends the search.
            for (uint32_t at = 0; at < o.length && complete; ++at) add(o.elements[at]);
            steps += o.length;
        } else {
            Dictionary* d = o.dictionary;
            for (int32_t at = 0; at < d->capacity && complete; ++at) {
                if (d->entries[at].key.type == ObjectType::Null) continue;
                add(d->entries[at].value);
            }
            steps += d->capacity;
        }
        if (steps > kMostSteps) complete = false;
    }
    // The work is charged even when the search gave up, so that a program opening filters in a
    // loop pays for the searches it causes.
    operationsLeft -= steps / 4;
    if (!complete) return false;
    // A reachable filter keeps what it reads from.
    for (int32_t round = 0; round < kFilterSlots; ++round) {
        bool changed = false;
        for (int32_t at = 1; at < kFilterSlots; ++at) {
            int32_t upstream = filterSlots[at].upstreamSlot;
            if (reachable[at] && filterSlots[at].inUse && upstream > 0 && !reachable[upstream]) {
                reachable[upstream] = true;
                changed = true;
            }
        }
        if (!changed) break;
    }
    return true;
}

int32_t Machine::findFreeSlot() noexcept {
    // Slot 0 belongs to the program's file, so the search starts at 1.
    for (int32_t at = 1; at < kFilterSlots; ++at)
        if (!filterSlots[at].inUse) return at;
    // Programs that build filters per row (GIMP) drop them as they go: take
    // back the slots nothing can reach any more, as a collector would.
    if (procedureSourceDepth > 0) return -1;
    bool reachable[kFilterSlots] = {};
    if (!markReachableSlots(reachable)) return -1;
    int32_t reclaimed = -1;
    for (int32_t at = 1; at < kFilterSlots; ++at) {
        if (!filterSlots[at].inUse || reachable[at]) continue;
        // All unreachable slots are released in one go, so the next few filters find room without
        // another search; the lowest of them is the one handed out.
        releaseSlot(at);
        if (reclaimed < 0) reclaimed = at;
    }
    return reclaimed;
}

void Machine::releaseSlot(int32_t at) noexcept {
    FilterSlot& slot = filterSlots[at];
    // The filter reads from the source, so it is closed before the source is destroyed. The source
    // was constructed in place, hence the explicit destructor call and no free.
    closeDecodeFilter(slot.filter);
    slot.filter = nullptr;
    slot.stream.release();
    if (slot.upstream != nullptr) slot.upstream->~ByteSource();
    slot.upstream = nullptr;
    slot.inUse = false;
    slot.upstreamSlot = -1;
    slot.data = slot.source = slot.sourcePiece = Object{};
    // File objects the program still holds for this slot no longer match from here on.
    ++slot.generation;
}

int32_t Machine::paintPattern() noexcept {
    Object pattern = graphics().pattern;
    // Patterns do not nest: a PaintProc that itself paints with a pattern gets no second level.
    // Having nothing to do is not an error here, nor is a pattern without a PaintProc.
    if (pattern.type != ObjectType::Dictionary || paintingPattern) return kContinue;
    Object paint;
    if (!lookupIn(pattern.dictionary, makeNameObject(intern("PaintProc"), false), &paint) ||
        paint.type != ObjectType::Array)
        return kContinue;
    // The PaintProc runs in the pattern space makepattern kept, with a state
    // of its own.
    if (graphicsDepth + 1 >= kGraphicsStateDepth) return kContinue;
    // The depth is kept as a number and put back at the end, so gsaves the PaintProc leaves open
    // are dropped along with its state.
    const int32_t depth = graphicsDepth;
    graphicsStates[depth + 1] = graphicsStates[depth];
    ++graphicsDepth;
    Object space;
    if (lookupIn(pattern.dictionary, makeNameObject(intern("Implementation"), false), &space) &&
        space.type == ObjectType::Array && space.length == 6) {
        // All six entries are tested before any is used, because the program can change this
        // array; with something else in it the CTM stays as it was.
        bool numbers = true;
        for (int32_t at = 0; at < 6; ++at) numbers = numbers && isNumber(space.elements[at]);
        if (numbers)
            for (int32_t at = 0; at < 6; ++at) graphics().matrix[at] = numberValue(space.elements[at]);
    }
    graphics().hasPath = graphics().hasPoint = false;
    paintingPattern = true;
    // The PaintProc expects its own pattern dictionary as operand.
    int32_t status = push(pattern);
    if (status == kContinue) status = callProcedure(paint);
    // Reset whether or not the procedure failed, as is the depth below.
    paintingPattern = false;
    graphicsDepth = depth;
    return status;
}

int32_t Machine::readWholeSource(const Object& source, Object* out) noexcept {
    // A string is returned as it is and shares its bytes with the source; no copy is made. The
    // other kinds of source give a new string.
    if (source.type == ObjectType::String) {
        *out = source;
        out->executable = false;
        return kContinue;
    }
    // Gather into a kernel block that doubles as the data arrives, then keep
    // the bytes in the arena, where strings live.
    uint8_t* gathered = nullptr;
    int32_t capacity = 0;
    int32_t length = 0;
    int32_t status = kContinue;
    auto append = [&](const uint8_t* bytes, int32_t count) -> int32_t {
        // Added in 64 bits so that the sum cannot wrap. Passing this test also guarantees that the
        // growing below ends, since the size stops at kLongestString.
        if (int64_t{length} + count > kLongestString) return FLT_NOT_RECOGNISED;
        if (length + count > capacity) {
            int32_t grown = capacity == 0 ? 4096 : capacity;
            while (grown < length + count) grown = grown > kLongestString / 2 ? kLongestString : grown * 2;
            auto* bigger = static_cast<uint8_t*>(zrAllocate(grown));
            if (bigger == nullptr) return FLT_ERR_MEMORY;
            // The old block stays valid until the new one holds its bytes, so after a refusal
            // gathered can still be freed at the end.
            if (length > 0) std::memcpy(bigger, gathered, static_cast<size_t>(length));
            if (gathered != nullptr) zrFree(gathered);
            gathered = bigger;
            capacity = grown;
        }
        std::memcpy(gathered + length, bytes, static_cast<size_t>(count));
        length += count;
        operationsLeft -= count / 64;
        return kContinue;
    };
    if (source.type == ObjectType::File) {
        BufferedStream* stream = streamOf(source);
        while (stream != nullptr && status == kContinue) {
            // An empty buffer is filled first; data is exhausted only if that added nothing and
            // the buffer is still empty. The error is asked for then, because a broken stream and
            // a finished one look alike up to this point.
            if (stream->available() == 0 && stream->fillMore() == 0 && stream->available() == 0) {
                if (stream->error() != 0) status = stream->error();
                break;
            }
            status = append(stream->data(), stream->available());
            stream->consume(stream->available());
        }
    } else if (source.type == ObjectType::Array && source.executable) {
        while (status == kContinue) {
            if (--operationsLeft < 0) {
                status = FLT_NOT_RECOGNISED;
                break;
            }
            const int32_t base = operandCount;
            status = callProcedure(source);
            if (status != kContinue) break;
            // The same contract as for ProcedureByteSource: one string for each call, and an empty
            // one to end the data.
            if (operandCount != base + 1 || top().type != ObjectType::String) {
                status = FLT_NOT_RECOGNISED;
                break;
            }
            Object piece = pop();
            if (piece.length == 0) break;
            // The bytes are copied at once, so the procedure may fill and return the same string
            // each time.
            status = append(piece.bytes, static_cast<int32_t>(piece.length));
        }
    } else {
        status = FLT_NOT_RECOGNISED;
    }
    if (status == kContinue) {
        // No data at all still gives a valid string of length 0, and gathered is then null and not
        // copied from.
        if (!makeString(length, out)) {
            status = arena.kernelRefused() ? FLT_ERR_MEMORY : FLT_NOT_RECOGNISED;
        } else if (length > 0) {
            std::memcpy(out->bytes, gathered, static_cast<size_t>(length));
        }
    }
    if (gathered != nullptr) zrFree(gathered);
    return status;
}

int32_t Machine::rewindReusable(int32_t at) noexcept {
    FilterSlot& slot = filterSlots[at];
    // Other files can be read once only and are left where they are, which is not an error.
    if (!slot.reusable) return kContinue;
    if (slot.upstream != nullptr) slot.upstream->~ByteSource();
    // The string is kept in slot.data, so starting over is just a new source at its first byte.
    // The stream is opened again as well, since its buffer may hold bytes from the old position.
    slot.upstream = new (slot.upstreamPlace) StringByteSource(slot.data.bytes, static_cast<int32_t>(slot.data.length));
    if (!slot.stream.openSource(slot.upstream, kFilterWindow)) return FLT_ERR_MEMORY;
    return kContinue;
}

int32_t Machine::openFilter(FilterKind kind, bool passThrough, const FilterParameters& parameters, const Object& source,
                            Object* out) noexcept {
    int32_t at = findFreeSlot();
    if (at < 0) {
        noteFailure("the budget of filters (31 open at once) is spent");
        return FLT_NOT_RECOGNISED;
    }
    FilterSlot& slot = filterSlots[at];
    const char* chainBefore = "";
    if (source.type == ObjectType::File) {
        // The source is resolved after findFreeSlot, which may have released slots: a file it took
        // back is noticed here as a handle that no longer matches.
        int32_t upstreamSlot = slotOf(source);
        if (upstreamSlot < 0) return FLT_NOT_RECOGNISED;
        BufferedStream& upstream = upstreamSlot == 0 ? program : filterSlots[upstreamSlot].stream;
        slot.upstream = new (slot.upstreamPlace) StreamByteSource(upstream);
        slot.upstreamSlot = upstreamSlot;
        if (upstreamSlot > 0) chainBefore = filterSlots[upstreamSlot].chain;
    } else if (source.type == ObjectType::String) {
        slot.upstream = new (slot.upstreamPlace) StringByteSource(source.bytes, static_cast<int32_t>(source.length));
        slot.upstreamSlot = -1;
    } else if (source.type == ObjectType::Array && source.executable) {
        // An empty piece makes the source call the procedure at its first read, and not now.
        slot.sourcePiece = Object{};
        slot.upstream = new (slot.upstreamPlace) ProcedureByteSource(*this, source, &slot.sourcePiece);
        slot.upstreamSlot = -1;
    } else {
        return FLT_NOT_RECOGNISED;
    }
    // A string source reads the string's bytes in place, and a procedure source calls back into
    // the program. Keeping the object in the slot is what holds both for the collector.
    slot.source = source;
    slot.filter = nullptr;
    // Undoes the set-up when a later step fails. inUse has not been set yet, so the slot counts as
    // free again straight away.
    auto forget = [&slot] {
        slot.upstream->~ByteSource();
        slot.upstream = nullptr;
        slot.source = slot.sourcePiece = Object{};
        slot.upstreamSlot = -1;
    };
    if (!passThrough) {
        slot.filter = openDecodeFilter(kind, parameters, *slot.upstream);
        if (slot.filter == nullptr) {
            forget();
            return FLT_ERR_MEMORY;
        }
    }
    // Reading goes from the stream to the filter to the source. A pass-through slot has no filter,
    // and the stream reads the source directly.
    if (!slot.stream.openSource(passThrough ? slot.upstream : slot.filter, kFilterWindow)) {
        closeDecodeFilter(slot.filter);
        slot.filter = nullptr;
        forget();
        return FLT_ERR_MEMORY;
    }
    slot.inUse = true;
    slot.passThrough = passThrough;
    // Only a pass-through slot over a string can be read again from the start, which is what
    // rewindReusable does with slot.data.
    slot.reusable = passThrough && source.type == ObjectType::String;
    slot.data = slot.reusable ? source : Object{};
    slot.kind = kind;
    // The chain's names, nearest the file first, for the image description.
    const char* own = passThrough ? "" : filterDisplayName(kind);
    size_t used = 0;
    // A Flate filter over an ASCII85 one gets "ASCII85" + " " + "Flate". The space is left out
    // when either side is empty, so a pass-through slot just repeats the chain before it. Names
    // that do not fit are cut.
    for (const char* part : {chainBefore, (chainBefore[0] != 0 && own[0] != 0) ? " " : "", own}) {
        for (; *part != 0 && used + 1 < sizeof slot.chain; ++part) slot.chain[used++] = *part;
    }
    slot.chain[used] = 0;
    *out = makeFileObject(at);
    return kContinue;
}

// ---- start-up ----------------------------------------------------------------

int32_t Machine::start(int32_t fileHandle, uint32_t startOffset, uint32_t length) noexcept {
    // The table of names comes first, because everything after it interns names. A failure in
    // start is reported as lack of memory, since no text of the program has been read yet.
    if (!growNameSlots()) return FLT_ERR_MEMORY;
    for (int32_t at = 0; at < static_cast<int32_t>(KnownName::Count); ++at) {
        knownNames[at] = intern(kKnownNameTexts[at]);
        if (knownNames[at] < 0) return FLT_ERR_MEMORY;
    }
    Object dictionary;
    Dictionary** permanent[] = {&systemDictionary, &globalDictionary, &userDictionary, &statusDictionary,
                                &errorDictionary, &errorStateDictionary, &fontDirectory};
    for (Dictionary** slot : permanent) {
        if (!makeDictionary(slot == &systemDictionary ? 600 : 64, &dictionary)) return FLT_ERR_MEMORY;
        *slot = dictionary.dictionary;
    }
    // Indices leave gaps: entry n of family f has the index f * kOperatorFamilyCapacity + n
    // however many entries the families have, so the family can be found again by division. When a
    // name occurs twice, the later definition replaces the earlier one.
    for (int32_t family = 0; family < operatorFamilyCount(); ++family) {
        familyEntries[family] = operatorAt(family * kOperatorFamilyCapacity);
        familySizes[family] = static_cast<uint32_t>(operatorFamilySize(family));
        for (int32_t at = 0; at < operatorFamilySize(family); ++at) {
            const int32_t index = family * kOperatorFamilyCapacity + at;
            int32_t name = intern(operatorAt(index)->name);
            if (name < 0) return FLT_ERR_MEMORY;
            Object op;
            op.type = ObjectType::Operator;
            op.executable = true;
            op.operatorIndex = index;
            if (define(systemDictionary, makeNameObject(name, false), op) != kContinue) return FLT_ERR_MEMORY;
        }
    }
    // Has the full 256 places, each filled with .notdef, so a program can index it with any byte.
    if (!makeArray(256, &standardEncoding)) return FLT_ERR_MEMORY;
    int32_t notdef = intern(".notdef");
    for (uint32_t at = 0; at < standardEncoding.length; ++at) standardEncoding.elements[at] = makeNameObject(notdef, false);
    // lookup searches from the highest index down, so what the program defines in userDictionary
    // hides an operator of the same name.
    dictionaries[0] = systemDictionary;
    dictionaries[1] = globalDictionary;
    dictionaries[2] = userDictionary;
    dictionaryCount = 3;
    forgetLookups();
    graphicsStates[0].colourSpace = makeNameObject(known(KnownName::DeviceGray), false);

    // The buffer may grow to the longest string plus a window, which is what lets a string token
    // of that length be scanned as one piece.
    if (!program.openFile(fileHandle, startOffset, length, kProgramWindow, kLongestString + kProgramWindow))
        return FLT_ERR_MEMORY;
    Frame text;
    text.kind = FrameKind::ProgramText;
    // What start-up made lives to the end; collections pay from what the
    // program itself takes.
    arena.takeBytesTaken();
    arena.scheduleCollection();
    return pushFrame(text);
}

int32_t evaluateProgram(int32_t fileHandle, uint32_t start, uint32_t length, ImageSink& sink) noexcept {
    char why[kReasonCapacity];
    return evaluateProgramExplained(fileHandle, start, length, sink, why);
}

int32_t evaluateProgramExplained(int32_t fileHandle, uint32_t start, uint32_t length, ImageSink& sink, char* why,
                                 int64_t operationBudget, int64_t collectionGap, bool fusedProcedures,
                                 EvaluationTrace* trace) noexcept {
    // Set before the first allocation, so the caller has a terminated text on every return. why
    // must have room for kReasonCapacity bytes.
    why[0] = 0;
    void* place = zrAllocate(static_cast<int32_t>(sizeof(Machine)));
    if (place == nullptr) {
        zreps::copyText(why, kReasonCapacity, kKernelOutOfMemory);
        return FLT_ERR_MEMORY;
    }
    // Constructed in a kernel block, so it is ended below by an explicit destructor call followed
    // by zrFree, and the reason has to be copied out before that.
    auto* machine = new (place) Machine(sink);
    machine->operationsLeft = operationBudget;
    machine->arena.setLeastCollectionGap(collectionGap);
    machine->programStart = start;
    machine->fusedProcedures = fusedProcedures;
    int32_t status = machine->start(fileHandle, start, length);
    if (status == kContinue) status = machine->run(0);
    // Called for every outcome, start's failures included, while the streams are still open: the
    // wording depends on where the file's reading stopped.
    machine->noteEnd(status);
    if (trace != nullptr) *trace = EvaluationTrace{machine->operationsLeft, machine->fusedCalls};
    // A reason may have been noted on the way even though the sink got what it wanted; success is
    // reported without one.
    if (status == kImageFinished) machine->reason[0] = 0;
    std::memcpy(why, machine->reason, sizeof machine->reason);
    machine->~Machine();
    zrFree(place);
    // The sink ended this itself, so programEnded is not asked. In the other cases the internal
    // codes are first turned into one the caller knows, and the sink then has the last word, so a
    // program that merely ran out can still count as a success.
    if (status == kImageFinished) return FLT_OK;
    if (status == kContinue || status == kExitLoop || status == kStopped) status = FLT_NOT_RECOGNISED;
    return sink.programEnded(status);
}

}  // namespace zreps::wide
