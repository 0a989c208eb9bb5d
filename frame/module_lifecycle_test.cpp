// The module's lifecycle: where the siblings are looked for, what attach and
// detach load, free and leave behind, and the per-thread records.
#include "frame/module_state.h"

#include "frame/kernel.h"
#include "host/testing/test_host.h"
#include "platform/kernel/kernel_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace zreps {
namespace {

// ---- the sibling's path ------------------------------------------------------------------

struct PathCase {
    const char* modulePath;
    const char* tiffPath;  // nullptr: does not fit
};

// Each row gives a module path and the path that must result when the TIFF sibling's name replaces
// whatever follows the offset fileNameStart finds.
class SiblingPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(SiblingPath, ReplacesOnlyTheFileNamePart) {
    const PathCase& row = GetParam();
    char path[kModulePathSize];
    // The filler puts a known non-zero byte behind the path, so a name written without its
    // terminator would show. For "D:name.dll" the name starts at 2 and the old terminator at 10 is
    // overwritten; the new one has to land at 14, where filler stood.
    std::memset(path, 0x7E, sizeof path);
    std::strcpy(path, row.modulePath);
    char before[kModulePathSize];
    std::memcpy(before, path, sizeof path);
    bool placed = placeSiblingName(path, fileNameStart(path), "ZRTIFF32.DLL");
    if (row.tiffPath == nullptr) {
        EXPECT_FALSE(placed);
        EXPECT_EQ(std::memcmp(path, before, sizeof path), 0);
        return;
    }
    ASSERT_TRUE(placed);
    EXPECT_STREQ(path, row.tiffPath);
    // The WMF name goes over the same place.
    ASSERT_TRUE(placeSiblingName(path, fileNameStart(row.modulePath), "ZRWMFF32.DLL"));
    // Both sibling names are 12 characters long, so swapping the last 12 of the expected TIFF path
    // gives the expected WMF path.
    std::string wmf = row.tiffPath;
    wmf.replace(wmf.size() - 12, 12, "ZRWMFF32.DLL");
    EXPECT_EQ(std::string(path), wmf);
}

// 3 characters for the drive and root, 495 for the folder name and 1 for the closing backslash.
const std::string kLongDirectory = "C:\\" + std::string(495, 'd') + "\\";  // 499 characters

// The rows mix separators because fileNameStart looks for the last colon, then the last backslash
// after it, then the last slash after that. In "C:/Filters/sub\ZREPSF32.DLL" the backslash at 14
// moves the start to 15 and no slash follows, so 15 stands. In "/opt/zr:filters/lib/ZREPSF32.DLL"
// the colon at 7 gives 8, and the slash at 19 then gives 20. A path ending in a separator has an
// empty name, so the sibling's name is simply appended.
INSTANTIATE_TEST_SUITE_P(
    Table, SiblingPath,
    ::testing::Values(PathCase{"C:\\Filters\\ZREPSF32.DLL", "C:\\Filters\\ZRTIFF32.DLL"},
                      PathCase{"C:/Filters/ZREPSF32.DLL", "C:/Filters/ZRTIFF32.DLL"},
                      PathCase{"C:\\Filters/sub\\deeper/ZREPSF32.DLL", "C:\\Filters/sub\\deeper/ZRTIFF32.DLL"},
                      PathCase{"C:/Filters\\sub/ZREPSF32.DLL", "C:/Filters\\sub/ZRTIFF32.DLL"},
                      PathCase{"C:/Filters/sub\\ZREPSF32.DLL", "C:/Filters/sub\\ZRTIFF32.DLL"},
                      PathCase{"D:name.dll", "D:ZRTIFF32.DLL"},
                      PathCase{"ZREPSF32.DLL", "ZRTIFF32.DLL"},
                      PathCase{"\\\\server\\share\\ZREPSF32.DLL", "\\\\server\\share\\ZRTIFF32.DLL"},
                      PathCase{"/opt/zr:filters/lib/ZREPSF32.DLL", "/opt/zr:filters/lib/ZRTIFF32.DLL"},
                      PathCase{"/opt/back\\slash/ZREPSF32.DLL", "/opt/back\\slash/ZRTIFF32.DLL"},
                      PathCase{"C:\\Filters\\", "C:\\Filters\\ZRTIFF32.DLL"}));

TEST(SiblingPathLimit, TheSiblingsPathMustFitTheBuffer) {
    // 499 + 12 characters and the terminator fill the 512 bytes exactly.
    std::string fits = kLongDirectory + "Z.DLL";
    char path[kModulePathSize];
    std::strcpy(path, fits.c_str());
    ASSERT_TRUE(placeSiblingName(path, fileNameStart(path), "ZRTIFF32.DLL"));
    EXPECT_EQ(std::strlen(path), 511u);

    // One character more in the folder name: the name starts at 500, and 500 + 12 + 1 = 513 is
    // over the 512 bytes. The module's own path, 505 characters, still fits the buffer.
    std::string tooLong = "C:\\" + std::string(496, 'd') + "\\Z.DLL";
    std::strcpy(path, tooLong.c_str());
    EXPECT_FALSE(placeSiblingName(path, fileNameStart(path), "ZRTIFF32.DLL"));
    // The length is checked before the first byte is copied, so a refusal leaves the path as it
    // was.
    EXPECT_EQ(std::string(path), tooLong);
}

// ---- attach and detach ------------------------------------------------------------------------

namespace fs = std::filesystem;

// A folder with a module standing in for this one (its path is what the
// siblings are looked for beside) and the siblings the test puts there.
class ModuleFolder {
public:
    ModuleFolder() {
        fs::copy_file(fs::path(testing::binaryDir()) / "ZRTEST_SIBLING.DLL", fs::path(dir_.path()) / "ZREPSF32.DLL");
        module_ = LoadLibraryA(dir_.file("ZREPSF32.DLL").c_str());
    }
    ~ModuleFolder() {
        // A destructor's body runs before the members are destroyed, so the module is unloaded
        // while dir_ still exists.
        if (module_ != nullptr) FreeLibrary(module_);
    }
    // Copies a built test sibling into the folder under the sibling's name;
    // nullptr puts nothing there.
    void put(const char* builtName, const char* siblingName) {
        // copy_file throws when the source is missing or the target already exists, so a sibling
        // name can be put only once per folder.
        if (builtName != nullptr) fs::copy_file(fs::path(testing::binaryDir()) / builtName, fs::path(dir_.path()) / siblingName);
    }
    void putBytes(const char* siblingName, const std::string& bytes) {
        testing::writeFile(dir_.file(siblingName), bytes);
    }
    // The instance handle DllMain gets: Windows' module handle, or an address
    // inside the module for the stand-ins.
    HINSTANCE instance() const {
#if defined(_WIN32)
        return module_;
#else
        return reinterpret_cast<void*>(GetProcAddress(module_, "fltInfo"));
#endif
    }
    bool loaded() const { return module_ != nullptr; }

private:
    testing::TempDir dir_;
    HMODULE module_ = nullptr;
};

// For each sibling the three flags say whether its handle, its info entry and its load entry must
// be non-null after attach. They are separate because a module that lacks an export still counts
// as loaded.
struct AttachCase {
    const char* name;
    const char* tiff;  // built sibling copied as ZRTIFF32.DLL, nullptr for none
    const char* wmf;
    bool tiffLoaded, tiffInfo, tiffLoad;
    bool wmfLoaded, wmfInfo, wmfLoad;
};

class Attach : public ::testing::TestWithParam<AttachCase> {
protected:
    // The lifecycle state is global to the process, and a failed ASSERT leaves a test before its
    // detach. Clearing it here keeps the next test from starting with a count above 0, which would
    // skip the loading of the siblings.
    void TearDown() override {
        attachCount = 0;
        tiffFilter = {};
        wmfFilter = {};
        zrTestReset();
    }
};

TEST_P(Attach, LoadsTheSiblingsItFindsAndDetachUnloadsThem) {
    const AttachCase& row = GetParam();
    ModuleFolder folder;
    ASSERT_TRUE(folder.loaded());
    folder.put(row.tiff, "ZRTIFF32.DLL");
    folder.put(row.wmf, "ZRWMFF32.DLL");
    // Taken before the attach, so the later counts are differences: one block more while attached,
    // none after the detach.
    int32_t allocations = zrTestLiveAllocations();

    ASSERT_EQ(moduleNotification(folder.instance(), DLL_PROCESS_ATTACH), TRUE);
    EXPECT_EQ(attachCount, 1);
    EXPECT_EQ(tiffFilter.moduleHandle != nullptr, row.tiffLoaded);
    EXPECT_EQ(tiffFilter.infoEntry != nullptr, row.tiffInfo);
    EXPECT_EQ(tiffFilter.loadEntry != nullptr, row.tiffLoad);
    EXPECT_EQ(wmfFilter.moduleHandle != nullptr, row.wmfLoaded);
    EXPECT_EQ(wmfFilter.infoEntry != nullptr, row.wmfInfo);
    EXPECT_EQ(wmfFilter.loadEntry != nullptr, row.wmfLoad);
    // The attaching thread has its record.
    EXPECT_NE(TlsGetValue(sectionRecordSlot), nullptr);
    EXPECT_EQ(zrTestLiveAllocations(), allocations + 1);

    // The count falls from 1 to 0, so this detach unloads both siblings and then frees the record
    // and its slot.
    ASSERT_EQ(moduleNotification(folder.instance(), DLL_PROCESS_DETACH), TRUE);
    EXPECT_EQ(attachCount, 0);
    const PreviewFilter none{};
    for (const PreviewFilter* filter : {&tiffFilter, &wmfFilter}) {
        EXPECT_EQ(filter->moduleHandle, none.moduleHandle);
        EXPECT_EQ(filter->infoEntry, none.infoEntry);
        EXPECT_EQ(filter->loadEntry, none.loadEntry);
    }
    EXPECT_EQ(zrTestLiveAllocations(), allocations);
}

// NoTiffMeansNoWmfEither puts a good WMF sibling in place and still expects it unloaded, since a
// failed TIFF load returns early. NoExportsAtAll is the counterpart: the TIFF module loads with
// both entries null, which is a success, so the WMF sibling is tried. The case names become test
// names, which GoogleTest requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Attach,
    ::testing::Values(
        AttachCase{"Both", "ZRTEST_SIBLING.DLL", "ZRTEST_SIBLING.DLL", true, true, true, true, true, true},
        AttachCase{"NoTiffMeansNoWmfEither", nullptr, "ZRTEST_SIBLING.DLL", false, false, false, false, false, false},
        AttachCase{"NoWmf", "ZRTEST_SIBLING.DLL", nullptr, true, true, true, false, false, false},
        AttachCase{"MissingExports", "ZRTEST_SIBLING_NOLOAD.DLL", "ZRTEST_SIBLING_NOINFO.DLL", true, true, false, true,
                   false, true},
        AttachCase{"NoExportsAtAll", "ZRTEST_SIBLING_NOENTRY.DLL", "ZRTEST_SIBLING.DLL", true, false, false, true,
                   true, true}),
    [](const ::testing::TestParamInfo<AttachCase>& info) { return std::string(info.param.name); });

TEST_F(Attach, ADamagedTiffSiblingCountsAsMissing) {
    ModuleFolder folder;
    ASSERT_TRUE(folder.loaded());
    folder.putBytes("ZRTIFF32.DLL", "MZ this is not a module at all");
    // A usable WMF sibling is there, so its null handle below can only come from the failed TIFF
    // load.
    folder.put("ZRTEST_SIBLING.DLL", "ZRWMFF32.DLL");
    ASSERT_EQ(moduleNotification(folder.instance(), DLL_PROCESS_ATTACH), TRUE);
    EXPECT_EQ(tiffFilter.moduleHandle, nullptr);
    EXPECT_EQ(wmfFilter.moduleHandle, nullptr);
    EXPECT_EQ(wmfFilter.infoEntry, nullptr);
    moduleNotification(folder.instance(), DLL_PROCESS_DETACH);
}

TEST_F(Attach, SiblingsAreLoadedOncePerAttachmentAndStayUntilTheLastDetach) {
    ModuleFolder folder;
    ASSERT_TRUE(folder.loaded());
    folder.put("ZRTEST_SIBLING.DLL", "ZRTIFF32.DLL");
    folder.put("ZRTEST_SIBLING.DLL", "ZRWMFF32.DLL");
    int32_t allocations = zrTestLiveAllocations();
    ASSERT_EQ(moduleNotification(folder.instance(), DLL_PROCESS_ATTACH), TRUE);
    PreviewFilter first = tiffFilter;
    // The next attach overwrites sectionRecordSlot, so the first slot is kept here for the last
    // detach.
    DWORD firstSlot = sectionRecordSlot;
    // A second attachment reserves another slot but leaves the siblings alone.
    ASSERT_EQ(moduleNotification(folder.instance(), DLL_PROCESS_ATTACH), TRUE);
    EXPECT_EQ(attachCount, 2);
    EXPECT_EQ(tiffFilter.moduleHandle, first.moduleHandle);
    // Frees the second attachment's record and slot; the count goes from 2 to 1, so the siblings
    // stay.
    moduleNotification(folder.instance(), DLL_PROCESS_DETACH);
    EXPECT_EQ(attachCount, 1);
    EXPECT_EQ(tiffFilter.moduleHandle, first.moduleHandle);
    EXPECT_NE(tiffFilter.infoEntry, nullptr);
    // The last detach releases whatever sectionRecordSlot names. With the first slot back in place
    // it finds the first record, which the allocation count at the end depends on.
    sectionRecordSlot = firstSlot;
    moduleNotification(folder.instance(), DLL_PROCESS_DETACH);
    EXPECT_EQ(attachCount, 0);
    EXPECT_EQ(tiffFilter.moduleHandle, nullptr);
    EXPECT_EQ(wmfFilter.moduleHandle, nullptr);
    EXPECT_EQ(zrTestLiveAllocations(), allocations);
}

TEST_F(Attach, AnAttachThatCannotAllocateTheRecordIsRefusedAndLoadsNothing) {
    ModuleFolder folder;
    ASSERT_TRUE(folder.loaded());
    folder.put("ZRTEST_SIBLING.DLL", "ZRTIFF32.DLL");
    folder.put("ZRTEST_SIBLING.DLL", "ZRWMFF32.DLL");
    int32_t allocations = zrTestLiveAllocations();
    // The slot is reserved first, then the record's allocation fails, so moduleNotification
    // returns before it loads siblings or raises attachCount.
    EXPECT_EQ(testing::withNextAllocationFailing([&] { return moduleNotification(folder.instance(), DLL_PROCESS_ATTACH); }),
              FALSE);
    EXPECT_EQ(attachCount, 0);
    EXPECT_EQ(tiffFilter.moduleHandle, nullptr);
    EXPECT_EQ(wmfFilter.moduleHandle, nullptr);
    EXPECT_EQ(zrTestLiveAllocations(), allocations);
    // What the loader does next: the detach of the refused module gives the slot back.
    releaseSectionRecord(true);
}

TEST_F(Attach, ThreadNotificationsTouchOnlyTheCallingThreadsRecord) {
    ModuleFolder folder;
    ASSERT_TRUE(folder.loaded());
    int32_t allocations = zrTestLiveAllocations();
    ASSERT_EQ(moduleNotification(folder.instance(), DLL_PROCESS_ATTACH), TRUE);
    void* mainRecord = TlsGetValue(sectionRecordSlot);
    ASSERT_NE(mainRecord, nullptr);

    // The thread is joined at once, so the main thread makes no allocations meanwhile and the
    // counts inside are exact. A new thread sees null in the slot although the main thread's value
    // is set.
    std::thread([&] {
        // Thread attach makes nothing; detach without a record frees nothing.
        EXPECT_EQ(moduleNotification(folder.instance(), DLL_THREAD_ATTACH), TRUE);
        EXPECT_EQ(TlsGetValue(sectionRecordSlot), nullptr);
        EXPECT_EQ(moduleNotification(folder.instance(), DLL_THREAD_DETACH), TRUE);
        EXPECT_EQ(zrTestLiveAllocations(), allocations + 1);
        // A record made on this thread (as its first redirection makes one) is
        // freed by the thread's detach.
        EXPECT_EQ(makeSectionRecord(false), 1);
        EXPECT_NE(TlsGetValue(sectionRecordSlot), nullptr);
        EXPECT_NE(TlsGetValue(sectionRecordSlot), mainRecord);
        // Two above the start: the main thread's record and this one.
        EXPECT_EQ(zrTestLiveAllocations(), allocations + 2);
        EXPECT_EQ(moduleNotification(folder.instance(), DLL_THREAD_DETACH), TRUE);
        EXPECT_EQ(zrTestLiveAllocations(), allocations + 1);
    }).join();

    // The thread's detach freed its own record but not the shared slot, so the main thread still
    // finds its record there for the process detach to free.
    EXPECT_EQ(TlsGetValue(sectionRecordSlot), mainRecord);
    moduleNotification(folder.instance(), DLL_PROCESS_DETACH);
    EXPECT_EQ(zrTestLiveAllocations(), allocations);
}

}  // namespace
}  // namespace zreps
