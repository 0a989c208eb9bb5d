// The operand stack's operators: pop, exch, dup, copy (which also copies
// strings, arrays and dictionaries), index, roll, clear, count and the marks.
#include "zrepsx32/language/operator_support.h"

#include <cstring>

namespace zreps::wide {

using namespace operators;

namespace operators {

// Rearranges, counts and copies objects on the operand stack, whose live part is the first
// operandCount slots of the machine's operands array. Mark handling is shared: findMark searches
// downwards for the nearest mark, charges for the slots it passed and returns its index or -1, and
// the clearing and counting operators build on that. It and opClearToMark sit in the operators
// namespace because operators of other families call them. Work that grows with an operand is
// charged through chargeBulk.
int32_t findMark(M& m) noexcept {
    for (int32_t at = m.operandCount - 1; at >= 0; --at) {
        if (m.operands[at].type != ObjectType::Mark) continue;
        chargeBulk(m, m.operandCount - at);
        return at;
    }
    chargeBulk(m, m.operandCount);
    return -1;
}
int32_t opClearToMark(M& m) noexcept {
    int32_t at = findMark(m);
    if (at < 0) return kNo;
    // The mark's own index becomes the new count, so the mark goes along with everything above it.
    m.operandCount = at;
    return kGo;
}

}  // namespace operators

namespace {

bool isType(const Object& o, ObjectType type) noexcept { return o.type == type; }
int32_t opPop(M& m) noexcept { --m.operandCount; return kGo; }
int32_t opExch(M& m) noexcept {
    Object a = m.top(0);
    m.top(0) = m.top(1);
    m.top(1) = a;
    return kGo;
}
int32_t opDup(M& m) noexcept { return m.push(m.top()); }
int32_t opIndex(M& m) noexcept {
    Object n = m.top();
    // The index itself takes one slot, so n must be below operandCount - 1. For a b c 1 index the
    // count is 4, n is 1, and top(2) is b.
    if (!isType(n, ObjectType::Integer) || n.integer < 0 || n.integer >= m.operandCount - 1) return kNo;
    m.top() = m.top(n.integer + 1);
    return kGo;
}
int32_t opRoll(M& m) noexcept {
    if (m.operandCount < 2 || !isType(m.top(0), ObjectType::Integer) || !isType(m.top(1), ObjectType::Integer)) return kNo;
    int32_t shift = m.top(0).integer;
    int32_t count = m.top(1).integer;
    m.operandCount -= 2;
    // Checked after the two arguments are gone, so count is measured against the objects that are
    // left to roll.
    if (count < 0 || count > m.operandCount) return kNo;
    if (count == 0) return kGo;
    chargeBulk(m, count);
    // The remainder keeps the sign of shift in C++, so a negative one is lifted into range: for
    // count 3, a shift of -1 becomes 2.
    shift %= count;
    if (shift < 0) shift += count;
    if (shift == 0) return kGo;
    Object* base = m.operands + m.operandCount - count;
    // Rotate right by `shift` through three reversals, in place.
    auto reverse = [](Object* first, Object* last) {
        while (first < last) {
            Object swap = *first;
            *first++ = *last;
            *last-- = swap;
        }
    };
    // For a b c with shift 1, the first reversal gives c b a, the second leaves c alone, and the
    // third turns b a round to give c a b.
    reverse(base, base + count - 1);
    reverse(base, base + shift - 1);
    reverse(base + shift, base + count - 1);
    return kGo;
}
int32_t opClear(M& m) noexcept { m.operandCount = 0; return kGo; }
// The count is taken before the push, so the result does not include itself.
int32_t opCount(M& m) noexcept { return m.push(M::makeInteger(m.operandCount)); }
int32_t opMark(M& m) noexcept { return m.push(M::makeMark()); }
int32_t opCountToMark(M& m) noexcept {
    int32_t at = findMark(m);
    if (at < 0) return kNo;
    // The extra 1 leaves out the mark: with a mark at 0 and two objects above it, 3 - 0 - 1 gives
    // 2.
    return m.push(M::makeInteger(m.operandCount - at - 1));
}
int32_t opCopy(M& m) noexcept {
    Object top = m.top();
    if (top.type == ObjectType::Integer) {
        int32_t n = top.integer;
        // Each - 1 stands for the count on top, which is removed before the copies are written.
        if (n < 0 || n > m.operandCount - 1 || m.operandCount - 1 + n > kOperandStackCapacity) return kNo;
        // Room is reserved first because the loop below writes slots directly, without push.
        if (int32_t status = m.reserveOperands(int64_t{m.operandCount} - 1 + n); status != kGo) return status;
        --m.operandCount;
        chargeBulk(m, n);
        // The copies land just above their sources. For a b 2 copy, slots 0 and 1 go to slots 2
        // and 3.
        for (int32_t at = 0; at < n; ++at) m.operands[m.operandCount + at] = m.operands[m.operandCount - n + at];
        m.operandCount += n;
        return kGo;
    }
    if (m.operandCount < 2) return kNo;
    Object source = m.top(1);
    if (source.type != top.type) return kNo;
    if (top.type == ObjectType::Dictionary) {
        Dictionary* from = source.dictionary;
        // Charged by capacity, since the loop visits empty slots too; a Null key marks those.
        chargeBulk(m, from->capacity);
        for (int32_t at = 0; at < from->capacity; ++at) {
            if (from->entries[at].key.type == ObjectType::Null) continue;
            int32_t status = m.define(top.dictionary, from->entries[at].key, from->entries[at].value);
            if (status != kGo) return status;
        }
        m.operandCount -= 2;
        return m.push(top);
    }
    // The target may be longer than the source, but not shorter.
    if ((top.type != ObjectType::String && top.type != ObjectType::Array) || source.length > top.length) return kNo;
    chargeBulk(m, source.length);
    // memmove, because the two may be overlapping parts of the same storage.
    if (top.type == ObjectType::String) std::memmove(top.bytes, source.bytes, source.length);
    else std::memmove(static_cast<void*>(top.elements), source.elements, source.length * sizeof(Object));
    m.operandCount -= 2;
    // The result covers just the part written: copying (abc) into a string of 5 bytes returns one
    // of length 3. Bytes past that keep their values.
    top.length = source.length;
    return m.push(top);
}

// copy is listed with 1 operand since its integer form needs no second one in advance; opCopy
// checks for the source itself.
const OperatorEntry kEntries[] = {
    {"pop", 1, opPop}, {"exch", 2, opExch}, {"dup", 1, opDup}, {"copy", 1, opCopy}, {"index", 1, opIndex},
    {"roll", 2, opRoll}, {"clear", 0, opClear}, {"count", 0, opCount}, {"mark", 0, opMark}, {"[", 0, opMark},
    {"<<", 0, opMark}, {"cleartomark", 0, opClearToMark}, {"counttomark", 0, opCountToMark},
};

}  // namespace

// Extern gives the const linkage beyond this file.
extern const OperatorFamily kStackOperators = operatorFamily(kEntries);

}  // namespace zreps::wide
