// ZREPSX32's identification and load: where the PostScript program lies in
// the file (a %!PS file, or the PostScript section of a DOS binary EPS), and
// the evaluations that identify its first image and deliver its rows. The
// module's exported entries hand their requests straight to these.
#pragma once

#include "frame/filter_abi.h"
#include "zrepsx32/reader/delivery_plan.h"

#include <cstdint>

namespace zreps::wide {

// Where the program runs: from byte `start` for `length` bytes (UINT32_MAX:
// to the end of the file).
struct ProgramRange {
    uint32_t start = 0;
    uint32_t length = UINT32_MAX;
};

// Reads the first bytes of the open file (from position 0). FLT_OK and *range
// for "%!PS" and for a DOS binary EPS header (C5 D0 D3 C6) naming a PostScript
// section; FLT_NOT_RECOGNISED otherwise.
int32_t locateProgram(int32_t fileHandle, ProgramRange* range) noexcept;

// The evaluator's own operation budget; a fuzz target passes a smaller one so
// that each input stays fast.
constexpr int64_t kEvaluatorBudget = -1;

// fltInfo: identifies the first image of the program in request->fileHandle
// and fills format, width, height, bitsPerPixel, imageSize and compression of
// request->fileInfo, nothing else.
int32_t FLT_CALL identifyWideFile(InfoRequest* request) noexcept;
// The same with an operation budget of the caller's.
int32_t identifyWideFileWithin(InfoRequest* request, int64_t operationBudget) noexcept;

// fltLoad: asks the host's InfoFunction, opens the file through the kernel and
// delivers the image's rows.
int32_t FLT_CALL loadWideFile(LoadRequest* request) noexcept;

// The load on a file the caller has open and keeps (closed by the caller),
// after `expected` came from the host's identification; a picture shown
// turned a quarter is gathered in bands of delivered rows of at most
// `turnedBandBytes` (see RowDeliverySink).
int32_t loadWideFromHandle(LoadRequest* request, int32_t fileHandle, const FileInfo& expected,
                           int64_t operationBudget = kEvaluatorBudget,
                           int64_t turnedBandBytes = kTurnedBandBytes) noexcept;

}  // namespace zreps::wide
