/* zreps.h compiles as C89 with every warning an error, and links. */
#include <zreps/zreps.h>

#include <stdio.h>

/* Checks that calls on a null image handle are refused, then opens and closes the library and
   prints its version; the exit code is 1 at the first unexpected status. */
int main(void) {
    zreps_info info;
    zreps_save_options options;
    zreps_picture_options picture;
    zreps_pictures pictures;
    zreps_library *library = 0;
    char message[200];
    zreps_status status;
    info.size = sizeof info;
    options.size = sizeof options;
    options.level = 0;
    options.binary = 0;
    options.tiff_preview = 0;
    picture.size = sizeof picture;
    picture.orientation = ZREPS_ORIENTATION_STORED;
    picture.image = 1;
    pictures.size = sizeof pictures;
    /* Runs before the library is opened, so these checks do not depend on the modules being
       installed. */
    if (zreps_image_choose(0, &picture) != ZREPS_ERR_ARGUMENT || zreps_image_pictures(0, &pictures) != ZREPS_ERR_ARGUMENT)
        return 1;
    /* A null folder selects the library's own module folder. */
    status = zreps_library_open(0, &library, message, sizeof message);
    if (status != ZREPS_OK) {
        printf("%s: %s\n", zreps_status_text(status), message);
        return 1;
    }
    zreps_library_close(library);
    printf("libzreps %s\n", zreps_version());
    return 0;
}
