// A sibling's own libraries (libtiff, libwmf, libpng) opened at the first
// preview the sibling is asked about rather than when the EPS filter loads the
// sibling at its attach: most files have no preview, and loading libtiff or
// libwmf with the libraries they need takes several milliseconds of every
// start of a host.
//
// A sibling lists the functions it calls in a table of pointers named as the
// functions are, and calls them through lateFunctions<Table>() once it has
// seen that table loaded:
//
//   #define TIFF_FUNCTIONS(X) X(TIFFClose) X(TIFFGetField)
//   struct Libtiff { TIFF_FUNCTIONS(ZREPS_LATE_POINTER) };
//   const Libtiff* tiff = lateFunctions<Libtiff>(ZREPS_LIBTIFF_SONAME, [](LateLibrary& library, Libtiff& table) {
//       return TIFF_FUNCTIONS(ZREPS_LATE_LOOKUP) true; });
//
// The library is opened once, on whichever thread comes first, and closed
// when the sibling is unloaded.
#pragma once

#include <dlfcn.h>

namespace zreps::siblings {

class LateLibrary {
public:
    explicit LateLibrary(const char* soname) noexcept : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}
    ~LateLibrary() {
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    LateLibrary(const LateLibrary&) = delete;
    LateLibrary& operator=(const LateLibrary&) = delete;

    // Stores the named function into `pointer`: false when the library is not
    // there or has no such function.
    template <typename Pointer>
    bool find(const char* name, Pointer& pointer) noexcept {
        if (handle_ == nullptr) return false;
        void* found = ::dlsym(handle_, name);
        if (found == nullptr) return false;
        pointer = reinterpret_cast<Pointer>(found);
        return true;
    }

private:
    void* handle_;
};

// The table of Functions from the library `soname`, filled by `fill` the first
// time it is asked for; null, each time, when the library or one of its
// functions could not be had.
template <typename Functions, typename Fill>
const Functions* lateFunctions(const char* soname, Fill fill) noexcept {
    struct Loaded {
        LateLibrary library;
        Functions table{};
        bool complete;
        Loaded(const char* name, Fill& filler) noexcept : library(name), complete(filler(library, table)) {}
    };
    static Loaded loaded(soname, fill);
    return loaded.complete ? &loaded.table : nullptr;
}

}  // namespace zreps::siblings

// One pointer of a table, of the type of the function it is named after.
#define ZREPS_LATE_POINTER(name) decltype(&::name) name = nullptr;
// Looks up one function of a table into `table`, from `library`, inside a
// chain of && ending in true.
#define ZREPS_LATE_LOOKUP(name) library.find(#name, table.name) &&
