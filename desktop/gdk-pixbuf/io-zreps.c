/*
 * A gdk-pixbuf loader for EPS raster pictures over libzreps: GTK programs,
 * image viewers and gdk-pixbuf-thumbnailer open EPS pictures without a
 * PostScript interpreter.
 *
 * Loading is incremental: the bytes gdk-pixbuf hands over are appended to a
 * private temporary file, not held in memory, and when the last has come the
 * picture is decoded row by row straight into the pixbuf, scaled down by area
 * averaging to the size the caller asked for (a thumbnail of a huge picture
 * never holds the picture). Files without a raster picture are refused with
 * GDK_PIXBUF_ERROR_UNKNOWN_TYPE.
 */
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>

#include <glib/gstdio.h>
#include <zreps/zreps.h>

#include <errno.h>
#include <string.h>
#include <unistd.h>

typedef struct {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    int fd;
    char *path;
    gsize received;
} ZrepsContext;

/* Where the rows of a scaled read go. The pixbuf is made when the first row
 * has been decoded: a header alone never gets its size allocated. */
typedef struct {
    GdkPixbuf *pixbuf;
    ZrepsContext *context;
    guchar *pixels;
    int rowstride;
    int width;
    int height;
    int reported; /* rows handed to updated_func so far */
    gboolean out_of_memory;
} RowTarget;

static void context_free(ZrepsContext *context) {
    if (context->fd >= 0) close(context->fd);
    if (context->path != NULL) {
        g_unlink(context->path);
        g_free(context->path);
    }
    g_free(context);
}

static gpointer zreps_begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                                 GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error) {
    ZrepsContext *context = g_new0(ZrepsContext, 1);
    GError *tmp_error = NULL;
    context->size_func = size_func;
    context->prepared_func = prepared_func;
    context->updated_func = updated_func;
    context->user_data = user_data;
    context->fd = g_file_open_tmp("gdk-pixbuf-zreps-XXXXXX", &context->path, &tmp_error);
    if (context->fd < 0) {
        g_propagate_error(error, tmp_error);
        context_free(context);
        return NULL;
    }
    return context;
}

static gboolean zreps_load_increment(gpointer data, const guchar *buf, guint size, GError **error) {
    ZrepsContext *context = data;
    while (size > 0) {
        const ssize_t done = write(context->fd, buf, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "Cannot keep the EPS data: %s",
                        g_strerror(errno));
            return FALSE;
        }
        buf += done;
        size -= (guint)done;
        context->received += (gsize)done;
    }
    return TRUE;
}

static int store_row(void *user, int row_index, const unsigned char *row) {
    RowTarget *target = user;
    if (target->pixbuf == NULL) {
        target->pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, target->width, target->height);
        if (target->pixbuf == NULL) {
            target->out_of_memory = TRUE;
            return 1;
        }
        target->pixels = gdk_pixbuf_get_pixels(target->pixbuf);
        target->rowstride = gdk_pixbuf_get_rowstride(target->pixbuf);
        if (target->context->prepared_func != NULL)
            target->context->prepared_func(target->pixbuf, NULL, target->context->user_data);
    }
    memcpy(target->pixels + (gsize)target->rowstride * (gsize)row_index, row, (gsize)target->width * 3);
    /* Viewers show the picture as it comes, a band of rows at a time. */
    if (target->context->updated_func != NULL && (row_index + 1 - target->reported >= 64)) {
        target->context->updated_func(target->pixbuf, 0, target->reported, target->width,
                                      row_index + 1 - target->reported, target->context->user_data);
        target->reported = row_index + 1;
    }
    return 0;
}

static gboolean zreps_stop_load(gpointer data, GError **error) {
    ZrepsContext *context = data;
    zreps_library *library = NULL;
    zreps_image *image = NULL;
    zreps_info info;
    zreps_status status;
    char message[512];
    gboolean ok = FALSE;
    int width, height, native_width, native_height;
    RowTarget target;

    memset(&target, 0, sizeof target);
    close(context->fd);
    context->fd = -1;
    status = zreps_library_open(NULL, &library, message, sizeof message);
    if (status != ZREPS_OK) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "Cannot load the EPS filters: %s", message);
        goto done;
    }
    status = zreps_image_open(library, context->path, &image);
    if (status != ZREPS_OK) {
        g_set_error(error, GDK_PIXBUF_ERROR,
                    status == ZREPS_NOT_RECOGNISED ? GDK_PIXBUF_ERROR_UNKNOWN_TYPE : GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                    "Not an EPS raster picture libzreps reads: %s",
                    image != NULL ? zreps_image_message(image) : zreps_status_text(status));
        goto done;
    }
    info.size = sizeof info;
    if (zreps_image_info(image, &info) != ZREPS_OK || info.width < 1 || info.height < 1) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "The EPS picture has no size");
        goto done;
    }
    native_width = width = info.width;
    native_height = height = info.height;
    if (context->size_func != NULL) {
        context->size_func(&width, &height, context->user_data);
        /* A size of 0 asks only for the picture's size (gdk_pixbuf_get_file_info). */
        if (width == 0 || height == 0) {
            ok = TRUE;
            goto done;
        }
    }
    /* Scaled down only: a larger size is gdk-pixbuf's own scaling of the native picture. */
    if (width > native_width || height > native_height || width < 1 || height < 1) {
        width = native_width;
        height = native_height;
    }
    target.context = context;
    target.width = width;
    target.height = height;
    status = zreps_image_read_scaled(image, ZREPS_LAYOUT_RGB, width, height, store_row, &target);
    if (target.out_of_memory) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    "Not enough memory for a %d x %d picture", width, height);
        goto done;
    }
    if (status != ZREPS_OK) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Cannot decode the EPS picture: %s",
                    zreps_image_message(image));
        goto done;
    }
    if (context->updated_func != NULL && target.reported < height)
        context->updated_func(target.pixbuf, 0, target.reported, width, height - target.reported,
                              context->user_data);
    ok = TRUE;

done:
    if (target.pixbuf != NULL) g_object_unref(target.pixbuf);
    zreps_image_close(image);
    zreps_library_close(library);
    context_free(context);
    return ok;
}

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info);

void fill_vtable(GdkPixbufModule *module) {
    module->begin_load = zreps_begin_load;
    module->stop_load = zreps_stop_load;
    module->load_increment = zreps_load_increment;
}

void fill_info(GdkPixbufFormat *info) {
    static GdkPixbufModulePattern signature[] = {
        {"%!PS", NULL, 100},
        {"\xC5\xD0\xD3\xC6", NULL, 100},
        {NULL, NULL, 0},
    };
    static gchar *mime_types[] = {"image/x-eps", "application/postscript", "image/eps", "application/eps", NULL};
    static gchar *extensions[] = {"eps", "epsf", "epsi", "ps", NULL};
    info->name = "zreps";
    info->signature = signature;
    info->description = "EPS raster picture (libzreps)";
    info->mime_types = mime_types;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = "MIT";
}
