// Where the reader finds the program: the file's first bytes over memory
// handles, for PostScript, DOS binary EPS headers of every kind of damage,
// and files that are neither; and the entries' answers to requests without
// what they need.
#include "zrepsx32/reader/wide_file.h"

#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zreps::wide {
namespace {

std::string dosHeader(uint32_t start, uint32_t length) {
    std::string header = "\xC5\xD0\xD3\xC6";
    for (uint32_t field : {start, length})
        for (int byte = 0; byte < 4; ++byte) header += static_cast<char>(field >> (8 * byte) & 0xFF);
    return header + std::string(18, '\0');
}

struct LocateCase {
    const char* name;
    std::string bytes;
    int32_t result;
    uint32_t start;
    uint32_t length;
};

void PrintTo(const LocateCase& c, std::ostream* out) { *out << c.name; }

class LocateProgramTest : public ::testing::TestWithParam<LocateCase> {};

TEST_P(LocateProgramTest, FindsTheProgramFromTheFirstBytes) {
    const LocateCase& c = GetParam();
    testing::KernelScope scope;
    const int32_t handle = zrOpenMemory(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    ASSERT_GE(handle, 0);
    // Wherever the host left the file, the bytes are read from its start.
    zrSeek(handle, static_cast<int32_t>(c.bytes.size() / 2), ZR_SEEK_SET);
    ProgramRange range;
    range.start = 77;
    range.length = 77;
    EXPECT_EQ(locateProgram(handle, &range), c.result);
    if (c.result == FLT_OK) {
        EXPECT_EQ(range.start, c.start);
        EXPECT_EQ(range.length, c.length);
    }
    zrClose(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, LocateProgramTest,
    ::testing::Values(LocateCase{"postscript", "%!PS-Adobe-3.0 EPSF-3.0\n", FLT_OK, 0, UINT32_MAX},
                      LocateCase{"bare_postscript_signature", "%!PS", FLT_OK, 0, UINT32_MAX},
                      LocateCase{"dos_eps", dosHeader(30, 1000), FLT_OK, 30, 1000},
                      LocateCase{"dos_eps_large_fields", dosHeader(0x80000000u, 0xFFFFFFF0u), FLT_OK, 0x80000000u,
                                 0xFFFFFFF0u},
                      LocateCase{"dos_eps_section_inside_the_header", dosHeader(4, 1000), FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"dos_eps_empty_section", dosHeader(30, 0), FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"dos_header_truncated", dosHeader(30, 1000).substr(0, 11), FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"postscript_signature_truncated", "%!P", FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"pdf", "%PDF-1.4\n", FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"leading_blank", " %!PS-Adobe-3.0\n", FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"end_of_job_byte_first", "\x04\n%!PS-Adobe-2.0\n", FLT_OK, 0, UINT32_MAX},
                      LocateCase{"end_of_job_bytes_and_crlf_first", "\x04\x04\r\n%!PS\n", FLT_OK, 0, UINT32_MAX},
                      LocateCase{"end_of_job_byte_then_blank", "\x04 %!PS\n", FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"end_of_job_byte_alone", "\x04\n", FLT_NOT_RECOGNISED, 0, 0},
                      LocateCase{"empty", "", FLT_NOT_RECOGNISED, 0, 0}),
    [](const ::testing::TestParamInfo<LocateCase>& info) { return std::string(info.param.name); });

TEST(LocateProgram, AFailedReadIsAReadError) {
    testing::KernelScope scope;
    const std::string bytes = "%!PS-Adobe-3.0\n";
    const int32_t handle = zrOpenMemory(bytes.data(), static_cast<int32_t>(bytes.size()));
    zrTestFailRead(1);
    ProgramRange range;
    EXPECT_EQ(locateProgram(handle, &range), FLT_ERR_READ);
    zrClose(handle);
}

TEST(WideEntries, RequestsWithoutWhatTheyNeedAreRefused) {
    testing::KernelScope scope;
    EXPECT_EQ(identifyWideFile(nullptr), FLT_ERR_FORMAT);
    InfoRequest info{};
    EXPECT_EQ(identifyWideFile(&info), FLT_ERR_FORMAT);
    EXPECT_EQ(loadWideFile(nullptr), FLT_ERR_FORMAT);
    LoadRequest load{};
    EXPECT_EQ(loadWideFile(&load), FLT_ERR_FORMAT);
    load.infoFunction = &testing::identifyByName;
    EXPECT_EQ(loadWideFile(&load), FLT_ERR_FORMAT);  // no bitmap, no row sink
    EXPECT_EQ(zrTestOpenCalls(), 0);
}

// A host whose identification says something other than a PostScript raster
// (a preview, say) gets nothing from this module's load.
int32_t FLT_CALL answerTiffPreview(const char*, FileInfo* info) {
    info->format = FMT_EPS_TIFF_PREVIEW;
    info->width = info->height = 1;
    info->bitsPerPixel = 8;
    return FLT_OK;
}

int32_t FLT_CALL refuseRow(FltUserWord, BitmapDescriptor*, const uint8_t*, int32_t, int32_t, int32_t, FltUserWord) {
    return FLT_ERR_FORMAT;
}

TEST(WideEntries, TheLoadTakesOnlyWhatTheHostIdentifiedAsARaster) {
    testing::KernelScope scope;
    BitmapDescriptor bitmap{};
    LoadRequest load{};
    load.fileName = "unused.eps";
    load.bitmap = &bitmap;
    load.rowSink = &refuseRow;
    load.infoFunction = &answerTiffPreview;
    EXPECT_EQ(loadWideFile(&load), FLT_ERR_FORMAT);
    EXPECT_EQ(zrTestOpenCalls(), 0);
    EXPECT_EQ(bitmap.width, 0);
}

}  // namespace
}  // namespace zreps::wide
