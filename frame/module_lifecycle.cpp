// Module start-up and shutdown, as ZREPSF32's DllMain asks for them: the
// thread-local slot of the section records, each thread's record, and the
// loading of the two sibling preview filters from the directory this module
// was loaded from.
#include "frame/module_state.h"

#include "frame/kernel.h"

namespace zreps {

// Set when the module is mapped, before any notification (see thread_reason.cpp).
constinit int32_t attachCount = 0;
constinit DWORD sectionRecordSlot = 0;
constinit PreviewFilter tiffFilter = {};
constinit PreviewFilter wmfFilter = {};
constinit SectionRecord fallbackSectionRecord = {};

namespace {

constexpr char kTiffModuleName[] = "ZRTIFF32.DLL";
constexpr char kWmfModuleName[] = "ZRWMFF32.DLL";

// No message box when a sibling is missing or damaged.
constexpr UINT kQuietErrorMode = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;

// Module handles below 32 are error codes on Windows.
bool isLoadedModule(HMODULE module) noexcept { return reinterpret_cast<uintptr_t>(module) >= 32; }

template <typename Entry>
Entry findEntry(HMODULE module, const char* name) noexcept {
    FARPROC found = GetProcAddress(module, name);
    // Through the generic function pointer type, which converts without loss.
    return reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(found));
}

// Loads one sibling from the full path in `path` into `filter`. false when the
// module could not be loaded; a missing export only leaves its entry null.
bool loadPreviewFilter(const char* path, PreviewFilter& filter) noexcept {
    UINT previousMode = SetErrorMode(kQuietErrorMode);
    HMODULE module = LoadLibraryA(path);
    SetErrorMode(previousMode);
    if (!isLoadedModule(module)) {
        filter.moduleHandle = nullptr;
        return false;
    }
    filter.moduleHandle = module;
    filter.infoEntry = findEntry<FltInfoEntry>(module, "fltInfo");
    filter.loadEntry = findEntry<FltLoadEntry>(module, "fltLoad");
    return true;
}

void unloadPreviewFilter(PreviewFilter& filter) noexcept {
    if (filter.moduleHandle == nullptr) return;
    FreeLibrary(filter.moduleHandle);
    filter.moduleHandle = nullptr;
    filter.infoEntry = nullptr;
    filter.loadEntry = nullptr;
}

}  // namespace

int32_t fileNameStart(const char* path) noexcept {
    int32_t start = 0;
    for (int32_t i = 0; path[i] != '\0'; ++i)
        if (path[i] == ':') start = i + 1;
    // Each later search starts where the previous one left off, so a separator
    // of one kind that comes before the other kind's last one does not count.
    int32_t afterBackslash = start;
    for (int32_t i = start; path[i] != '\0'; ++i)
        if (path[i] == '\\') afterBackslash = i + 1;
    int32_t afterSlash = afterBackslash;
    for (int32_t i = afterBackslash; path[i] != '\0'; ++i)
        if (path[i] == '/') afterSlash = i + 1;
    return afterSlash;
}

bool placeSiblingName(char* path, int32_t nameStart, const char* siblingName) noexcept {
    int32_t nameLength = 0;
    while (siblingName[nameLength] != '\0') ++nameLength;
    if (nameStart < 0 || nameStart + nameLength + 1 > kModulePathSize) return false;
    for (int32_t i = 0; i <= nameLength; ++i) path[nameStart + i] = siblingName[i];
    return true;
}

int32_t makeSectionRecord(bool reserveSlot) noexcept {
    if (reserveSlot) {
        sectionRecordSlot = TlsAlloc();
        if (sectionRecordSlot == TLS_OUT_OF_INDEXES) return 0;
    }
    void* record = zrAllocateRecord(kSectionRecordSize, 1);
    if (record == nullptr) return 0;
    // A slot that refuses the value would lose the record; give it back instead.
    if (!TlsSetValue(sectionRecordSlot, record)) {
        zrFree(record);
        return 0;
    }
    return 1;
}

void releaseSectionRecord(bool releaseSlot) noexcept {
    void* record = TlsGetValue(sectionRecordSlot);
    if (record != nullptr) {
        zrFree(record);
        // The thread keeps running after a process detach of another attachment;
        // it must not find the freed record again.
        TlsSetValue(sectionRecordSlot, nullptr);
    }
    if (releaseSlot) TlsFree(sectionRecordSlot);
}

void loadPreviewFilters(HINSTANCE instance) noexcept {
    char path[kModulePathSize];
    DWORD length = GetModuleFileNameA(instance, path, kModulePathSize);
    // A path that filled the whole buffer was cut short.
    if (length == 0 || length >= static_cast<DWORD>(kModulePathSize)) {
        tiffFilter.moduleHandle = nullptr;
        return;
    }
    path[length] = '\0';
    int32_t nameStart = fileNameStart(path);

    if (!placeSiblingName(path, nameStart, kTiffModuleName) || !loadPreviewFilter(path, tiffFilter)) {
        // Without the TIFF sibling the WMF sibling is not attempted either.
        tiffFilter.moduleHandle = nullptr;
        return;
    }
    if (!placeSiblingName(path, nameStart, kWmfModuleName) || !loadPreviewFilter(path, wmfFilter))
        wmfFilter.moduleHandle = nullptr;
}

void unloadPreviewFilters() noexcept {
    unloadPreviewFilter(tiffFilter);
    unloadPreviewFilter(wmfFilter);
}

BOOL moduleNotification(HINSTANCE instance, DWORD reason) noexcept {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        if (makeSectionRecord(true) == 0) return FALSE;
        if (attachCount == 0) loadPreviewFilters(instance);
        ++attachCount;
        return TRUE;
    case DLL_THREAD_DETACH:
        releaseSectionRecord(false);
        return TRUE;
    case DLL_PROCESS_DETACH:
        --attachCount;
        if (attachCount == 0) unloadPreviewFilters();
        releaseSectionRecord(true);
        return TRUE;
    default:
        // Thread attach: a new thread gets its record when it first needs one.
        return TRUE;
    }
}

}  // namespace zreps
