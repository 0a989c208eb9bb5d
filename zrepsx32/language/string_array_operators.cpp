// Strings and arrays, and the operators on types, attributes and conversions
// (cvi, cvs, type, bind and their kin). Access attributes are not kept.
#include "zrepsx32/language/math_functions.h"
#include "zrepsx32/language/operator_support.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace zreps::wide {

using namespace operators;

namespace {

// Converts objects between types, and builds, reads, writes, slices and searches strings and
// arrays. Operands are copied out of their stack slots, but a string or array object holds a
// pointer to its elements, so writing through a copy changes what other objects with the same
// storage see. Sizes and indexes are checked before storage is touched, and work that grows with
// length is charged to the machine's budget. Conversions with one operand overwrite the top slot,
// while the others drop their operands and push a result.
int32_t opCvi(M& m) noexcept {
    Object a = m.top();
    double value = 0;
    if (a.type == ObjectType::Integer) return kGo;
    if (a.type == ObjectType::Real) {
        value = a.real;
    } else if (a.type == ObjectType::String) {
        bool isReal = false;
        int32_t integer = 0;
        // parseNumber hands back its result in one of two variables, and isReal tells which one to
        // read.
        if (!parseNumber(a.bytes, static_cast<int32_t>(a.length), &isReal, &integer, &value)) return kNo;
        if (!isReal) value = integer;
    } else {
        return kNo;
    }
    // Cuts towards zero, so 3.7 gives 3 and -3.7 gives -3.
    value = std::trunc(value);
    // The range must be tested before the cast, which is undefined for values that do not fit.
    // Written as a negated condition, it refuses NaN too.
    if (!(value >= -2147483648.0 && value <= 2147483647.0)) return kNo;
    m.top() = M::makeInteger(static_cast<int32_t>(value));
    return kGo;
}
int32_t opCvr(M& m) noexcept {
    Object a = m.top();
    if (a.type == ObjectType::Integer) {
        m.top() = M::makeReal(a.integer);
        return kGo;
    }
    if (a.type == ObjectType::Real) return kGo;
    if (a.type != ObjectType::String) return kNo;
    bool isReal = false;
    int32_t integer = 0;
    double value = 0;
    if (!parseNumber(a.bytes, static_cast<int32_t>(a.length), &isReal, &integer, &value)) return kNo;
    // An integer parsed from the text still becomes a real here, so (12) cvr gives 12.0.
    m.top() = M::makeReal(isReal ? value : integer);
    return kGo;
}
int32_t opCvn(M& m) noexcept {
    Object a = m.top();
    if (a.type == ObjectType::Name) return kGo;
    if (a.type != ObjectType::String) return kNo;
    int32_t name = m.intern(a.bytes, static_cast<int32_t>(a.length));
    if (name < 0) return kNo;
    // The name keeps the string's executable flag, so a literal string gives a literal name.
    m.top() = M::makeNameObject(name, a.executable);
    return kGo;
}
// The flag lives in the object on the stack, not in the elements it points to, so other objects
// that share the storage keep their own flag.
int32_t opCvx(M& m) noexcept { m.top().executable = true; return kGo; }
int32_t opCvlit(M& m) noexcept { m.top().executable = false; return kGo; }
int32_t opXcheck(M& m) noexcept { m.top() = M::makeBoolean(m.top().executable); return kGo; }
int32_t opSame(M&) noexcept { return kGo; }

// bind: executable names in the procedure (and the procedures inside it)
// whose value is now an operator become that operator, as the language says.
int32_t opBind(M& m) noexcept {
    Object procedure = m.top();
    // Anything but an executable array passes through unchanged and is not an error.
    if (procedure.type != ObjectType::Array || !procedure.executable) return kGo;
    constexpr int32_t kDeepest = 64;
    // A list of procedures still to visit takes the place of recursion, so nesting in the program
    // cannot deepen the native call stack.
    Object pending[kDeepest];
    int32_t count = 0;
    pending[count++] = procedure;
    // A procedure that holds itself would be visited again and again: a
    // bound number of visits, then bind stops, as binding is only an economy.
    for (int32_t visits = 0; count > 0 && visits < 4096; ++visits) {
        Object array = pending[--count];
        chargeBulk(m, array.length);
        // One operation per visit, so even an empty procedure costs something.
        --m.operationsLeft;
        for (uint32_t at = 0; at < array.length; ++at) {
            Object& element = array.elements[at];
            if (element.type == ObjectType::Array && element.executable) {
                // When the list is full, the inner procedure is left unbound.
                if (count < kDeepest) pending[count++] = element;
                continue;
            }
            if (element.type != ObjectType::Name || !element.executable) continue;
            Object value;
            // The element is a reference into the shared storage, so the procedure on the stack is
            // changed in place. A name whose value is not an operator stays a name.
            if (m.lookup(element, &value) && value.type == ObjectType::Operator) element = value;
        }
    }
    return kGo;
}  // readonly, executeonly, noaccess, bind: access is not kept
const char* typeNameOf(const Object& o) noexcept {
    switch (o.type) {
    case ObjectType::Null: return "nulltype";
    case ObjectType::Integer: return "integertype";
    case ObjectType::Real: return "realtype";
    case ObjectType::Boolean: return "booleantype";
    case ObjectType::Name: return "nametype";
    case ObjectType::String: return "stringtype";
    case ObjectType::Array: return "arraytype";
    case ObjectType::Dictionary: return "dicttype";
    case ObjectType::Operator: return "operatortype";
    case ObjectType::Mark: return "marktype";
    case ObjectType::File: return "filetype";
    case ObjectType::Save: return "savetype";
    case ObjectType::Font: return "fonttype";
    }
    // Reached only if the type holds a value outside the cases above.
    return "nulltype";
}
int32_t opType(M& m) noexcept {
    int32_t name = m.intern(typeNameOf(m.top()));
    if (name < 0) return kNo;
    // The name is pushed executable, as the language defines for type.
    m.top() = M::makeNameObject(name, true);
    return kGo;
}

// The text `cvs` gives for an object, into `out` (at most 64 bytes, or the
// string's or name's own bytes through `text`).
int32_t textOf(M& m, const Object& o, char* out, const uint8_t** text) noexcept {
    *text = reinterpret_cast<const uint8_t*>(out);
    switch (o.type) {
    case ObjectType::Integer: return std::snprintf(out, 64, "%d", o.integer);
    case ObjectType::Real: {
        int32_t length = 0;
        // Whole reals below 1e9 in size keep a decimal point, so 3 is written 3.0 and can be read
        // back as a real. Others use %g with six significant digits: 0.5 stays 0.5, and 1e9
        // becomes 1e+09.
        if (o.real == floorOf(o.real) && std::fabs(o.real) < 1e9) {
            length = std::snprintf(out, 64, "%.1f", o.real);
        } else {
            length = std::snprintf(out, 64, "%g", o.real);
        }
        for (int32_t at = 0; at < length; ++at)
            if (out[at] == ',') out[at] = '.';  // whatever the host's locale
        return length;
    }
    case ObjectType::Boolean: return std::snprintf(out, 64, "%s", o.boolean ? "true" : "false");
    // No copy is made: text points at the string's own bytes, so its length is not bound by the
    // 64-byte buffer.
    case ObjectType::String: *text = o.bytes; return static_cast<int32_t>(o.length);
    case ObjectType::Name: {
        int32_t length = 0;
        *text = m.nameText(o.name, &length);
        return length;
    }
    case ObjectType::Operator: {
        // The name comes from the operator table, so an operator bound into a procedure still
        // prints as its name.
        const char* name = operatorAt(o.operatorIndex)->name;
        *text = reinterpret_cast<const uint8_t*>(name);
        return static_cast<int32_t>(std::strlen(name));
    }
    default: return std::snprintf(out, 64, "%s", "--nostringval--");
    }
}
int32_t opCvs(M& m) noexcept {
    Object target = m.top(0);
    Object value = m.top(1);
    if (target.type != ObjectType::String) return kNo;
    char buffer[64];
    const uint8_t* text = nullptr;
    int32_t length = textOf(m, value, buffer, &text);
    // A target that is too short is refused before a byte is written, with both operands still on
    // the stack.
    if (length < 0 || static_cast<uint32_t>(length) > target.length) return kNo;
    // The value may be a string sharing storage with the target, so the ranges can overlap.
    std::memmove(target.bytes, text, static_cast<size_t>(length));
    m.operandCount -= 2;
    // The result is the filled front of the target: 12 converted into a string of 12 bytes returns
    // one of length 2.
    target.length = static_cast<uint32_t>(length);
    return m.push(target);
}
int32_t opCvrs(M& m) noexcept {
    Object target = m.top(0);
    Object radix = m.top(1);
    Object value = m.top(2);
    if (target.type != ObjectType::String || radix.type != ObjectType::Integer || radix.integer < 2 ||
        radix.integer > 36 || !isNumber(value))
        return kNo;
    // Base 2 is the longest case, and 32 bits give at most 32 digits.
    char digits[40];
    int32_t count = 0;
    if (value.type == ObjectType::Real && !(value.real >= -2147483648.0 && value.real <= 2147483647.0)) return kNo;
    // Negative values are written as their unsigned 32-bit pattern, so -1 in base 16 gives
    // FFFFFFFF. A real loses its fraction first, and the range test above keeps that cast defined.
    uint32_t bits = value.type == ObjectType::Integer ? static_cast<uint32_t>(value.integer)
                                                      : static_cast<uint32_t>(static_cast<int32_t>(value.real));
    // The body runs at least once, so 0 gives the digit 0 and not an empty string.
    do {
        uint32_t digit = bits % static_cast<uint32_t>(radix.integer);
        digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
        bits /= static_cast<uint32_t>(radix.integer);
    } while (bits != 0 && count < 40);
    if (static_cast<uint32_t>(count) > target.length) return kNo;
    // Digits were produced lowest first and are written back in reverse. For 26 in base 16 the
    // buffer holds A then 1, and the target receives 1A.
    for (int32_t at = 0; at < count; ++at) target.bytes[at] = static_cast<uint8_t>(digits[count - 1 - at]);
    m.operandCount -= 3;
    target.length = static_cast<uint32_t>(count);
    return m.push(target);
}

// string and array: replaces the count on the top with a new object of that
// many elements, made by `make` and charged to the budget.
int32_t replaceCountWithNew(M& m, bool (M::*make)(int64_t, Object*) noexcept) noexcept {
    Object n = m.top();
    if (n.type != ObjectType::Integer || n.integer < 0) return kNo;
    Object made;
    // The count is still on the stack if this fails, as its slot is overwritten only at the end.
    if (!(m.*make)(n.integer, &made)) return outOfMemory(m);
    chargeBulk(m, n.integer);
    m.top() = made;
    return kGo;
}
int32_t opString(M& m) noexcept { return replaceCountWithNew(m, &M::makeString); }
int32_t opArray(M& m) noexcept { return replaceCountWithNew(m, &M::makeArray); }
int32_t opLength(M& m) noexcept {
    Object o = m.top();
    int32_t length = 0;
    switch (o.type) {
    case ObjectType::String:
    case ObjectType::Array: length = static_cast<int32_t>(o.length); break;
    // Counts the entries in use, not the capacity the dictionary was made with.
    case ObjectType::Dictionary: length = o.dictionary->count; break;
    case ObjectType::Name: m.nameText(o.name, &length); break;
    default: return kNo;
    }
    m.top() = M::makeInteger(length);
    return kGo;
}
// Reports a specific error for each failure, where many operators here return a plain kNo. The
// operands are dropped only after the value has been found.
int32_t opGet(M& m) noexcept {
    Object key = m.top(0);
    Object o = m.top(1);
    Object value;
    if (o.type == ObjectType::Dictionary) {
        if (!m.lookupIn(o.dictionary, key, &value)) return undefinedKey(m);
    } else if (o.type == ObjectType::String || o.type == ObjectType::Array) {
        if (key.type != ObjectType::Integer) return typeCheck(m);
        // The sign is tested before the cast, which would turn a negative index into a large
        // positive one. An index equal to the length is already out of range.
        if (key.integer < 0 || static_cast<uint32_t>(key.integer) >= o.length) return rangeCheck(m);
        // A string yields the byte as an integer, so (abc) 1 get gives 98.
        value = o.type == ObjectType::String ? M::makeInteger(o.bytes[key.integer]) : o.elements[key.integer];
    } else {
        return typeCheck(m);
    }
    m.operandCount -= 2;
    return m.push(value);
}
int32_t opPut(M& m) noexcept {
    Object value = m.top(0);
    Object key = m.top(1);
    Object o = m.top(2);
    // The three operands go before any check, so a refused put has already consumed them. The
    // copies above stay usable.
    m.operandCount -= 3;
    if (o.type == ObjectType::Dictionary) return m.define(o.dictionary, key, value);
    if (key.type != ObjectType::Integer || key.integer < 0 || static_cast<uint32_t>(key.integer) >= o.length) return kNo;
    if (o.type == ObjectType::Array) {
        o.elements[key.integer] = value;
        return kGo;
    }
    if (o.type == ObjectType::String && value.type == ObjectType::Integer) {
        // Keeps the low eight bits only: 321 is stored as 65.
        o.bytes[key.integer] = static_cast<uint8_t>(value.integer);
        return kGo;
    }
    return kNo;
}
int32_t opGetInterval(M& m) noexcept {
    Object count = m.top(0);
    Object index = m.top(1);
    Object o = m.top(2);
    // The sum is made in 64 bits so that two large integers cannot overflow past the check. An
    // empty interval right at the end is allowed.
    if ((o.type != ObjectType::String && o.type != ObjectType::Array) || !bothIntegers(count, index) ||
        index.integer < 0 || count.integer < 0 || int64_t{index.integer} + count.integer > int64_t{o.length})
        return kNo;
    m.operandCount -= 3;
    Object part = o;  // shares the original's elements, as the language does
    part.length = static_cast<uint32_t>(count.integer);
    // Only the start pointer and length change. For (abcdef) 2 3 getinterval the part starts at c
    // and has length 3, giving cde, and a later put into it alters the original too.
    if (o.type == ObjectType::String) part.bytes = o.bytes + index.integer;
    else part.elements = o.elements + index.integer;
    return m.push(part);
}
int32_t opPutInterval(M& m) noexcept {
    Object source = m.top(0);
    Object index = m.top(1);
    Object target = m.top(2);
    if (source.type != target.type || (target.type != ObjectType::String && target.type != ObjectType::Array) ||
        index.type != ObjectType::Integer || index.integer < 0 ||
        int64_t{index.integer} + source.length > int64_t{target.length})
        return kNo;
    m.operandCount -= 3;
    chargeBulk(m, source.length);
    // The source may be an interval of the target itself, so the move must cope with overlap.
    if (target.type == ObjectType::String) std::memmove(target.bytes + index.integer, source.bytes, source.length);
    else std::memmove(static_cast<void*>(target.elements + index.integer), source.elements, source.length * sizeof(Object));
    return kGo;
}
int32_t opAload(M& m) noexcept {
    Object a = m.pop();
    if (a.type != ObjectType::Array) return kNo;
    // The extra 1 is for the array, which is pushed again above its elements. The sum is widened
    // first so that it cannot overflow.
    if (m.operandCount + static_cast<int64_t>(a.length) + 1 > kOperandStackCapacity) return kNo;
    // The loop below writes slots directly, so they must exist beforehand.
    if (int32_t status = m.reserveOperands(m.operandCount + static_cast<int64_t>(a.length) + 1); status != kGo) return status;
    chargeBulk(m, a.length);
    for (uint32_t at = 0; at < a.length; ++at) m.operands[m.operandCount++] = a.elements[at];
    return m.push(a);
}
int32_t opAstore(M& m) noexcept {
    Object a = m.top();
    // The array decides how many objects are taken, and its own slot is not among those available.
    if (a.type != ObjectType::Array || static_cast<int64_t>(a.length) > m.operandCount - 1) return kNo;
    chargeBulk(m, a.length);
    --m.operandCount;
    m.operandCount -= static_cast<int32_t>(a.length);
    // The count has dropped but the slots still hold their objects until the push below. The
    // deepest one goes to element 0, so 1 2 3 stored in an array of three gives [1 2 3].
    for (uint32_t at = 0; at < a.length; ++at) a.elements[at] = m.operands[m.operandCount + static_cast<int32_t>(at)];
    return m.push(a);
}
int32_t opPackedArray(M& m) noexcept {
    Object n = m.top();
    if (n.type != ObjectType::Integer || n.integer < 0 || n.integer > m.operandCount - 1) return kNo;
    Object a;
    // Made while the operands are still counted, so a failure leaves the stack as it was.
    if (!m.makeArray(n.integer, &a)) return outOfMemory(m);
    --m.operandCount;
    m.operandCount -= n.integer;
    for (int32_t at = 0; at < n.integer; ++at) a.elements[at] = m.operands[m.operandCount + at];
    return m.push(a);
}
int32_t opArrayEnd(M& m) noexcept {
    int32_t at = findMark(m);
    if (at < 0) return kNo;
    // Leaves out the mark. With the mark at index 2 and six objects on the stack, 6 - 2 - 1 gives
    // 3 elements.
    int32_t n = m.operandCount - at - 1;
    Object a;
    if (!m.makeArray(n, &a)) return outOfMemory(m);
    for (int32_t i = 0; i < n; ++i) a.elements[i] = m.operands[at + 1 + i];
    // Drops the mark together with the elements, and the new array takes its place.
    m.operandCount = at;
    return m.push(a);
}
int32_t searchString(M& m, bool anchored) noexcept {
    Object seek = m.top(0);
    Object string = m.top(1);
    if (seek.type != ObjectType::String || string.type != ObjectType::String) return kNo;
    m.operandCount -= 2;
    // The last start at which the sought text still fits, or only 0 when anchored. It is negative
    // if an unanchored search looks for something longer than the string; the length test in the
    // loop covers the anchored case.
    int64_t last = anchored ? 0 : int64_t{string.length} - seek.length;
    for (int64_t at = 0; at <= last && seek.length <= string.length; ++at) {
        // Each position tried costs one operation, plus one per 64 bytes sought, so long searches
        // end once the budget is gone.
        m.operationsLeft -= 1 + seek.length / 64;
        if (m.operationsLeft < 0) return kNo;
        // An empty sought string matches at once, at the first position.
        if (seek.length != 0 && std::memcmp(string.bytes + at, seek.bytes, seek.length) != 0) continue;
        // The parts are views into the original bytes, not copies. Searching (abcabc) for (ca)
        // matches at 2, giving pre (ab), match (ca) and post (bc).
        Object post = string, match = string, pre = string;
        post.bytes = string.bytes + at + seek.length;
        post.length = string.length - static_cast<uint32_t>(at) - seek.length;
        match.bytes = string.bytes + at;
        match.length = seek.length;
        pre.length = static_cast<uint32_t>(at);
        // The push order fixes the result: post lies deepest, then match, then pre for search
        // only, with true on top.
        if (m.push(post) != kGo || m.push(match) != kGo) return kNo;
        if (!anchored && m.push(pre) != kGo) return kNo;
        return m.push(M::makeBoolean(true));
    }
    // Without a match the original string comes back under false.
    if (m.push(string) != kGo) return kNo;
    return m.push(M::makeBoolean(false));
}
int32_t opSearch(M& m) noexcept { return searchString(m, false); }
int32_t opAnchorSearch(M& m) noexcept { return searchString(m, true); }
// These two give fixed answers to the access queries, whatever the operand is.
int32_t opReplaceByFalse(M& m) noexcept { m.top() = M::makeBoolean(false); return kGo; }
int32_t opReplaceByTrue(M& m) noexcept { m.top() = M::makeBoolean(true); return kGo; }

// The closing bracket is listed with 0 operands because opArrayEnd finds its own extent through
// the mark.
const OperatorEntry kEntries[] = {
    {"cvi", 1, opCvi}, {"cvr", 1, opCvr}, {"cvn", 1, opCvn}, {"cvs", 2, opCvs}, {"cvrs", 3, opCvrs}, {"cvx", 1, opCvx},
    {"cvlit", 1, opCvlit}, {"xcheck", 1, opXcheck}, {"type", 1, opType}, {"readonly", 1, opSame},
    {"executeonly", 1, opSame}, {"noaccess", 1, opSame}, {"bind", 1, opBind}, {"rcheck", 1, opReplaceByTrue},
    {"wcheck", 1, opReplaceByTrue}, {"gcheck", 1, opReplaceByFalse}, {"string", 1, opString}, {"array", 1, opArray},
    {"length", 1, opLength}, {"get", 2, opGet}, {"put", 3, opPut}, {"getinterval", 3, opGetInterval},
    {"putinterval", 3, opPutInterval}, {"aload", 1, opAload}, {"astore", 1, opAstore},
    {"packedarray", 1, opPackedArray}, {"]", 0, opArrayEnd}, {"search", 2, opSearch},
    {"anchorsearch", 2, opAnchorSearch},
};

}  // namespace

// Extern lets code outside this file refer to the const.
extern const OperatorFamily kStringArrayOperators = operatorFamily(kEntries);

}  // namespace zreps::wide
