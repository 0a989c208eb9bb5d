// ZREPSF32's reasons as a host meets them: the module loaded by the operating
// system's loader (natively and under Wine), a file refused by its fltInfo or
// its fltLoad, and fltReason (ordinal 103) asked why, on the thread that asked.
#include "frame/filter_abi.h"
#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"
#include "platform/siblings/testing/sibling_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zreps::testing::FilterEntries;
using zreps::testing::LoadOptions;
using zreps::testing::ModuleLibrary;
using zreps::testing::SectionPlan;
using zreps::testing::TempDir;

// The module as a host loads it, from `folder` (the build's own by default).
class FilterModule {
public:
    explicit FilterModule(const std::string& folder = zreps::testing::binaryDir())
        : library_(std::make_unique<ModuleLibrary>(folder + "/ZREPSF32.DLL")) {}
    bool loaded() const { return library_->loaded() && reasonEntry() != nullptr; }
    FilterEntries entries() const { return library_->entries(); }
    FltReasonEntry reasonEntry() const {
        return reinterpret_cast<FltReasonEntry>(reinterpret_cast<void (*)()>(library_->symbol("fltReason")));
    }
    // The calling thread's reason, checked to come terminated and measured.
    std::string lastReason() const {
        char text[FLT_REASON_SIZE];
        std::memset(text, 'x', sizeof text);
        const int32_t length = reasonEntry()(text, static_cast<int32_t>(sizeof text));
        EXPECT_NE(std::memchr(text, 0, sizeof text), nullptr);
        EXPECT_EQ(length, static_cast<int32_t>(std::strlen(text)));
        return text;
    }

private:
    std::unique_ptr<ModuleLibrary> library_;
};

// A first line long enough that every program below passes the 30 bytes that
// the identification reads first.
const std::string kHead = "%!PS-Adobe-3.0 EPSF-3.0\n";                     // 24 bytes
const std::string kGrey2x2 = kHead + "2 2 8 [2 0 0 -2 0 2] {x} image\n";  // the image statement at byte 24

// Where `text` begins in `bytes`, as the reasons count bytes: from 0.
std::string byteOf(const std::string& bytes, const std::string& text) { return std::to_string(bytes.find(text)); }

struct InfoCase {
    const char* name;
    std::string bytes;
    int32_t result;
    std::string reason;
};

void PrintTo(const InfoCase& c, std::ostream* out) { *out << c.name; }

std::vector<InfoCase> infoCases() {
    const std::string noImage = kHead + "/x 1 def\n0 0 moveto 1 1 lineto stroke\nshowpage\n";
    const std::string imageMask = kHead + "2 2 true [2 0 0 -2 0 2] {<c0c0>} imagemask\n";
    const std::string openName = kHead + "%%Title: a/b\n" + "2 2 8 [2 0 0 -2 0 2] {x} image\n00ff00ff\n";
    const std::string loneCr = "%!PS-Adobe-3.0 EPSF-3.0\r%%BoundingBox: 0 0 2 2\r2 2 8 [2 0 0 -2 0 2] {x} image\r";
    const std::string circle = kHead + "/a b def\n/b a def\na 2 8 [2 0 0 -2 0 2] {x} image\n";
    const std::string pnmtops =
        kHead + "/picstr 2 string def\n2 2 8\n[2 0 0 -2 0 2]\n{currentfile picstr readhexstring pop}\nimage\n00ff00ff\n";
    const std::string noPreviews = [] {
        std::string header(30, '\0');
        const unsigned char magic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
        std::memcpy(&header[0], magic, 4);
        return header + kGrey2x2 + "00ff00ff\n";
    }();
    return {
        {"Empty", "", FLT_NOT_RECOGNISED, "the file is empty"},
        {"Short", "%!PS\n1 1 8\n", FLT_NOT_RECOGNISED, "the file is only 11 bytes long; an EPS file has at least 30"},
        {"NotPostScript", "GIF89a" + std::string(40, '\x01'), FLT_NOT_RECOGNISED,
         "the file begins neither with %!PS nor with a DOS EPS header"},
        // A readable raster in the PostScript section does not count: only previews are read.
        {"DosHeaderWithoutPreviews", noPreviews, FLT_NOT_RECOGNISED,
         "the DOS EPS header names neither a TIFF nor a WMF preview, the only sections this filter reads"},
        {"NoImage", noImage, FLT_NOT_RECOGNISED,
         "no statement ends in image or colorimage before the file ends (byte " +
             std::to_string(noImage.size()) + ")"},
        // imagemask is not one of the two operators.
        {"ImageMask", imageMask, FLT_NOT_RECOGNISED,
         "no statement ends in image or colorimage before the file ends (byte " +
             std::to_string(imageMask.size()) + ")"},
        // The slash of a title opens a name that runs on to the end of the file.
        {"OpenName", openName, FLT_NOT_RECOGNISED,
         "the slash at byte " + byteOf(openName, "/b") + " opens a name that no def closes before the file ends (byte " +
             std::to_string(openName.size()) + ")"},
        // The first line's CR ends that line's statement; the reading goes on,
        // and ends at the second.
        {"LoneCarriageReturns", loneCr, FLT_NOT_RECOGNISED,
         "a CR without LF at byte " + byteOf(loneCr, "\r2 2 8") +
             " ends the reading: lines that end in CR alone are not read"},
        {"LongStatement", kHead + std::string(6000, 'a') + "\n", FLT_NOT_RECOGNISED,
         "the statement at byte 24 is longer than 4999 characters"},
        // A title's slash keeps the statement going until it no longer fits.
        {"LongStatementHeldOpen", kHead + "%%Title: /tmp/x\n" + std::string(6000, '%') + "\n", FLT_NOT_RECOGNISED,
         "the statement at byte 24 is longer than 4999 characters, held open by the slash at byte 33, which opens a "
         "name that no def closes"},
        {"UndefinedWidth", kHead + "w 2 8 [2 0 0 -2 0 2] {x} image\n", FLT_NOT_RECOGNISED,
         "the width of the image statement at byte 24, \"w\", is neither an unsigned number nor a name defined "
         "before it"},
        {"NegativeWidth", kHead + "-2 2 8 [2 0 0 -2 0 2] {x} image\n", FLT_NOT_RECOGNISED,
         "the width of the image statement at byte 24, \"-2\", is neither an unsigned number nor a name defined "
         "before it"},
        {"WidthOutOfRange", kHead + "4294967295 2 8 [2 0 0 -2 0 2] {x} image\n", FLT_NOT_RECOGNISED,
         "the width of the image statement at byte 24, 4294967295, is larger than 2147483647"},
        // A height of 0 falls back to the matrix's last element, 0 as well.
        {"HeightZero", kHead + "2 0 8 [2 0 0 0 0 0] {x} image\n", FLT_NOT_RECOGNISED,
         "the height of the image statement at byte 24 is 0"},
        {"BitsZero", kHead + "2 2 0 [2 0 0 -2 0 2] {x} image\n", FLT_NOT_RECOGNISED,
         "the bits per sample of the image statement at byte 24 is 0"},
        {"WidthDefinedThroughItself", circle, FLT_NOT_RECOGNISED,
         "the width of the image statement at byte " + byteOf(circle, "a 2 8") + ", \"a\", is defined through itself"},
        {"LongWidthWord", kHead + std::string(120, 'w') + " 2 8 [2 0 0 -2 0 2] {x} image\n", FLT_NOT_RECOGNISED,
         "the width of the image statement at byte 24 is a word of more than 99 characters"},
        // pnmtops' shape: image on a line of its own, its operands on the lines before.
        {"OperandsOnEarlierLines", pnmtops, FLT_NOT_RECOGNISED,
         "the operands of the image statement at byte " + byteOf(pnmtops, "image") +
             " are not on its line, where this filter reads them"},
        {"Recognised", kGrey2x2 + "00ff00ff\n", FLT_OK, ""},
    };
}

class FilterReasonInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(FilterReasonInfo, SaysWhyTheFileIsRefused) {
    const FilterModule module;
    ASSERT_TRUE(module.loaded());
    const InfoCase& c = GetParam();
    TempDir folder;
    const std::string path = folder.file("file.eps");
    zreps::testing::writeFile(path, c.bytes);
    EXPECT_EQ(zreps::testing::identify(path, module.entries()).result, c.result);
    EXPECT_EQ(module.lastReason(), c.reason);
}

INSTANTIATE_TEST_SUITE_P(Files, FilterReasonInfo, ::testing::ValuesIn(infoCases()),
                         [](const ::testing::TestParamInfo<InfoCase>& info) { return std::string(info.param.name); });

// Files the identification takes and the load refuses or cannot finish.
struct LoadCase {
    const char* name;
    std::string bytes;
    int32_t result;
    std::string reason;
    int32_t stopAtRow = -1;  // the RowSink ends the load at this row index
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

std::vector<LoadCase> loadCases() {
    return {
        // 55 bytes of program, then one row of two; the file ends at byte 59.
        {"Truncated", kGrey2x2 + "00ff", FLT_ERR_READ,
         "the file is truncated: the image's data ends at byte 59, in row 2 of 2"},
        {"EndsWithinARow", kGrey2x2 + "00ff0\n", FLT_ERR_READ,
         "the file is truncated: the image's data ends at byte 61, in row 2 of 2"},
        // Data in another shape than hexadecimal text after the statement.
        {"DataNotHexadecimal", kGrey2x2 + "showpage\n", FLT_ERR_READ,
         "the image's data is not hexadecimal text: 6 bytes are no hexadecimal digits, and the file ends at byte 64, "
         "in row 1 of 2"},
        {"TwoBits", kHead + "2 2 2 [2 0 0 -2 0 2] {x} image\n00ff00ff\n", FLT_ERR_FORMAT,
         "2 bits per pixel are not loaded: 1, 4 and 8 (grey), 24 and 32 are"},
        {"TooWide", kHead + "2147483647 2 8 [2147483647 0 0 -2 0 2] {x} image\n00ff00ff\n", FLT_ERR_FORMAT,
         "the image is too wide to load: 2147483647 pixels of 8 bits"},
        {"HostStops", kGrey2x2 + "00ff00ff\n", 0, "the host's RowSink ended the load at row 2 of 2, giving 0", 1},
        {"Loaded", kGrey2x2 + "00ff00ff\n", FLT_OK, ""},
    };
}

class FilterReasonLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(FilterReasonLoad, SaysWhyTheLoadEnded) {
    const FilterModule module;
    ASSERT_TRUE(module.loaded());
    const LoadCase& c = GetParam();
    TempDir folder;
    const std::string path = folder.file("file.eps");
    zreps::testing::writeFile(path, c.bytes);
    ASSERT_EQ(zreps::testing::identify(path, module.entries()).result, FLT_OK);
    LoadOptions options;
    if (c.stopAtRow >= 0) options.onRow = [&](const zreps::testing::Row& row) { return row.index == c.stopAtRow ? 0 : 1; };
    EXPECT_EQ(zreps::testing::load(path, options, module.entries()).result, c.result);
    EXPECT_EQ(module.lastReason(), c.reason);
}

INSTANTIATE_TEST_SUITE_P(Files, FilterReasonLoad, ::testing::ValuesIn(loadCases()),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// The kernel's refusals: memory at each block the identification takes, a
// file that cannot be opened for the load, a read of the data that fails.
TEST(FilterReason, TheKernelsRefusalsAreSaid) {
    const FilterModule module;
    ASSERT_TRUE(module.loaded());
    TempDir folder;
    const std::string path = folder.file("image.eps");
    const std::string bytes = kHead + "/w 2 def\n/h 2 def\nw h 8 [2 0 0 -2 0 2] {x} image\n00ff00ff\n";
    zreps::testing::writeFile(path, bytes);
    for (int32_t call = 1; call <= 3; ++call) {
        SCOPED_TRACE("allocation " + std::to_string(call));
        zreps::testing::KernelScope scope;
        zrTestFailAllocation(call);
        EXPECT_EQ(zreps::testing::identify(path, module.entries()).result, FLT_ERR_MEMORY);
        EXPECT_EQ(module.lastReason(), "the kernel has no memory left");
    }
    {
        // The host's InfoFunction opens the file first, the load second.
        zreps::testing::KernelScope scope;
        zrTestFailOpen(2);
        EXPECT_EQ(zreps::testing::load(path, {}, module.entries()).result, FLT_ERR_OPEN);
        EXPECT_EQ(module.lastReason(), "the file cannot be opened");
    }
    int32_t reads = 0;
    {
        zreps::testing::KernelScope scope;
        ASSERT_EQ(zreps::testing::load(path, {}, module.entries()).result, FLT_OK);
        reads = zrTestReadCalls();
    }
    {
        // The last read of a whole load is the one block of its data.
        zreps::testing::KernelScope scope;
        zrTestFailRead(reads);
        EXPECT_EQ(zreps::testing::load(path, {}, module.entries()).result, FLT_ERR_READ);
        // Nothing of the data was read: the file stands where it begins.
        EXPECT_EQ(module.lastReason(), "the file cannot be read at byte " + byteOf(bytes, "00ff"));
    }
}

// A success leaves no reason; a small buffer gets the reason's start and its
// whole length, a null one the length alone.
TEST(FilterReason, SuccessesForgetAndSmallBuffersAreCut) {
    const FilterModule module;
    ASSERT_TRUE(module.loaded());
    TempDir folder;
    const std::string refused = folder.file("refused.eps"), good = folder.file("good.eps");
    zreps::testing::writeFile(refused, "GIF89a" + std::string(40, '\x01'));
    zreps::testing::writeFile(good, kGrey2x2 + "00ff00ff\n");
    const std::string reason = "the file begins neither with %!PS nor with a DOS EPS header";
    ASSERT_EQ(zreps::testing::identify(refused, module.entries()).result, FLT_NOT_RECOGNISED);
    char small[8];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(module.reasonEntry()(small, static_cast<int32_t>(sizeof small)), static_cast<int32_t>(reason.size()));
    EXPECT_EQ(std::string(small), reason.substr(0, 7));
    EXPECT_EQ(module.reasonEntry()(nullptr, 0), static_cast<int32_t>(reason.size()));
    small[0] = 'x';
    EXPECT_EQ(module.reasonEntry()(small, 0), static_cast<int32_t>(reason.size()));
    EXPECT_EQ(small[0], 'x');

    EXPECT_EQ(zreps::testing::identify(good, module.entries()).result, FLT_OK);
    EXPECT_EQ(module.lastReason(), "");
    ASSERT_EQ(zreps::testing::identify(refused, module.entries()).result, FLT_NOT_RECOGNISED);
    EXPECT_EQ(zreps::testing::load(good, {}, module.entries()).result, FLT_OK);
    EXPECT_EQ(module.lastReason(), "");
}

// Each thread keeps its own last reason: one thread's refusal is not another's.
TEST(FilterReason, EachThreadKeepsItsOwn) {
    const FilterModule module;
    ASSERT_TRUE(module.loaded());
    TempDir folder;
    const std::string mine = folder.file("mine.eps");
    zreps::testing::writeFile(mine, kHead + "/x 1 def\n");
    ASSERT_EQ(zreps::testing::identify(mine, module.entries()).result, FLT_NOT_RECOGNISED);
    const std::string myReason = module.lastReason();
    std::vector<std::string> seen(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        const std::string path = folder.file("thread" + std::to_string(i) + ".eps");
        const std::string name = "w" + std::to_string(i);
        zreps::testing::writeFile(path, kHead + name + " 2 8 [2 0 0 -2 0 2] {x} image\n");
        const std::string want = "the width of the image statement at byte 24, \"" + name +
                                 "\", is neither an unsigned number nor a name defined before it";
        threads.emplace_back([&module, &seen, i, path, want] {
            for (int round = 0; round < 50; ++round) {
                zreps::testing::identify(path, module.entries());
                seen[i] = module.lastReason();
                if (seen[i] != want) return;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i], "the width of the image statement at byte 24, \"w" + std::to_string(i) +
                               "\", is neither an unsigned number nor a name defined before it");
    EXPECT_EQ(module.lastReason(), myReason);
}

// A thread's record goes back when the thread ends: threads one after another,
// more of them than the module keeps records for, each still keep their reason.
TEST(FilterReason, EndedThreadsGiveTheirRecordsBack) {
    const FilterModule module;
    ASSERT_TRUE(module.loaded());
    TempDir folder;
    const std::string path = folder.file("refused.eps");
    zreps::testing::writeFile(path, kHead + "/x 1 def\n");
    const std::string want = "no statement ends in image or colorimage before the file ends (byte 33)";
    for (int thread = 0; thread < 200; ++thread) {
        std::string seen;
        std::thread([&] {
            zreps::testing::identify(path, module.entries());
            seen = module.lastReason();
        }).join();
        ASSERT_EQ(seen, want) << "thread " << thread;
    }
}

// ---- previews ------------------------------------------------------------------

// The module in a folder of its own, with the test sibling as ZRTIFF32 (or
// nothing there), so that the siblings' answers are the test's to choose.
class FolderWithModule {
public:
    explicit FolderWithModule(const char* tiffSibling) {
        const fs::path bin = zreps::testing::binaryDir();
        fs::copy_file(bin / "ZREPSF32.DLL", fs::path(folder_.path()) / "ZREPSF32.DLL");
        if (tiffSibling != nullptr) fs::copy_file(bin / tiffSibling, fs::path(folder_.path()) / "ZRTIFF32.DLL");
        module_ = std::make_unique<FilterModule>(folder_.path());
    }
    const FilterModule& module() const { return *module_; }
    std::string file(const std::string& name) const { return folder_.file(name); }

private:
    TempDir folder_;
    std::unique_ptr<FilterModule> module_;
};

TEST(FilterReason, PreviewsSayWhichSiblingAndWhere) {
    SectionPlan refusedPlan;
    refusedPlan.infoResult = FLT_NOT_RECOGNISED;
    SectionPlan failingPlan;
    failingPlan.loadResult = FLT_ERR_FORMAT;
    zreps::testing::DosEpsLayout layout;
    const std::string refused = zreps::testing::dosEpsFile(nullptr, &refusedPlan, &layout);
    const std::string failing = zreps::testing::dosEpsFile(nullptr, &failingPlan);
    const std::string where = "at byte " + std::to_string(layout.tiffOffset) + " (" + std::to_string(layout.tiffLength) +
                              " bytes; it gave ";
    {
        const FolderWithModule folder("ZRTEST_SIBLING.DLL");
        const FilterModule& module = folder.module();
        ASSERT_TRUE(module.loaded());
        zreps::testing::writeFile(folder.file("refused.eps"), refused);
        zreps::testing::writeFile(folder.file("failing.eps"), failing);
        EXPECT_EQ(zreps::testing::identify(folder.file("refused.eps"), module.entries()).result, FLT_NOT_RECOGNISED);
        EXPECT_EQ(module.lastReason(), "ZRTIFF32 does not recognise the TIFF preview " + where + "0)");
        ASSERT_EQ(zreps::testing::identify(folder.file("failing.eps"), module.entries()).result, FLT_OK);
        EXPECT_EQ(zreps::testing::load(folder.file("failing.eps"), {}, module.entries()).result, FLT_ERR_FORMAT);
        EXPECT_EQ(module.lastReason(), "ZRTIFF32 could not load the TIFF preview " + where + "-9)");
    }
    {
        const FolderWithModule folder(nullptr);
        const FilterModule& module = folder.module();
        ASSERT_TRUE(module.loaded());
        zreps::testing::writeFile(folder.file("refused.eps"), refused);
        EXPECT_EQ(zreps::testing::identify(folder.file("refused.eps"), module.entries()).result, FLT_NOT_RECOGNISED);
        EXPECT_EQ(module.lastReason(), "the TIFF preview needs ZRTIFF32.DLL, which is not loaded");
    }
    {
        const FolderWithModule folder("ZRTEST_SIBLING_NOLOAD.DLL");
        const FilterModule& module = folder.module();
        ASSERT_TRUE(module.loaded());
        zreps::testing::writeFile(folder.file("failing.eps"), failing);
        ASSERT_EQ(zreps::testing::identify(folder.file("failing.eps"), module.entries()).result, FLT_OK);
        EXPECT_EQ(zreps::testing::load(folder.file("failing.eps"), {}, module.entries()).result, FLT_ERR_FORMAT);
        EXPECT_EQ(module.lastReason(), "the TIFF preview needs ZRTIFF32.DLL, which has no fltLoad");
    }
}

}  // namespace
