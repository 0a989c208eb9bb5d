// Relational, boolean and bitwise operators, and true, false and null.
#include "zrepsx32/language/operator_support.h"

#include <cstring>

namespace zreps::wide {

using namespace operators;

namespace {

// Answers equality, ordering, boolean and bitwise operators by reading operands from the top of
// the stack, dropping them and pushing one result. Equality goes through objectsEqual, which gives
// an answer for any pair of types, while ordering goes through compareOrdered, which can report
// that two objects have no order. One template serves the four orderings and another serves and,
// or and xor, with the variant picked by an integer argument in the table. The functions hold no
// state beyond the machine they are given.
bool bytesEqual(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength) noexcept {
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}
// Tries the widest matches first: numbers across integer and real, then text across strings and
// names, and only then demands equal types. So 1 equals 1.0, and (abc) equals /abc.
bool objectsEqual(M& m, const Object& a, const Object& b) noexcept {
    if (bothIntegers(a, b)) return a.integer == b.integer;
    if (isNumber(a) && isNumber(b)) return number(a) == number(b);
    // Fills in text and length only when it returns true; the caller's variables stay unset for
    // other types.
    auto textOfStringOrName = [&m](const Object& o, const uint8_t** text, uint32_t* length) {
        if (o.type == ObjectType::String) {
            *text = o.bytes;
            *length = o.length;
            return true;
        }
        if (o.type == ObjectType::Name) {
            int32_t nameLength = 0;
            *text = m.nameText(o.name, &nameLength);
            *length = static_cast<uint32_t>(nameLength);
            return true;
        }
        return false;
    };
    const uint8_t *aText, *bText;
    uint32_t aLength, bLength;
    // At least one side must be a string, so two names skip this and are compared by index below,
    // without fetching their text.
    if ((a.type == ObjectType::String || b.type == ObjectType::String) && textOfStringOrName(a, &aText, &aLength) &&
        textOfStringOrName(b, &bText, &bLength))
        return bytesEqual(aText, aLength, bText, bLength);
    if (a.type != b.type) return false;
    switch (a.type) {
    case ObjectType::Null:
    case ObjectType::Mark: return true;
    case ObjectType::Boolean: return a.boolean == b.boolean;
    case ObjectType::Name: return a.name == b.name;
    case ObjectType::Operator: return a.operatorIndex == b.operatorIndex;
    case ObjectType::File: return a.file.slot == b.file.slot && a.file.generation == b.file.generation;
    // Other types match on their stored bits and length; elements are not visited.
    default: return a.bits == b.bits && a.length == b.length;
    }
}
int32_t opEq(M& m) noexcept {
    // Compared before the count drops, because the push below reuses the operands' slots.
    bool equal = objectsEqual(m, m.top(1), m.top(0));
    m.operandCount -= 2;
    return m.push(M::makeBoolean(equal));
}
int32_t opNe(M& m) noexcept {
    bool equal = objectsEqual(m, m.top(1), m.top(0));
    m.operandCount -= 2;
    return m.push(M::makeBoolean(!equal));
}

// -1, 0, 1 for numbers or strings; 2 when they cannot be ordered.
int32_t compareOrdered(const Object& a, const Object& b) noexcept {
    if (isNumber(a) && isNumber(b)) return number(a) < number(b) ? -1 : (number(a) > number(b) ? 1 : 0);
    if (a.type == ObjectType::String && b.type == ObjectType::String) {
        uint32_t shorter = a.length < b.length ? a.length : b.length;
        // Bytes compare as unsigned values over the common length. When that part is equal the
        // shorter string sorts first, so (ab) comes before (abc).
        int result = shorter == 0 ? 0 : std::memcmp(a.bytes, b.bytes, shorter);
        if (result != 0) return result < 0 ? -1 : 1;
        return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
    }
    return 2;
}
// Relation 0 is gt, 1 is ge, 2 is lt and anything else is le, matching the table below.
template <int Relation>
int32_t opCompare(M& m) noexcept {
    int32_t order = compareOrdered(m.top(1), m.top(0));
    // Refused before the operands are dropped, so they are still on the stack.
    if (order == 2) return kNo;
    m.operandCount -= 2;
    bool result = Relation == 0 ? order > 0 : Relation == 1 ? order >= 0 : Relation == 2 ? order < 0 : order <= 0;
    return m.push(M::makeBoolean(result));
}
// Kind 0 is and, 1 is or, anything else is xor. Two booleans give a boolean; two integers work bit
// by bit, so 12 and 10 give 8, 14 and 6. A mixed pair is refused.
template <int Kind>
int32_t opLogical(M& m) noexcept {
    Object b = m.top(0);
    Object a = m.top(1);
    m.operandCount -= 2;
    if (a.type == ObjectType::Boolean && b.type == ObjectType::Boolean) {
        bool r = Kind == 0 ? (a.boolean && b.boolean) : Kind == 1 ? (a.boolean || b.boolean) : (a.boolean != b.boolean);
        return m.push(M::makeBoolean(r));
    }
    if (bothIntegers(a, b)) {
        int32_t r = Kind == 0 ? (a.integer & b.integer) : Kind == 1 ? (a.integer | b.integer) : (a.integer ^ b.integer);
        return m.push(M::makeInteger(r));
    }
    return kNo;
}
// Changes the operand in its slot: a boolean flips, and an integer has its bits inverted, so 5
// becomes -6.
int32_t opNot(M& m) noexcept {
    Object& a = m.top();
    if (a.type == ObjectType::Boolean) a.boolean = !a.boolean;
    else if (a.type == ObjectType::Integer) a.integer = ~a.integer;
    else return kNo;
    return kGo;
}
int32_t opBitshift(M& m) noexcept {
    Object shift = m.top(0);
    Object value = m.top(1);
    if (!bothIntegers(value, shift)) return kNo;
    m.operandCount -= 2;
    // Unsigned, so a right shift fills with zeros: -1 shifted by -28 gives 15.
    auto bits = static_cast<uint32_t>(value.integer);
    // C++ leaves shifts of 32 or more on a 32-bit value undefined, so these give 0 here. The test
    // also keeps the negation below from overflowing.
    if (shift.integer >= 32 || shift.integer <= -32) bits = 0;
    else if (shift.integer >= 0) bits <<= shift.integer;
    else bits >>= -shift.integer;
    return m.push(M::makeInteger(static_cast<int32_t>(bits)));
}
int32_t opTrue(M& m) noexcept { return m.push(M::makeBoolean(true)); }
int32_t opFalse(M& m) noexcept { return m.push(M::makeBoolean(false)); }
int32_t opNull(M& m) noexcept { return m.push(M::makeNull()); }

// The number is the operand count. The functions read that many without checking the depth
// themselves, so it must match what they use.
const OperatorEntry kEntries[] = {
    {"eq", 2, opEq}, {"ne", 2, opNe}, {"gt", 2, opCompare<0>}, {"ge", 2, opCompare<1>}, {"lt", 2, opCompare<2>},
    {"le", 2, opCompare<3>}, {"and", 2, opLogical<0>}, {"or", 2, opLogical<1>}, {"xor", 2, opLogical<2>},
    {"not", 1, opNot}, {"bitshift", 2, opBitshift}, {"true", 0, opTrue}, {"false", 0, opFalse}, {"null", 0, opNull},
};

}  // namespace

// A const at namespace scope is private to its file unless declared extern.
extern const OperatorFamily kRelationalOperators = operatorFamily(kEntries);

}  // namespace zreps::wide
