// Dictionaries, the dictionary stack and the permanent dictionaries a
// program can name.
#include "zrepsx32/language/operator_support.h"

namespace zreps::wide {

using namespace operators;

namespace {

// The object holds the pointer, not a copy: a change made through it shows wherever the same
// dictionary is named.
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
    // A dictionary put on top can give any name another value, so remembered lookups are dropped
    // with every change of this stack.
    m.forgetLookups();
    return kGo;
}
int32_t opEnd(M& m) noexcept {
    // The three lowest dictionaries cannot be ended: with 4 on the stack one may go, with 3 the
    // operator refuses.
    if (m.dictionaryCount <= 3) return kNo;
    --m.dictionaryCount;
    m.forgetLookups();
    return kGo;
}
int32_t opDef(M& m) noexcept {
    Object value = m.top(0);
    Object key = m.top(1);
    m.operandCount -= 2;
    int32_t status = m.define(m.dictionaries[m.dictionaryCount - 1], key, value);
    // A kNo from `define` is reported as memory running out; other codes pass through as they are.
    return status == kGo ? kGo : (status == kNo ? outOfMemory(m) : status);
}
int32_t opLoad(M& m) noexcept {
    Object value;
    if (!m.lookup(m.top(), &value)) return kNo;
    // The value replaces the key in place and is not executed, even when it is a procedure.
    m.top() = value;
    return kGo;
}
int32_t opStore(M& m) noexcept {
    Object value = m.top(0);
    Object key = m.top(1);
    m.operandCount -= 2;
    Object old;
    Dictionary* where = nullptr;
    // A name found nowhere on the dictionary stack is entered in the topmost dictionary, as `def`
    // would do.
    if (!m.lookup(key, &old, &where)) where = m.dictionaries[m.dictionaryCount - 1];
    return m.define(where, key, value);
}
int32_t opKnown(M& m) noexcept {
    Object key = m.top(0);
    Object d = m.top(1);
    if (d.type != ObjectType::Dictionary) return kNo;
    m.operandCount -= 2;
    Object value;
    // Looks in the given dictionary alone, not down the dictionary stack; the value found is
    // dropped.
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
    // A null key marks a free slot, so the key was not there; removing it is no error.
    if (entry->key.type == ObjectType::Null) return kGo;
    // Linear probing: close the gap by moving later entries of the run back.
    const int32_t mask = dictionary->capacity - 1;
    auto hole = static_cast<int32_t>(entry - dictionary->entries);
    dictionary->entries[hole] = DictionaryEntry{};
    --dictionary->count;
    // Remembered lookups name entries, and the steps below move entries to other slots.
    m.forgetLookups();
    // The mask wraps the walk round the table, which needs a capacity that is a power of two: with
    // 8 slots, (7 + 1) & 7 is 0.
    int32_t next = (hole + 1) & mask;
    while (dictionary->entries[next].key.type != ObjectType::Null) {
        DictionaryEntry moved = dictionary->entries[next];
        // The slot is emptied before the search, so that `findEntry` gives the first free slot on
        // the key's path. Say two keys both start at slot 2 and lie in 2 and 3: removing the first
        // moves the second to 2. Left in 3, it would be lost, as a search stops at the empty slot
        // 2.
        dictionary->entries[next] = DictionaryEntry{};
        *m.findEntry(dictionary, moved.key) = moved;
        next = (next + 1) & mask;
    }
    return kGo;
}
int32_t opCurrentDict(M& m) noexcept { return pushDictionary(m, m.dictionaries[m.dictionaryCount - 1]); }
int32_t opCountDictStack(M& m) noexcept { return m.push(M::makeInteger(m.dictionaryCount)); }
int32_t opClearDictStack(M& m) noexcept {
    m.dictionaryCount = 3;
    m.forgetLookups();
    return kGo;
}
int32_t opSystemDict(M& m) noexcept { return pushDictionary(m, m.systemDictionary); }
int32_t opUserDict(M& m) noexcept { return pushDictionary(m, m.userDictionary); }
int32_t opGlobalDict(M& m) noexcept { return pushDictionary(m, m.globalDictionary); }
int32_t opStatusDict(M& m) noexcept { return pushDictionary(m, m.statusDictionary); }
int32_t opErrorDict(M& m) noexcept { return pushDictionary(m, m.errorDictionary); }
int32_t opErrorState(M& m) noexcept { return pushDictionary(m, m.errorStateDictionary); }
int32_t opFontDirectory(M& m) noexcept { return pushDictionary(m, m.fontDirectory); }
int32_t opMaxLength(M& m) noexcept {
    Object d = m.top();
    if (d.type != ObjectType::Dictionary) return kNo;
    // A dictionary may hold more entries than it was made for, so the larger number is given:
    // maxLength 4 with 6 entries gives 6.
    int32_t most = d.dictionary->maxLength > d.dictionary->count ? d.dictionary->maxLength : d.dictionary->count;
    m.top() = M::makeInteger(most);
    return kGo;
}
int32_t opDictionaryEnd(M& m) noexcept {
    int32_t at = findMark(m);
    // What lies above the mark must be whole pairs: a mark at 2 with 7 operands leaves 4 objects,
    // so 2 pairs.
    if (at < 0 || (m.operandCount - at - 1) % 2 != 0) return kNo;
    Object d;
    if (!m.makeDictionary((m.operandCount - at - 1) / 2, &d)) return outOfMemory(m);
    // Pairs are entered from the lowest up, so of two equal keys the one written last gives the
    // value.
    for (int32_t i = at + 1; i < m.operandCount; i += 2) {
        int32_t status = m.define(d.dictionary, m.operands[i], m.operands[i + 1]);
        if (status != kGo) return status;
    }
    // `at` is the mark's own index, so this drops the mark together with the pairs.
    m.operandCount = at;
    return m.push(d);
}

// The three names for a font directory share one function and give the same dictionary.
const OperatorEntry kEntries[] = {
    {"dict", 1, opDict}, {"begin", 1, opBegin}, {"end", 0, opEnd}, {"def", 2, opDef}, {"load", 1, opLoad},
    {"store", 2, opStore}, {"known", 2, opKnown}, {"where", 1, opWhere}, {"undef", 2, opUndef},
    {"currentdict", 0, opCurrentDict}, {"countdictstack", 0, opCountDictStack}, {"cleardictstack", 0, opClearDictStack},
    {"systemdict", 0, opSystemDict}, {"userdict", 0, opUserDict}, {"globaldict", 0, opGlobalDict},
    {"statusdict", 0, opStatusDict}, {"errordict", 0, opErrorDict}, {"$error", 0, opErrorState},
    {"FontDirectory", 0, opFontDirectory}, {"GlobalFontDirectory", 0, opFontDirectory},
    {"SharedFontDirectory", 0, opFontDirectory}, {"maxlength", 1, opMaxLength}, {">>", 0, opDictionaryEnd},
};

}  // namespace

extern const OperatorFamily kDictionaryOperators = operatorFamily(kEntries);

}  // namespace zreps::wide
