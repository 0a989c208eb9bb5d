// The filter module as a host meets it: copied into a folder with the sibling
// filters chosen by the test, loaded from there by the operating system's
// loader (so DllMain gets the real notifications), and driven through its
// exported entries.
#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"
#include "platform/siblings/testing/sibling_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using zreps::testing::dosEpsFile;
using zreps::testing::fourBytes;
using zreps::testing::KernelHooks;
using zreps::testing::kernelHooksNow;
using zreps::testing::SectionPlan;

// ---- the platform's loader ----------------------------------------------------------------

#if defined(_WIN32)
using Module = HMODULE;
// LoadLibraryA returns null on failure, as dlopen does below, so one null test in LoadedFilter
// serves both platforms.
Module openModule(const std::string& path) { return LoadLibraryA(path.c_str()); }
void* moduleEntry(Module module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}
void closeModule(Module module) { FreeLibrary(module); }
// How many modules of this process are called ZRBASE32.DLL.
int loadedKernels() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
    // A failed snapshot gives -1, which can't pass for a count, so a test that expects one kernel
    // fails instead of being misled.
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    MODULEENTRY32 entry;
    // Module32First fails unless the structure's size is set beforehand, and the count would then
    // stay 0.
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Module32First(snapshot, &entry); more; more = Module32Next(snapshot, &entry))
        if (lstrcmpiA(entry.szModule, "ZRBASE32.DLL") == 0) ++count;
    CloseHandle(snapshot);
    return count;
}
#else
using Module = void*;
// RTLD_NOW resolves the module's imports during the call, so a missing symbol shows up as a failed
// load and not later in the middle of a test. RTLD_LOCAL keeps its exports from being used to
// resolve symbols of modules loaded afterwards.
Module openModule(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* moduleEntry(Module module, const char* name) { return dlsym(module, name); }
void closeModule(Module module) { dlclose(module); }
int loadedKernels() {
    int count = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            // The main program is usually listed with an empty name, which has an empty filename
            // and so doesn't match.
            if (info->dlpi_name != nullptr && fs::path(info->dlpi_name).filename() == "ZRBASE32.DLL")
                ++*static_cast<int*>(data);
            // Zero tells dl_iterate_phdr to go on to the next module; any other value would end
            // the walk, and a second kernel could be missed.
            return 0;
        },
        &count);
    return count;
}
#endif

fs::path binDir() { return zreps::testing::binaryDir(); }

// A fresh folder, removed with its contents at the end.
class Folder {
public:
    explicit Folder(const std::string& name = "") {
        // The counter separates folders made by one process, and the random number separates
        // processes that run at the same time.
        static std::atomic<unsigned> counter{0};
        std::random_device entropy;
        top_ = fs::temp_directory_path() / ("zreps-modules-" + std::to_string(entropy()) + "-" +
                                            std::to_string(counter++));
        // `name` may hold several levels, so the top folder is kept apart: removing `path_` alone
        // would leave its parents behind.
        path_ = name.empty() ? top_ : top_ / name;
        fs::create_directories(path_);
    }
    ~Folder() {
        std::error_code error;
        // The error_code form reports a failure without throwing, which a destructor must not do.
        // Tests declare their Folder before the LoadedFilter, so the module is unloaded first;
        // Windows does not delete the file of a module that is still loaded.
        fs::remove_all(top_, error);
    }
    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_, top_;
};

void writeBytes(const std::string& path, const std::string& bytes) {
    // Binary mode matters on Windows, where text mode would turn each LF into CR LF and shift the
    // section offsets stored in a DOS EPS header.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What goes into the module's folder under a sibling's name.
enum class Sibling { None, Full, NoLoad, NoInfo, NoEntry, Damaged };

const char* builtName(Sibling sibling) {
    switch (sibling) {
    case Sibling::Full: return "ZRTEST_SIBLING.DLL";
    case Sibling::NoLoad: return "ZRTEST_SIBLING_NOLOAD.DLL";
    case Sibling::NoInfo: return "ZRTEST_SIBLING_NOINFO.DLL";
    case Sibling::NoEntry: return "ZRTEST_SIBLING_NOENTRY.DLL";
    // None and Damaged have no built module behind them. placeSibling deals with Damaged before it
    // asks, so a null name there means that nothing is to be copied.
    default: return nullptr;
    }
}

void placeSibling(const Folder& folder, Sibling sibling, const char* name) {
    if (sibling == Sibling::Damaged) {
        // The file exists under the sibling's name but the loader refuses it, which is a different
        // case from a file that isn't there.
        writeBytes(folder.file(name), "MZ\x90 not a module, only its first bytes");
        return;
    }
    const char* built = builtName(sibling);
    if (built != nullptr) fs::copy_file(binDir() / built, folder.path() / name);
}

// The filter module loaded from a folder of its own. The kernel it imports is
// the one this program already has loaded: its name is found among the loaded
// modules before any folder is searched.
class LoadedFilter {
public:
    LoadedFilter(const Folder& folder, Sibling tiff, Sibling wmf, const std::string& loadPath = "") {
        // copy_file throws when the target exists, so each Folder can serve one LoadedFilter. The
        // siblings are put in place before the module is opened, so that they are there as soon as
        // its attach runs.
        fs::copy_file(binDir() / "ZREPSF32.DLL", folder.path() / "ZREPSF32.DLL");
        placeSibling(folder, tiff, "ZRTIFF32.DLL");
        placeSibling(folder, wmf, "ZRWMFF32.DLL");
        module_ = openModule(loadPath.empty() ? folder.file("ZREPSF32.DLL") : loadPath);
        // The entries stay null after a failed open, and loaded() tells the test so.
        if (module_ == nullptr) return;
        info_ = reinterpret_cast<FltInfoEntry>(moduleEntry(module_, "fltInfo"));
        load_ = reinterpret_cast<FltLoadEntry>(moduleEntry(module_, "fltLoad"));
    }
    ~LoadedFilter() { unload(); }
    // A copy would close the same module handle a second time.
    LoadedFilter(const LoadedFilter&) = delete;
    LoadedFilter& operator=(const LoadedFilter&) = delete;
    // Clearing the handle makes a second call harmless, so the destructor may follow an explicit
    // unload. The entry pointers are not cleared: they must not be called after this, and loaded()
    // is false from here on.
    void unload() {
        if (module_ != nullptr) closeModule(module_);
        module_ = nullptr;
    }
    bool loaded() const { return module_ != nullptr && info_ != nullptr && load_ != nullptr; }
    FltInfoEntry info() const { return info_; }
    FltLoadEntry load() const { return load_; }

private:
    Module module_ = nullptr;
    FltInfoEntry info_ = nullptr;
    FltLoadEntry load_ = nullptr;
};

// ---- the host's side --------------------------------------------------------------------

struct InfoOutcome {
    // This value stays when the file can't be opened and fltInfo is not called at all.
    int32_t result = -100;
    FileInfo info{};
    SiblingReport report{};
    int32_t handle = -1;
};

InfoOutcome identify(const LoadedFilter& filter, const std::string& path) {
    InfoOutcome outcome;
    outcome.handle = zrOpen(path.c_str(), ZR_OPEN_READ, ZR_MODE_READ);
    if (outcome.handle < 0) return outcome;
    // The filter gets a record full of junk, so a field it forgets to set doesn't pass for a zero:
    // four untouched bytes read as -1414812757.
    std::memset(&outcome.info, 0xAB, sizeof outcome.info);
    InfoRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileHandle = outcome.handle;
    request.fileInfo = &outcome.info;
    outcome.result = filter.info()(&request);
    // The test sibling writes its report into the compression field. When no sibling was reached,
    // these bytes are no report, so the tests look at it only after a recognised file.
    std::memcpy(&outcome.report, outcome.info.compression, sizeof outcome.report);
    zrClose(outcome.handle);
    return outcome;
}

// The host's InfoFunction reports what it found earlier: the format of the
// file as the test claims it, for this thread.
thread_local int32_t claimedFormat = FMT_EPS_TIFF_PREVIEW;

// fltLoad calls this to learn what the host found earlier. Only the format is filled in, and the
// value is per thread because the thread test loads files of different formats at the same time.
int32_t FLT_CALL claimFormat(const char*, FileInfo* info) {
    info->format = claimedFormat;
    return 1;
}

struct LoadOutcome {
    int32_t result = -100;
    int rows = 0;
    SiblingReport report{};
    BitmapDescriptor bitmap{};
};

// The context carries the address of the caller's LoadOutcome. The test sibling sends its report
// as the first row, so that row must be at least as long as a SiblingReport; later rows are just
// counted. Returning 1 lets the load go on, where 0 would end it.
int32_t FLT_CALL keepReport(FltUserWord context, BitmapDescriptor*, const uint8_t* row, int32_t, int32_t, int32_t,
                            FltUserWord) {
    auto* outcome = reinterpret_cast<LoadOutcome*>(context);
    if (outcome->rows++ == 0) std::memcpy(&outcome->report, row, sizeof outcome->report);
    return 1;
}

LoadOutcome load(const LoadedFilter& filter, const std::string& path, int32_t format) {
    LoadOutcome outcome;
    // This must be set before fltLoad runs, since the filter asks claimFormat during that call.
    claimedFormat = format;
    LoadRequest request;
    std::memset(&request, 0, sizeof request);
    request.fileName = path.c_str();
    request.bitmap = &outcome.bitmap;
    request.rowSink = &keepReport;
    // `outcome` is a local, which is enough because the rows arrive before fltLoad returns.
    request.rowSinkContext = reinterpret_cast<FltUserWord>(&outcome);
    request.infoFunction = &claimFormat;
    request.bufferSize = 4096;
    outcome.result = filter.load()(&request);
    return outcome;
}

// Checks that every test leaves the kernel's hooks as it found them (the test
// main checks that nothing leaked), and keeps the counts a test compares with.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        hooks_ = kernelHooksNow();
        // The tests compare with these starting counts and not with zero, so whatever the program
        // already holds doesn't disturb them.
        allocations_ = zrTestLiveAllocations();
        handles_ = zrTestOpenHandles();
    }
    void TearDown() override { EXPECT_TRUE(kernelHooksNow() == hooks_); }
    KernelHooks hooks_{};
    int32_t allocations_ = 0;
    int32_t handles_ = 0;
};

// Three files: TIFF preview only, WMF only, both; each section tells its
// sibling to recognise it and to load successfully.
struct PreviewFiles {
    std::string tiffOnly, wmfOnly, both;
    SectionPlan tiff, wmf;
    explicit PreviewFiles(const Folder& folder) {
        // The widths equal the two format numbers, 63 and 64, so the width a host receives shows
        // which sibling answered, independently of the format the filter itself reports.
        tiff.width = 63;
        tiff.length = 72;
        tiff.tail = "TEND";
        wmf.width = 64;
        wmf.tail = "WEND";
        tiffOnly = folder.file("tiff.eps");
        wmfOnly = folder.file("wmf.eps");
        both = folder.file("both.eps");
        // dosEpsFile takes the WMF plan first and the TIFF plan second. Both have the same type,
        // so swapped arguments would compile and quietly exchange the previews.
        writeBytes(tiffOnly, dosEpsFile(nullptr, &tiff));
        writeBytes(wmfOnly, dosEpsFile(&wmf, nullptr));
        writeBytes(both, dosEpsFile(&wmf, &tiff));
    }
};

// ---- siblings present, missing, lacking an export ---------------------------------------

struct SiblingCase {
    const char* name;
    Sibling tiff, wmf;
    int32_t tiffFileFormat;  // what fltInfo makes of each file; 0: not recognised
    int32_t wmfFileFormat;
    int32_t bothFileFormat;
    int32_t tiffLoad;  // fltLoad of the files, claimed as 63 and 64
    int32_t wmfLoad;
};

class Siblings : public ModuleTest, public ::testing::WithParamInterface<SiblingCase> {};

TEST_P(Siblings, DecideWhatIsIdentifiedAndLoaded) {
    const SiblingCase& row = GetParam();
    Folder folder;
    PreviewFiles files(folder);
    {
        LoadedFilter filter(folder, row.tiff, row.wmf);
        ASSERT_TRUE(filter.loaded());
        // The filter's import must bind to the kernel this program already has. With a second
        // copy, the allocation counts, call counts and hooks read here would belong to a kernel
        // the filter doesn't use.
        EXPECT_EQ(loadedKernels(), 1);
        // The attaching thread's record.
        EXPECT_EQ(zrTestLiveAllocations(), allocations_ + 1);

        struct FileCase {
            const std::string& path;
            int32_t format;
        };
        for (const FileCase& file : {FileCase{files.tiffOnly, row.tiffFileFormat},
                                     FileCase{files.wmfOnly, row.wmfFileFormat},
                                     FileCase{files.both, row.bothFileFormat}}) {
            SCOPED_TRACE(file.path);
            InfoOutcome outcome = identify(filter, file.path);
            EXPECT_EQ(outcome.result, file.format != 0 ? FLT_OK : FLT_NOT_RECOGNISED);
            if (file.format != 0) {
                EXPECT_EQ(outcome.info.format, file.format);
                EXPECT_EQ(outcome.info.width, file.format);
                // When the sibling opens its file it must get the host's own handle back, not a
                // second one.
                EXPECT_EQ(outcome.report.openedHandle, outcome.handle);
            }
            EXPECT_TRUE(kernelHooksNow() == hooks_);
        }

        // identify() opens and closes files itself, so the call counts are cleared here and those
        // below belong to the two loads alone.
        zrTestReset();
        LoadOutcome tiffLoad = load(filter, files.both, FMT_EPS_TIFF_PREVIEW);
        EXPECT_EQ(tiffLoad.result, row.tiffLoad);
        // The same file is loaded twice, and the claimed format alone decides which of its two
        // sections goes to a sibling.
        LoadOutcome wmfLoad = load(filter, files.both, FMT_EPS_WMF_PREVIEW);
        EXPECT_EQ(wmfLoad.result, row.wmfLoad);
        if (row.tiffLoad == FLT_OK) {
            EXPECT_EQ(tiffLoad.report.endSeek, files.tiff.length);
        }
        if (row.wmfLoad == FLT_OK) {
            EXPECT_EQ(wmfLoad.report.endSeek, files.wmf.length);
        }
        // Each load that reached a sibling opened once and closed once.
        int32_t reached = (row.tiffLoad == FLT_OK) + (row.wmfLoad == FLT_OK);
        // A refused load must not even open the file. With WmfMissing the TIFF load succeeds and
        // the WMF load does not, so one open and one close are expected; BothPresent gives two of
        // each, and TiffMissingDisablesBoth none.
        EXPECT_EQ(zrTestOpenCalls(), reached);
        EXPECT_EQ(zrTestCloseCalls(), reached);
        EXPECT_EQ(zrTestOpenHandles(), handles_);
    }
    // Unloading the module gave back the record and unloaded the siblings.
    EXPECT_EQ(zrTestLiveAllocations(), allocations_);
}

// Short names keep each row of the table on one line. X is what fltLoad gives when it can't hand
// the section to a sibling.
constexpr int32_t T = FMT_EPS_TIFF_PREVIEW, W = FMT_EPS_WMF_PREVIEW, X = FLT_ERR_FORMAT, K = FLT_OK;

// The two siblings are not equals. Without a loadable TIFF module the WMF previews are refused
// too, while a missing WMF module costs the WMF previews alone. A file with both previews is
// judged by its TIFF section: in TiffWithoutInfo it is refused although the WMF sibling would take
// it. Loading doesn't need fltInfo, so that row still loads both.
INSTANTIATE_TEST_SUITE_P(
    Table, Siblings,
    ::testing::Values(SiblingCase{"BothPresent", Sibling::Full, Sibling::Full, T, W, T, K, K},
                      SiblingCase{"TiffMissingDisablesBoth", Sibling::None, Sibling::Full, 0, 0, 0, X, X},
                      SiblingCase{"TiffDamagedDisablesBoth", Sibling::Damaged, Sibling::Full, 0, 0, 0, X, X},
                      SiblingCase{"WmfMissing", Sibling::Full, Sibling::None, T, 0, T, K, X},
                      SiblingCase{"WmfWithoutLoad", Sibling::Full, Sibling::NoLoad, T, W, T, K, X},
                      SiblingCase{"TiffWithoutInfo", Sibling::NoInfo, Sibling::Full, 0, W, 0, K, K},
                      SiblingCase{"TiffWithoutEntries", Sibling::NoEntry, Sibling::Full, 0, W, 0, X, K}),
    [](const ::testing::TestParamInfo<SiblingCase>& info) { return std::string(info.param.name); });

// ---- results and paths through the real module ---------------------------------------------

TEST_F(ModuleTest, SiblingResultsReachTheHostAsTheBinaryHeaderBranchDefinesThem) {
    Folder folder;
    LoadedFilter filter(folder, Sibling::Full, Sibling::Full);
    ASSERT_TRUE(filter.loaded());
    struct Case {
        int32_t siblingResult;
        int32_t infoResult;  // what fltInfo makes of it
    };
    // For the identification, a sibling's 1 alone counts as recognised: 2 is refused just like 0
    // or an error. The load hands the sibling's number on unchanged, so -31000 reaches the host as
    // -31000.
    for (Case c : {Case{1, FLT_OK}, Case{0, FLT_NOT_RECOGNISED}, Case{FLT_ERR_READ, FLT_NOT_RECOGNISED},
                   Case{FLT_ERR_MEMORY, FLT_NOT_RECOGNISED}, Case{-31000, FLT_NOT_RECOGNISED},
                   Case{2, FLT_NOT_RECOGNISED}}) {
        SCOPED_TRACE(c.siblingResult);
        SectionPlan tiff;
        tiff.infoResult = c.siblingResult;
        tiff.loadResult = c.siblingResult;
        std::string path = folder.file("result.eps");
        writeBytes(path, dosEpsFile(nullptr, &tiff));
        EXPECT_EQ(identify(filter, path).result, c.infoResult);
        zrTestReset();
        LoadOutcome loaded = load(filter, path, FMT_EPS_TIFF_PREVIEW);
        EXPECT_EQ(loaded.result, c.siblingResult);
        // The test sibling delivers its row before it returns its result, so the report arrives
        // even when the load fails. The filter must also close the file once in each of these
        // cases.
        EXPECT_EQ(loaded.rows, 1);
        EXPECT_EQ(zrTestCloseCalls(), 1);
        EXPECT_EQ(zrTestOpenHandles(), handles_);
        EXPECT_TRUE(kernelHooksNow() == hooks_);
    }
}

TEST_F(ModuleTest, APreviewFileClaimedAsARasterIsNotDecoded) {
    // The load's own identification recognises the file, but through its preview:
    // the file then stands wherever the sibling left it, which is no raster text.
    Folder folder;
    PreviewFiles files(folder);
    LoadedFilter filter(folder, Sibling::Full, Sibling::Full);
    ASSERT_TRUE(filter.loaded());
    ASSERT_EQ(identify(filter, files.tiffOnly).result, FLT_OK);
    LoadOutcome outcome = load(filter, files.tiffOnly, FMT_EPS_RASTER);
    EXPECT_EQ(outcome.result, FLT_ERR_FORMAT);
    EXPECT_EQ(outcome.rows, 0);
    // LoadOutcome starts with a zeroed bitmap, so a zero here means that neither the filter nor
    // the sibling wrote to it.
    EXPECT_EQ(outcome.bitmap.width, 0) << "the bitmap is left alone";
    EXPECT_EQ(outcome.bitmap.colorsUsed, 0);
}

TEST_F(ModuleTest, ASiblingSeesItsSectionAsAWholeFileAndMayReadPastIt) {
    Folder folder;
    LoadedFilter filter(folder, Sibling::Full, Sibling::Full);
    ASSERT_TRUE(filter.loaded());
    SectionPlan tiff;
    tiff.flags = ZREPS_SCRIPT_READ_PAST;
    tiff.length = 90;
    tiff.tail = "LAST";
    tiff.past = "NEXT";
    std::string path = folder.file("past.eps");
    writeBytes(path, dosEpsFile(nullptr, &tiff, nullptr, 333));
    // The first round takes the report from fltInfo and the second from fltLoad; the sibling must
    // see the same section through both.
    for (int round = 0; round < 2; ++round) {
        SiblingReport report;
        if (round == 0) {
            InfoOutcome outcome = identify(filter, path);
            ASSERT_EQ(outcome.result, FLT_OK);
            report = outcome.report;
        } else {
            LoadOutcome outcome = load(filter, path, FMT_EPS_TIFF_PREVIEW);
            ASSERT_EQ(outcome.result, FLT_OK);
            report = outcome.report;
        }
        EXPECT_EQ(report.startSeek, 0);
        // Positions count from the start of the section, not of the file: its end is at 90, and
        // the four bytes of "LAST" begin at 86.
        EXPECT_EQ(report.endSeek, 90);
        EXPECT_EQ(report.backSeek, 86);
        EXPECT_EQ(fourBytes(report.tail), "LAST");
        EXPECT_EQ(report.currentSeek, 88);
        // A read isn't cut off at the section's end: the four bytes that follow it in the file are
        // delivered as well.
        EXPECT_EQ(report.pastCount, 4);
        EXPECT_EQ(fourBytes(report.past), "NEXT");
        EXPECT_EQ(report.openedHandle, report.handle);
        EXPECT_EQ(fourBytes(report.afterOpen), ZREPS_SCRIPT_MAGIC);
        // The sibling's close is answered with success but must not really close the host's file,
        // which is why reading still works afterwards.
        EXPECT_EQ(report.closeResult, 0);
        EXPECT_EQ(fourBytes(report.afterClose), ZREPS_SCRIPT_MAGIC);
        EXPECT_EQ(report.beforeSeek, -1);
    }
}

// Folders whose paths the module must cut at the right separator.
struct PathCase {
    const char* name;
    const char* folderName;  // made inside a fresh folder
    char separator;          // 0: load by the path as it is
    bool mixed;              // alternate the two separators
};

class ModulePaths : public ModuleTest, public ::testing::WithParamInterface<PathCase> {};

std::string withSeparators(const fs::path& path, char separator, bool mixed) {
    std::string text = path.string();
    // On POSIX systems a backslash is an ordinary character of a name, so the path must stay
    // untouched there.
    if (separator == 0) return text;
    bool toggle = false;
    for (char& c : text) {
        if (c != '\\' && c != '/') continue;
        // In mixed mode the first separator becomes a backslash, the next a slash, and so on:
        // /a/b/c turns into \a/b\c. The value of `separator` then matters only in not being 0.
        c = mixed ? (toggle ? '/' : '\\') : separator;
        toggle = !toggle;
    }
    return text;
}

TEST_P(ModulePaths, FindTheSiblingsBesideTheModule) {
    const PathCase& row = GetParam();
    Folder folder(row.folderName);
    PreviewFiles files(folder);
    std::string loadPath = withSeparators(folder.path() / "ZREPSF32.DLL", row.separator, row.mixed);
    LoadedFilter filter(folder, Sibling::Full, Sibling::Full, loadPath);
    ASSERT_TRUE(filter.loaded()) << loadPath;
    EXPECT_EQ(identify(filter, files.tiffOnly).info.format, FMT_EPS_TIFF_PREVIEW);
    EXPECT_EQ(identify(filter, files.wmfOnly).info.format, FMT_EPS_WMF_PREVIEW);
}

#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(Table, ModulePaths,
                         ::testing::Values(PathCase{"Backslashes", "plain", '\\', false},
                                           PathCase{"ForwardSlashes", "forward", '/', false},
                                           PathCase{"MixedSeparators", "mixed", '/', true},
                                           PathCase{"SpacesAndDots", "with space.and.dots", '\\', false}),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });
#else
// Backslashes and colons are legal in POSIX names, so the module must cut its path at the last
// slash. A cut at the backslash of back\slash would look for the siblings in a folder that doesn't
// exist.
INSTANTIATE_TEST_SUITE_P(Table, ModulePaths,
                         ::testing::Values(PathCase{"Plain", "plain", 0, false},
                                           PathCase{"BackslashInAFolderName", "back\\slash", 0, false},
                                           PathCase{"ColonInAFolderName", "drive:like", 0, false},
                                           PathCase{"ColonAndBackslash", "c:\\dir", 0, false}),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST_F(ModuleTest, AModuleLoadedByARelativePathFindsItsSiblings) {
    Folder folder("relative");
    PreviewFiles files(folder);
    fs::path previous = fs::current_path();
    // dlopen resolves a name with a slash in it against the current folder. That folder is put
    // back right after the load, so the later calls run without it.
    fs::current_path(folder.path().parent_path());
    LoadedFilter filter(folder, Sibling::Full, Sibling::Full, "relative/ZREPSF32.DLL");
    fs::current_path(previous);
    ASSERT_TRUE(filter.loaded());
    EXPECT_EQ(identify(filter, files.tiffOnly).info.format, FMT_EPS_TIFF_PREVIEW);
}

TEST_F(ModuleTest, AModuleWhosePathDoesNotFitTheBufferUsesNoSibling) {
    // 600 characters of folders: the module's path cannot be had in 512 bytes.
    std::string deep;
    while (deep.size() < 600) deep += std::string(40, 'd') + "/";
    // The loop above stops at 15 folders of 41 characters, 615 in all. Each name stays short
    // enough for the file system while the whole path exceeds the module's buffer. The module
    // itself still loads; it just has no siblings.
    Folder folder(deep);
    PreviewFiles files(folder);
    LoadedFilter filter(folder, Sibling::Full, Sibling::Full);
    ASSERT_TRUE(filter.loaded());
    EXPECT_EQ(identify(filter, files.tiffOnly).result, FLT_NOT_RECOGNISED);
    EXPECT_EQ(identify(filter, files.wmfOnly).result, FLT_NOT_RECOGNISED);
}
#endif

TEST_F(ModuleTest, AnAttachThatCannotGetItsRecordIsRefusedAndLoadsNoSibling) {
    Folder folder;
    PreviewFiles files(folder);
    // The failure is armed around the construction so that it hits the record the attach asks for.
    // LoadedFilter can be neither copied nor moved, so the helper passes back a pointer.
    auto filter = zreps::testing::withNextAllocationFailing(
        [&] { return std::make_unique<LoadedFilter>(folder, Sibling::Full, Sibling::Full); });
#if defined(_WIN32)
    // Windows' loader fails the load of a module that refuses its attach.
    EXPECT_FALSE(filter->loaded());
#else
    // dlopen cannot be failed; the refused module stays without siblings.
    ASSERT_TRUE(filter->loaded());
    EXPECT_EQ(identify(*filter, files.tiffOnly).result, FLT_NOT_RECOGNISED);
    EXPECT_EQ(load(*filter, files.tiffOnly, FMT_EPS_TIFF_PREVIEW).result, FLT_ERR_FORMAT);
#endif
    // A refused attach must leave no record behind, even where the module itself stays loaded.
    EXPECT_EQ(zrTestLiveAllocations(), allocations_);
}

// ---- threads ----------------------------------------------------------------------------------

TEST_F(ModuleTest, EightThreadsAtOnceSeeOnlyTheirOwnSectionsAndLeaveNoRecordBehind) {
    Folder folder;
    LoadedFilter filter(folder, Sibling::Full, Sibling::Full);
    ASSERT_TRUE(filter.loaded());
    // Taken after the load, so it includes the record of this thread, which lives as long as the
    // module.
    int32_t afterAttach = zrTestLiveAllocations();
    constexpr int kThreads = 8;
    std::vector<zreps::testing::ThreadFile> files;
    std::vector<std::string> paths;
    for (int t = 0; t < kThreads; ++t) {
        files.push_back(zreps::testing::threadFile(t));
        paths.push_back(folder.file("thread" + std::to_string(t) + ".eps"));
        writeBytes(paths.back(), files.back().bytes);
    }
    // Runs on the worker threads and returns a verdict instead of using EXPECT, so the failures
    // can be counted per thread. Each thread's file has its own plan, so another thread's section
    // showing through would break one of the comparisons. The vectors are complete before the
    // threads start and are only read from then on.
    auto round = [&](int t) {
        const zreps::testing::ThreadFile& file = files[static_cast<size_t>(t)];
        const std::string& path = paths[static_cast<size_t>(t)];
        InfoOutcome info = identify(filter, path);
        LoadOutcome loaded = load(filter, path, file.format);
        return info.result == FLT_OK && info.info.format == file.format && info.info.width == file.plan.width &&
               info.info.height == file.plan.height && info.report.endSeek == file.plan.length &&
               fourBytes(info.report.tail) == file.plan.tail && info.report.openedHandle == info.handle &&
               loaded.result == FLT_OK && loaded.rows == 1 && loaded.report.endSeek == file.plan.length &&
               fourBytes(loaded.report.tail) == file.plan.tail && loaded.bitmap.width == file.plan.width;
    };
    // Two waves of threads: each thread delegates and then ends, its record with it.
    for (int wave = 0; wave < 2; ++wave) {
        const std::vector<int> failures = zreps::testing::runThreadsAtOnce(kThreads, 100, round, [](int) {});
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "wave " << wave << " thread " << t;
        // The workers have ended by now, so their records must be gone and just this thread's is
        // left.
        EXPECT_EQ(zrTestLiveAllocations(), afterAttach);
        EXPECT_EQ(zrTestOpenHandles(), handles_);
    }
}

TEST_F(ModuleTest, AThreadThatNeverDelegatedEndsWithoutFreeingAnything) {
    Folder folder;
    LoadedFilter filter(folder, Sibling::Full, Sibling::Full);
    ASSERT_TRUE(filter.loaded());
    int32_t afterAttach = zrTestLiveAllocations();
    // This thread starts and ends while the module is loaded but never calls it, so it has no
    // record to give back.
    std::thread([] {}).join();
    EXPECT_EQ(zrTestLiveAllocations(), afterAttach);
    // The loading thread keeps its record until the module goes.
    Folder other;
    PreviewFiles files(other);
    EXPECT_EQ(identify(filter, files.tiffOnly).result, FLT_OK);
    // The delegating call used the record made at the attach and didn't allocate another.
    EXPECT_EQ(zrTestLiveAllocations(), afterAttach);
}

// ---- the kernel's hooks ----------------------------------------------------------------------

// What reached the seek hook of the thread that installed it.
struct SeekLog {
    int seeks = 0;
    int32_t lastOffset = 0, lastOrigin = -1;
};
thread_local SeekLog seekLog;
// Holds the hook that loggingSeek replaced, so that a logged seek is still carried out.
thread_local ZrSeekHook kernelSeek = nullptr;

int32_t FLT_CALL refusingOpen(const char*, int32_t, int32_t) { return -1; }
int32_t FLT_CALL loggingSeek(int32_t handle, int32_t offset, int32_t origin) {
    ++seekLog.seeks;
    seekLog.lastOffset = offset;
    seekLog.lastOrigin = origin;
    return kernelSeek != nullptr ? kernelSeek(handle, offset, origin) : -1;
}
// Reports success without closing anything, so the file would survive a close by the module and
// can be closed properly at the end.
int32_t FLT_CALL keepingClose(int32_t) { return 0; }

TEST_F(ModuleTest, TheModulesKernelCallsReachTheHooksOfTheCallingThread) {
    // fltInfo runs in the filter module, which calls the kernel itself: its
    // first act, a seek to the start, must arrive at the hook this thread installed.
    zreps::testing::ModuleLibrary module(zreps::testing::binaryDir() + "/ZREPSF32.DLL");
    ASSERT_TRUE(module.loaded());
    FltInfoEntry moduleInfo = module.entries().info;
    ASSERT_NE(moduleInfo, nullptr);
    // The text is 37 bytes long, more than the 30 that the identification reads first, so the file
    // is refused for its contents and not for its length.
    int32_t file = zrOpenMemory("not an eps file at all, thirty+ bytes", 37);
    ZrOpenHook openSlot = &refusingOpen;
    ZrSeekHook seekSlot = &loggingSeek;
    ZrCloseHook closeSlot = &keepingClose;
    seekLog = {};
    // The call swaps: the kernel takes the hooks from the slots and leaves its previous ones
    // there. The two null arguments stand for hooks this test doesn't replace.
    zrExchangeHooks(&openSlot, nullptr, nullptr, &seekSlot, &closeSlot);
    // This has to come before the module runs, since loggingSeek answers -1 while it has no hook
    // to pass the call to.
    kernelSeek = seekSlot;
    FileInfo info = zreps::testing::filledFileInfo();
    InfoRequest request{};
    request.fileHandle = file;
    request.fileInfo = &info;
    EXPECT_EQ(moduleInfo(&request), FLT_NOT_RECOGNISED);
    // The slots now hold the earlier hooks, so the same call puts them back; TearDown checks that
    // this happened.
    zrExchangeHooks(&openSlot, nullptr, nullptr, &seekSlot, &closeSlot);
    EXPECT_EQ(seekLog.seeks, 1);
    EXPECT_EQ(seekLog.lastOffset, 0);
    EXPECT_EQ(seekLog.lastOrigin, ZR_SEEK_SET);
    // Closing has to wait until the hooks are restored, because keepingClose would leave the
    // memory file open.
    zrClose(file);
}

}  // namespace
