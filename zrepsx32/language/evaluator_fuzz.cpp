// Fuzzes whole programs through the evaluator, over memory-backed kernel
// handles: every input must end with one of the evaluator's codes, give back
// every block it took, and describe only images the convention allows. A
// small operation budget keeps each input fast; the budgets themselves are
// what is under test, and so is the collector, which runs after every step
// that takes memory. Each input runs twice, with the known per-pixel
// procedures run natively and without, and both runs must end the same: the
// same code, reason, image, samples and operations left.
#include "frame/filter_abi.h"
#include "zrepsx32/language/evaluator_test_support.h"
#include "zrepsx32/language/machine.h"
#include "platform/kernel/kernel_host.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace {

constexpr size_t kLargestInput = size_t{1} << 18;
constexpr int64_t kFuzzOperations = 200000;
// A collection after every step that takes memory, so that every input puts
// the collector to work: AddressSanitizer sees any use of what it freed.
constexpr int64_t kFuzzCollectionGap = 0;

void fail(const char* what) {
    std::fprintf(stderr, "evaluator_fuzz: %s\n", what);
    std::abort();
}

struct Run {
    int32_t result = 0;
    char why[zreps::wide::kReasonCapacity] = {};
    zreps::wide::EvaluationTrace trace;
};

void evaluate(const uint8_t* data, size_t size, bool fused, zreps::wide::testing::RecordingSink& sink, Run* run) {
    const int32_t handle = zrOpenMemory(data, static_cast<int32_t>(size));
    if (handle < 0) fail("memory handle refused");
    run->result = zreps::wide::evaluateProgramExplained(handle, 0, UINT32_MAX, sink, run->why, kFuzzOperations,
                                                        kFuzzCollectionGap, fused, &run->trace);
    zrClose(handle);
}

void expectSame(const Run& fused, const zreps::wide::testing::RecordingSink& fusedSink, const Run& generic,
                const zreps::wide::testing::RecordingSink& genericSink) {
    if (fused.result != generic.result) fail("native procedures end with another code");
    if (std::memcmp(fused.why, generic.why, sizeof fused.why) != 0) fail("native procedures end with another reason");
    if (fused.trace.operationsLeft != generic.trace.operationsLeft) fail("native procedures charge other operations");
    if (generic.trace.fusedCalls != 0) fail("procedures run natively where they must not");
    if (fusedSink.imagesBegun != genericSink.imagesBegun) fail("native procedures describe other images");
    const auto& a = fusedSink.description;
    const auto& b = genericSink.description;
    if (a.width != b.width || a.height != b.height || a.bitsPerComponent != b.bitsPerComponent ||
        a.components != b.components || a.family != b.family || std::strcmp(a.filters, b.filters) != 0)
        fail("native procedures describe another image");
    if (fusedSink.planeBytes != genericSink.planeBytes || fusedSink.maskBytes != genericSink.maskBytes ||
        fusedSink.lookup != genericSink.lookup)
        fail("native procedures hand on other samples");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kLargestInput) return 0;
    const int32_t liveBefore = zrTestLiveAllocations();
    zreps::wide::testing::RecordingSink genericSink;
    Run generic;
    evaluate(data, size, false, genericSink, &generic);
    zreps::wide::testing::RecordingSink sink;
    Run fused;
    evaluate(data, size, true, sink, &fused);
    expectSame(fused, sink, generic, genericSink);
    const int32_t result = fused.result;
    const char* why = fused.why;
    if (result != FLT_OK && result != FLT_NOT_RECOGNISED && result != FLT_ERR_READ && result != FLT_ERR_FORMAT &&
        result != FLT_ERR_MEMORY)
        fail("unexpected result code");
    if (zrTestLiveAllocations() != liveBefore) fail("allocations leaked");
    // Every end without an image says why, in a terminated text.
    if (std::memchr(why, 0, sizeof fused.why) == nullptr) fail("a reason without its terminator");
    if (result != FLT_OK && why[0] == 0) fail("an end without a reason");
    if (result == FLT_OK && why[0] != 0) fail("a reason after an image");
    if (sink.imagesBegun > 1) fail("more than one image described");
    if (sink.imagesBegun == 1) {
        const auto& d = sink.description;
        if (d.width < 1 || d.height < 1) fail("an image without samples described");
        int32_t bits = d.bitsPerComponent;
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 12 && bits != 16) fail("bad depth described");
        if (d.components != 1 && d.components != 3 && d.components != 4) fail("bad component count described");
        if (d.family == zreps::wide::ColourFamily::Indexed && (d.hival < 0 || d.hival > 4095)) fail("bad hival");
    }
    if (result == FLT_OK && sink.imagesBegun == 1)
        for (const auto& plane : sink.planeBytes)
            if (static_cast<int64_t>(plane.size()) != sink.bytesPerPlane) fail("finished without every sample");
    return 0;
}
