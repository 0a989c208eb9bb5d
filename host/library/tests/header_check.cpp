// zreps.h compiles as C++ without warnings and its entries link with C names.
#include <zreps/zreps.h>

#include <cstdio>

int main() {
    zreps_library* library = nullptr;
    char message[200];
    const zreps_status status = zreps_library_open(nullptr, &library, message, sizeof message);
    if (status != ZREPS_OK) {
        std::printf("%s: %s\n", zreps_status_text(status), message);
        return 1;
    }
    const int wide = zreps_library_has_wide_reader(library);
    zreps_library_close(library);
    std::printf("libzreps %s, wide reader %d\n", zreps_version(), wide);
    return 0;
}
