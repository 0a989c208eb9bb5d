// zreps.h compiles as C++ without warnings and its entries link with C names.
#include <zreps/zreps.h>

#include <cstdio>

// Opens the library, checks that a null image handle is refused, and prints the version and
// whether the wide reader is present, returning 1 on failure.
int main() {
    zreps_library* library = nullptr;
    char message[200];
    const zreps_status status = zreps_library_open(nullptr, &library, message, sizeof message);
    if (status != ZREPS_OK) {
        std::printf("%s: %s\n", zreps_status_text(status), message);
        return 1;
    }
    // Asked while the library is open, since the handle is gone by the time it is printed.
    const int wide = zreps_library_has_wide_reader(library);
    const zreps_picture_options picture = {sizeof(zreps_picture_options), ZREPS_ORIENTATION_PAGE, 1};
    if (zreps_image_choose(nullptr, &picture) != ZREPS_ERR_ARGUMENT) return 1;
    zreps_library_close(library);
    std::printf("libzreps %s, wide reader %d\n", zreps_version(), wide);
    return 0;
}
