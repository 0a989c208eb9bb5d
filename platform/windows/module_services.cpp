// Module loading and thread-local slots of the POSIX stand-in layer: dlopen,
// dlsym and dladdr behind Windows' module services, thread-specific data keys
// behind its TLS slots.
#include "platform/windows/win_services.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

// ---- modules ------------------------------------------------------------------

namespace {

std::atomic<UINT> errorMode{0};

// Copies text into buffer as GetModuleFileNameA does: cut to size - 1
// characters, terminated, and size returned when cut.
DWORD copyPath(const char* text, size_t length, LPSTR buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return 0;
    if (length >= size) {
        std::memcpy(buffer, text, size - 1);
        buffer[size - 1] = '\0';
        return size;
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return static_cast<DWORD>(length);
}

}  // namespace

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
    char path[8192];
    size_t length = 0;
    if (module == nullptr) {
        ssize_t got = ::readlink("/proc/self/exe", path, sizeof path - 1);
        if (got <= 0) return 0;
        length = static_cast<size_t>(got);
    } else {
        Dl_info info{};
        if (::dladdr(module, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') return 0;
        // The loader keeps the name the module was opened with; Windows answers
        // with a full path, so a relative one is completed from the working
        // directory, which is what it was relative to.
        size_t nameLength = std::strlen(info.dli_fname);
        if (info.dli_fname[0] != '/') {
            if (::getcwd(path, sizeof path) == nullptr) return 0;
            length = std::strlen(path);
            const char* name = info.dli_fname;
            if (name[0] == '.' && name[1] == '/') {
                name += 2;
                nameLength -= 2;
            }
            if (length + 1 + nameLength >= sizeof path) return 0;
            path[length++] = '/';
            std::memcpy(path + length, name, nameLength);
            length += nameLength;
        } else {
            if (nameLength >= sizeof path) return 0;
            std::memcpy(path, info.dli_fname, nameLength);
            length = nameLength;
        }
    }
    return copyPath(path, length, buffer, size);
}

UINT SetErrorMode(UINT mode) { return errorMode.exchange(mode); }

HMODULE LoadLibraryA(LPCSTR path) {
    if (path == nullptr || path[0] == '\0') return nullptr;
    if (std::strchr(path, '/') != nullptr) return ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    // dlopen searches for a bare name; a path of the working directory never is.
    size_t length = std::strlen(path);
    char relative[4096];
    if (length + 3 > sizeof relative) return nullptr;
    relative[0] = '.';
    relative[1] = '/';
    std::memcpy(relative + 2, path, length + 1);
    return ::dlopen(relative, RTLD_NOW | RTLD_LOCAL);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (module == nullptr || name == nullptr) return nullptr;
    ::dlerror();
    void* symbol = ::dlsym(module, name);
    if (symbol == nullptr) return nullptr;
    // dlsym also answers from the module's dependencies; Windows looks at the
    // module's own exports only.
    link_map* owner = nullptr;
    link_map* wanted = nullptr;
    Dl_info info{};
    if (::dladdr1(symbol, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0) return nullptr;
    if (::dlinfo(module, RTLD_DI_LINKMAP, &wanted) != 0) return nullptr;
    if (owner != wanted) return nullptr;
    FARPROC entry;
    static_assert(sizeof entry == sizeof symbol);
    std::memcpy(&entry, &symbol, sizeof entry);
    return entry;
}

BOOL FreeLibrary(HMODULE module) {
    if (module == nullptr) return FALSE;
    return ::dlclose(module) == 0 ? TRUE : FALSE;
}

// ---- thread-local slots -----------------------------------------------------------

namespace {

// As many slots as Windows guarantees a process.
constexpr DWORD kSlotCount = 64;

struct Slot {
    std::atomic<bool> inUse{false};
    pthread_key_t key{};
};
std::array<Slot, kSlotCount> slots;
std::mutex slotLock;
std::atomic<ThreadDetachNotifier> threadDetachNotifier{nullptr};

// Run by the thread library for a thread that ends holding a value in slot
// `index`. The library has already cleared the value; the notification must
// still find it, as Windows' thread detach does.
template <DWORD index>
void endThreadValue(void* value) {
    ThreadDetachNotifier notifier = threadDetachNotifier.load();
    if (notifier == nullptr || !slots[index].inUse.load()) return;
    pthread_key_t key = slots[index].key;
    ::pthread_setspecific(key, value);
    notifier();
    ::pthread_setspecific(key, nullptr);
}

template <DWORD... indexes>
constexpr std::array<void (*)(void*), kSlotCount> makeDestructors(std::integer_sequence<DWORD, indexes...>) {
    return {&endThreadValue<indexes>...};
}
constexpr std::array<void (*)(void*), kSlotCount> slotDestructors =
    makeDestructors(std::make_integer_sequence<DWORD, kSlotCount>{});

}  // namespace

DWORD TlsAlloc() {
    std::lock_guard<std::mutex> guard(slotLock);
    for (DWORD index = 0; index < kSlotCount; ++index) {
        if (slots[index].inUse.load()) continue;
        if (::pthread_key_create(&slots[index].key, slotDestructors[index]) != 0) return TLS_OUT_OF_INDEXES;
        slots[index].inUse.store(true);
        return index;
    }
    return TLS_OUT_OF_INDEXES;
}

LPVOID TlsGetValue(DWORD slot) {
    if (slot >= kSlotCount || !slots[slot].inUse.load()) return nullptr;
    return ::pthread_getspecific(slots[slot].key);
}

BOOL TlsSetValue(DWORD slot, LPVOID value) {
    if (slot >= kSlotCount || !slots[slot].inUse.load()) return FALSE;
    return ::pthread_setspecific(slots[slot].key, value) == 0 ? TRUE : FALSE;
}

BOOL TlsFree(DWORD slot) {
    std::lock_guard<std::mutex> guard(slotLock);
    if (slot >= kSlotCount || !slots[slot].inUse.load()) return FALSE;
    slots[slot].inUse.store(false);
    return ::pthread_key_delete(slots[slot].key) == 0 ? TRUE : FALSE;
}

void SetThreadDetachNotifier(ThreadDetachNotifier notifier) { threadDetachNotifier.store(notifier); }
