// The one list of the operator families the evaluator knows, each a file
// with its own table of name, operands needed at least and handler:
//
//   stack_operators.cpp           pop, exch, dup, copy, index, roll, the marks
//   arithmetic_operators.cpp      add ... idiv, mod, rounding, sqrt, trigonometry, logarithms
//   relational_operators.cpp      eq, ne, gt ... le, and, or, xor, not, bitshift, true, false, null
//   control_operators.cpp         exec, if, ifelse, repeat, for, loop, forall, exit, stop, stopped
//   dictionary_operators.cpp      dict, begin, end, def, load, store, known, where, <<, >>
//   string_array_operators.cpp    string, array, get, put, intervals, search; types and conversions
//   file_operators.cpp            currentfile, read, readstring, readhexstring, readline, token, filter
//   graphics_state_operators.cpp  gsave, save, the CTM and matrices, colour; paths, clipping, device
//   painting_operators.cpp        image, imagemask, colorimage, fill, rectfill, execform
//   resource_operators.cpp        fonts and text, resources, CMaps, interpreter settings and queries
//
// A name that is in none of them and not defined by the program ends the
// evaluation as "not recognised". Operators that would paint, use a font, or
// reach a device are kept only for their stack effect; nothing opens, writes
// or deletes a file. What an operator costs is charged in one place: a step
// for each operator the machine runs (machine.cpp), and chargeBulk
// (operator_support.h) for those whose work grows with their operands.
#include "zrepsx32/language/operator_support.h"

namespace zreps::wide {

namespace {

// The order is the order the names are entered in systemdict.
const OperatorFamily* const kOperatorFamilies[] = {
    &kStackOperators,       &kArithmeticOperators,    &kStringArrayOperators, &kRelationalOperators,
    &kDictionaryOperators,  &kControlOperators,       &kFileOperators,        &kPaintingOperators,
    &kGraphicsStateOperators, &kResourceOperators,
};
constexpr int32_t kFamilyCount = static_cast<int32_t>(sizeof kOperatorFamilies / sizeof kOperatorFamilies[0]);
static_assert(kFamilyCount <= Machine::kMostOperatorFamilies, "the machine keeps a table for each family");

}  // namespace

int32_t operatorFamilyCount() noexcept { return kFamilyCount; }

int32_t operatorFamilySize(int32_t family) noexcept {
    return family >= 0 && family < kFamilyCount ? kOperatorFamilies[family]->count : 0;
}

const OperatorEntry* operatorAt(int32_t index) noexcept {
    if (index < 0) return nullptr;
    const int32_t family = index / kOperatorFamilyCapacity;
    const int32_t entry = index % kOperatorFamilyCapacity;
    if (family >= kFamilyCount || entry >= kOperatorFamilies[family]->count) return nullptr;
    return &kOperatorFamilies[family]->entries[entry];
}

}  // namespace zreps::wide
