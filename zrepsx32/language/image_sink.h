// What the evaluator hands on when the program paints an image: the image's
// description (with the CTM and clip it is painted under), then its raw
// samples as the data source yields them. The evaluator knows nothing of rows,
// colour or the host; its caller does.
#pragma once

#include <cstdint>

namespace zreps::wide {

enum class ColourFamily : int32_t {
    DeviceGray,
    DeviceRGB,
    DeviceCMYK,
    Indexed,      // one index a pixel into `lookup`, whose entries are in `indexedBase`
    CIEBasedA,    // one component, taken as grey
    CIEBasedABC,  // three components, taken as RGB
    Mask          // imagemask: one bit a pixel
};

struct ImageDescription {
    int32_t width = 0;              // >= 1
    int32_t height = 0;             // >= 1
    int32_t bitsPerComponent = 8;   // 1, 2, 4, 8, 12 or 16
    int32_t components = 1;         // samples a pixel in the data: 1, 3 or 4
    ColourFamily family = ColourFamily::DeviceGray;
    ColourFamily indexedBase = ColourFamily::DeviceGray;  // Indexed only: DeviceGray, DeviceRGB or DeviceCMYK
    int32_t hival = 0;              // Indexed only: highest index, 0..4095
    const uint8_t* lookup = nullptr;  // Indexed only: (hival + 1) entries of the base's components, owned by the evaluator
    int32_t lookupLength = 0;       // bytes in lookup (may be short; missing entries are 0)
    bool hasDecode = false;         // decode[] holds 2 * components values (for Indexed: 2)
    double decode[8] = {};
    bool multipleSources = false;   // planes arrive through separate sources 0..components-1
    double matrix[6] = {1, 0, 0, 1, 0, 0};  // the image matrix; matrix[3] > 0 means bottom row first
    double ctm[6] = {1, 0, 0, 1, 0, 0};     // the CTM it is painted under (user space to default user space)
    bool hasClip = false;           // a clip is in force: clip[] is its bounding box in default user space
    double clip[4] = {};            // x0 y0 x1 y1
    bool maskPaintsOnes = false;    // imagemask, and a mask in the data: true when a 1 sample is painted
    // ImageType 3 with InterleaveType 2: blocks of 1-bit mask rows come before
    // the image rows they cover, through takeSamples' source kMaskSource.
    // With InterleaveType 3 the mask has a data source of its own
    // (maskOwnSource): its blocks come through kMaskSource too, but in turns
    // with the image's data, not necessarily ahead of the rows they cover.
    bool hasMaskRows = false;
    bool maskOwnSource = false;
    int32_t maskWidth = 0;
    int32_t maskRowsPerBlock = 0;   // mask rows in each block
    int32_t rowsPerBlock = 0;       // image rows each block of mask rows covers
    // ImageType 4: samples whose every component lies in its range of
    // MaskColor are not painted; maskColour holds a low and a high a component.
    bool hasMaskColour = false;
    int32_t maskColour[8] = {};
    // A transfer function is set: each 8-bit level of a colour the image
    // paints shows as transfer[level].
    bool hasTransfer = false;
    uint8_t transfer[256] = {};
    char filters[96] = {};          // the data source's decode filters, outermost first, as "ASCII85 Flate", or ""
};

// The source number takeSamples gives the bytes of a mask that comes in the
// image's data, or from a source of its own (hasMaskRows).
constexpr int32_t kMaskSource = 4;

// Returned by ImageSink calls to end the evaluation successfully (the caller
// has what it wanted: the header for identification, or every sample).
constexpr int32_t kSinkDone = 2;
// Returned by takeSamples once every sample of this image is in, when the
// sink wants the program to go on to the images it paints after it.
constexpr int32_t kSinkNextImage = 3;

class ImageSink {
public:
    virtual ~ImageSink() = default;
    // Called for each image whose width and height are at least 1, in the
    // order the program paints them. FLT_OK asks for the samples; kSinkDone
    // ends the evaluation here; any other value ends it and is returned by
    // evaluateProgram unchanged.
    virtual int32_t beginImage(const ImageDescription& image) noexcept = 0;
    // Raw bytes of plane `source` (always 0 unless multipleSources), in the
    // order the data source yields them. kSinkDone once the sink has all it
    // wants; kSinkNextImage once every sample of this image is in and the
    // program is to go on; FLT_OK for more; anything else ends the evaluation.
    virtual int32_t takeSamples(int32_t source, const uint8_t* bytes, int32_t count) noexcept = 0;
    // Why the sink refused the image it was offered, in words for people, or
    // null when it refused none.
    virtual const char* refusal() const noexcept { return nullptr; }
    // Called when the evaluation ends otherwise than by kSinkDone: `status` is
    // what evaluateProgram would return (FLT_NOT_RECOGNISED when the program
    // ends, leaves the closed set or spends a budget; FLT_ERR_READ when an
    // image's data ends early; ...). The answer is what it returns: FLT_OK
    // when the images seen so far are what the sink wanted.
    virtual int32_t programEnded(int32_t status) noexcept { return status; }
};

// Runs the PostScript program that starts at byte `start` of the open kernel
// file `fileHandle` and runs for `length` bytes (UINT32_MAX: to the end of the
// file), within the evaluator's fixed budgets, until the sink says kSinkDone.
// Returns FLT_OK when the sink ended it (or accepts the end through
// programEnded), FLT_NOT_RECOGNISED when the program
// ends, leaves the closed set of operators or exhausts a budget before an image
// with samples, FLT_ERR_READ when the data ends before the image is complete,
// or another FLT_* code. The file is read forward only, through the kernel.
int32_t evaluateProgram(int32_t fileHandle, uint32_t start, uint32_t length, ImageSink& sink) noexcept;

}  // namespace zreps::wide
