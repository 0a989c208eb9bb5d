// The bounded evaluator's state: objects, names, dictionaries, the three
// stacks, the graphics state the image operators need, the program's file and
// the filters on it, and the budgets that end a file cleanly when spent.
// Every operator is a handler over this state, listed in its family's table;
// operator_table.cpp registers the families. Nothing here can reach a device,
// a font or the system.
#pragma once

#include "zrepsx32/filters/decode_filter.h"
#include "frame/filter_abi.h"
#include "zrepsx32/language/byte_streams.h"
#include "zrepsx32/language/image_sink.h"
#include "zrepsx32/language/memory_arena.h"
#include "zrepsx32/language/tokenizer.h"

#include <cstdint>

namespace zreps::wide {

// Fixed capacities and budgets.
constexpr int32_t kOperandStackCapacity = 32768;  // glyph lists are built as one << >> of thousands of pairs
constexpr int32_t kFirstOperandCapacity = 256;    // the operand stack doubles from here
constexpr int32_t kDictionaryStackCapacity = 50;
constexpr int32_t kExecutionDepth = 100;
constexpr int32_t kGraphicsStateDepth = 32;
constexpr int64_t kOperationBudget = 50'000'000;
// Each byte an image takes from its data source earns this many operations
// more, so that a program that calls a procedure for every pixel (ImageMagick's
// and GraphicsMagick's packets take 10 to 16 a byte) can paint a picture of any
// size, while a program that paints nothing still ends within the budget above.
// The bytes so earned never outnumber the bytes of the program's file read so
// far: a procedure that hands out the same string again and again earns nothing
// beyond that, so a short file that promises a huge image still ends within
// the budget instead of running as long as the promise.
constexpr int64_t kOperationsPerImageByte = 32;
constexpr int64_t kMemoryBudget = 16 * 1024 * 1024;
// Memory is taken back once nothing reaches it, so the budget above bounds
// what a program holds, not what it makes: making costs operations too, one
// for every this many bytes taken (they are cleared, and cleared again when
// freed), and scanning text other than the program's own file one for every
// this many bytes of a token (a string token decodes its text twice).
constexpr int64_t kAllocatedBytesPerOperation = 16;
constexpr int32_t kTextBytesPerOperation = 4;
constexpr int32_t kLongestString = 4 * 1024 * 1024;
constexpr int32_t kLongestArray = 256 * 1024;
constexpr int32_t kMostNames = 16384;
constexpr int32_t kFirstNameSlots = 2048;  // the operators' names and a short program's own
constexpr int32_t kFilterSlots = 32;
constexpr int32_t kProgramWindow = 64 * 1024;
constexpr int32_t kFilterWindow = 16 * 1024;

// Room for the reason an evaluation ended, terminator included.
constexpr int32_t kReasonCapacity = FLT_REASON_SIZE;
// The reasons of the budgets that several places run into.
constexpr const char* kDepthSpent = "the budget of nesting (100 levels) is spent";
constexpr const char* kOperationsSpent = "the budget of operations is spent";
constexpr const char* kMemorySpent = "the budget of memory (16 MiB) is spent";
constexpr const char* kNamesSpent = "the budget of names (16384) is spent";
constexpr const char* kKernelOutOfMemory = "the kernel has no memory left";

enum class ObjectType : uint8_t { Null, Integer, Real, Boolean, Name, String, Array, Dictionary, Operator, Mark, File, Save, Font };

struct Dictionary;
struct Object;

struct FileReference {
    int32_t slot;  // 0: the program's own file; 1..: a filter slot
    uint32_t generation;
};

struct Object {
    ObjectType type = ObjectType::Null;
    bool executable = false;
    uint8_t markKind = 0;  // Mark: 1 for the mark that opens a procedure being scanned
    uint8_t spare = 0;
    uint32_t length = 0;   // String and Array: elements
    union {
        int64_t bits = 0;
        int32_t integer;
        double real;
        bool boolean;
        int32_t name;
        uint8_t* bytes;
        Object* elements;
        Dictionary* dictionary;
        int32_t operatorIndex;
        FileReference file;
    };
};
static_assert(sizeof(Object) == 16, "objects are two words");

struct DictionaryEntry {
    Object key;    // Null: empty slot
    Object value;
};

struct Dictionary {
    uint32_t visitStamp = 0;  // the last reachability sweep that saw it
    int32_t count = 0;
    int32_t capacity = 0;   // slots, a power of two
    int32_t maxLength = 0;  // what the program asked for
    DictionaryEntry* entries = nullptr;
};

enum class FrameKind : uint8_t { Procedure, ProgramText, FileText, StringText, Repeat, For, Loop, ForAll, Stopped };

struct Frame {
    FrameKind kind = FrameKind::Procedure;
    bool forIntegers = false;
    int32_t index = 0;       // next element, next byte, next forall element
    int32_t count = 0;       // repeat: runs left; text frames: open procedure levels
    Object body;             // procedure or string
    Object subject;          // forall: what is enumerated
    double forValue = 0, forStep = 0, forLimit = 0;
};

struct GraphicsState {
    Object colourSpace;  // a name or an array, as the program set it
    Object pattern;      // the pattern dictionary setpattern chose, or null
    Object transfer;     // the procedure settransfer set, or null
    double matrix[6] = {1, 0, 0, 1, 0, 0};
    // The bounding box, in default user space, of the clip the program set
    // (none: only the page's edge, which cuts nothing here), and of the
    // current path with its current point.
    bool hasClip = false;
    double clip[4] = {};
    bool hasPath = false;
    double path[4] = {};
    bool hasPoint = false;
    double point[2] = {};
};

struct FilterSlot {
    bool inUse = false;
    bool passThrough = false;  // ReusableStreamDecode: the upstream's bytes as they are
    bool reusable = false;     // and read whole when made, so that resetfile can start it again
    Object data;               // what a reusable one holds
    uint32_t generation = 0;
    FilterKind kind = FilterKind::ASCIIHex;
    int32_t upstreamSlot = -1;  // -1: a string
    ByteSource* filter = nullptr;
    ByteSource* upstream = nullptr;  // made in upstreamPlace
    // What the filter reads (a string, a procedure or a file), and the string
    // a procedure gave last, which it is still handing out: what the slot
    // holds of the program's objects.
    Object source;
    Object sourcePiece;
    alignas(8) unsigned char upstreamPlace[64];
    BufferedStream stream;
    char chain[96] = {};  // filter names from the file to this one
};

// Internal outcomes beside the FLT_* codes.
constexpr int32_t kContinue = 1;            // FLT_OK: go on
constexpr int32_t kExitLoop = -1001;        // `exit`
constexpr int32_t kStopped = -1002;         // `stop`
constexpr int32_t kImageFinished = -1003;   // the sink has all it wanted

// Names the evaluator itself looks up, interned once.
enum class KnownName : int32_t {
    ImageType, Width, Height, BitsPerComponent, Decode, ImageMatrix, DataSource, MultipleDataSources,
    DataDict, MaskDict, InterleaveType, DeviceGray, DeviceRGB, DeviceCMYK, Indexed, CIEBasedA, CIEBasedABC,
    Predictor, Colors, Columns, EarlyChange, K, EndOfLine, EncodedByteAlign, EndOfBlock, BlackIs1, Rows,
    ColorTransform, EODCount, EODString, DecodeParms, ReusableStreamDecode, SubFileDecode, Polarity, MaskColor, Count
};

// A procedure body the evaluator runs natively (fused_procedures.cpp): the
// elements of the last procedure found to be one of the known bodies, with
// those of its nested procedures, so that the same body met again is known
// by comparing its bytes, and the names it looks up.
struct FusedShape {
    static constexpr int32_t kMostElements = 34;
    static constexpr int32_t kMostNested = 13;
    static constexpr int32_t kNestedCount = 3;  // the two branches of ifelse and the body of for
    bool known = false;
    uint32_t length = 0;
    Object elements[kMostElements];
    int32_t nestedAt[kNestedCount] = {};
    uint32_t nestedLength[kNestedCount] = {};
    Object nested[kNestedCount][kMostNested];
};

// What a call of a known body found, kept while the image that calls it runs:
// between two of its calls only native code runs (anything else goes through
// the run loop, which forgets this), so the same lookups give the same
// answers and only the data decides.
struct FusedCall {
    bool valid = false;
    Object procedure;  // what the image calls: the body or { name }
    int32_t kind = -1;
    int64_t fixedSteps = 0;  // the steps that do not depend on the data
    BufferedStream* stream = nullptr;
    bool uncompressed = true;
    Object packet;   // DirectClass: color_packet's string; PseudoClass: colormap
    Object byte;     // where indices and run lengths are read into (Null when none is read)
    Object pixels;
    Object three;    // the first branch's number of bytes
    DictionaryEntry* numberPixels = nullptr;  // in the current dictionary, which def replaces
    DictionaryEntry* offset = nullptr;
    DictionaryEntry* colorPacket = nullptr;
};

class Machine;
using OperatorHandler = int32_t (*)(Machine&);

struct OperatorEntry {
    const char* name;
    int8_t operands;  // the least the operator needs on the stack
    OperatorHandler handler;
};

// The operators come in families, one table each, registered through one list
// (operator_table.cpp). An operator object's index is its family's place in
// that list times kOperatorFamilyCapacity plus its place in the family's table.
constexpr int32_t kOperatorFamilyCapacity = 1024;
int32_t operatorFamilyCount() noexcept;
int32_t operatorFamilySize(int32_t family) noexcept;
// The operator `index` names; null for an index that names none.
const OperatorEntry* operatorAt(int32_t index) noexcept;

class Machine {
public:
    Machine(ImageSink& sink) noexcept : arena(kMemoryBudget), sink(sink) {}
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    int32_t start(int32_t fileHandle, uint32_t startOffset, uint32_t length) noexcept;
    // Runs until the execution stack is back at `floor` frames.
    int32_t run(int32_t floor) noexcept;
    // Runs `procedure` to its end and returns (for data and lookup procedures).
    int32_t callProcedure(const Object& procedure) noexcept;
    // Runs `procedure` natively when it is one of the known per-pixel bodies
    // (or a procedure that only names one), with every effect, result and
    // charge the run loop would give it: true with *status set when it did,
    // false, with nothing changed, when the run loop must run it.
    bool runFusedProcedure(const Object& procedure, int32_t* status) noexcept;

    // ---- objects ----
    static Object makeInteger(int32_t value) noexcept { Object o; o.type = ObjectType::Integer; o.integer = value; return o; }
    static Object makeReal(double value) noexcept { Object o; o.type = ObjectType::Real; o.real = value; return o; }
    static Object makeBoolean(bool value) noexcept { Object o; o.type = ObjectType::Boolean; o.boolean = value; return o; }
    static Object makeNameObject(int32_t name, bool executable) noexcept {
        Object o; o.type = ObjectType::Name; o.name = name; o.executable = executable; return o;
    }
    static Object makeMark() noexcept { Object o; o.type = ObjectType::Mark; return o; }
    static Object makeNull() noexcept { return Object{}; }
    static bool isNumber(const Object& o) noexcept { return o.type == ObjectType::Integer || o.type == ObjectType::Real; }
    static double numberValue(const Object& o) noexcept { return o.type == ObjectType::Integer ? o.integer : o.real; }
    bool makeString(int64_t length, Object* out) noexcept;
    bool makeArray(int64_t length, Object* out) noexcept;
    bool makeDictionary(int32_t capacity, Object* out) noexcept;
    Object makeFileObject(int32_t slot) noexcept;

    // ---- names ----
    int32_t intern(const uint8_t* text, int32_t length) noexcept;  // -1 when the table is full
    int32_t intern(const char* text) noexcept;
    int32_t known(KnownName name) const noexcept { return knownNames[static_cast<int32_t>(name)]; }
    const uint8_t* nameText(int32_t name, int32_t* length) const noexcept;
    bool nameIs(const Object& o, KnownName name) const noexcept {
        return o.type == ObjectType::Name && o.name == known(name);
    }

    // ---- dictionaries ----
    bool normaliseKey(const Object& key, Object* out) noexcept;  // strings become names, integral reals integers
    DictionaryEntry* findEntry(Dictionary* dictionary, const Object& key) noexcept;
    bool lookupIn(Dictionary* dictionary, const Object& key, Object* value) noexcept;
    bool lookupKnown(Dictionary* dictionary, KnownName name, Object* value) noexcept;
    int32_t define(Dictionary* dictionary, const Object& key, const Object& value) noexcept;
    bool lookup(const Object& key, Object* value, Dictionary** where = nullptr) noexcept;  // the dictionary stack
    // What the dictionary stack answers for a name is remembered (the entry
    // that holds it) until a key is added to or removed from a dictionary, or
    // the stack changes: only then can a name find another entry. A value
    // changed in place is read anew from the remembered entry.
    void forgetLookups() noexcept { ++lookupStamp; }

    // ---- stacks ----
    int32_t push(const Object& o) noexcept {
        if (operandCount >= operandCapacity) {
            if (int32_t status = reserveOperands(int64_t{operandCount} + 1); status != kContinue) return status;
        }
        operands[operandCount++] = o;
        return kContinue;
    }
    // Makes room for `count` operands in all: the stack starts small and
    // doubles up to kOperandStackCapacity. FLT_NOT_RECOGNISED past that
    // budget, FLT_ERR_MEMORY when the kernel has no room; the reason is noted.
    int32_t reserveOperands(int64_t count) noexcept;
    Object& top(int32_t fromTop = 0) noexcept { return operands[operandCount - 1 - fromTop]; }
    Object pop() noexcept { return operands[--operandCount]; }
    int32_t pushFrame(const Frame& frame) noexcept {
        if (frameCount >= kExecutionDepth) {
            noteFailure(kDepthSpent);
            return FLT_NOT_RECOGNISED;
        }
        frames[frameCount++] = frame;
        return kContinue;
    }
    int32_t executeProcedure(const Object& procedure) noexcept {
        if (procedure.length == 0) return kContinue;
        if (frameCount >= kExecutionDepth) {
            noteFailure(kDepthSpent);
            return FLT_NOT_RECOGNISED;
        }
        Frame& frame = frames[frameCount++];
        frame.kind = FrameKind::Procedure;
        frame.index = 0;
        frame.count = 0;
        frame.body = procedure;
        frame.subject = Object{};
        return kContinue;
    }

    // ---- execution ----
    int32_t execute(const Object& o) noexcept;        // as when the interpreter meets a name's value
    int32_t executeDirect(const Object& o) noexcept {  // as when met in a procedure or the text
        if (o.type == ObjectType::Array || !o.executable) return push(o);  // procedures met directly are data
        if (o.type == ObjectType::Operator) return callOperator(o.operatorIndex);
        if (o.type == ObjectType::Name) return executeName(o);
        return execute(o);
    }
    // An executable name: its value from the dictionary stack, executed.
    int32_t executeName(const Object& name) noexcept {
        const RememberedLookup& remembered = rememberedLookups[static_cast<uint32_t>(name.name) % kRememberedLookups];
        if (remembered.stamp != lookupStamp || remembered.name != name.name) return execute(name);
        const Object value = remembered.entry->value;
        if (!value.executable) return push(value);
        if (value.type == ObjectType::Operator) return callOperator(value.operatorIndex);
        if (value.type == ObjectType::Array) return executeProcedure(value);
        return execute(name);
    }
    int32_t callOperator(int32_t index) noexcept {
        const auto family = static_cast<uint32_t>(index) / kOperatorFamilyCapacity;
        const auto at = static_cast<uint32_t>(index) % kOperatorFamilyCapacity;
        if (family >= kMostOperatorFamilies || at >= familySizes[family]) return FLT_NOT_RECOGNISED;
        const OperatorEntry& entry = familyEntries[family][at];
        const int32_t operandsBefore = operandCount;
        const int32_t refusalsBefore = arena.budgetRefusals();
        int32_t status = FLT_NOT_RECOGNISED;
        if (operandCount >= entry.operands) status = entry.handler(*this);
        if (status == FLT_NOT_RECOGNISED) noteOperatorFailure(entry, operandsBefore, refusalsBefore);
        return status;
    }
    int32_t stepText(Frame& frame) noexcept;
    int32_t objectFromToken(const Token& token, const uint8_t* window, Object* out) noexcept;
    // The step both scans share: one token into a procedure or an object.
    int32_t takeScannedToken(const Token& token, const uint8_t* window, Frame* scan, Object* object,
                             bool* complete) noexcept;
    // Scans one token from a string; -1 at its end, FLT codes on error.
    int32_t scanStringToken(const Object& string, int32_t* consumed, Object* out, bool* found) noexcept;
    // Scans one token from a file, whole procedures included.
    int32_t scanFileToken(int32_t slot, Object* out, bool* found) noexcept;
    int32_t closeProcedure(Frame* owner) noexcept;

    // ---- files ----
    BufferedStream* streamOf(const Object& file) noexcept;  // null for a stale or closed file
    int32_t slotOf(const Object& file) noexcept;            // -1 for a stale one
    int32_t openFilter(FilterKind kind, bool passThrough, const FilterParameters& parameters, const Object& source,
                       Object* out) noexcept;
    int32_t findFreeSlot() noexcept;
    // Reads a data source (file, procedure or string) to its end into a new
    // string, as ReusableStreamDecode does when it is made.
    int32_t readWholeSource(const Object& source, Object* out) noexcept;
    // Starts a reusable stream again from its first byte.
    int32_t rewindReusable(int32_t slot) noexcept;
    // Marks the filter slots that something the program can still reach
    // refers to; false when the sweep could not finish within its bounds.
    bool markReachableSlots(bool* reachable) noexcept;
    // Closes filter slot `at` and makes it free; files that named it are stale.
    void releaseSlot(int32_t at) noexcept;
    // Runs the current pattern's PaintProc once, as a fill with it would.
    int32_t paintPattern() noexcept;

    // ---- memory ----
    // Gives back what the program can no longer reach: the objects nothing
    // leads to from the stacks, the dictionaries, the graphics states, the
    // filters that are reachable, the names and the image being read, and
    // the filters no reachable file names. Only safe where no operator is
    // running (the outermost run loop between two steps): an operator's own
    // locals are not roots. False when it could not run (nothing is freed).
    bool collectGarbage() noexcept;

    // ---- graphics ----
    GraphicsState& graphics() noexcept { return graphicsStates[graphicsDepth]; }

    MemoryArena arena;
    ImageSink& sink;
    int64_t operationsLeft = kOperationBudget;
    int64_t imageBytesCredited = 0;  // image bytes that have earned operations

    // A kernel block that grows as the program pushes: most programs need a
    // few dozen cells, and every page the kernel hands out is written before
    // it is used. Every cell is written by a push before it is read.
    Object* operands = nullptr;
    int32_t operandCapacity = 0;
    int32_t operandCount = 0;
    Dictionary* dictionaries[kDictionaryStackCapacity] = {};
    int32_t dictionaryCount = 0;
    struct RememberedLookup {
        uint64_t stamp = 0;
        int32_t name = -1;
        int32_t depth = 0;  // the place on the dictionary stack where the name was found
        DictionaryEntry* entry = nullptr;
    };
    static constexpr int32_t kRememberedLookups = 256;
    RememberedLookup rememberedLookups[kRememberedLookups];
    uint64_t lookupStamp = 1;
    // Each family's table and size, as operatorAt answers them, for the calls.
    static constexpr int32_t kMostOperatorFamilies = 16;
    const OperatorEntry* familyEntries[kMostOperatorFamilies] = {};
    uint32_t familySizes[kMostOperatorFamilies] = {};
    Frame frames[kExecutionDepth];
    int32_t frameCount = 0;
    int32_t floor = 0;  // frames below belong to an outer run
    int32_t runNesting = 0;  // runs on the C stack: 1 in the outermost one, where collections happen

    // The known bodies are run natively unless this is off (tests compare
    // the two ways of running the same program); how many calls were.
    bool fusedProcedures = true;
    int64_t fusedCalls = 0;
    FusedShape fusedShapes[2];
    FusedCall fusedCall;
    int32_t imageRunNesting = 0;  // the runs on the C stack where the image being read was painted

    GraphicsState graphicsStates[kGraphicsStateDepth];
    int32_t graphicsDepth = 0;

    Dictionary* systemDictionary = nullptr;
    Dictionary* globalDictionary = nullptr;
    Dictionary* userDictionary = nullptr;
    Dictionary* statusDictionary = nullptr;
    Dictionary* errorDictionary = nullptr;
    Dictionary* errorStateDictionary = nullptr;
    Dictionary* fontDirectory = nullptr;
    Object standardEncoding;

    struct NameRecord {
        const uint8_t* text;
        int32_t length;
    };
    NameRecord* nameRecords = nullptr;  // room for nameSlotCount / 2
    int32_t* nameSlots = nullptr;  // hash table of name indexes + 1, 0 for an empty slot
    int32_t nameSlotCount = 0;     // a power of two, at least twice nameCount
    int32_t nameCount = 0;
    int32_t nameRefusals = 0;  // interning refused for a full table
    bool growNameSlots() noexcept;
    int32_t knownNames[static_cast<int32_t>(KnownName::Count)] = {};

    BufferedStream program;
    FilterSlot filterSlots[kFilterSlots];
    bool inImageData = false;
    bool imageBegun = false;  // an image has been offered to the sink
    bool paintingPattern = false;
    Object imageSources[5];  // the image being read (its planes, and a mask's own source): roots for the slot sweep
    int32_t imageSourceCount = 0;
    int32_t procedureSourceDepth = 0;  // procedures running as a filter's source
    bool sourceFailed = false;         // such a procedure ended otherwise than by its data,
    int32_t sourceFailure = 0;         // with this code
    uint32_t sweepStamp = 0;
    // Why the evaluation ended, in words for people: the first failure that
    // was noted wins, since what follows it is only its consequence.
    char reason[kReasonCapacity] = {};
    // Where the program's own text stood (the file offset of the token last
    // taken from it), or -1 before the first.
    int64_t tokenOffset = -1;
    uint32_t programStart = 0;
    // The error a handler named for its failure (raise), for the reason.
    const char* errorName = nullptr;
    // Notes `before`, then `length` bytes of `name`, then `after`, then the
    // byte where the program stood, unless a reason is noted already.
    void noteFailure(const char* before, const uint8_t* name = nullptr, int32_t length = 0, const char* after = "",
                     bool withOffset = true) noexcept;
    // Ends an operator with a named error ("rangecheck", "typecheck", ...).
    int32_t raise(const char* error) noexcept {
        if (errorName == nullptr) errorName = error;
        return FLT_NOT_RECOGNISED;
    }
    // After an allocation failed: the memory budget's reason when it was the
    // budget that refused; the kernel's refusal is FLT_ERR_MEMORY's own.
    int32_t refuseAllocation() noexcept;
    // Notes why the evaluation ended with `status`, when nothing said so yet.
    void noteEnd(int32_t status) noexcept;

private:
    void noteOperatorFailure(const OperatorEntry& entry, int32_t operandsBefore, int32_t refusalsBefore) noexcept;
};

// evaluateProgram, also copying the reason it ended without an image into
// `why` (kReasonCapacity bytes; empty after an image), with an operation
// budget of the caller's (fuzzing uses a small one) and the least memory the
// program takes between two collections (tests and fuzzing collect often).
// With `trace`, also what was left of the operation budget at the end and how
// many procedure calls ran natively; `fusedProcedures` false runs every
// procedure through the run loop (tests compare the two).
struct EvaluationTrace {
    int64_t operationsLeft = 0;
    int64_t fusedCalls = 0;
};
int32_t evaluateProgramExplained(int32_t fileHandle, uint32_t start, uint32_t length, ImageSink& sink, char* why,
                                 int64_t operationBudget = kOperationBudget,
                                 int64_t collectionGap = MemoryArena::kLeastCollectionGap, bool fusedProcedures = true,
                                 EvaluationTrace* trace = nullptr) noexcept;

}  // namespace zreps::wide
