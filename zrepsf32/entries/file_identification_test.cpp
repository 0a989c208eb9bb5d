// The identification entry: the 30-byte read, the two signatures and their
// order, the work buffer's failure and release, and a FileInfo that the entry
// itself never touches.
#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zreps {
namespace {

using testing::InfoOutcome;

constexpr uint8_t kFill = 0xAB;

const std::string kImageProgram = "%!PS-Adobe-3.0 EPSF-3.0\n1 2 8 [1 0 0 1 0 0] {x} image\n0102\n";

// A binary header with neither a TIFF nor a WMF section, followed by a
// PostScript section that the PostScript branch could resolve on its own.
std::string binaryHeaderWithoutPreviews(const std::string& magic) {
    std::string header = magic;
    const std::string section = "\n" + kImageProgram;
    auto word = [](uint32_t value) {
        std::string bytes(4, '\0');
        for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
        return bytes;
    };
    header += word(30) + word(static_cast<uint32_t>(section.size()));  // PostScript section
    header += word(0) + word(0) + word(0) + word(0);                    // WMF, TIFF: absent
    header += std::string("\xFF\xFF", 2);                               // checksum: none
    return header + section;
}

bool sameBytes(const FileInfo& a, const FileInfo& b) { return std::memcmp(&a, &b, sizeof(FileInfo)) == 0; }

struct EntryCase {
    const char* name;
    std::string bytes;
    int32_t result;
    bool branchEntered;  // false: only the 30-byte read happened
};

void PrintTo(const EntryCase& row, std::ostream* out) { *out << row.name; }

class EntryTable : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryTable, ChoosesByTheFirstFourBytesAndReleasesTheBuffer) {
    const EntryCase& row = GetParam();
    testing::TempDir dir;
    const std::string path = dir.file("input.eps");
    testing::writeFile(path, row.bytes);
    const InfoOutcome seen = testing::identify(path);
    EXPECT_EQ(seen.result, row.result);
    if (!row.branchEntered) {
        EXPECT_EQ(zrTestReadCalls(), 1);
        EXPECT_TRUE(sameBytes(seen.info, testing::filledFileInfo(kFill)));
        // Left after the bytes read: all of a short file, else the 30-byte header.
        EXPECT_EQ(seen.positionAfter, static_cast<int32_t>(std::min<size_t>(row.bytes.size(), 30)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, EntryTable,
    ::testing::Values(
        EntryCase{"PostScriptRaster", kImageProgram, FLT_OK, true},
        EntryCase{"OlderVersionLine", "%!PS-Adobe-2.0\n" + kImageProgram.substr(24), FLT_OK, true},
        EntryCase{"AnyLineStartingWithTheSignature", "%!PSX\n" + kImageProgram.substr(24), FLT_OK, true},
        EntryCase{"ThirtyBytesGoToTheBranch", std::string("%!PS-Adobe-3.0 EPSF-3.0\nabcde").substr(0, 30),
                  FLT_NOT_RECOGNISED, true},
        EntryCase{"TwentyNineBytesAreTooFew", std::string("%!PS-Adobe-3.0 EPSF-3.0\nabcd"), FLT_NOT_RECOGNISED,
                  false},
        EntryCase{"EmptyFile", "", FLT_NOT_RECOGNISED, false},
        EntryCase{"LowerCaseSignature", "%!ps" + kImageProgram.substr(4), FLT_NOT_RECOGNISED, false},
        EntryCase{"BlankBeforeTheSignature", " " + kImageProgram, FLT_NOT_RECOGNISED, false},
        EntryCase{"ByteOrderMarkBeforeTheSignature", "\xEF\xBB\xBF" + kImageProgram, FLT_NOT_RECOGNISED, false},
        EntryCase{"MagicInTheOtherByteOrder", binaryHeaderWithoutPreviews("\xC6\xD3\xD0\xC5"), FLT_NOT_RECOGNISED,
                  false},
        EntryCase{"PlainText", std::string(64, 'x'), FLT_NOT_RECOGNISED, false},
        // The magic decides before anything else: the readable PostScript behind it is never scanned.
        EntryCase{"BinaryHeaderWithoutPreviews", binaryHeaderWithoutPreviews("\xC5\xD0\xD3\xC6"),
                  FLT_NOT_RECOGNISED, true},
        EntryCase{"SameBytesWithThePostScriptSignature", binaryHeaderWithoutPreviews("%!PS"), FLT_OK, true}));

TEST(EntryMemory, FailedWorkBufferReadsNothing) {
    testing::TempDir dir;
    const std::string path = dir.file("raster.eps");
    testing::writeFile(path, kImageProgram);
    const int32_t handle = zrOpen(path.c_str(), ZR_OPEN_READ, ZR_MODE_READ);
    ASSERT_GE(handle, 0);
    zrSeek(handle, 0, ZR_SEEK_END);
    FileInfo info = testing::filledFileInfo(kFill);
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = &info;

    zrTestReset();
    zrTestFailAllocation(1);
    EXPECT_EQ(fltInfo(&request), FLT_ERR_MEMORY);
    EXPECT_EQ(zrTestReadCalls(), 0);
    EXPECT_EQ(zrSeek(handle, 0, ZR_SEEK_CUR), 0);  // repositioned to its start, nothing else
    EXPECT_TRUE(sameBytes(info, testing::filledFileInfo(kFill)));

    // With memory back, the same handle is identified normally.
    EXPECT_EQ(fltInfo(&request), FLT_OK);
    EXPECT_EQ(info.width, 1);
    zrClose(handle);
}

// Whoever read the handle before, identification starts at byte 0 and ends
// where a fresh handle's does; the host's own FileInfo bytes stay as they were.
TEST(EntryPosition, HandleAtTheEndIsIdentifiedLikeAFreshOne) {
    testing::TempDir dir;
    const std::string path = dir.file("raster.eps");
    testing::writeFile(path, kImageProgram);
    const InfoOutcome fresh = testing::identify(path);
    ASSERT_EQ(fresh.result, FLT_OK);

    const int32_t handle = zrOpen(path.c_str(), ZR_OPEN_READ, ZR_MODE_READ);
    char sink[256];
    while (zrRead(handle, sink, sizeof sink) > 0) {
    }
    FileInfo info = testing::filledFileInfo(kFill);
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileHandle = handle;
    request.fileInfo = &info;
    EXPECT_EQ(fltInfo(&request), FLT_OK);
    EXPECT_TRUE(sameBytes(info, fresh.info));
    EXPECT_EQ(zrSeek(handle, 0, ZR_SEEK_CUR), fresh.positionAfter);
    EXPECT_EQ(fresh.positionAfter, static_cast<int32_t>(kImageProgram.size() - 5));
    zrClose(handle);

    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    for (size_t at = 0x04; at < 0x14; ++at) EXPECT_EQ(bytes[at], kFill) << at;
    for (size_t at = 0x20; at < 0x24; ++at) EXPECT_EQ(bytes[at], kFill) << at;
}

// A failing 30-byte read is the same as a short file.
TEST(EntryReads, FailedHeaderReadIsNotRecognised) {
    zrTestFailRead(1);
    const InfoOutcome seen = testing::identifyBytes(kImageProgram);
    EXPECT_EQ(seen.result, FLT_NOT_RECOGNISED);
    EXPECT_TRUE(sameBytes(seen.info, testing::filledFileInfo(kFill)));
}

}  // namespace
}  // namespace zreps
