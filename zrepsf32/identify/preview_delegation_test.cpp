// Preview delegation and section redirection, driven through the module's own
// functions with the test siblings loaded as the module's sibling filters.
#include "zrepsf32/identify/preview_delegation.h"

#include "frame/kernel.h"
#include "frame/module_state.h"
#include "host/testing/test_host.h"
#include "zrepsf32/identify/section_redirect.h"
#include "platform/kernel/kernel_host.h"
#include "platform/siblings/testing/sibling_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zreps {
namespace {

using testing::dosEpsFile;
using testing::DosEpsLayout;
using testing::fourBytes;
using testing::KernelHooks;
using testing::kernelHooksNow;
using testing::SectionPlan;

// A test sibling loaded from the build folder, as the module's PreviewFilter.
class Sibling {
public:
    // After a failed load module_ is null and both entries of filter_ stay null, which useSiblings
    // checks through loaded(). A DLL that loads but lacks an export gives a filter with a module
    // handle and one null entry, because GetProcAddress returns null for a name it cannot find.
    explicit Sibling(const char* name) {
        module_ = LoadLibraryA((testing::binaryDir() + "/" + name).c_str());
        if (module_ == nullptr) return;
        filter_.moduleHandle = module_;
        // The cast goes through void (*)() because GetProcAddress returns a generic function type,
        // and a direct cast to a different signature draws a compiler warning. The entry must be
        // called only through its real type.
        filter_.infoEntry = reinterpret_cast<FltInfoEntry>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "fltInfo")));
        filter_.loadEntry = reinterpret_cast<FltLoadEntry>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "fltLoad")));
    }
    // Unloading makes the entry pointers in each copy of filter_ dangle, so copies held in
    // tiffFilter and wmfFilter have to be cleared first, as TearDown does.
    ~Sibling() {
        if (module_ != nullptr) FreeLibrary(module_);
    }
    // A copy would hold the same module_ and free it a second time.
    Sibling(const Sibling&) = delete;
    Sibling& operator=(const Sibling&) = delete;
    bool loaded() const { return module_ != nullptr; }
    const PreviewFilter& filter() const { return filter_; }

private:
    HMODULE module_ = nullptr;
    PreviewFilter filter_{};
};

// The three variants let a row remove one entry at a time. Identification with a null infoEntry is
// expected to give FLT_NOT_RECOGNISED, and a load with a null loadEntry FLT_ERR_FORMAT.
constexpr const char* kFull = "ZRTEST_SIBLING.DLL";
constexpr const char* kNoLoad = "ZRTEST_SIBLING_NOLOAD.DLL";
constexpr const char* kNoInfo = "ZRTEST_SIBLING_NOINFO.DLL";

// Attaches the module by hand (the slot and this thread's record), gives it the
// chosen siblings, and checks afterwards that the kernel's hooks are its own
// again (the test main checks that nothing leaked).
class DelegationTest : public ::testing::Test {
protected:
    // The baselines are taken before the record is made, so what the fixture itself sets up is not
    // part of them.
    void SetUp() override {
        hooksBefore_ = kernelHooksNow();
        allocationsBefore_ = zrTestLiveAllocations();
        handlesBefore_ = zrTestOpenHandles();
        ASSERT_EQ(makeSectionRecord(true), 1);
        // The record lookup reads the thread's slot only while attachCount is above 0. Left at 0,
        // every redirection in these tests would use fallbackSectionRecord instead of the record
        // just made.
        attachCount = 1;
    }
    // The order matters: the module's filters are emptied before the siblings are unloaded, so no
    // global points into a freed DLL. The hooks are compared last, after everything that could
    // still change them.
    void TearDown() override {
        tiffFilter = {};
        wmfFilter = {};
        attachCount = 0;
        releaseSectionRecord(true);
        tiff_.reset();
        wmf_.reset();
        zrTestReset();
        EXPECT_TRUE(kernelHooksNow() == hooksBefore_);
    }

    // nullptr leaves that sibling unloaded.
    void useSiblings(const char* tiffName, const char* wmfName) {
        // The helper returns void because ASSERT_TRUE leaves a failing function with a plain
        // return. The filter is assigned only after that check, so a DLL that did not load never
        // reaches the module.
        if (tiffName != nullptr) {
            tiff_.emplace(tiffName);
            ASSERT_TRUE(tiff_->loaded()) << tiffName;
            tiffFilter = tiff_->filter();
        }
        if (wmfName != nullptr) {
            wmf_.emplace(wmfName);
            ASSERT_TRUE(wmf_->loaded()) << wmfName;
            wmfFilter = wmf_->filter();
        }
    }

    // A test that needs several files at once must pass its own names, since a second call with
    // the default name writes to the same path.
    std::string writeFile(const std::string& bytes, const char* name = "preview.eps") {
        std::string path = dir_.file(name);
        testing::writeFile(path, bytes);
        return path;
    }

    KernelHooks hooksBefore_{};
    int32_t allocationsBefore_ = 0;
    int32_t handlesBefore_ = 0;
    testing::TempDir dir_;
    // Optional, so that TearDown can unload a sibling at a chosen point rather than at the
    // fixture's destruction. An empty one means the module sees that sibling as not loaded.
    std::optional<Sibling> tiff_, wmf_;
};

// ---- the seek table and the open and close hooks ------------------------------------

struct SeekCase {
    const char* name;
    int32_t firstOffset, firstOrigin;  // a seek made before the one under test
    int32_t offset, origin;
    // Counted from the section's first byte, so for each seek that succeeds it equals absolute
    // minus 100, and it may be negative: absolute 99 gives -1.
    int32_t result;
    int32_t absolute;  // where the real file stands afterwards; -1: not checked
};

// A 300-byte file whose byte i holds i % 251, read through a section at 100,
// 50 bytes long.
constexpr int32_t kSectionOffset = 100;
// The section covers bytes 100 to 149. With 150 more bytes behind it, a seek past its end still
// lands on a byte that can be read and checked.
constexpr int32_t kSectionLength = 50;

class SeekTranslation : public DelegationTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(SeekTranslation, MovesTheRealFileAndCountsFromTheSectionStart) {
    const SeekCase& row = GetParam();
    std::string bytes(300, '\0');
    // Every position checked lies below 251, where a byte's value equals its position, so a single
    // byte read back tells exactly where the file stands.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    int32_t handle = zrOpen(writeFile(bytes).c_str(), ZR_OPEN_READ, ZR_MODE_READ);
    ASSERT_GE(handle, 0);

    // No ASSERT may stand between begin and end: it would return from the test with the section's
    // hooks still installed. Results are kept in locals and checked after the end.
    beginSectionRedirect(handle, kSectionOffset, kSectionLength);
    // This seek passes through the hook as well, so its offset counts from the section. In
    // CurrentBack, 40 moves the file to 140, the next seek by -25 to 115, and 115 - 100 gives 15.
    zrSeek(handle, row.firstOffset, row.firstOrigin);
    // A seek from the end is turned into one from the start of the file. EndMinusFour becomes 100
    // + 50 - 4 = 146 with ZR_SEEK_SET and returns 146 - 100 = 46.
    int32_t result = zrSeek(handle, row.offset, row.origin);
    endSectionRedirect();

    EXPECT_EQ(result, row.result);
    // The redirection has ended here, so the read shows the real file's position without any
    // translation in between.
    if (row.absolute >= 0) {
        uint8_t byte = 0;
        ASSERT_EQ(zrRead(handle, &byte, 1), 1);
        EXPECT_EQ(byte, row.absolute % 251);
    }
    EXPECT_EQ(zrClose(handle), 0);
}

// In the two failing rows the hook returns -1 - 100 = -101, which differs from the valid result -1
// of BeforeTheStartIsNegative. Origin 7 reaches the kernel unchanged, because the hook translates
// only seeks from the start and from the end.
INSTANTIATE_TEST_SUITE_P(
    Table, SeekTranslation,
    ::testing::Values(SeekCase{"StartZero", 0, 0, 0, ZR_SEEK_SET, 0, 100},
                      SeekCase{"StartInside", 0, 0, 17, ZR_SEEK_SET, 17, 117},
                      SeekCase{"EndZeroIsTheLength", 0, 0, 0, ZR_SEEK_END, 50, 150},
                      SeekCase{"EndMinusFour", 0, 0, -4, ZR_SEEK_END, 46, 146},
                      SeekCase{"EndPlusIsPastTheSection", 0, 0, 3, ZR_SEEK_END, 53, 153},
                      SeekCase{"CurrentForward", 10, ZR_SEEK_SET, 5, ZR_SEEK_CUR, 15, 115},
                      SeekCase{"CurrentBack", 40, ZR_SEEK_SET, -25, ZR_SEEK_CUR, 15, 115},
                      SeekCase{"CurrentFromTheEnd", -4, ZR_SEEK_END, 2, ZR_SEEK_CUR, 48, 148},
                      SeekCase{"BeforeTheStartIsNegative", 0, 0, -1, ZR_SEEK_SET, -1, 99},
                      SeekCase{"FirstByteOfTheFile", 0, 0, -100, ZR_SEEK_SET, -100, 0},
                      // The kernel refuses a position before the file; its -1 comes back shifted.
                      SeekCase{"BeforeTheFileFails", 0, 0, -101, ZR_SEEK_SET, -1 - kSectionOffset, -1},
                      SeekCase{"UnknownOriginFails", 0, 0, 0, 7, -1 - kSectionOffset, -1}),
    [](const ::testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

TEST_F(DelegationTest, AnyOpenYieldsTheFileAtTheSectionStartAndCloseLeavesItOpen) {
    std::string bytes(300, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    int32_t handle = zrOpen(writeFile(bytes).c_str(), ZR_OPEN_READ, ZR_MODE_READ);
    ASSERT_GE(handle, 0);
    // Counted after the file was opened, so the redirected open and close must leave this number
    // as it is, and the real close at the end must lower it by one.
    int32_t handles = zrTestOpenHandles();

    beginSectionRedirect(handle, kSectionOffset, kSectionLength);
    // Moves the file to absolute 130, away from the section's start. Without this the test could
    // not tell whether the open rewinds.
    zrSeek(handle, 30, ZR_SEEK_SET);
    // The hook ignores all three arguments. A name that does not exist, with create and write,
    // would behave very differently if the call got through to the real open.
    int32_t opened = zrOpen("no such file anywhere", ZR_OPEN_CREATE, ZR_MODE_WRITE);
    uint8_t byte = 0;
    int32_t got = zrRead(opened, &byte, 1);
    int32_t closed = zrClose(opened);
    // One byte was read from absolute 100, so the position is 101 and the hook reports 1. That the
    // seek works at all shows the file survived the close.
    int32_t afterClose = zrSeek(handle, 0, ZR_SEEK_CUR);
    endSectionRedirect();

    EXPECT_EQ(opened, handle);
    EXPECT_EQ(got, 1);
    // Byte 100 of the file holds the value 100, so the section's offset is also the expected
    // content.
    EXPECT_EQ(byte, kSectionOffset);
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(afterClose, 1);
    EXPECT_EQ(zrTestOpenHandles(), handles);
    // The hooks are the kernel's again: positions are absolute and close closes.
    EXPECT_EQ(zrSeek(handle, 0, ZR_SEEK_CUR), kSectionOffset + 1);
    EXPECT_EQ(zrClose(handle), 0);
    EXPECT_EQ(zrTestOpenHandles(), handles - 1);
}

// ---- identification --------------------------------------------------------------------

struct InfoCase {
    const char* name;
    const char* tiffSibling;  // nullptr: ZRTIFF32 not loaded
    const char* wmfSibling;
    bool hasWmf, hasTiff;  // sections in the file
    // Put into the sections as instructions for the sibling: its info entry answers with the
    // number found in the section it was shown.
    int32_t wmfInfoResult, tiffInfoResult;
    int32_t result;
    // Rows that expect a failure put 0 here, and the value is not looked at.
    int32_t format;  // when result is FLT_OK
};

class InfoDelegation : public DelegationTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(InfoDelegation, ChoosesTheSectionAndReportsTheOutcome) {
    const InfoCase& row = GetParam();
    useSiblings(row.tiffSibling, row.wmfSibling);
    // The two plans differ in width and tail, and the TIFF plan sets its own length, so a report
    // made from the wrong section fails the comparisons below.
    SectionPlan wmf;
    wmf.infoResult = row.wmfInfoResult;
    wmf.width = 64;
    wmf.tail = "WEND";
    wmf.past = "WPST";
    SectionPlan tiff;
    tiff.infoResult = row.tiffInfoResult;
    tiff.width = 63;
    tiff.length = 80;
    tiff.tail = "TEND";
    tiff.past = "TPST";
    std::string bytes = dosEpsFile(row.hasWmf ? &wmf : nullptr, row.hasTiff ? &tiff : nullptr);
    std::string path = writeFile(bytes);
    int32_t handle = zrOpen(path.c_str(), ZR_OPEN_READ, ZR_MODE_READ);
    ASSERT_GE(handle, 0);

    FileInfo info = testing::filledFileInfo();
    InfoRequest request;
    // Only fileHandle and fileInfo get real values. The rest stays junk, so delegation that
    // depended on another field would go visibly wrong.
    std::memset(&request, 0x5A, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = &info;
    // Identification is given the header in memory, whereas delegatePreviewLoad has only a file
    // name and must read it from the file.
    int32_t result = delegatePreviewInfo(&request, reinterpret_cast<const uint8_t*>(bytes.data()));

    EXPECT_TRUE(kernelHooksNow() == hooksBefore_);
    EXPECT_EQ(result, row.result);
    if (row.result == FLT_OK) {
        const SectionPlan& chosen = row.format == FMT_EPS_TIFF_PREVIEW ? tiff : wmf;
        EXPECT_EQ(info.format, row.format);
        // Every other field is the sibling's.
        EXPECT_EQ(info.width, chosen.width);
        EXPECT_EQ(info.height, chosen.height);
        EXPECT_EQ(info.bitsPerPixel, 24);
        // Rows are padded to four bytes: 63 pixels of 24 bits are 1512 bits or 189 bytes, and
        // (1512 + 31) / 32 * 4 gives 192.
        EXPECT_EQ(info.imageSize, ((chosen.width * 24 + 31) / 32) * 4 * chosen.height);
        // The test sibling passes back what it saw in the compression field. It is copied out with
        // memcpy because a character buffer guarantees no alignment for the struct.
        SiblingReport report;
        std::memcpy(&report, info.compression, sizeof report);
        EXPECT_EQ(report.handle, handle);
        EXPECT_EQ(report.startSeek, 0);
        // For the TIFF plan of 80 bytes, the three seeks must report 80, 76 and 78. A redirection
        // that used the real end of the file would give other numbers.
        EXPECT_EQ(report.endSeek, chosen.length);
        EXPECT_EQ(report.backSeek, chosen.length - 4);
        EXPECT_EQ(fourBytes(report.tail), chosen.tail);
        EXPECT_EQ(report.currentSeek, chosen.length - 2);
        EXPECT_EQ(report.openedHandle, handle);
        EXPECT_EQ(fourBytes(report.afterOpen), ZREPS_SCRIPT_MAGIC);
        EXPECT_EQ(report.closeResult, 0);
        EXPECT_EQ(fourBytes(report.afterClose), ZREPS_SCRIPT_MAGIC);
        // Here -1 is a position, one byte before the section, and not a failure: the kernel's own
        // -1 would arrive as -1 minus the section's offset.
        EXPECT_EQ(report.beforeSeek, -1);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(info.hostData1[i], 0xAB);
    }
    // The host's handle stays open: the sibling's close went nowhere.
    EXPECT_EQ(zrClose(handle), 0);
}

// Mind the column order: the sibling names come TIFF first, but the section flags and info results
// come WMF first. In TiffNotRecognisedDoesNotFallBackToWmf, "1, 0" means that the WMF would be
// accepted and the TIFF is refused. Once a TIFF section exists, it alone decides, even if its
// sibling is missing.
INSTANTIATE_TEST_SUITE_P(
    Table, InfoDelegation,
    ::testing::Values(
        InfoCase{"TiffOnly", kFull, kFull, false, true, 1, 1, FLT_OK, FMT_EPS_TIFF_PREVIEW},
        InfoCase{"TiffWinsOverWmf", kFull, kFull, true, true, 1, 1, FLT_OK, FMT_EPS_TIFF_PREVIEW},
        InfoCase{"TiffNotRecognisedDoesNotFallBackToWmf", kFull, kFull, true, true, 1, 0, FLT_NOT_RECOGNISED, 0},
        InfoCase{"TiffErrorCodeIsNotPassedOn", kFull, kFull, true, true, 1, FLT_ERR_READ, FLT_NOT_RECOGNISED, 0},
        InfoCase{"OnlyAnExactOneRecognises", kFull, kFull, true, true, 1, 2, FLT_NOT_RECOGNISED, 0},
        InfoCase{"TiffWithoutInfoEntryDoesNotFallBack", kNoInfo, kFull, true, true, 1, 1, FLT_NOT_RECOGNISED, 0},
        InfoCase{"TiffSiblingMissingDoesNotFallBack", nullptr, kFull, true, true, 1, 1, FLT_NOT_RECOGNISED, 0},
        InfoCase{"WmfOnly", kFull, kFull, true, false, 1, 1, FLT_OK, FMT_EPS_WMF_PREVIEW},
        InfoCase{"WmfWithoutLoadEntryIsStillIdentified", kFull, kNoLoad, true, false, 1, 1, FLT_OK,
                 FMT_EPS_WMF_PREVIEW},
        InfoCase{"WmfWithoutInfoEntry", kFull, kNoInfo, true, false, 1, 1, FLT_NOT_RECOGNISED, 0},
        InfoCase{"WmfErrorCode", kFull, kFull, true, false, FLT_ERR_MEMORY, 1, FLT_NOT_RECOGNISED, 0},
        InfoCase{"NoSection", kFull, kFull, false, false, 1, 1, FLT_NOT_RECOGNISED, 0}),
    [](const ::testing::TestParamInfo<InfoCase>& info) { return std::string(info.param.name); });

TEST_F(DelegationTest, NoSectionLeavesFileInfoAndTheFileAlone) {
    useSiblings(kFull, kFull);
    std::string bytes = dosEpsFile(nullptr, nullptr);
    int32_t handle = zrOpen(writeFile(bytes).c_str(), ZR_OPEN_READ, ZR_MODE_READ);
    ASSERT_GE(handle, 0);
    // A position other than 0, so that a rewind without a matching return would show in the last
    // check.
    zrSeek(handle, 7, ZR_SEEK_SET);
    // Clears the call counters, so the seek just made is not counted against the delegation.
    zrTestReset();
    FileInfo info = testing::filledFileInfo();
    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    EXPECT_EQ(delegatePreviewInfo(&request, reinterpret_cast<const uint8_t*>(bytes.data())), FLT_NOT_RECOGNISED);
    FileInfo untouched = testing::filledFileInfo();
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
    // Has to come before the next line, whose own seek would raise the counter.
    EXPECT_EQ(zrTestSeekCalls(), 0);
    EXPECT_EQ(zrSeek(handle, 0, ZR_SEEK_CUR), 7);
    zrClose(handle);
}

TEST_F(DelegationTest, ASiblingThatReadsPastItsSectionReadsTheFollowingBytes) {
    useSiblings(kFull, kFull);
    SectionPlan tiff;
    // Tells the sibling to go on reading after its section. Reads are not clipped: sectionLength
    // is used only to work out seeks from the end, so the four bytes that follow come back.
    tiff.flags = ZREPS_SCRIPT_READ_PAST;
    tiff.past = "NEXT";
    DosEpsLayout layout;
    std::string bytes = dosEpsFile(nullptr, &tiff, &layout);
    int32_t handle = zrOpen(writeFile(bytes).c_str(), ZR_OPEN_READ, ZR_MODE_READ);
    ASSERT_GE(handle, 0);
    FileInfo info = testing::filledFileInfo();
    InfoRequest request{};
    request.fileHandle = handle;
    request.fileInfo = &info;
    ASSERT_EQ(delegatePreviewInfo(&request, reinterpret_cast<const uint8_t*>(bytes.data())), FLT_OK);
    SiblingReport report;
    std::memcpy(&report, info.compression, sizeof report);
    EXPECT_EQ(report.pastCount, 4);
    EXPECT_EQ(fourBytes(report.past), "NEXT");
    // The sibling left the file somewhere inside; that position stays absolute.
    EXPECT_EQ(zrSeek(handle, 0, ZR_SEEK_CUR), static_cast<int32_t>(layout.tiffOffset) - 1);
    zrClose(handle);
}

// ---- loading ------------------------------------------------------------------------------

// A host's side of a load: the LoadRequest and the rows it got.
struct LoadProbe {
    LoadRequest request{};
    BitmapDescriptor bitmap{};
    std::vector<std::string> rows;
    int32_t rowSinkResult = FLT_OK;

    // A static function, because the request takes a plain function pointer. The probe travels as
    // rowSinkContext, and its rowSinkResult is the answer that can stop the sibling.
    static int32_t FLT_CALL sink(FltUserWord context, BitmapDescriptor*, const uint8_t* row, int32_t, int32_t,
                                 int32_t, FltUserWord) {
        auto* probe = reinterpret_cast<LoadProbe*>(context);
        probe->rows.emplace_back(reinterpret_cast<const char*>(row), sizeof(SiblingReport));
        return probe->rowSinkResult;
    }

    // The request points into the probe itself, at path_, bitmap and this, so a copied probe would
    // still report to the original. The file name is taken from path_ because the argument may be
    // a temporary.
    explicit LoadProbe(const std::string& path) : path_(path) {
        request.fileName = path_.c_str();
        request.bitmap = &bitmap;
        request.rowSink = &sink;
        request.rowSinkContext = reinterpret_cast<FltUserWord>(this);
        request.bufferSize = 4096;
    }
    // Without rows the report is all zeros, and a startSeek of 0 would then look right. Check that
    // a row arrived before relying on it.
    SiblingReport report() const {
        SiblingReport report{};
        if (!rows.empty()) std::memcpy(&report, rows[0].data(), sizeof report);
        return report;
    }

private:
    std::string path_;
};

struct LoadCase {
    const char* name;
    const char* tiffSibling;
    const char* wmfSibling;
    int32_t format;
    int32_t loadResult;     // what the section asks its sibling to return
    int32_t rowSinkResult;  // what the host's RowSink answers
    int32_t result;
};

class LoadDelegation : public DelegationTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadDelegation, HandsTheSiblingsResultBackAfterRestoringAndClosing) {
    const LoadCase& row = GetParam();
    useSiblings(row.tiffSibling, row.wmfSibling);
    SectionPlan wmf;
    wmf.loadResult = row.loadResult;
    wmf.width = 64;
    SectionPlan tiff;
    tiff.loadResult = row.loadResult;
    tiff.width = 63;
    tiff.length = 100;
    std::string path = writeFile(dosEpsFile(&wmf, &tiff));
    LoadProbe probe(path);
    probe.rowSinkResult = row.rowSinkResult;
    // From here the open and close counters belong to the load alone.
    zrTestReset();

    int32_t result = delegatePreviewLoad(&probe.request, row.format);

    EXPECT_EQ(result, row.result);
    EXPECT_TRUE(kernelHooksNow() == hooksBefore_);
    EXPECT_EQ(zrTestOpenHandles(), handlesBefore_);
    // The sibling counts as reached unless the result is an FLT_ERR_FORMAT that the section did
    // not ask for. WmfWithoutLoadEntry has loadResult FLT_OK and result FLT_ERR_FORMAT, so the
    // refusal must be the module's own.
    bool reached = row.result != FLT_ERR_FORMAT || row.loadResult == FLT_ERR_FORMAT;
    if (!reached) {
        // The module must refuse before it touches the file, so not even an open is allowed.
        EXPECT_EQ(zrTestOpenCalls(), 0);
        EXPECT_TRUE(probe.rows.empty());
        return;
    }
    // One open and exactly one close reached the kernel: the sibling's went to the hooks.
    EXPECT_EQ(zrTestOpenCalls(), 1);
    EXPECT_EQ(zrTestCloseCalls(), 1);
    const SectionPlan& chosen = row.format == FMT_EPS_TIFF_PREVIEW ? tiff : wmf;
    // One row is expected in the error rows too: the sibling delivers it before it returns the
    // code it was asked for.
    ASSERT_EQ(probe.rows.size(), 1u);
    SiblingReport report = probe.report();
    EXPECT_EQ(report.startSeek, 0);
    EXPECT_EQ(report.endSeek, chosen.length);
    // The module opened the file itself, so the test does not know the handle and compares the
    // sibling's two values with each other.
    EXPECT_EQ(report.openedHandle, report.handle);
    EXPECT_EQ(fourBytes(report.afterOpen), ZREPS_SCRIPT_MAGIC);
    EXPECT_EQ(report.closeResult, 0);
    EXPECT_EQ(fourBytes(report.afterClose), ZREPS_SCRIPT_MAGIC);
    EXPECT_EQ(probe.bitmap.width, chosen.width);
}

// Codes such as 12345 and 0 must come out as they went in. In HostStopUnchanged the section asks
// for FLT_OK, yet the sink's -77 is the result. FMT_EPS_RASTER is the format of the PostScript
// image branch and has no preview section to load.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadDelegation,
    ::testing::Values(LoadCase{"Tiff", kFull, kFull, FMT_EPS_TIFF_PREVIEW, FLT_OK, FLT_OK, FLT_OK},
                      LoadCase{"Wmf", kFull, kFull, FMT_EPS_WMF_PREVIEW, FLT_OK, FLT_OK, FLT_OK},
                      LoadCase{"SiblingErrorUnchanged", kFull, kFull, FMT_EPS_TIFF_PREVIEW, FLT_ERR_MEMORY, FLT_OK,
                               FLT_ERR_MEMORY},
                      LoadCase{"SiblingOddCodeUnchanged", kFull, kFull, FMT_EPS_WMF_PREVIEW, 12345, FLT_OK, 12345},
                      LoadCase{"SiblingZeroUnchanged", kFull, kFull, FMT_EPS_TIFF_PREVIEW, 0, FLT_OK, 0},
                      LoadCase{"HostStopUnchanged", kFull, kFull, FMT_EPS_TIFF_PREVIEW, FLT_OK, -77, -77},
                      LoadCase{"WmfWithoutLoadEntry", kFull, kNoLoad, FMT_EPS_WMF_PREVIEW, FLT_OK, FLT_OK,
                               FLT_ERR_FORMAT},
                      LoadCase{"TiffSiblingMissing", nullptr, kFull, FMT_EPS_TIFF_PREVIEW, FLT_OK, FLT_OK,
                               FLT_ERR_FORMAT},
                      LoadCase{"UnknownFormat", kFull, kFull, FMT_EPS_RASTER, FLT_OK, FLT_OK, FLT_ERR_FORMAT}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST_F(DelegationTest, LoadFailuresBeforeTheSiblingCloseWhatWasOpened) {
    useSiblings(kFull, kFull);
    SectionPlan tiff;
    std::string whole = dosEpsFile(nullptr, &tiff);
    struct Case {
        const char* name;
        std::string bytes;  // empty name: no file at all
        int32_t result;
    };
    // The third file ends one byte short of the 30-byte DOS EPS header, so the header read must
    // fail even though the bytes present are valid.
    const Case cases[] = {
        {"missing", "", FLT_ERR_OPEN},
        {"empty", std::string(), FLT_ERR_READ},
        {"shortened to 29 bytes", whole.substr(0, 29), FLT_ERR_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_.file(c.name);
        // The name decides here, not the bytes, which are empty for both "missing" and "empty".
        // Only the first has no file, and so fails at the open instead of the read.
        if (std::string(c.name) != "missing") testing::writeFile(path, c.bytes);
        LoadProbe probe(path);
        EXPECT_EQ(delegatePreviewLoad(&probe.request, FMT_EPS_TIFF_PREVIEW), c.result);
        EXPECT_TRUE(probe.rows.empty());
        EXPECT_TRUE(kernelHooksNow() == hooksBefore_);
        EXPECT_EQ(zrTestOpenHandles(), handlesBefore_);
    }
}

TEST_F(DelegationTest, LoadTrustsTheFormatAndTakesTheSectionFromTheHeaderAsItIsNow) {
    useSiblings(kFull, kFull);
    // Byte 0 holds a script for the sibling, so its tiffOffset (bytes 20-23, the
    // script's flags) is 0 and the section starts at the file's first byte.
    SectionPlan atStart;
    atStart.width = 11;
    // An unusual code that can only have come from the script, which proves that the sibling ran
    // on a file without a DOS EPS header.
    atStart.loadResult = 42;
    std::string bytes = testing::sectionBytes(atStart);
    // Written after the script was built, so the endSeek of 64 checked below must come from the
    // header field in the file.
    testing::putWord(bytes, 24, 64);  // tiffLength
    LoadProbe probe(writeFile(bytes));
    EXPECT_EQ(delegatePreviewLoad(&probe.request, FMT_EPS_TIFF_PREVIEW), 42);
    ASSERT_EQ(probe.rows.size(), 1u);
    EXPECT_EQ(probe.report().startSeek, 0);
    EXPECT_EQ(probe.report().endSeek, 64);
    EXPECT_EQ(probe.bitmap.width, 11);
}

// ---- records -----------------------------------------------------------------------------

TEST_F(DelegationTest, AThreadThatCannotGetARecordUsesTheFallbackAndLeaksNothing) {
    useSiblings(kFull, kFull);
    SectionPlan tiff;
    tiff.width = 99;
    std::string bytes = dosEpsFile(nullptr, &tiff);
    std::string path = writeFile(bytes);
    int32_t result = 0;
    int32_t width = 0;
    SectionRecord* recordUsed = nullptr;
    // SetUp made a record for the main thread only. This thread has none, so the delegation tries
    // to make one, the allocation fails, and the fallback is used. The outcome is copied to locals
    // and checked after the join.
    std::thread worker([&] {
        int32_t handle = zrOpen(path.c_str(), ZR_OPEN_READ, ZR_MODE_READ);
        FileInfo info = testing::filledFileInfo();
        InfoRequest request{};
        request.fileHandle = handle;
        request.fileInfo = &info;
        result = testing::withNextAllocationFailing(
            [&] { return delegatePreviewInfo(&request, reinterpret_cast<const uint8_t*>(bytes.data())); });
        width = info.width;
        // This lookup never allocates. It still returns the fallback, although allocations work
        // again by now.
        recordUsed = currentSectionRecord();
        zrClose(handle);
    });
    worker.join();
    EXPECT_EQ(result, FLT_OK);
    EXPECT_EQ(width, 99);
    EXPECT_EQ(recordUsed, &fallbackSectionRecord);
    // Ending a redirection exchanges the hooks but leaves the record's other fields, so the offset
    // can still be read. The section is expected 68 bytes before the end of the file: its 64 bytes
    // and 4 behind it.
    EXPECT_EQ(fallbackSectionRecord.sectionOffset, static_cast<int32_t>(bytes.size()) - 64 - 4);
}

TEST_F(DelegationTest, EightThreadsAtOnceEachSeeOnlyTheirOwnSection) {
    useSiblings(kFull, kFull);
    constexpr int kThreads = 8;
    std::vector<testing::ThreadFile> files;
    std::vector<std::string> paths;
    for (int t = 0; t < kThreads; ++t) {
        files.push_back(testing::threadFile(t));
        paths.push_back(writeFile(files.back().bytes, ("thread" + std::to_string(t) + ".eps").c_str()));
    }
    // Runs on the worker threads and returns a bool instead of asserting, so failures are gathered
    // per thread. The files and paths are complete before the threads start and are only read
    // here.
    auto round = [&](int t) {
        const testing::ThreadFile& file = files[static_cast<size_t>(t)];
        int32_t handle = zrOpen(paths[static_cast<size_t>(t)].c_str(), ZR_OPEN_READ, ZR_MODE_READ);
        FileInfo info = testing::filledFileInfo();
        InfoRequest request{};
        request.fileHandle = handle;
        request.fileInfo = &info;
        const int32_t result = delegatePreviewInfo(&request, reinterpret_cast<const uint8_t*>(file.bytes.data()));
        SiblingReport report;
        std::memcpy(&report, info.compression, sizeof report);
        bool good = result == FLT_OK && info.format == file.format && info.width == file.plan.width &&
                    info.height == file.plan.height && report.endSeek == file.plan.length &&
                    fourBytes(report.tail) == file.plan.tail && report.openedHandle == handle;
        zrClose(handle);

        LoadProbe probe(paths[static_cast<size_t>(t)]);
        // The order of the conditions matters: the load is skipped after a failed identification,
        // and the row count is checked before the report is used.
        return good && delegatePreviewLoad(&probe.request, file.format) == FLT_OK && probe.rows.size() == 1 &&
               probe.report().endSeek == file.plan.length && probe.bitmap.width == file.plan.width;
    };
    // Windows would free each thread's record at its detach.
    const std::vector<int> failures =
        testing::runThreadsAtOnce(kThreads, 200, round, [](int) { releaseSectionRecord(false); });
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace zreps
