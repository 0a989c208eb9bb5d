// Tests that ImageMagick's and GraphicsMagick's per-pixel procedures run
// natively exactly as the run loop runs them: every program goes through the
// evaluator twice, once with the native calls and once without, and must give
// the same result, the same reason, the same images and samples and the same
// operations left over. The programs are the producers' own files, variants
// of them that break what the native calls rely on (a value redefined or of
// another type, the procedure changed, data cut short, budgets and stacks at
// their ends, strings that share bytes), and pictures of real size built
// here, whose samples are also checked against a decoding of their own.
#include "zrepsx32/language/evaluator_test_support.h"
#include "zrepsx32/language/machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace zreps::wide {
namespace {

using testing::hexOf;
using testing::readWhole;

// Every image the program paints, with all its samples: the sink asks for
// the next image after each, so that a program's later images count too.
class AllImagesSink final : public ImageSink {
public:
    struct Image {
        ImageDescription description;
        std::string lookup;
        int64_t bytesPerPlane = 0;
        std::vector<std::string> planes;
    };
    int32_t beginImage(const ImageDescription& image) noexcept override {
        Image record;
        record.description = image;
        record.lookup.assign(reinterpret_cast<const char*>(image.lookup),
                             image.lookup ? static_cast<size_t>(image.lookupLength) : 0);
        record.description.lookup = nullptr;
        const int64_t samplesARow = int64_t{image.width} * (image.multipleSources ? 1 : image.components);
        record.bytesPerPlane = (samplesARow * image.bitsPerComponent + 7) / 8 * image.height;
        if (record.bytesPerPlane > (int64_t{1} << 26)) return FLT_ERR_MEMORY;
        record.planes.assign(static_cast<size_t>(image.multipleSources ? image.components : 1), std::string());
        images.push_back(record);
        return FLT_OK;
    }
    int32_t takeSamples(int32_t source, const uint8_t* bytes, int32_t count) noexcept override {
        Image& image = images.back();
        if (source < 0 || static_cast<size_t>(source) >= image.planes.size() || count <= 0) return FLT_OK;
        std::string& plane = image.planes[static_cast<size_t>(source)];
        const int64_t want = image.bytesPerPlane - static_cast<int64_t>(plane.size());
        if (want > 0) plane.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count < want ? count : want));
        for (const std::string& each : image.planes)
            if (static_cast<int64_t>(each.size()) < image.bytesPerPlane) return FLT_OK;
        return kSinkNextImage;
    }
    std::vector<Image> images;
};

// What a program does, as far as anything outside the evaluator can see it.
struct Outcome {
    int32_t result = 0;
    std::string reason;
    std::vector<AllImagesSink::Image> images;
    EvaluationTrace trace;
};

Outcome evaluate(const std::string& program, bool fused, int64_t budget = kOperationBudget) {
    Outcome outcome;
    AllImagesSink sink;
    const int32_t handle = zrOpenMemory(program.data(), static_cast<int32_t>(program.size()));
    EXPECT_GE(handle, 0);
    char why[kReasonCapacity];
    outcome.result = evaluateProgramExplained(handle, 0, UINT32_MAX, sink, why, budget,
                                              MemoryArena::kLeastCollectionGap, fused, &outcome.trace);
    zrClose(handle);
    outcome.reason = why;
    outcome.images = sink.images;
    return outcome;
}

std::string describe(const AllImagesSink::Image& image) {
    const ImageDescription& d = image.description;
    char text[160];
    std::snprintf(text, sizeof text, "%dx%d %d bits %d components family %d hival %d filters '%s'", d.width,
                  d.height, d.bitsPerComponent, d.components, static_cast<int>(d.family), d.hival, d.filters);
    return text;
}

// Runs `program` both ways and expects the same of both; returns the native
// run's outcome for the caller's own checks.
Outcome expectSameBothWays(const std::string& program, int64_t budget = kOperationBudget) {
    const int32_t liveBefore = zrTestLiveAllocations();
    Outcome generic = evaluate(program, false, budget);
    Outcome fused = evaluate(program, true, budget);
    EXPECT_EQ(zrTestLiveAllocations(), liveBefore);
    EXPECT_EQ(generic.trace.fusedCalls, 0);
    EXPECT_EQ(fused.result, generic.result);
    EXPECT_EQ(fused.reason, generic.reason);
    EXPECT_EQ(fused.trace.operationsLeft, generic.trace.operationsLeft) << "the operations charged differ";
    EXPECT_EQ(fused.images.size(), generic.images.size());
    for (size_t at = 0; at < fused.images.size() && at < generic.images.size(); ++at) {
        EXPECT_EQ(describe(fused.images[at]), describe(generic.images[at])) << "image " << at;
        EXPECT_EQ(hexOf(fused.images[at].lookup), hexOf(generic.images[at].lookup)) << "image " << at;
        EXPECT_EQ(fused.images[at].planes.size(), generic.images[at].planes.size()) << "image " << at;
        for (size_t plane = 0; plane < fused.images[at].planes.size() && plane < generic.images[at].planes.size();
             ++plane)
            EXPECT_TRUE(fused.images[at].planes[plane] == generic.images[at].planes[plane])
                << "image " << at << " plane " << plane << " differs";
    }
    return fused;
}

const std::filesystem::path kFixtures = ZREPS_PRODUCER_FIXTURES;

// A fixture's PostScript: the file, or the PostScript section of a DOS EPS
// binary file (an EPT), as its header places it.
std::string programOf(const std::string& file) {
    if (file.size() < 30 || file.compare(0, 4, "\xC5\xD0\xD3\xC6") != 0) return file;
    auto word = [&file](size_t at) {
        uint32_t value = 0;
        for (int byte = 3; byte >= 0; --byte) value = value << 8 | static_cast<uint8_t>(file[at + static_cast<size_t>(byte)]);
        return static_cast<size_t>(value);
    };
    return file.substr(word(4), word(8));
}

// The level-1 colour files, whose images DirectClassPacket and
// PseudoClassPacket read.
bool paintsWithPackets(const std::string& name) {
    static const std::regex packets("(rgb|pal)[0-9]+x[0-9]+-(eps|ps|epsi|ept)-(None|RLE)\\.e?ps");
    return std::regex_match(name, packets);
}

std::vector<std::string> magickFixtures() {
    std::vector<std::string> names;
    for (const char* producer : {"imagemagick", "graphicsmagick"})
        for (const auto& entry : std::filesystem::directory_iterator(kFixtures / producer))
            names.push_back(std::string(producer) + "/" + entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string testName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class MagickFixtureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(MagickFixtureTest, RunsTheSameNativelyAsInTheRunLoop) {
    const std::string program = programOf(readWhole(kFixtures / GetParam()));
    ASSERT_FALSE(program.empty());
    const Outcome fused = expectSameBothWays(program);
    if (paintsWithPackets(std::filesystem::path(GetParam()).filename().string())) {
        ASSERT_EQ(fused.images.size(), 1u) << fused.reason;
        EXPECT_EQ(static_cast<int64_t>(fused.images[0].planes[0].size()), fused.images[0].bytesPerPlane);
        EXPECT_GT(fused.trace.fusedCalls, 0) << "the packets were not run natively";
    }
}

INSTANTIATE_TEST_SUITE_P(Producers, MagickFixtureTest, ::testing::ValuesIn(magickFixtures()), testName);

// ---- variants of real files ----------------------------------------------

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "no '" << from << "' to replace";
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The program text up to the call of DisplayImage, and what follows it.
std::string before(const std::string& text, const std::string& mark) { return text.substr(0, text.find(mark)); }
std::string from(const std::string& text, const std::string& mark) { return text.substr(text.find(mark)); }

// The header lines DisplayImage reads after it is called: translation,
// scale, point size, columns and rows, class, compression.
std::string withHeaderLine(const std::string& text, int line, const std::string& value) {
    size_t at = text.find("\nDisplayImage\n") + 14;
    for (int skip = 0; skip < line; ++skip) at = text.find('\n', at) + 1;
    const size_t end = text.find('\n', at);
    return text.substr(0, at) + value + text.substr(end);
}
constexpr int kCompressionLine = 5;

enum class Native { Used, NotUsed, Either };

struct VariantCase {
    const char* label;
    const char* fixture;
    std::function<std::string(const std::string&)> change;
    Native native;
};
std::ostream& operator<<(std::ostream& out, const VariantCase& c) { return out << c.label; }

class MagickVariantTest : public ::testing::TestWithParam<VariantCase> {};

TEST_P(MagickVariantTest, RunsTheSameNativelyAsInTheRunLoop) {
    const VariantCase& c = GetParam();
    const std::string program = c.change(readWhole(kFixtures / c.fixture));
    const Outcome fused = expectSameBothWays(program);
    if (c.native == Native::Used) {
        EXPECT_GT(fused.trace.fusedCalls, 0) << fused.reason;
    }
    if (c.native == Native::NotUsed) {
        EXPECT_EQ(fused.trace.fusedCalls, 0);
    }
}

const char* const kDirect = "imagemagick/rgb101x67-eps-None.eps";
const char* const kDirectRle = "imagemagick/rgb101x67-eps-RLE.eps";
const char* const kPseudo = "imagemagick/pal24x17-eps-None.eps";
const char* const kPseudoRle = "graphicsmagick/pal24x17-eps-RLE.eps";
const char* const kCall = "\nDisplayImage\n";

// Inserts `text` ahead of the call of DisplayImage, after the prolog.
std::function<std::string(const std::string&)> ahead(const std::string& text) {
    return [text](const std::string& program) { return before(program, kCall) + "\n" + text + from(program, kCall); };
}
std::function<std::string(const std::string&)> replacing(const std::string& old, const std::string& now) {
    return [old, now](const std::string& program) { return replaced(program, old, now); };
}
std::function<std::string(const std::string&)> compression(const std::string& value) {
    return [value](const std::string& program) { return withHeaderLine(program, kCompressionLine, value); };
}
// The program cut `fromEnd` bytes before its end, or at `fraction` of it.
std::function<std::string(const std::string&)> cut(double fraction, int fromEnd = 0) {
    return [fraction, fromEnd](const std::string& program) {
        return program.substr(0, fromEnd > 0 ? program.size() - static_cast<size_t>(fromEnd)
                                             : static_cast<size_t>(static_cast<double>(program.size()) * fraction));
    };
}

// The program cut `digits` bytes before the end of its samples.
std::function<std::string(const std::string&)> cutBeforeEnd(size_t digits) {
    return [digits](const std::string& program) { return program.substr(0, program.rfind("\nend") - digits); };
}

INSTANTIATE_TEST_SUITE_P(
    Variants, MagickVariantTest,
    ::testing::Values(
        // The procedures changed before they run: no longer the known bodies.
        VariantCase{"a literal of the body changed with put", kDirect, ahead("/DirectClassPacket load 6 1 put"),
                    Native::NotUsed},
        VariantCase{"a branch changed with put", kDirectRle, ahead("/DirectClassPacket load 9 get 10 4 put"),
                    Native::NotUsed},
        VariantCase{"the loop body changed with put", kDirect,
                    ahead("/DirectClassPacket load 16 get 3 /getinterval load put"), Native::NotUsed},
        VariantCase{"an operator replaced by a procedure doing the same", kPseudo,
                    ahead("/PseudoClassPacket load 3 { pop } put"), Native::NotUsed},
        VariantCase{"the body written without bind", kDirect, replacing("getinterval\n} bind def", "getinterval\n} def"),
                    Native::NotUsed},
        VariantCase{"a pseudo-class body changed with put", kPseudoRle, ahead("/PseudoClassPacket load 8 4 put"),
                    Native::NotUsed},
        // The body as it is, but what it looks up is not what it expects.
        VariantCase{"pixels too short for a packet", kDirect, replacing("/pixels 768 string def", "/pixels 2 string def"),
                    Native::NotUsed},
        VariantCase{"pixels too short for a run", kDirectRle, replacing("/pixels 768 string def", "/pixels 9 string def"),
                    Native::Either},
        VariantCase{"pixels an array", kDirect, replacing("/pixels 768 string def", "/pixels 768 array def"),
                    Native::NotUsed},
        VariantCase{"pixels a procedure that makes a string", kDirect,
                    replacing("/pixels 768 string def", "/pixels { 768 string } def"), Native::NotUsed},
        VariantCase{"color_packet an array", kDirect, replacing("/color_packet 3 string def", "/color_packet 3 array def"),
                    Native::NotUsed},
        VariantCase{"color_packet of four bytes", kDirect, replacing("/color_packet 3 string def", "/color_packet 4 string def"),
                    Native::Used},
        VariantCase{"color_packet of no bytes", kDirect, replacing("/color_packet 3 string def", "/color_packet 0 string def"),
                    Native::Used},
        VariantCase{"color_packet longer than a packet read natively", kDirect,
                    replacing("/color_packet 3 string def", "/color_packet 17 string def"), Native::NotUsed},
        VariantCase{"byte of no bytes", kDirectRle, replacing("/byte 1 string def", "/byte 0 string def"), Native::NotUsed},
        VariantCase{"byte of two bytes", kDirectRle, replacing("/byte 1 string def", "/byte 2 string def"), Native::Used},
        VariantCase{"byte a name", kPseudo, replacing("/byte 1 string def", "/byte /b def"), Native::NotUsed},
        VariantCase{"compression a real zero", kDirect, compression("0.0"), Native::Used},
        VariantCase{"compression a string", kDirect, compression("(0)"), Native::Used},
        VariantCase{"compression a real one", kDirectRle, compression("1.0"), Native::Used},
        VariantCase{"compression run-length on uncompressed data", kDirect, compression("1"), Native::Used},
        VariantCase{"compression none on run-length data", kDirectRle, compression("0"), Native::Used},
        VariantCase{"compression a procedure", kDirect, compression("{0}"), Native::NotUsed},
        VariantCase{"compression a name", kDirect, compression("/zero"), Native::Used},
        VariantCase{"compression undefined", kDirect,
                    replacing("token pop /compression exch def pop", "token pop pop pop"), Native::NotUsed},
        // Strings that share bytes, as getinterval makes them.
        VariantCase{"color_packet inside pixels", kDirect,
                    replacing("/pixels 768 string def", "/pixels 768 string def /color_packet pixels 2 3 getinterval def"),
                    Native::Used},
        VariantCase{"byte inside color_packet", kDirectRle,
                    replacing("/pixels 768 string def", "/pixels 768 string def /byte color_packet 1 1 getinterval def"),
                    Native::Used},
        VariantCase{"byte inside pixels", kPseudoRle,
                    replacing("/pixels 768 string def", "/pixels 768 string def /byte pixels 0 1 getinterval def"),
                    Native::Used},
        VariantCase{"colormap inside pixels", kPseudo,
                    replacing("/colormap colors string def", "/colormap pixels 0 colors getinterval def"),
                    Native::Used},
        VariantCase{"colormap shorter than the indices", kPseudo,
                    replacing("/colormap colors string def", "/colormap colors 3 sub string def"), Native::Either},
        // Where the names are found.
        VariantCase{"the image painted in a dictionary of its own", kDirectRle,
                    ahead("/ImageInOwnDictionary /DisplayImage load def /DisplayImage { 20 dict begin ImageInOwnDictionary end } def"), Native::Used},
        VariantCase{"number_pixels defined in the dictionary below", kDirect,
                    ahead("/number_pixels 0 def 20 dict begin"), Native::Used},
        VariantCase{"a name the body looks up redefined in a dictionary above", kDirect,
                    replacing("class 0 gt { PseudoClassImage } { DirectClassImage } ifelse",
                              "class 0 gt { PseudoClassImage } { 2 dict begin /compression 0.0 def DirectClassImage end } ifelse"),
                    Native::Used},
        VariantCase{"the current file executed from a string", kDirect,
                    [](const std::string& p) { return before(p, kCall) + "\ncurrentfile cvx exec" + from(p, kCall); },
                    Native::Used},
        // Data cut short: in a packet, between packets, in a run's length,
        // in the colour map.
        VariantCase{"cut in the middle of the data", kDirect, cut(0.5), Native::Used},
        VariantCase{"cut one digit into a packet", kDirect, cutBeforeEnd(1), Native::Used},
        VariantCase{"cut in a run's length", kDirectRle, cutBeforeEnd(1), Native::Used},
        VariantCase{"cut between two packets", kDirectRle, cutBeforeEnd(8), Native::Used},
        VariantCase{"cut in the run-length data", kDirectRle, cut(0.7), Native::Used},
        VariantCase{"cut in a pseudo-class run", kPseudoRle, cutBeforeEnd(41), Native::Used},
        VariantCase{"cut in a pseudo-class index", kPseudo, cutBeforeEnd(1), Native::Used},
        VariantCase{"cut in the colour map", kPseudo,
                    [](const std::string& p) { return p.substr(0, p.find("\n", p.find("\n16\n") + 4) + 3); },
                    Native::NotUsed},
        VariantCase{"a stray byte among the digits", kDirect,
                    [](const std::string& p) { std::string q = p; q[q.rfind("\nend") - 40] = 'x'; return q; },
                    Native::Used},
        // Stacks at their ends.
        VariantCase{"the operand stack nearly full", kDirect, ahead("0 1 32761 { } for"), Native::Either},
        VariantCase{"the operand stack full but for the body", kDirect, ahead("0 1 32760 { } for"), Native::Either},
        VariantCase{"the execution stack nearly spent", kDirect,
                    [](const std::string& p) {
                        std::string open, close;
                        for (int level = 0; level < 88; ++level) open += "{ ", close += " } exec";
                        return replaced(p, kCall, "\n" + open + "DisplayImage" + close + "\n");
                    },
                    Native::Either}));

// ---- budgets ---------------------------------------------------------------

// The least operation budget the file is read in whole with, found through
// the run loop; both ways must end the same at every budget around it and on
// the way to it, where the budget runs out in the middle of a packet's steps.
TEST(FusedProcedureBudgetTest, EndsTheSameWhereverTheBudgetRunsOut) {
    for (const char* fixture : {kDirectRle, kPseudoRle, kDirect}) {
        SCOPED_TRACE(fixture);
        const std::string program = readWhole(kFixtures / fixture);
        int64_t failing = 1000, passing = 4'000'000;
        ASSERT_EQ(evaluate(program, false, passing).images.size(), 1u);
        while (passing - failing > 1) {
            const int64_t middle = (failing + passing) / 2;
            const Outcome outcome = evaluate(program, false, middle);
            (outcome.images.size() == 1 && outcome.images[0].planes[0].size() ==
                                               static_cast<size_t>(outcome.images[0].bytesPerPlane)
                 ? passing
                 : failing) = middle;
        }
        for (int64_t budget : {passing, passing - 1, passing + 1, passing - 7, passing - 20, passing - 33,
                               passing * 3 / 4, passing / 2, passing / 5}) {
            SCOPED_TRACE(budget);
            expectSameBothWays(program, budget);
        }
    }
}

// ---- pictures of real size ---------------------------------------------------

// A picture of `columns` x `rows` in ImageMagick's level-1 program (the
// prolog of a fixture), with samples from a fixed seed written as the writer
// writes them: direct colour packets, or runs of them whose lengths reach
// 255, in lines of an odd length so that packets straddle line ends and the
// evaluator's read window. Also gives the samples the picture must have.
struct Picture {
    std::string program;
    std::string samples;
};

Picture makeDirectPicture(int32_t columns, int32_t rows, bool runs, uint32_t seed) {
    const std::string fixture = readWhole(kFixtures / kDirectRle);
    std::string header = std::to_string(columns) + " " + std::to_string(rows);
    std::string program = before(fixture, kCall) + kCall + "0 0\n" + header + "\n12\n" + header + "\n0\n" +
                          (runs ? "1\n" : "0\n");
    Picture picture;
    const size_t total = static_cast<size_t>(columns) * static_cast<size_t>(rows) * 3;
    std::string digits;
    uint32_t state = seed;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    };
    while (picture.samples.size() < total) {
        uint8_t packet[3] = {next(), next(), next()};
        int32_t count = 0;
        if (runs) {
            const uint8_t choice = next();
            count = choice < 40 ? 255 : choice < 120 ? 0 : choice % 17;
        }
        for (int32_t pixel = 0; pixel <= count; ++pixel)
            picture.samples.append(reinterpret_cast<const char*>(packet), 3);
        digits += hexOf(std::string(reinterpret_cast<const char*>(packet), 3));
        if (runs) digits += hexOf(std::string(1, static_cast<char>(count)));
    }
    picture.samples.resize(total);
    for (size_t at = 0; at < digits.size(); at += 71) program += digits.substr(at, 71) + "\n";
    program += "\nend\nshowpage\n";
    picture.program = program;
    return picture;
}

TEST(FusedProcedurePictureTest, RealSizePicturesReadTheirSamples) {
    struct Size {
        int32_t columns, rows;
        bool runs;
    };
    for (const Size& size : {Size{640, 480, false}, Size{1023, 767, true}, Size{300, 200, true}}) {
        SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows) + (size.runs ? " runs" : ""));
        const Picture picture = makeDirectPicture(size.columns, size.rows, size.runs, 17u + static_cast<uint32_t>(size.rows));
        const Outcome fused = expectSameBothWays(picture.program);
        ASSERT_EQ(fused.result, FLT_NOT_RECOGNISED);  // the program ends after its one image
        ASSERT_EQ(fused.images.size(), 1u);
        EXPECT_GT(fused.trace.fusedCalls, 0);
        EXPECT_TRUE(fused.images[0].planes[0] == picture.samples) << "the samples are not the picture's";
    }
}

// Two images from the same procedure, changed in between: the second must
// not be taken for the body the first was.
TEST(FusedProcedurePictureTest, AProcedureChangedBetweenTwoImagesRunsAsChanged) {
    const Picture first = makeDirectPicture(40, 30, true, 5);
    const Picture second = makeDirectPicture(40, 30, true, 6);
    const std::string secondCall = from(second.program, kCall);
    const std::string program = first.program.substr(0, first.program.rfind("showpage")) +
                                "\nuserdict begin /DirectClassPacket load 9 get 8 2 put" + secondCall;
    const Outcome fused = expectSameBothWays(program);
    ASSERT_EQ(fused.images.size(), 2u);
    EXPECT_TRUE(fused.images[0].planes[0] == first.samples);
    EXPECT_FALSE(fused.images[1].planes[0] == second.samples) << "the runs were read as the unchanged body reads them";
}

}  // namespace
}  // namespace zreps::wide
