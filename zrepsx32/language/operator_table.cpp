// The one table of operators the evaluator knows, each with its name, the
// operands it needs at least and its handler; and the handlers themselves,
// apart from the image operators. A name that is neither here nor defined by
// the program ends the evaluation as "not recognised". Operators that would
// paint, use a font, or reach a device are kept only for their stack effect;
// nothing here opens, writes or deletes a file.
#include "zrepsx32/language/machine.h"

#include "zrepsx32/filters/hex_pairs.h"
#include "frame/filter_abi.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace zreps::wide {

namespace {

using M = Machine;
constexpr int32_t kGo = kContinue;
constexpr int32_t kNo = FLT_NOT_RECOGNISED;
constexpr double kPi = 3.14159265358979323846;

int32_t outOfMemory(M& m) noexcept { return m.arena.kernelRefused() ? FLT_ERR_MEMORY : kNo; }

// Operators whose work grows with their operands' size are charged for it, a
// step for every 64 elements or bytes, so that no loop of them can run long
// on one step's charge.
void chargeBulk(M& m, int64_t units) noexcept { m.operationsLeft -= units / 64; }

bool isType(const Object& o, ObjectType type) noexcept { return o.type == type; }
bool isNumber(const Object& o) noexcept { return M::isNumber(o); }
double number(const Object& o) noexcept { return M::numberValue(o); }

// A real result as the language gives it: an integer when both operands were
// integers and it fits, otherwise a real.
int32_t pushArithmetic(M& m, int64_t value) noexcept {
    if (value >= INT32_MIN && value <= INT32_MAX) return m.push(M::makeInteger(static_cast<int32_t>(value)));
    return m.push(M::makeReal(static_cast<double>(value)));
}

int32_t pushReal(M& m, double value) noexcept {
    if (!std::isfinite(value)) return kNo;  // undefinedresult
    return m.push(M::makeReal(value));
}

// ---- stack ----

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
    if (!isType(n, ObjectType::Integer) || n.integer < 0 || n.integer >= m.operandCount - 1) return kNo;
    m.top() = m.top(n.integer + 1);
    return kGo;
}
int32_t opRoll(M& m) noexcept {
    if (m.operandCount < 2 || !isType(m.top(0), ObjectType::Integer) || !isType(m.top(1), ObjectType::Integer)) return kNo;
    int32_t shift = m.top(0).integer;
    int32_t count = m.top(1).integer;
    m.operandCount -= 2;
    if (count < 0 || count > m.operandCount) return kNo;
    if (count == 0) return kGo;
    chargeBulk(m, count);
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
    reverse(base, base + count - 1);
    reverse(base, base + shift - 1);
    reverse(base + shift, base + count - 1);
    return kGo;
}
int32_t opClear(M& m) noexcept { m.operandCount = 0; return kGo; }
int32_t opCount(M& m) noexcept { return m.push(M::makeInteger(m.operandCount)); }
int32_t opMark(M& m) noexcept { return m.push(M::makeMark()); }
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
    m.operandCount = at;
    return kGo;
}
int32_t opCountToMark(M& m) noexcept {
    int32_t at = findMark(m);
    if (at < 0) return kNo;
    return m.push(M::makeInteger(m.operandCount - at - 1));
}

// ---- arithmetic ----

int32_t binaryNumbers(M& m, Object* a, Object* b) noexcept {
    *b = m.top(0);
    *a = m.top(1);
    if (!isNumber(*a) || !isNumber(*b)) return kNo;
    m.operandCount -= 2;
    return kGo;
}
bool bothIntegers(const Object& a, const Object& b) noexcept {
    return a.type == ObjectType::Integer && b.type == ObjectType::Integer;
}
int32_t opAdd(M& m) noexcept {
    Object a, b;
    if (binaryNumbers(m, &a, &b) != kGo) return kNo;
    if (bothIntegers(a, b)) return pushArithmetic(m, int64_t{a.integer} + b.integer);
    return pushReal(m, number(a) + number(b));
}
int32_t opSub(M& m) noexcept {
    Object a, b;
    if (binaryNumbers(m, &a, &b) != kGo) return kNo;
    if (bothIntegers(a, b)) return pushArithmetic(m, int64_t{a.integer} - b.integer);
    return pushReal(m, number(a) - number(b));
}
int32_t opMul(M& m) noexcept {
    Object a, b;
    if (binaryNumbers(m, &a, &b) != kGo) return kNo;
    if (bothIntegers(a, b)) return pushArithmetic(m, int64_t{a.integer} * b.integer);
    return pushReal(m, number(a) * number(b));
}
int32_t opDiv(M& m) noexcept {
    Object a, b;
    if (binaryNumbers(m, &a, &b) != kGo || number(b) == 0) return kNo;
    return pushReal(m, number(a) / number(b));
}
int32_t opIdiv(M& m) noexcept {
    Object a, b;
    if (binaryNumbers(m, &a, &b) != kGo || !bothIntegers(a, b) || b.integer == 0) return kNo;
    return pushArithmetic(m, int64_t{a.integer} / b.integer);
}
int32_t opMod(M& m) noexcept {
    Object a, b;
    if (binaryNumbers(m, &a, &b) != kGo || !bothIntegers(a, b) || b.integer == 0) return kNo;
    return pushArithmetic(m, int64_t{a.integer} % b.integer);
}
int32_t opNeg(M& m) noexcept {
    Object a = m.pop();
    if (a.type == ObjectType::Integer) return pushArithmetic(m, -int64_t{a.integer});
    if (a.type == ObjectType::Real) return pushReal(m, -a.real);
    return kNo;
}
int32_t opAbs(M& m) noexcept {
    Object a = m.pop();
    if (a.type == ObjectType::Integer) return pushArithmetic(m, a.integer < 0 ? -int64_t{a.integer} : a.integer);
    if (a.type == ObjectType::Real) return pushReal(m, std::fabs(a.real));
    return kNo;
}
template <int Kind>
int32_t opRounding(M& m) noexcept {
    Object a = m.top();
    if (a.type == ObjectType::Integer) return kGo;
    if (a.type != ObjectType::Real) return kNo;
    double value = a.real;
    switch (Kind) {
    case 0: value = std::ceil(value); break;
    case 1: value = std::floor(value); break;
    case 2: value = std::floor(value + 0.5); break;
    default: value = std::trunc(value); break;
    }
    m.top() = M::makeReal(value);
    return kGo;
}
int32_t unaryReal(M& m, double* value) noexcept {
    Object a = m.pop();
    if (!isNumber(a)) return kNo;
    *value = number(a);
    return kGo;
}
int32_t opSqrt(M& m) noexcept {
    double v;
    if (unaryReal(m, &v) != kGo || v < 0) return kNo;
    return pushReal(m, std::sqrt(v));
}
int32_t opCos(M& m) noexcept {
    double v;
    if (unaryReal(m, &v) != kGo) return kNo;
    return pushReal(m, std::cos(v * kPi / 180));
}
int32_t opSin(M& m) noexcept {
    double v;
    if (unaryReal(m, &v) != kGo) return kNo;
    return pushReal(m, std::sin(v * kPi / 180));
}
int32_t opLn(M& m) noexcept {
    double v;
    if (unaryReal(m, &v) != kGo || v <= 0) return kNo;
    return pushReal(m, std::log(v));
}
int32_t opLog(M& m) noexcept {
    double v;
    if (unaryReal(m, &v) != kGo || v <= 0) return kNo;
    return pushReal(m, std::log10(v));
}
int32_t opAtan(M& m) noexcept {
    Object a, b;
    if (binaryNumbers(m, &a, &b) != kGo || (number(a) == 0 && number(b) == 0)) return kNo;
    double degrees = std::atan2(number(a), number(b)) * 180 / kPi;
    if (degrees < 0) degrees += 360;
    return pushReal(m, degrees);
}
int32_t opExp(M& m) noexcept {
    Object a, b;
    if (binaryNumbers(m, &a, &b) != kGo) return kNo;
    return pushReal(m, std::pow(number(a), number(b)));
}
int32_t opRand(M& m) noexcept { return m.push(M::makeInteger(12345)); }
int32_t opSrand(M& m) noexcept { --m.operandCount; return kGo; }

// ---- conversions and types ----

int32_t opCvi(M& m) noexcept {
    Object a = m.top();
    double value = 0;
    if (a.type == ObjectType::Integer) return kGo;
    if (a.type == ObjectType::Real) {
        value = a.real;
    } else if (a.type == ObjectType::String) {
        bool isReal = false;
        int32_t integer = 0;
        if (!parseNumber(a.bytes, static_cast<int32_t>(a.length), &isReal, &integer, &value)) return kNo;
        if (!isReal) value = integer;
    } else {
        return kNo;
    }
    value = std::trunc(value);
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
    m.top() = M::makeReal(isReal ? value : integer);
    return kGo;
}
int32_t opCvn(M& m) noexcept {
    Object a = m.top();
    if (a.type == ObjectType::Name) return kGo;
    if (a.type != ObjectType::String) return kNo;
    int32_t name = m.intern(a.bytes, static_cast<int32_t>(a.length));
    if (name < 0) return kNo;
    m.top() = M::makeNameObject(name, a.executable);
    return kGo;
}
int32_t opCvx(M& m) noexcept { m.top().executable = true; return kGo; }
int32_t opCvlit(M& m) noexcept { m.top().executable = false; return kGo; }
int32_t opXcheck(M& m) noexcept { m.top() = M::makeBoolean(m.top().executable); return kGo; }
int32_t opSame(M&) noexcept { return kGo; }

// bind: executable names in the procedure (and the procedures inside it)
// whose value is now an operator become that operator, as the language says.
int32_t opBind(M& m) noexcept {
    Object procedure = m.top();
    if (procedure.type != ObjectType::Array || !procedure.executable) return kGo;
    constexpr int32_t kDeepest = 64;
    Object pending[kDeepest];
    int32_t count = 0;
    pending[count++] = procedure;
    // A procedure that holds itself would be visited again and again: a
    // bound number of visits, then bind stops, as binding is only an economy.
    for (int32_t visits = 0; count > 0 && visits < 4096; ++visits) {
        Object array = pending[--count];
        chargeBulk(m, array.length);
        --m.operationsLeft;
        for (uint32_t at = 0; at < array.length; ++at) {
            Object& element = array.elements[at];
            if (element.type == ObjectType::Array && element.executable) {
                if (count < kDeepest) pending[count++] = element;
                continue;
            }
            if (element.type != ObjectType::Name || !element.executable) continue;
            Object value;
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
    return "nulltype";
}
int32_t opType(M& m) noexcept {
    int32_t name = m.intern(typeNameOf(m.top()));
    if (name < 0) return kNo;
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
        if (o.real == std::floor(o.real) && std::fabs(o.real) < 1e9) {
            length = std::snprintf(out, 64, "%.1f", o.real);
        } else {
            length = std::snprintf(out, 64, "%g", o.real);
        }
        for (int32_t at = 0; at < length; ++at)
            if (out[at] == ',') out[at] = '.';  // whatever the host's locale
        return length;
    }
    case ObjectType::Boolean: return std::snprintf(out, 64, "%s", o.boolean ? "true" : "false");
    case ObjectType::String: *text = o.bytes; return static_cast<int32_t>(o.length);
    case ObjectType::Name: {
        int32_t length = 0;
        *text = m.nameText(o.name, &length);
        return length;
    }
    case ObjectType::Operator: {
        int32_t count = 0;
        const OperatorEntry* table = operatorTable(&count);
        const char* name = table[o.operatorIndex].name;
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
    if (length < 0 || static_cast<uint32_t>(length) > target.length) return kNo;
    std::memmove(target.bytes, text, static_cast<size_t>(length));
    m.operandCount -= 2;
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
    char digits[40];
    int32_t count = 0;
    if (value.type == ObjectType::Real && !(value.real >= -2147483648.0 && value.real <= 2147483647.0)) return kNo;
    uint32_t bits = value.type == ObjectType::Integer ? static_cast<uint32_t>(value.integer)
                                                      : static_cast<uint32_t>(static_cast<int32_t>(value.real));
    do {
        uint32_t digit = bits % static_cast<uint32_t>(radix.integer);
        digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
        bits /= static_cast<uint32_t>(radix.integer);
    } while (bits != 0 && count < 40);
    if (static_cast<uint32_t>(count) > target.length) return kNo;
    for (int32_t at = 0; at < count; ++at) target.bytes[at] = static_cast<uint8_t>(digits[count - 1 - at]);
    m.operandCount -= 3;
    target.length = static_cast<uint32_t>(count);
    return m.push(target);
}

// ---- relational and boolean ----

bool bytesEqual(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength) noexcept {
    return aLength == bLength && (aLength == 0 || std::memcmp(a, b, aLength) == 0);
}
bool objectsEqual(M& m, const Object& a, const Object& b) noexcept {
    if (isNumber(a) && isNumber(b)) return number(a) == number(b);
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
    default: return a.bits == b.bits && a.length == b.length;
    }
}
int32_t opEq(M& m) noexcept {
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
        int result = shorter == 0 ? 0 : std::memcmp(a.bytes, b.bytes, shorter);
        if (result != 0) return result < 0 ? -1 : 1;
        return a.length < b.length ? -1 : (a.length > b.length ? 1 : 0);
    }
    return 2;
}
template <int Relation>
int32_t opCompare(M& m) noexcept {
    int32_t order = compareOrdered(m.top(1), m.top(0));
    if (order == 2) return kNo;
    m.operandCount -= 2;
    bool result = Relation == 0 ? order > 0 : Relation == 1 ? order >= 0 : Relation == 2 ? order < 0 : order <= 0;
    return m.push(M::makeBoolean(result));
}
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
    auto bits = static_cast<uint32_t>(value.integer);
    if (shift.integer >= 32 || shift.integer <= -32) bits = 0;
    else if (shift.integer >= 0) bits <<= shift.integer;
    else bits >>= -shift.integer;
    return m.push(M::makeInteger(static_cast<int32_t>(bits)));
}
int32_t opTrue(M& m) noexcept { return m.push(M::makeBoolean(true)); }
int32_t opFalse(M& m) noexcept { return m.push(M::makeBoolean(false)); }
int32_t opNull(M& m) noexcept { return m.push(M::makeNull()); }

// ---- dictionaries ----

int32_t pushDictionary(M& m, Dictionary* dictionary) noexcept {
    Object o;
    o.type = ObjectType::Dictionary;
    o.dictionary = dictionary;
    return m.push(o);
}
int32_t opDict(M& m) noexcept {
    Object n = m.pop();
    if (n.type != ObjectType::Integer || n.integer < 0) return kNo;
    Object d;
    if (!m.makeDictionary(n.integer, &d)) return outOfMemory(m);
    return m.push(d);
}
int32_t opBegin(M& m) noexcept {
    Object d = m.pop();
    if (d.type != ObjectType::Dictionary || m.dictionaryCount >= kDictionaryStackCapacity) return kNo;
    m.dictionaries[m.dictionaryCount++] = d.dictionary;
    return kGo;
}
int32_t opEnd(M& m) noexcept {
    if (m.dictionaryCount <= 3) return kNo;
    --m.dictionaryCount;
    return kGo;
}
int32_t opDef(M& m) noexcept {
    Object value = m.top(0);
    Object key = m.top(1);
    m.operandCount -= 2;
    int32_t status = m.define(m.dictionaries[m.dictionaryCount - 1], key, value);
    return status == kGo ? kGo : (status == kNo ? outOfMemory(m) : status);
}
int32_t opLoad(M& m) noexcept {
    Object value;
    if (!m.lookup(m.top(), &value)) return kNo;
    m.top() = value;
    return kGo;
}
int32_t opStore(M& m) noexcept {
    Object value = m.top(0);
    Object key = m.top(1);
    m.operandCount -= 2;
    Object old;
    Dictionary* where = nullptr;
    if (!m.lookup(key, &old, &where)) where = m.dictionaries[m.dictionaryCount - 1];
    return m.define(where, key, value);
}
int32_t opKnown(M& m) noexcept {
    Object key = m.top(0);
    Object d = m.top(1);
    if (d.type != ObjectType::Dictionary) return kNo;
    m.operandCount -= 2;
    Object value;
    return m.push(M::makeBoolean(m.lookupIn(d.dictionary, key, &value)));
}
int32_t opWhere(M& m) noexcept {
    Object key = m.pop();
    Object value;
    Dictionary* where = nullptr;
    if (!m.lookup(key, &value, &where)) return m.push(M::makeBoolean(false));
    if (pushDictionary(m, where) != kGo) return kNo;
    return m.push(M::makeBoolean(true));
}
int32_t opUndef(M& m) noexcept {
    Object key = m.top(0);
    Object d = m.top(1);
    if (d.type != ObjectType::Dictionary) return kNo;
    m.operandCount -= 2;
    Object normal;
    if (!m.normaliseKey(key, &normal)) return kNo;
    Dictionary* dictionary = d.dictionary;
    DictionaryEntry* entry = m.findEntry(dictionary, normal);
    if (entry->key.type == ObjectType::Null) return kGo;
    // Linear probing: close the gap by moving later entries of the run back.
    const int32_t mask = dictionary->capacity - 1;
    auto hole = static_cast<int32_t>(entry - dictionary->entries);
    dictionary->entries[hole] = DictionaryEntry{};
    --dictionary->count;
    int32_t next = (hole + 1) & mask;
    while (dictionary->entries[next].key.type != ObjectType::Null) {
        DictionaryEntry moved = dictionary->entries[next];
        dictionary->entries[next] = DictionaryEntry{};
        *m.findEntry(dictionary, moved.key) = moved;
        next = (next + 1) & mask;
    }
    return kGo;
}
int32_t opCurrentDict(M& m) noexcept { return pushDictionary(m, m.dictionaries[m.dictionaryCount - 1]); }
int32_t opCountDictStack(M& m) noexcept { return m.push(M::makeInteger(m.dictionaryCount)); }
int32_t opClearDictStack(M& m) noexcept { m.dictionaryCount = 3; return kGo; }
int32_t opSystemDict(M& m) noexcept { return pushDictionary(m, m.systemDictionary); }
int32_t opUserDict(M& m) noexcept { return pushDictionary(m, m.userDictionary); }
int32_t opGlobalDict(M& m) noexcept { return pushDictionary(m, m.globalDictionary); }
int32_t opStatusDict(M& m) noexcept { return pushDictionary(m, m.statusDictionary); }
int32_t opErrorDict(M& m) noexcept { return pushDictionary(m, m.errorDictionary); }
int32_t opErrorState(M& m) noexcept { return pushDictionary(m, m.errorStateDictionary); }
int32_t opFontDirectory(M& m) noexcept { return pushDictionary(m, m.fontDirectory); }
int32_t opNewEmptyDictionary(M& m) noexcept {
    Object d;
    if (!m.makeDictionary(4, &d)) return outOfMemory(m);
    return m.push(d);
}
int32_t opStandardEncoding(M& m) noexcept { return m.push(m.standardEncoding); }
int32_t opMaxLength(M& m) noexcept {
    Object d = m.top();
    if (d.type != ObjectType::Dictionary) return kNo;
    int32_t most = d.dictionary->maxLength > d.dictionary->count ? d.dictionary->maxLength : d.dictionary->count;
    m.top() = M::makeInteger(most);
    return kGo;
}

// ---- composite objects ----

// string and array: replaces the count on the top with a new object of that
// many elements, made by `make` and charged to the budget.
int32_t replaceCountWithNew(M& m, bool (M::*make)(int64_t, Object*) noexcept) noexcept {
    Object n = m.top();
    if (n.type != ObjectType::Integer || n.integer < 0) return kNo;
    Object made;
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
    case ObjectType::Dictionary: length = o.dictionary->count; break;
    case ObjectType::Name: m.nameText(o.name, &length); break;
    default: return kNo;
    }
    m.top() = M::makeInteger(length);
    return kGo;
}
int32_t opGet(M& m) noexcept {
    Object key = m.top(0);
    Object o = m.top(1);
    Object value;
    if (o.type == ObjectType::Dictionary) {
        if (!m.lookupIn(o.dictionary, key, &value)) return kNo;
    } else if (o.type == ObjectType::String || o.type == ObjectType::Array) {
        if (key.type != ObjectType::Integer || key.integer < 0 || static_cast<uint32_t>(key.integer) >= o.length) return kNo;
        value = o.type == ObjectType::String ? M::makeInteger(o.bytes[key.integer]) : o.elements[key.integer];
    } else {
        return kNo;
    }
    m.operandCount -= 2;
    return m.push(value);
}
int32_t opPut(M& m) noexcept {
    Object value = m.top(0);
    Object key = m.top(1);
    Object o = m.top(2);
    m.operandCount -= 3;
    if (o.type == ObjectType::Dictionary) return m.define(o.dictionary, key, value);
    if (key.type != ObjectType::Integer || key.integer < 0 || static_cast<uint32_t>(key.integer) >= o.length) return kNo;
    if (o.type == ObjectType::Array) {
        o.elements[key.integer] = value;
        return kGo;
    }
    if (o.type == ObjectType::String && value.type == ObjectType::Integer) {
        o.bytes[key.integer] = static_cast<uint8_t>(value.integer);
        return kGo;
    }
    return kNo;
}
int32_t opGetInterval(M& m) noexcept {
    Object count = m.top(0);
    Object index = m.top(1);
    Object o = m.top(2);
    if ((o.type != ObjectType::String && o.type != ObjectType::Array) || !bothIntegers(count, index) ||
        index.integer < 0 || count.integer < 0 || int64_t{index.integer} + count.integer > int64_t{o.length})
        return kNo;
    m.operandCount -= 3;
    Object part = o;  // shares the original's elements, as the language does
    part.length = static_cast<uint32_t>(count.integer);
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
    if (target.type == ObjectType::String) std::memmove(target.bytes + index.integer, source.bytes, source.length);
    else std::memmove(static_cast<void*>(target.elements + index.integer), source.elements, source.length * sizeof(Object));
    return kGo;
}
int32_t opCopy(M& m) noexcept {
    Object top = m.top();
    if (top.type == ObjectType::Integer) {
        int32_t n = top.integer;
        if (n < 0 || n > m.operandCount - 1 || m.operandCount - 1 + n > kOperandStackCapacity) return kNo;
        --m.operandCount;
        chargeBulk(m, n);
        for (int32_t at = 0; at < n; ++at) m.operands[m.operandCount + at] = m.operands[m.operandCount - n + at];
        m.operandCount += n;
        return kGo;
    }
    if (m.operandCount < 2) return kNo;
    Object source = m.top(1);
    if (source.type != top.type) return kNo;
    if (top.type == ObjectType::Dictionary) {
        Dictionary* from = source.dictionary;
        chargeBulk(m, from->capacity);
        for (int32_t at = 0; at < from->capacity; ++at) {
            if (from->entries[at].key.type == ObjectType::Null) continue;
            int32_t status = m.define(top.dictionary, from->entries[at].key, from->entries[at].value);
            if (status != kGo) return status;
        }
        m.operandCount -= 2;
        return m.push(top);
    }
    if ((top.type != ObjectType::String && top.type != ObjectType::Array) || source.length > top.length) return kNo;
    chargeBulk(m, source.length);
    if (top.type == ObjectType::String) std::memmove(top.bytes, source.bytes, source.length);
    else std::memmove(static_cast<void*>(top.elements), source.elements, source.length * sizeof(Object));
    m.operandCount -= 2;
    top.length = source.length;
    return m.push(top);
}
int32_t opAload(M& m) noexcept {
    Object a = m.pop();
    if (a.type != ObjectType::Array) return kNo;
    if (m.operandCount + static_cast<int64_t>(a.length) + 1 > kOperandStackCapacity) return kNo;
    chargeBulk(m, a.length);
    for (uint32_t at = 0; at < a.length; ++at) m.operands[m.operandCount++] = a.elements[at];
    return m.push(a);
}
int32_t opAstore(M& m) noexcept {
    Object a = m.top();
    if (a.type != ObjectType::Array || static_cast<int64_t>(a.length) > m.operandCount - 1) return kNo;
    chargeBulk(m, a.length);
    --m.operandCount;
    m.operandCount -= static_cast<int32_t>(a.length);
    for (uint32_t at = 0; at < a.length; ++at) a.elements[at] = m.operands[m.operandCount + static_cast<int32_t>(at)];
    return m.push(a);
}
int32_t opPackedArray(M& m) noexcept {
    Object n = m.top();
    if (n.type != ObjectType::Integer || n.integer < 0 || n.integer > m.operandCount - 1) return kNo;
    Object a;
    if (!m.makeArray(n.integer, &a)) return outOfMemory(m);
    --m.operandCount;
    m.operandCount -= n.integer;
    for (int32_t at = 0; at < n.integer; ++at) a.elements[at] = m.operands[m.operandCount + at];
    return m.push(a);
}
int32_t opArrayEnd(M& m) noexcept {
    int32_t at = findMark(m);
    if (at < 0) return kNo;
    int32_t n = m.operandCount - at - 1;
    Object a;
    if (!m.makeArray(n, &a)) return outOfMemory(m);
    for (int32_t i = 0; i < n; ++i) a.elements[i] = m.operands[at + 1 + i];
    m.operandCount = at;
    return m.push(a);
}
int32_t opDictionaryEnd(M& m) noexcept {
    int32_t at = findMark(m);
    if (at < 0 || (m.operandCount - at - 1) % 2 != 0) return kNo;
    Object d;
    if (!m.makeDictionary((m.operandCount - at - 1) / 2, &d)) return outOfMemory(m);
    for (int32_t i = at + 1; i < m.operandCount; i += 2) {
        int32_t status = m.define(d.dictionary, m.operands[i], m.operands[i + 1]);
        if (status != kGo) return status;
    }
    m.operandCount = at;
    return m.push(d);
}
int32_t searchString(M& m, bool anchored) noexcept {
    Object seek = m.top(0);
    Object string = m.top(1);
    if (seek.type != ObjectType::String || string.type != ObjectType::String) return kNo;
    m.operandCount -= 2;
    int64_t last = anchored ? 0 : int64_t{string.length} - seek.length;
    for (int64_t at = 0; at <= last && seek.length <= string.length; ++at) {
        m.operationsLeft -= 1 + seek.length / 64;
        if (m.operationsLeft < 0) return kNo;
        if (seek.length != 0 && std::memcmp(string.bytes + at, seek.bytes, seek.length) != 0) continue;
        Object post = string, match = string, pre = string;
        post.bytes = string.bytes + at + seek.length;
        post.length = string.length - static_cast<uint32_t>(at) - seek.length;
        match.bytes = string.bytes + at;
        match.length = seek.length;
        pre.length = static_cast<uint32_t>(at);
        if (m.push(post) != kGo || m.push(match) != kGo) return kNo;
        if (!anchored && m.push(pre) != kGo) return kNo;
        return m.push(M::makeBoolean(true));
    }
    if (m.push(string) != kGo) return kNo;
    return m.push(M::makeBoolean(false));
}
int32_t opSearch(M& m) noexcept { return searchString(m, false); }
int32_t opAnchorSearch(M& m) noexcept { return searchString(m, true); }

// ---- control ----

int32_t opExec(M& m) noexcept {
    Object o = m.pop();
    return m.execute(o);
}
int32_t opIf(M& m) noexcept {
    Object procedure = m.top(0);
    Object condition = m.top(1);
    if (condition.type != ObjectType::Boolean || procedure.type != ObjectType::Array) return kNo;
    m.operandCount -= 2;
    return condition.boolean ? m.executeProcedure(procedure) : kGo;
}
int32_t opIfElse(M& m) noexcept {
    Object otherwise = m.top(0);
    Object then = m.top(1);
    Object condition = m.top(2);
    if (condition.type != ObjectType::Boolean || then.type != ObjectType::Array || otherwise.type != ObjectType::Array)
        return kNo;
    m.operandCount -= 3;
    return m.executeProcedure(condition.boolean ? then : otherwise);
}
int32_t opRepeat(M& m) noexcept {
    Object procedure = m.top(0);
    Object count = m.top(1);
    if (count.type != ObjectType::Integer || count.integer < 0 || procedure.type != ObjectType::Array) return kNo;
    m.operandCount -= 2;
    Frame frame;
    frame.kind = FrameKind::Repeat;
    frame.count = count.integer;
    frame.body = procedure;
    return m.pushFrame(frame);
}
int32_t opFor(M& m) noexcept {
    Object procedure = m.top(0);
    Object limit = m.top(1);
    Object step = m.top(2);
    Object initial = m.top(3);
    if (!isNumber(limit) || !isNumber(step) || !isNumber(initial) || procedure.type != ObjectType::Array) return kNo;
    m.operandCount -= 4;
    Frame frame;
    frame.kind = FrameKind::For;
    frame.forIntegers = initial.type == ObjectType::Integer && step.type == ObjectType::Integer;
    frame.forValue = number(initial);
    frame.forStep = number(step);
    frame.forLimit = number(limit);
    frame.body = procedure;
    return m.pushFrame(frame);
}
int32_t opLoop(M& m) noexcept {
    Object procedure = m.pop();
    if (procedure.type != ObjectType::Array) return kNo;
    Frame frame;
    frame.kind = FrameKind::Loop;
    frame.body = procedure;
    return m.pushFrame(frame);
}
int32_t opForAll(M& m) noexcept {
    Object procedure = m.top(0);
    Object subject = m.top(1);
    if (procedure.type != ObjectType::Array ||
        (subject.type != ObjectType::Array && subject.type != ObjectType::String && subject.type != ObjectType::Dictionary))
        return kNo;
    m.operandCount -= 2;
    Frame frame;
    frame.kind = FrameKind::ForAll;
    frame.body = procedure;
    frame.subject = subject;
    return m.pushFrame(frame);
}
int32_t opExit(M&) noexcept { return kExitLoop; }
int32_t opStop(M&) noexcept { return kStopped; }
int32_t opStopped(M& m) noexcept {
    Object procedure = m.pop();
    Frame frame;
    frame.kind = FrameKind::Stopped;
    if (m.pushFrame(frame) != kGo) return kNo;
    return m.execute(procedure);
}
int32_t opCountExecStack(M& m) noexcept { return m.push(M::makeInteger(m.frameCount)); }
int32_t opQuit(M&) noexcept { return kNo; }  // the program ends without an image

// ---- files ----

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
// readline; false, with nothing taken, unless they are a file and a string.
// *stream is null for a stale or closed file.
bool takeFileAndString(M& m, Object* string, BufferedStream** stream) noexcept {
    Object file = m.top(1);
    *string = m.top(0);
    if (string->type != ObjectType::String || file.type != ObjectType::File) return false;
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
// window at a time: pairs of digits go through a tight loop, and only line
// ends and other separators take the slow path.
int32_t opReadHexString(M& m) noexcept {
    Object string;
    BufferedStream* stream = nullptr;
    if (!takeFileAndString(m, &string, &stream)) return kNo;
    chargeBulk(m, string.length);
    uint8_t* out = string.bytes;
    uint8_t* const outEnd = string.bytes + string.length;
    int32_t high = -1;  // a first digit whose partner is in the next window
    while (stream != nullptr && out < outEnd) {
        if (stream->available() == 0 && stream->fillMore() == 0) break;
        const uint8_t* next = stream->data();
        const uint8_t* const end = next + stream->available();
        while (out < outEnd && next < end) {
            if (high < 0) {
                const int32_t made = decodeHexPairs(next, end, out, outEnd);
                out += made;
                next += 2 * made;
                if (out >= outEnd || next >= end) break;
            }
            const uint8_t value = hexDigitValue(*next++);
            if (value == 0xFF) continue;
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
    else if (slot > 0) m.filterSlots[slot].stream.close();
    return kGo;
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

// ---- graphics state and matrices ----

bool readMatrix(const Object& o, double out[6]) noexcept {
    if (o.type != ObjectType::Array || o.length != 6) return false;
    for (int at = 0; at < 6; ++at) {
        if (!isNumber(o.elements[at])) return false;
        out[at] = number(o.elements[at]);
    }
    return true;
}
void writeMatrix(Object& o, const double in[6]) noexcept {
    for (int at = 0; at < 6; ++at) o.elements[at] = M::makeReal(in[at]);
}
void multiply(const double a[6], const double b[6], double out[6]) noexcept {
    double r[6] = {a[0] * b[0] + a[1] * b[2],        a[0] * b[1] + a[1] * b[3],
                   a[2] * b[0] + a[3] * b[2],        a[2] * b[1] + a[3] * b[3],
                   a[4] * b[0] + a[5] * b[2] + b[4], a[4] * b[1] + a[5] * b[3] + b[5]};
    std::memcpy(out, r, sizeof r);
}
bool invert(const double a[6], double out[6]) noexcept {
    double det = a[0] * a[3] - a[1] * a[2];
    if (det == 0 || !std::isfinite(det)) return false;
    double r[6] = {a[3] / det, -a[1] / det, -a[2] / det, a[0] / det, 0, 0};
    r[4] = -(a[4] * r[0] + a[5] * r[2]);
    r[5] = -(a[4] * r[1] + a[5] * r[3]);
    std::memcpy(out, r, sizeof r);
    return true;
}
bool isMatrixOperand(const Object& o) noexcept { return o.type == ObjectType::Array && o.length == 6; }

// translate, scale and rotate: change the CTM, or fill a matrix operand.
int32_t applyTransform(M& m, const double t[6], int32_t numbers) noexcept {
    if (isMatrixOperand(m.top())) {
        Object matrix = m.pop();
        m.operandCount -= numbers;
        writeMatrix(matrix, t);
        return m.push(matrix);
    }
    m.operandCount -= numbers;
    multiply(t, m.graphics().matrix, m.graphics().matrix);
    return kGo;
}
int32_t numbersBelow(M& m, int32_t count, double* out) noexcept {
    int32_t skip = isMatrixOperand(m.top()) ? 1 : 0;
    if (m.operandCount < count + skip) return kNo;
    for (int32_t at = 0; at < count; ++at) {
        const Object& o = m.top(skip + count - 1 - at);
        if (!isNumber(o)) return kNo;
        out[at] = number(o);
    }
    return kGo;
}
int32_t opTranslate(M& m) noexcept {
    double v[2];
    if (numbersBelow(m, 2, v) != kGo) return kNo;
    double t[6] = {1, 0, 0, 1, v[0], v[1]};
    return applyTransform(m, t, 2);
}
int32_t opScale(M& m) noexcept {
    double v[2];
    if (numbersBelow(m, 2, v) != kGo) return kNo;
    double t[6] = {v[0], 0, 0, v[1], 0, 0};
    return applyTransform(m, t, 2);
}
int32_t opRotate(M& m) noexcept {
    double v[1];
    if (numbersBelow(m, 1, v) != kGo) return kNo;
    double c = std::cos(v[0] * kPi / 180), s = std::sin(v[0] * kPi / 180);
    double t[6] = {c, s, -s, c, 0, 0};
    return applyTransform(m, t, 1);
}
int32_t opConcat(M& m) noexcept {
    double t[6];
    if (!readMatrix(m.top(), t)) return kNo;
    --m.operandCount;
    multiply(t, m.graphics().matrix, m.graphics().matrix);
    return kGo;
}
int32_t opConcatMatrix(M& m) noexcept {
    double a[6], b[6];
    Object out = m.top(0);
    if (!readMatrix(m.top(2), a) || !readMatrix(m.top(1), b) || !isMatrixOperand(out)) return kNo;
    m.operandCount -= 3;
    double r[6];
    multiply(a, b, r);
    writeMatrix(out, r);
    return m.push(out);
}
int32_t opMatrix(M& m) noexcept {
    Object a;
    if (!m.makeArray(6, &a)) return outOfMemory(m);
    const double identity[6] = {1, 0, 0, 1, 0, 0};
    writeMatrix(a, identity);
    return m.push(a);
}
int32_t opIdentMatrix(M& m) noexcept {
    if (!isMatrixOperand(m.top())) return kNo;
    const double identity[6] = {1, 0, 0, 1, 0, 0};
    writeMatrix(m.top(), identity);
    return kGo;
}
int32_t opCurrentMatrix(M& m) noexcept {
    if (!isMatrixOperand(m.top())) return kNo;
    writeMatrix(m.top(), m.graphics().matrix);
    return kGo;
}
int32_t opSetMatrix(M& m) noexcept {
    double t[6];
    if (!readMatrix(m.top(), t)) return kNo;
    --m.operandCount;
    std::memcpy(m.graphics().matrix, t, sizeof t);
    return kGo;
}
int32_t opInvertMatrix(M& m) noexcept {
    double a[6], r[6];
    Object out = m.top(0);
    if (!readMatrix(m.top(1), a) || !isMatrixOperand(out) || !invert(a, r)) return kNo;
    m.operandCount -= 2;
    writeMatrix(out, r);
    return m.push(out);
}
// transform and its kin: x y [matrix] -> x' y'.
template <bool Inverse, bool Distance>
int32_t opTransformPoint(M& m) noexcept {
    double v[2];
    if (numbersBelow(m, 2, v) != kGo) return kNo;
    double t[6];
    std::memcpy(t, m.graphics().matrix, sizeof t);
    if (isMatrixOperand(m.top())) {
        if (!readMatrix(m.top(), t)) return kNo;
        --m.operandCount;
    }
    m.operandCount -= 2;
    if (Inverse && !invert(t, t)) return kNo;
    double x = v[0] * t[0] + v[1] * t[2] + (Distance ? 0 : t[4]);
    double y = v[0] * t[1] + v[1] * t[3] + (Distance ? 0 : t[5]);
    if (pushReal(m, x) != kGo) return kNo;
    return pushReal(m, y);
}
int32_t opGsave(M& m) noexcept {
    if (m.graphicsDepth + 1 >= kGraphicsStateDepth) return kNo;
    m.graphicsStates[m.graphicsDepth + 1] = m.graphicsStates[m.graphicsDepth];
    ++m.graphicsDepth;
    return kGo;
}
int32_t opGrestore(M& m) noexcept {
    if (m.graphicsDepth > 0) --m.graphicsDepth;
    return kGo;
}
int32_t opGrestoreAll(M& m) noexcept { m.graphicsDepth = 0; return kGo; }
int32_t opInitGraphics(M& m) noexcept {
    const double identity[6] = {1, 0, 0, 1, 0, 0};
    std::memcpy(m.graphics().matrix, identity, sizeof identity);
    m.graphics().colourSpace = M::makeNameObject(m.known(KnownName::DeviceGray), false);
    return kGo;
}
// save keeps the graphics state only: the program's definitions are not rolled back.
int32_t opSave(M& m) noexcept {
    if (opGsave(m) != kGo) return kNo;
    Object o;
    o.type = ObjectType::Save;
    o.integer = m.graphicsDepth;
    return m.push(o);
}
int32_t opRestore(M& m) noexcept {
    Object o = m.pop();
    if (o.type != ObjectType::Save) return kNo;
    if (o.integer >= 1 && o.integer <= m.graphicsDepth) m.graphicsDepth = o.integer - 1;
    return kGo;
}

// ---- colour ----

int32_t opSetPattern(M& m) noexcept;

int32_t setSpaceNamed(M& m, KnownName name) noexcept {
    m.graphics().colourSpace = M::makeNameObject(m.known(name), false);
    return kGo;
}
int32_t opSetGray(M& m) noexcept { --m.operandCount; return setSpaceNamed(m, KnownName::DeviceGray); }
int32_t opSetRgbColor(M& m) noexcept { m.operandCount -= 3; return setSpaceNamed(m, KnownName::DeviceRGB); }
int32_t opSetCmykColor(M& m) noexcept { m.operandCount -= 4; return setSpaceNamed(m, KnownName::DeviceCMYK); }
int32_t opSetColorSpace(M& m) noexcept {
    Object space = m.pop();
    if (space.type != ObjectType::Name && space.type != ObjectType::Array) return kNo;
    m.graphics().colourSpace = space;
    return kGo;
}
int32_t opCurrentColorSpace(M& m) noexcept {
    Object space = m.graphics().colourSpace;
    if (space.type == ObjectType::Array) return m.push(space);
    Object a;
    if (!m.makeArray(1, &a)) return outOfMemory(m);
    a.elements[0] = space;
    return m.push(a);
}
// setcolor takes as many operands as the space has components; patterns take a dictionary.
int32_t opSetColor(M& m) noexcept {
    int32_t take = 1;
    Object space = m.graphics().colourSpace;
    Object family = space.type == ObjectType::Array && space.length > 0 ? space.elements[0] : space;
    if (m.nameIs(family, KnownName::DeviceRGB) || m.nameIs(family, KnownName::CIEBasedABC)) take = 3;
    if (m.nameIs(family, KnownName::DeviceCMYK)) take = 4;
    if (m.operandCount > 0 && m.top().type == ObjectType::Dictionary) return opSetPattern(m);
    if (m.operandCount < take) return kNo;
    m.operandCount -= take;
    return kGo;
}
int32_t opCurrentGray(M& m) noexcept { return m.push(M::makeReal(0)); }
int32_t opCurrentRgb(M& m) noexcept {
    for (int at = 0; at < 3; ++at)
        if (m.push(M::makeReal(0)) != kGo) return kNo;
    return kGo;
}
int32_t opCurrentCmyk(M& m) noexcept {
    for (int at = 0; at < 4; ++at)
        if (m.push(M::makeReal(0)) != kGo) return kNo;
    return kGo;
}

// ---- stand-ins for what would paint, show text or reach a device ----

template <int Count>
int32_t opDiscard(M& m) noexcept {
    m.operandCount -= Count;
    return kGo;
}
template <int Count>
int32_t opPushZeros(M& m) noexcept {
    for (int at = 0; at < Count; ++at)
        if (m.push(M::makeInteger(0)) != kGo) return kNo;
    return kGo;
}
int32_t opPushOne(M& m) noexcept { return m.push(M::makeInteger(1)); }
int32_t opPushFalse(M& m) noexcept { return m.push(M::makeBoolean(false)); }
int32_t opReplaceByFalse(M& m) noexcept { m.top() = M::makeBoolean(false); return kGo; }
int32_t opReplaceByTrue(M& m) noexcept { m.top() = M::makeBoolean(true); return kGo; }
int32_t opEmptyProcedure(M& m) noexcept {
    Object a;
    if (!m.makeArray(0, &a)) return outOfMemory(m);
    a.executable = true;
    return m.push(a);
}
int32_t opFourEmptyProcedures(M& m) noexcept {
    for (int at = 0; at < 4; ++at)
        if (opEmptyProcedure(m) != kGo) return kNo;
    return kGo;
}
int32_t opPushTen(M& m) noexcept { return m.push(M::makeInteger(10)); }
int32_t opCurrentDash(M& m) noexcept {
    Object a;
    if (!m.makeArray(0, &a)) return outOfMemory(m);
    if (m.push(a) != kGo) return kNo;
    return m.push(M::makeInteger(0));
}
int32_t opFont(M& m) noexcept {
    Object font;
    if (!m.makeDictionary(4, &font)) return outOfMemory(m);
    return m.push(font);
}
int32_t opFindFont(M& m) noexcept { --m.operandCount; return opFont(m); }
int32_t opScaleFont(M& m) noexcept { --m.operandCount; return kGo; }        // font n -> font
int32_t opDefineFont(M& m) noexcept { m.top(1) = m.top(0); --m.operandCount; return kGo; }  // key font -> font
int32_t opStringWidth(M& m) noexcept { --m.operandCount; return opPushZeros<2>(m); }
int32_t opArcTo(M& m) noexcept { m.operandCount -= 5; return opPushZeros<4>(m); }
int32_t opLanguageLevel(M& m) noexcept { return m.push(M::makeInteger(3)); }
int32_t pushText(M& m, const char* text) noexcept {
    Object s;
    auto length = static_cast<int32_t>(std::strlen(text));
    if (!m.makeString(length, &s)) return outOfMemory(m);
    std::memcpy(s.bytes, text, static_cast<size_t>(length));
    return m.push(s);
}
int32_t opProduct(M& m) noexcept { return pushText(m, "ZREPSX bounded evaluator"); }
int32_t opVersion(M& m) noexcept { return pushText(m, "3010"); }
int32_t opRevision(M& m) noexcept { return m.push(M::makeInteger(1)); }
int32_t opVmStatus(M& m) noexcept {
    if (m.push(M::makeInteger(0)) != kGo || m.push(M::makeInteger(0)) != kGo) return kNo;
    return m.push(M::makeInteger(static_cast<int32_t>(m.arena.budgetLeft() > INT32_MAX ? INT32_MAX : m.arena.budgetLeft())));
}
// findresource: colour spaces by name answer with their own name; other categories are empty dictionaries.
int32_t opFindResource(M& m) noexcept {
    m.operandCount -= 1;
    if (m.top().type == ObjectType::Name &&
        (m.nameIs(m.top(), KnownName::DeviceGray) || m.nameIs(m.top(), KnownName::DeviceRGB) ||
         m.nameIs(m.top(), KnownName::DeviceCMYK)))
        return kGo;
    --m.operandCount;
    return opFont(m);
}
int32_t opDefineResource(M& m) noexcept {  // key instance category -> instance
    m.top(2) = m.top(1);
    m.operandCount -= 2;
    return kGo;
}
int32_t opResourceStatus(M& m) noexcept { m.operandCount -= 2; return opPushFalse(m); }
int32_t opMakePattern(M& m) noexcept { --m.operandCount; return kGo; }  // pattern matrix -> pattern
int32_t opCurrentPoint(M& m) noexcept { return opPushZeros<2>(m); }
int32_t opCurrentScreen(M& m) noexcept {
    if (m.push(M::makeReal(60)) != kGo || m.push(M::makeReal(45)) != kGo) return kNo;
    return opEmptyProcedure(m);
}

// A page of US Letter stands in for the device: programs that fit their
// drawing to the page divide by its size.
int32_t opCurrentPageDevice(M& m) noexcept {
    Object d, size;
    if (!m.makeDictionary(4, &d) || !m.makeArray(2, &size)) return outOfMemory(m);
    size.elements[0] = M::makeInteger(612);
    size.elements[1] = M::makeInteger(792);
    int32_t status = m.define(d.dictionary, M::makeNameObject(m.intern("PageSize"), false), size);
    if (status != kGo) return status;
    return m.push(d);
}
int32_t opPageBounds(M& m) noexcept {
    for (int32_t value : {0, 0, 612, 792})
        if (m.push(M::makeInteger(value)) != kGo) return kNo;
    return kGo;
}
int32_t opFileStatus(M& m) noexcept {
    if (m.top().type != ObjectType::File) return kNo;  // by name it would ask the file system
    BufferedStream* stream = m.streamOf(m.top());
    m.top() = M::makeBoolean(stream != nullptr && !stream->atEnd());
    return kGo;
}
// Graphics state objects stand for the state at the time; only the colour
// space and matrix are kept, in a small dictionary-free record.
int32_t opGstate(M& m) noexcept {
    Object o;
    o.type = ObjectType::Font;  // an opaque object the program only passes back
    return m.push(o);
}
int32_t opCurrentGstate(M&) noexcept { return kGo; }
// Painting with a pattern runs its PaintProc, which may hold the image.
int32_t opPaint(M& m) noexcept { return m.paintPattern(); }
template <int Count>
int32_t opPaintArea(M& m) noexcept {
    if (m.top().type == ObjectType::Array) --m.operandCount;  // the array form of rectfill
    else if (m.operandCount >= Count) m.operandCount -= Count;
    else return kNo;  // the number form takes all its operands, which the table cannot say
    return m.paintPattern();
}
int32_t opResetFile(M& m) noexcept {
    Object file = m.pop();
    if (file.type != ObjectType::File) return kNo;
    int32_t slot = m.slotOf(file);
    return slot > 0 ? m.rewindReusable(slot) : kGo;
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
int32_t opSetPattern(M& m) noexcept {
    Object pattern = m.pop();
    if (pattern.type != ObjectType::Dictionary) return kNo;
    m.graphics().pattern = pattern;
    return kGo;
}
// CMap definitions: n beginX ... endX leaves nothing behind.
int32_t opBeginRange(M& m) noexcept {
    m.top() = M::makeMark();
    return kGo;
}
int32_t opEndRange(M& m) noexcept { return opClearToMark(m); }

const OperatorEntry kOperators[] = {
    // stack
    {"pop", 1, opPop}, {"exch", 2, opExch}, {"dup", 1, opDup}, {"copy", 1, opCopy}, {"index", 1, opIndex},
    {"roll", 2, opRoll}, {"clear", 0, opClear}, {"count", 0, opCount}, {"mark", 0, opMark}, {"[", 0, opMark},
    {"<<", 0, opMark}, {"cleartomark", 0, opClearToMark}, {"counttomark", 0, opCountToMark},
    // arithmetic
    {"add", 2, opAdd}, {"sub", 2, opSub}, {"mul", 2, opMul}, {"div", 2, opDiv}, {"idiv", 2, opIdiv},
    {"mod", 2, opMod}, {"neg", 1, opNeg}, {"abs", 1, opAbs}, {"ceiling", 1, opRounding<0>},
    {"floor", 1, opRounding<1>}, {"round", 1, opRounding<2>}, {"truncate", 1, opRounding<3>},
    {"sqrt", 1, opSqrt}, {"atan", 2, opAtan}, {"cos", 1, opCos}, {"sin", 1, opSin}, {"exp", 2, opExp},
    {"ln", 1, opLn}, {"log", 1, opLog}, {"rand", 0, opRand}, {"srand", 1, opSrand}, {"rrand", 0, opRand},
    // conversion and types
    {"cvi", 1, opCvi}, {"cvr", 1, opCvr}, {"cvn", 1, opCvn}, {"cvs", 2, opCvs}, {"cvrs", 3, opCvrs},
    {"cvx", 1, opCvx}, {"cvlit", 1, opCvlit}, {"xcheck", 1, opXcheck}, {"type", 1, opType},
    {"readonly", 1, opSame}, {"executeonly", 1, opSame}, {"noaccess", 1, opSame}, {"bind", 1, opBind},
    {"rcheck", 1, opReplaceByTrue}, {"wcheck", 1, opReplaceByTrue}, {"gcheck", 1, opReplaceByFalse},
    // relational and boolean
    {"eq", 2, opEq}, {"ne", 2, opNe}, {"gt", 2, opCompare<0>}, {"ge", 2, opCompare<1>}, {"lt", 2, opCompare<2>},
    {"le", 2, opCompare<3>}, {"and", 2, opLogical<0>}, {"or", 2, opLogical<1>}, {"xor", 2, opLogical<2>},
    {"not", 1, opNot}, {"bitshift", 2, opBitshift}, {"true", 0, opTrue}, {"false", 0, opFalse}, {"null", 0, opNull},
    // dictionaries
    {"dict", 1, opDict}, {"begin", 1, opBegin}, {"end", 0, opEnd}, {"def", 2, opDef}, {"load", 1, opLoad},
    {"store", 2, opStore}, {"known", 2, opKnown}, {"where", 1, opWhere}, {"undef", 2, opUndef},
    {"currentdict", 0, opCurrentDict}, {"countdictstack", 0, opCountDictStack}, {"cleardictstack", 0, opClearDictStack},
    {"systemdict", 0, opSystemDict}, {"userdict", 0, opUserDict}, {"globaldict", 0, opGlobalDict},
    {"statusdict", 0, opStatusDict}, {"errordict", 0, opErrorDict}, {"$error", 0, opErrorState},
    {"FontDirectory", 0, opFontDirectory}, {"GlobalFontDirectory", 0, opFontDirectory},
    {"SharedFontDirectory", 0, opFontDirectory}, {"StandardEncoding", 0, opStandardEncoding},
    {"ISOLatin1Encoding", 0, opStandardEncoding}, {"maxlength", 1, opMaxLength}, {">>", 0, opDictionaryEnd},
    {"currentpagedevice", 0, opCurrentPageDevice}, {"currentuserparams", 0, opNewEmptyDictionary},
    {"currentsystemparams", 0, opNewEmptyDictionary},
    // strings and arrays
    {"string", 1, opString}, {"array", 1, opArray}, {"length", 1, opLength}, {"get", 2, opGet}, {"put", 3, opPut},
    {"getinterval", 3, opGetInterval}, {"putinterval", 3, opPutInterval}, {"aload", 1, opAload},
    {"astore", 1, opAstore}, {"packedarray", 1, opPackedArray}, {"]", 0, opArrayEnd}, {"search", 2, opSearch},
    {"anchorsearch", 2, opAnchorSearch}, {"forall", 2, opForAll},
    // control
    {"exec", 1, opExec}, {"if", 2, opIf}, {"ifelse", 3, opIfElse}, {"repeat", 2, opRepeat}, {"for", 4, opFor},
    {"loop", 1, opLoop}, {"exit", 0, opExit}, {"stop", 0, opStop}, {"stopped", 1, opStopped},
    {"countexecstack", 0, opCountExecStack}, {"quit", 0, opQuit},
    // the program's own file, read forward, and filters on it
    {"currentfile", 0, opCurrentFile}, {"read", 1, opRead}, {"readhexstring", 2, opReadHexString},
    {"readstring", 2, opReadString}, {"readline", 2, opReadLine}, {"token", 1, opToken},
    {"bytesavailable", 1, opBytesAvailable}, {"flushfile", 1, opFlushFile}, {"closefile", 1, opCloseFile},
    {"filter", 2, opFilter},
    // images
    {"image", 1, operatorImage}, {"imagemask", 1, operatorImageMask}, {"colorimage", 7, operatorColorImage},
    // graphics state and matrices
    {"gsave", 0, opGsave}, {"grestore", 0, opGrestore}, {"grestoreall", 0, opGrestoreAll},
    {"initgraphics", 0, opInitGraphics}, {"save", 0, opSave}, {"restore", 1, opRestore},
    {"translate", 2, opTranslate}, {"scale", 2, opScale}, {"rotate", 1, opRotate}, {"concat", 1, opConcat},
    {"concatmatrix", 3, opConcatMatrix}, {"matrix", 0, opMatrix}, {"identmatrix", 1, opIdentMatrix},
    {"defaultmatrix", 1, opIdentMatrix}, {"currentmatrix", 1, opCurrentMatrix}, {"setmatrix", 1, opSetMatrix},
    {"initmatrix", 0, opInitGraphics}, {"invertmatrix", 2, opInvertMatrix},
    {"transform", 2, opTransformPoint<false, false>}, {"itransform", 2, opTransformPoint<true, false>},
    {"dtransform", 2, opTransformPoint<false, true>}, {"idtransform", 2, opTransformPoint<true, true>},
    // colour
    {"setgray", 1, opSetGray}, {"setrgbcolor", 3, opSetRgbColor}, {"sethsbcolor", 3, opSetRgbColor},
    {"setcmykcolor", 4, opSetCmykColor}, {"setcolorspace", 1, opSetColorSpace},
    {"currentcolorspace", 0, opCurrentColorSpace}, {"setcolor", 0, opSetColor}, {"setpattern", 1, opSetPattern},
    {"currentgray", 0, opCurrentGray}, {"currentrgbcolor", 0, opCurrentRgb}, {"currenthsbcolor", 0, opCurrentRgb},
    {"currentcmykcolor", 0, opCurrentCmyk}, {"currentcolor", 0, opCurrentGray},
    {"setcolorrendering", 1, opDiscard<1>}, {"settransfer", 1, opDiscard<1>},
    {"setcolortransfer", 4, opDiscard<4>}, {"setblackgeneration", 1, opDiscard<1>},
    {"setundercolorremoval", 1, opDiscard<1>}, {"sethalftone", 1, opDiscard<1>}, {"setscreen", 3, opDiscard<3>},
    {"setcolorscreen", 12, opDiscard<12>}, {"currenttransfer", 0, opEmptyProcedure},
    {"currentblackgeneration", 0, opEmptyProcedure}, {"currentundercolorremoval", 0, opEmptyProcedure},
    {"currentcolortransfer", 0, opFourEmptyProcedures}, {"currentcolorrendering", 0, opNewEmptyDictionary},
    {"currenthalftone", 0, opNewEmptyDictionary}, {"currentflat", 0, opPushOne}, {"currentlinecap", 0, opPushZeros<1>},
    {"currentlinejoin", 0, opPushZeros<1>}, {"currentmiterlimit", 0, opPushTen}, {"currentdash", 0, opCurrentDash},
    {"currentstrokeadjust", 0, opPushFalse}, {"currentsmoothness", 0, opPushZeros<1>},
    {"currentscreen", 0, opCurrentScreen}, {"setoverprint", 1, opDiscard<1>},
    {"currentoverprint", 0, opPushFalse},
    // painting and paths: their stack effect only
    {"newpath", 0, opDiscard<0>}, {"moveto", 2, opDiscard<2>}, {"rmoveto", 2, opDiscard<2>},
    {"lineto", 2, opDiscard<2>}, {"rlineto", 2, opDiscard<2>}, {"curveto", 6, opDiscard<6>},
    {"rcurveto", 6, opDiscard<6>}, {"arc", 5, opDiscard<5>}, {"arcn", 5, opDiscard<5>}, {"arct", 5, opDiscard<5>},
    {"arcto", 5, opArcTo}, {"closepath", 0, opDiscard<0>}, {"clip", 0, opDiscard<0>}, {"eoclip", 0, opDiscard<0>},
    {"initclip", 0, opDiscard<0>}, {"clippath", 0, opDiscard<0>}, {"fill", 0, opPaint},
    {"eofill", 0, opPaint}, {"stroke", 0, opDiscard<0>}, {"flattenpath", 0, opDiscard<0>},
    {"reversepath", 0, opDiscard<0>}, {"strokepath", 0, opDiscard<0>}, {"rectfill", 1, opPaintArea<4>},
    {"rectclip", 4, opDiscard<4>}, {"rectstroke", 4, opDiscard<4>}, {"shfill", 1, opDiscard<1>},
    {"currentpoint", 0, opCurrentPoint}, {"pathbbox", 0, opPageBounds}, {"showpage", 0, opDiscard<0>},
    {"copypage", 0, opDiscard<0>}, {"erasepage", 0, opDiscard<0>}, {"setlinewidth", 1, opDiscard<1>},
    {"currentlinewidth", 0, opPushOne}, {"setlinecap", 1, opDiscard<1>}, {"setlinejoin", 1, opDiscard<1>},
    {"setmiterlimit", 1, opDiscard<1>}, {"setdash", 2, opDiscard<2>}, {"setflat", 1, opDiscard<1>},
    {"setsmoothness", 1, opDiscard<1>}, {"setstrokeadjust", 1, opDiscard<1>}, {"makepattern", 2, opMakePattern},
    // fonts and text: no font is ever opened
    {"findfont", 1, opFindFont}, {"scalefont", 2, opScaleFont}, {"makefont", 2, opScaleFont},
    {"setfont", 1, opDiscard<1>}, {"selectfont", 2, opDiscard<2>}, {"currentfont", 0, opFont},
    {"definefont", 2, opDefineFont}, {"undefinefont", 1, opDiscard<1>}, {"show", 1, opDiscard<1>},
    {"ashow", 3, opDiscard<3>}, {"widthshow", 4, opDiscard<4>}, {"awidthshow", 6, opDiscard<6>},
    {"kshow", 2, opDiscard<2>}, {"xshow", 2, opDiscard<2>}, {"yshow", 2, opDiscard<2>}, {"xyshow", 2, opDiscard<2>},
    {"stringwidth", 1, opStringWidth}, {"setcharwidth", 2, opDiscard<2>}, {"setcachedevice", 6, opDiscard<6>},
    {"setcachedevice2", 10, opDiscard<10>}, {"glyphshow", 1, opDiscard<1>}, {"cshow", 2, opDiscard<2>}, {"charpath", 2, opDiscard<2>},
    // resources, device and interpreter settings: answered, never applied
    {"findresource", 2, opFindResource}, {"defineresource", 3, opDefineResource},
    {"resourcestatus", 2, opResourceStatus}, {"setpagedevice", 1, opDiscard<1>},
    {"setuserparams", 1, opDiscard<1>}, {"setpacking", 1, opDiscard<1>}, {"currentpacking", 0, opPushFalse},
    {"setglobal", 1, opDiscard<1>}, {"currentglobal", 0, opPushFalse}, {"setobjectformat", 1, opDiscard<1>},
    {"languagelevel", 0, opLanguageLevel}, {"product", 0, opProduct}, {"version", 0, opVersion},
    {"revision", 0, opRevision}, {"vmstatus", 0, opVmStatus}, {"usertime", 0, opPushZeros<1>},
    {"realtime", 0, opPushZeros<1>}, {"print", 1, opDiscard<1>}, {"=", 1, opDiscard<1>}, {"==", 1, opDiscard<1>}, {"=only", 1, opDiscard<1>}, {"==only", 1, opDiscard<1>},
    {"execform", 1, opExecForm}, {"pdfmark", 0, opClearToMark}, {"setdistillerparams", 1, opDiscard<1>},
    {"currentdistillerparams", 0, opNewEmptyDictionary},
    {"status", 1, opFileStatus}, {"resetfile", 1, opResetFile}, {"gstate", 0, opGstate},
    {"currentgstate", 1, opCurrentGstate}, {"setgstate", 1, opDiscard<1>},
    {"begincmap", 0, opDiscard<0>}, {"endcmap", 0, opDiscard<0>}, {"usecmap", 1, opDiscard<1>},
    {"usefont", 1, opDiscard<1>}, {"begincodespacerange", 1, opBeginRange}, {"endcodespacerange", 0, opEndRange},
    {"begincidrange", 1, opBeginRange}, {"endcidrange", 0, opEndRange}, {"begincidchar", 1, opBeginRange},
    {"endcidchar", 0, opEndRange}, {"beginbfrange", 1, opBeginRange}, {"endbfrange", 0, opEndRange},
    {"beginbfchar", 1, opBeginRange}, {"endbfchar", 0, opEndRange}, {"beginnotdefrange", 1, opBeginRange},
    {"endnotdefrange", 0, opEndRange}, {"beginnotdefchar", 1, opBeginRange}, {"endnotdefchar", 0, opEndRange},
    {"pstack", 0, opDiscard<0>}, {"stack", 0, opDiscard<0>}, {"flush", 0, opDiscard<0>},
};

}  // namespace

const OperatorEntry* operatorTable(int32_t* count) noexcept {
    *count = static_cast<int32_t>(sizeof kOperators / sizeof kOperators[0]);
    return kOperators;
}

}  // namespace zreps::wide
