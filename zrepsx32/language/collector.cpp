// Taking back what the program can no longer reach. Programs that paint a
// picture in pieces (tiff2ps's strips, one row each on a wide picture) make a
// dictionary, arrays and filters for every piece and drop them at once; kept
// to the end, ten thousand pieces would hold megabytes. A collection marks
// every object the program can still reach, closes the filters no reachable
// file names, and frees the rest, so that memory stays at what the program
// holds at once.
//
// It runs only between two steps of the outermost run loop, where no
// operator is running: everything the program can reach is then in the
// machine's own state (the stacks, the dictionaries, the graphics states,
// the filters, the names), never in an operator's locals. Marking is
// conservative where that is simpler: a block is kept whole when any part of
// it is reachable (a string that getinterval shares keeps the string it
// shares), and every object of a kept block is marked, so that nothing in a
// block in use ever names freed memory.
#include "zrepsx32/language/machine.h"

#include <initializer_list>

namespace zreps::wide {

namespace {

class Marker {
public:
    explicit Marker(Machine& machine) noexcept : m_(machine) {}

    void object(const Object& o) noexcept {
        switch (o.type) {
        case ObjectType::String: address(o.bytes); break;
        case ObjectType::Array: address(o.elements); break;
        case ObjectType::Dictionary: address(o.dictionary); break;
        case ObjectType::File: slot(o); break;
        default: break;
        }
    }

    void address(const void* at) noexcept {
        Pending block;
        if (!m_.arena.mark(at, &block.kind, &block.payload, &block.size)) return;
        if (pending_ >= kWork) {
            overflowed_ = true;  // found again by the walk over the marked blocks
            return;
        }
        work_[pending_++] = block;
    }

    // Marks what the blocks found lead to, until nothing new is found.
    void finish() noexcept {
        drain();
        while (overflowed_) {
            overflowed_ = false;
            m_.arena.forEachMarked(
                [](void* context, BlockKind kind, uint8_t* payload, uint32_t size) {
                    auto* marker = static_cast<Marker*>(context);
                    marker->scan(kind, payload, size);
                    marker->drain();
                },
                this);
        }
    }

    bool reachable(int32_t slot) const noexcept { return reachable_[slot]; }
    int64_t steps() const noexcept { return steps_; }

private:
    struct Pending {
        BlockKind kind = BlockKind::Bytes;
        uint8_t* payload = nullptr;
        uint32_t size = 0;
    };
    static constexpr int32_t kWork = 1024;

    // A filter that a reachable file names keeps what it reads from.
    void slot(const Object& file) noexcept {
        const int32_t at = m_.slotOf(file);
        if (at <= 0 || reachable_[at]) return;
        reachable_[at] = true;
        const FilterSlot& slot = m_.filterSlots[at];
        object(slot.data);
        object(slot.source);
        object(slot.sourcePiece);
    }

    void scan(BlockKind kind, uint8_t* payload, uint32_t size) noexcept {
        if (kind == BlockKind::Dictionary) {
            ++steps_;
            address(reinterpret_cast<Dictionary*>(payload)->entries);
            return;
        }
        // Array elements, or dictionary entries (a key and a value each).
        const auto* objects = reinterpret_cast<const Object*>(payload);
        const uint32_t count = size / static_cast<uint32_t>(sizeof(Object));
        for (uint32_t at = 0; at < count; ++at) object(objects[at]);
        steps_ += count;
    }

    void drain() noexcept {
        while (pending_ > 0) {
            const Pending block = work_[--pending_];
            scan(block.kind, block.payload, block.size);
        }
    }

    Machine& m_;
    Pending work_[kWork];
    int32_t pending_ = 0;
    bool overflowed_ = false;
    bool reachable_[kFilterSlots] = {};
    int64_t steps_ = 0;
};

}  // namespace

bool Machine::collectGarbage() noexcept {
    // The work is charged to the operation budget like any other: the bytes
    // taken since the last collection and the objects marked.
    operationsLeft -= arena.takeBytesTaken() / kAllocatedBytesPerOperation;
    if (!arena.beginCollection()) {
        arena.scheduleCollection();
        return false;
    }
    Marker marker(*this);
    for (int32_t at = 0; at < operandCount; ++at) {
        marker.object(operands[at]);
        if ((at & 255) == 255) marker.finish();
    }
    for (int32_t at = 0; at < dictionaryCount; ++at) marker.address(dictionaries[at]);
    for (Dictionary* permanent : {systemDictionary, globalDictionary, userDictionary, statusDictionary, errorDictionary,
                                  errorStateDictionary, fontDirectory})
        marker.address(permanent);
    marker.object(standardEncoding);
    marker.finish();
    // Every frame and graphics state, also those above the top: whatever they
    // name stays valid, should anything read them before they are written.
    for (const Frame& frame : frames) {
        marker.object(frame.body);
        marker.object(frame.subject);
    }
    for (const GraphicsState& state : graphicsStates) {
        marker.object(state.colourSpace);
        marker.object(state.pattern);
        marker.object(state.transfer);
    }
    marker.finish();
    for (const Object& source : imageSources) marker.object(source);
    marker.address(nameSlots);
    marker.address(nameRecords);
    marker.finish();
    // Filters nothing reachable names are closed (their kernel buffers go
    // back at once), as running out of slots would close them.
    for (int32_t at = 1; at < kFilterSlots; ++at)
        if (filterSlots[at].inUse && !marker.reachable(at)) releaseSlot(at);
    arena.sweep();
    // The entries the dictionary stack's lookups remember are not roots: none
    // remembered before is used after.
    forgetLookups();
    operationsLeft -= marker.steps() / 4;
    return true;
}

}  // namespace zreps::wide
