// Fonts and text, CMaps and other resources, and the interpreter's own
// settings and queries: answered, never applied. No font is ever opened and
// nothing is printed.
#include "zrepsx32/language/operator_support.h"

#include <cstring>

namespace zreps::wide {

using namespace operators;

namespace {

int32_t opStandardEncoding(M& m) noexcept { return m.push(m.standardEncoding); }
int32_t opFont(M& m) noexcept {
    Object font;
    if (!m.makeDictionary(4, &font)) return outOfMemory(m);
    return m.push(font);
}
// Defines `key` in `font` as `value`, for the stand-in font below.
int32_t defineIn(M& m, const Object& font, const char* key, const Object& value) noexcept {
    const int32_t name = m.intern(key);
    // A negative index means the name could not be interned.
    if (name < 0) return kNo;
    // The machine's define reports success as kContinue, while callers here test for kGo, so the
    // status is translated.
    const int32_t status = m.define(font.dictionary, M::makeNameObject(name, false), value);
    return status == kContinue ? kGo : status;
}

// A font the program has not defined: a Type 1 font dictionary with the entries
// that programs read before they use a font (dvips copies them all), whose one
// glyph is .notdef.
int32_t pushStandInFont(M& m, const Object& name) noexcept {
    Object font, matrix, box, glyphs, glyph;
    // All five objects are made before any is filled or pushed, so running out of memory leaves
    // nothing half built on the stack. The font has room for 8 entries and receives seven; the
    // glyph dictionary holds just .notdef.
    if (!m.makeDictionary(8, &font) || !m.makeArray(6, &matrix) || !m.makeArray(4, &box) ||
        !m.makeDictionary(1, &glyphs) || !m.makeString(0, &glyph))
        return outOfMemory(m);
    // Gives [0.001 0 0 0.001 0 0], the usual Type 1 scale of 1000 glyph units to one unit of text
    // space.
    for (int32_t at = 0; at < 6; ++at) matrix.elements[at] = M::makeReal(at == 0 || at == 3 ? 0.001 : 0);
    for (int32_t at = 0; at < 4; ++at) box.elements[at] = M::makeInteger(0);
    const int32_t notdef = m.intern(".notdef");
    if (notdef < 0) return kNo;
    // The glyph's value is an empty string, so .notdef exists but has no outline data.
    int32_t status = m.define(glyphs.dictionary, M::makeNameObject(notdef, false), glyph);
    if (status != kContinue) return status;
    // A key that is not a name, such as a string, cannot serve as FontName, so .notdef is used
    // instead. The Encoding is the machine's shared array, not a copy.
    const struct {
        const char* key;
        Object value;
    } entries[] = {{"FontType", M::makeInteger(1)}, {"PaintType", M::makeInteger(0)}, {"FontMatrix", matrix},
                   {"FontBBox", box}, {"Encoding", m.standardEncoding}, {"CharStrings", glyphs},
                   {"FontName", name.type == ObjectType::Name ? name : M::makeNameObject(notdef, false)}};
    for (const auto& entry : entries) {
        status = defineIn(m, font, entry.key, entry.value);
        if (status != kGo) return status;
    }
    return m.push(font);
}

// key findfont: the font the program defined under key, else a stand-in.
int32_t opFindFont(M& m) noexcept {
    Object key = m.pop();
    Object font;
    if (m.lookupIn(m.fontDirectory, key, &font)) return m.push(font);
    return pushStandInFont(m, key);
}
// The size or matrix is dropped and the font stays as it was; makefont shares this function.
int32_t opScaleFont(M& m) noexcept { --m.operandCount; return kGo; }        // font n -> font
// key font definefont: enters the font in FontDirectory, for findfont.
int32_t opDefineFont(M& m) noexcept {
    if (m.top(0).type != ObjectType::Dictionary) return kNo;
    const int32_t status = m.define(m.fontDirectory, m.top(1), m.top(0));
    if (status != kContinue) return status;
    // The font takes the key's slot and becomes the single result. This must follow the define
    // above, which still needs the key in that slot.
    m.top(1) = m.top(0);
    --m.operandCount;
    return kGo;
}
// The string's slot is given up first, then two zeros stand for the x and y widths, whatever the
// text.
int32_t opStringWidth(M& m) noexcept { --m.operandCount; return opPushZeros<2>(m); }
int32_t opLanguageLevel(M& m) noexcept { return m.push(M::makeInteger(3)); }
int32_t pushText(M& m, const char* text) noexcept {
    Object s;
    // The terminating zero is not counted or copied, since a string object carries its own length.
    auto length = static_cast<int32_t>(std::strlen(text));
    if (!m.makeString(length, &s)) return outOfMemory(m);
    std::memcpy(s.bytes, text, static_cast<size_t>(length));
    return m.push(s);
}
int32_t opProduct(M& m) noexcept { return pushText(m, "ZREPSX bounded evaluator"); }
int32_t opVersion(M& m) noexcept { return pushText(m, "3010"); }
int32_t opRevision(M& m) noexcept { return m.push(M::makeInteger(1)); }
// Answers level, used and maximum. The first two are 0, and the third is the memory budget still
// left, capped at INT32_MAX so that it fits an integer object.
int32_t opVmStatus(M& m) noexcept {
    if (m.push(M::makeInteger(0)) != kGo || m.push(M::makeInteger(0)) != kGo) return kNo;
    return m.push(M::makeInteger(static_cast<int32_t>(m.arena.budgetLeft() > INT32_MAX ? INT32_MAX : m.arena.budgetLeft())));
}

// findresource: colour spaces by name answer with their own name; other categories are empty dictionaries.
int32_t opFindResource(M& m) noexcept {
    // Drops the category without looking at it, which leaves the key on top. With /DeviceRGB
    // /ColorSpace findresource, the key /DeviceRGB simply stays as the answer.
    m.operandCount -= 1;
    if (m.top().type == ObjectType::Name &&
        (m.nameIs(m.top(), KnownName::DeviceGray) || m.nameIs(m.top(), KnownName::DeviceRGB) ||
         m.nameIs(m.top(), KnownName::DeviceCMYK)))
        return kGo;
    // For any other key the key goes too, and opFont pushes a new dictionary in its place.
    --m.operandCount;
    return opFont(m);
}
int32_t opDefineResource(M& m) noexcept {  // key instance category -> instance
    // The instance moves down into the key's slot, so dropping the upper two operands leaves it
    // alone on top. Nothing is recorded for a later findresource.
    m.top(2) = m.top(1);
    m.operandCount -= 2;
    return kGo;
}
// Every resource is reported as absent, including those passed to defineresource.
int32_t opResourceStatus(M& m) noexcept { m.operandCount -= 2; return opPushFalse(m); }

// CMap definitions: n beginX ... endX leaves nothing behind.
int32_t opBeginRange(M& m) noexcept {
    // The count becomes a mark, so the end operator need not know how many operands each entry
    // has. In 2 beginbfchar <01> <0041> <02> <0042> endbfchar, the 2 turns into the mark and the
    // four strings above it are cleared with it.
    m.top() = M::makeMark();
    return kGo;
}
int32_t opEndRange(M& m) noexcept { return opClearToMark(m); }

// The number given to opDiscard is how many operands are dropped, so it must agree with the count
// beside the name. An operator whose operands reach down to a mark, such as pdfmark, is listed
// with 0 because their number varies.
const OperatorEntry kEntries[] = {
    {"StandardEncoding", 0, opStandardEncoding}, {"ISOLatin1Encoding", 0, opStandardEncoding},
    {"currentuserparams", 0, opNewEmptyDictionary}, {"currentsystemparams", 0, opNewEmptyDictionary},
    {"findfont", 1, opFindFont}, {"scalefont", 2, opScaleFont}, {"makefont", 2, opScaleFont},
    {"setfont", 1, opDiscard<1>}, {"selectfont", 2, opDiscard<2>}, {"currentfont", 0, opFont},
    {"definefont", 2, opDefineFont}, {"undefinefont", 1, opDiscard<1>}, {"show", 1, opDiscard<1>},
    {"ashow", 3, opDiscard<3>}, {"widthshow", 4, opDiscard<4>}, {"awidthshow", 6, opDiscard<6>},
    {"kshow", 2, opDiscard<2>}, {"xshow", 2, opDiscard<2>}, {"yshow", 2, opDiscard<2>}, {"xyshow", 2, opDiscard<2>},
    {"stringwidth", 1, opStringWidth}, {"setcharwidth", 2, opDiscard<2>}, {"setcachedevice", 6, opDiscard<6>},
    {"setcachedevice2", 10, opDiscard<10>}, {"glyphshow", 1, opDiscard<1>}, {"cshow", 2, opDiscard<2>},
    {"charpath", 2, opDiscard<2>}, {"findresource", 2, opFindResource}, {"defineresource", 3, opDefineResource},
    {"resourcestatus", 2, opResourceStatus}, {"setuserparams", 1, opDiscard<1>}, {"setpacking", 1, opDiscard<1>},
    {"currentpacking", 0, opPushFalse}, {"setglobal", 1, opDiscard<1>}, {"currentglobal", 0, opPushFalse},
    {"setobjectformat", 1, opDiscard<1>}, {"languagelevel", 0, opLanguageLevel}, {"product", 0, opProduct},
    {"version", 0, opVersion}, {"revision", 0, opRevision}, {"vmstatus", 0, opVmStatus},
    {"usertime", 0, opPushZeros<1>}, {"realtime", 0, opPushZeros<1>}, {"print", 1, opDiscard<1>},
    {"=", 1, opDiscard<1>}, {"==", 1, opDiscard<1>}, {"=only", 1, opDiscard<1>}, {"==only", 1, opDiscard<1>},
    {"pdfmark", 0, opClearToMark}, {"setdistillerparams", 1, opDiscard<1>},
    {"currentdistillerparams", 0, opNewEmptyDictionary}, {"begincmap", 0, opDiscard<0>}, {"endcmap", 0, opDiscard<0>},
    {"usecmap", 1, opDiscard<1>}, {"usefont", 1, opDiscard<1>}, {"begincodespacerange", 1, opBeginRange},
    {"endcodespacerange", 0, opEndRange}, {"begincidrange", 1, opBeginRange}, {"endcidrange", 0, opEndRange},
    {"begincidchar", 1, opBeginRange}, {"endcidchar", 0, opEndRange}, {"beginbfrange", 1, opBeginRange},
    {"endbfrange", 0, opEndRange}, {"beginbfchar", 1, opBeginRange}, {"endbfchar", 0, opEndRange},
    {"beginnotdefrange", 1, opBeginRange}, {"endnotdefrange", 0, opEndRange}, {"beginnotdefchar", 1, opBeginRange},
    {"endnotdefchar", 0, opEndRange}, {"pstack", 0, opDiscard<0>}, {"stack", 0, opDiscard<0>},
    {"flush", 0, opDiscard<0>},
};

}  // namespace

// Without extern this const would be visible in this file only.
extern const OperatorFamily kResourceOperators = operatorFamily(kEntries);

}  // namespace zreps::wide
