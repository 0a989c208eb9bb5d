/*
 * libzreps: EPS raster pictures without a PostScript interpreter.
 *
 * The library loads the filter modules ZREPSF32.DLL and, when installed,
 * ZREPSX32.DLL from its own module folder (PREFIX/lib/zreps) or a folder the
 * caller names, and plays their host: it identifies a file or a memory
 * buffer, reads its picture row by row or whole into the caller's buffer as
 * 8-bit grey, RGB or RGBA, scales it down by area averaging as the rows
 * stream, and saves rows as EPS through the standard writer.
 *
 * Every function returns a zreps_status; a handle keeps the message of its
 * last failure (zreps_image_message), and functions without a handle of
 * their own write it into the caller's buffer.  There is no global state:
 * a zreps_library is read only once open and may be shared by threads; a
 * zreps_image belongs to one thread at a time, and different images may be
 * read on different threads at once.
 *
 * Plain C89; usable from C++.
 */
#ifndef ZREPS_ZREPS_H
#define ZREPS_ZREPS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define ZREPS_API
#else
#define ZREPS_API __attribute__((visibility("default")))
#endif

#define ZREPS_VERSION_MAJOR 1
#define ZREPS_VERSION_MINOR 1

typedef enum zreps_status {
    ZREPS_OK = 0,
    ZREPS_NOT_RECOGNISED = 1, /* no picture of a shape the readers take */
    ZREPS_ERR_ARGUMENT = 2,   /* a null handle, a bad layout, size or option */
    ZREPS_ERR_OPEN = 3,       /* the file cannot be opened for reading */
    ZREPS_ERR_READ = 4,       /* truncated or unreadable data */
    ZREPS_ERR_MEMORY = 5,
    ZREPS_ERR_FORMAT = 6,     /* a depth or layout the readers cannot deliver */
    ZREPS_ERR_WRITE = 7,      /* the output could not be written whole */
    ZREPS_ERR_CREATE = 8,     /* the output cannot be created */
    ZREPS_ERR_MODULE = 9,     /* a filter module is missing or lacks an entry */
    ZREPS_ERR_STOPPED = 10,   /* the caller's row function asked to stop */
    ZREPS_ERR_BUFFER = 11,    /* the caller's buffer is too small */
    ZREPS_ERR_NO_SUCH_IMAGE = 12 /* (1.1) the file paints fewer pictures than the one asked for */
} zreps_status;

/* Pixel layouts of the rows the library hands out or takes: 8 bits a sample. */
typedef enum zreps_layout {
    ZREPS_LAYOUT_GREY = 1, /* one byte a pixel: Rec. 601 luma of colour pictures */
    ZREPS_LAYOUT_RGB = 3,  /* red, green, blue */
    ZREPS_LAYOUT_RGBA = 4  /* red, green, blue, 255 */
} zreps_layout;

/* Words for a status, for people; never null. */
ZREPS_API const char *zreps_status_text(zreps_status status);
/* The library's version as "MAJOR.MINOR.PATCH". */
ZREPS_API const char *zreps_version(void);

/* ---- the modules ---------------------------------------------------------- */

typedef struct zreps_library zreps_library;

/* Loads the modules from module_folder, or from the library's own module
 * folder when it is null.  On failure *library is null and message (when
 * not null) gets a text of at most message_size bytes, terminated. */
ZREPS_API zreps_status zreps_library_open(const char *module_folder, zreps_library **library, char *message,
                                          size_t message_size);
ZREPS_API void zreps_library_close(zreps_library *library);
/* The folder the modules were loaded from; owned by the library. */
ZREPS_API const char *zreps_library_module_folder(const zreps_library *library);
/* 1 when ZREPSX32 is there, else 0. */
ZREPS_API int zreps_library_has_wide_reader(const zreps_library *library);

/* ---- a picture to read ---------------------------------------------------- */

typedef struct zreps_image zreps_image;

/* Opens and identifies a file (path) or a copy of size bytes (memory).  The
 * status is the identification's; *image is a handle to close in every case
 * but ZREPS_ERR_ARGUMENT and ZREPS_ERR_MEMORY (where it is null), so that
 * zreps_image_message and zreps_image_info_json say why it was refused. */
ZREPS_API zreps_status zreps_image_open(zreps_library *library, const char *path, zreps_image **image);
ZREPS_API zreps_status zreps_image_open_memory(zreps_library *library, const void *bytes, size_t size,
                                               zreps_image **image);
/* Opens and identifies the picture read from a descriptor (a pipe, a socket,
 * a file), as it comes and without a copy of the whole: the bytes that
 * identification reads (at most 64 MiB) are kept for the read, nothing more.
 * Such an image reads once; the caller keeps the descriptor open until the
 * image is closed, and closes it. */
ZREPS_API zreps_status zreps_image_open_descriptor(zreps_library *library, int descriptor, zreps_image **image);
ZREPS_API void zreps_image_close(zreps_image *image);
/* The message of the handle's last status other than ZREPS_OK ("" when none);
 * valid until the next call on the handle. */
ZREPS_API const char *zreps_image_message(const zreps_image *image);

/* What the file holds.  The caller sets size to sizeof(zreps_info); strings
 * belong to the image handle and live as long as it. */
typedef struct zreps_info {
    size_t size;
    int recognised;           /* 1 when a picture can be read */
    int format_code;          /* 16 PostScript raster, 63 TIFF preview, 64 WMF preview */
    const char *format;       /* "PostScript raster", ... */
    int width;
    int height;
    int bits_per_pixel;       /* as the module delivers: 1, 4, 8, 24 or 32 */
    double image_size;        /* bytes of rows padded to 4 bytes */
    const char *compression;  /* the filters, or the preview's compression */
    const char *colour_space; /* "" unless the reader states it */
    int bits_per_component;   /* 0 unless stated */
    const char *module;       /* "ZREPSX32" or "ZREPSF32" */
    int channels;             /* 1 for grey and black-and-white pictures, 3 for colour */
    int bilevel;              /* 1 for black-and-white pictures (1 bit a pixel) */
    const char *reason;       /* why it is not recognised; "" when it is */
} zreps_info;
ZREPS_API zreps_status zreps_image_info(zreps_image *image, zreps_info *info);
/* The same facts as one JSON object, as `epsfilter info --json` prints them
 * (without "file"); owned by the handle. */
ZREPS_API const char *zreps_image_info_json(zreps_image *image);

/* Receives the rows of a read, top first: width * layout bytes at row.
 * A non-zero return stops the read with ZREPS_ERR_STOPPED. */
typedef int (*zreps_row_function)(void *user, int row_index, const unsigned char *row);

/* Reads the picture, handing each row to row_function as it is decoded:
 * memory stays small whatever the size of the picture.  A handle may be
 * read more than once. */
ZREPS_API zreps_status zreps_image_read_rows(zreps_image *image, zreps_layout layout,
                                             zreps_row_function row_function, void *user);
/* Reads the whole picture into buffer: height rows of stride bytes (at least
 * width * layout), buffer_size bytes in all. */
ZREPS_API zreps_status zreps_image_read(zreps_image *image, zreps_layout layout, unsigned char *buffer,
                                        size_t stride, size_t buffer_size);
/* Reads the picture scaled to width x height by area averaging as the rows
 * stream (each output pixel the mean of the source pixels it covers), never
 * holding the full picture. */
ZREPS_API zreps_status zreps_image_read_scaled(zreps_image *image, zreps_layout layout, int width, int height,
                                               zreps_row_function row_function, void *user);

/* ---- which picture, and how it is turned (1.1) --------------------------------- */

/* Orientations of the rows a read hands out. */
typedef enum zreps_orientation {
    ZREPS_ORIENTATION_PAGE = 0,  /* rows top to bottom, columns left to right, as the page shows them */
    ZREPS_ORIENTATION_STORED = 1 /* rows and columns in the order the file's data holds them */
} zreps_orientation;

/* The picture a handle reads.  Set size to sizeof(zreps_picture_options),
 * orientation, and image: the picture's number from 1, where images that
 * are pieces of one picture (a TIFF's strips or tiles) count as one. */
typedef struct zreps_picture_options {
    size_t size;
    int orientation; /* a zreps_orientation */
    int image;       /* from 1 */
} zreps_picture_options;

/* Chooses the picture and its orientation and identifies the file again:
 * the info, the JSON and the reads that follow are of that picture.  A
 * handle that was never given options reads picture 1 as the page shows it.
 * On any status but ZREPS_OK the handle keeps the picture it had and
 * zreps_image_message says why:
 *   ZREPS_ERR_ARGUMENT       a record of the wrong size, an orientation that
 *                            is not a zreps_orientation, an image below 1;
 *   ZREPS_ERR_NO_SUCH_IMAGE  an image beyond the pictures the file paints;
 *   ZREPS_ERR_MODULE         only ZREPSX32 tells pictures and orientations
 *                            apart, and it is not installed;
 *   ZREPS_ERR_READ           a descriptor's image whose one read has begun;
 *   or the identification's status for the chosen picture. */
ZREPS_API zreps_status zreps_image_choose(zreps_image *image, const zreps_picture_options *options);

/* How many pictures the file paints.  The caller sets size to
 * sizeof(zreps_pictures). */
typedef struct zreps_pictures {
    size_t size;
    int images;      /* pictures the file paints; 0 when ZREPSX32 did not read the file */
    int pieces;      /* images joined into the chosen picture (1: not joined; 0 as images) */
    int image;       /* the chosen picture, from 1 */
    int orientation; /* the chosen zreps_orientation */
} zreps_pictures;
ZREPS_API zreps_status zreps_image_pictures(zreps_image *image, zreps_pictures *pictures);

/* ---- saving ---------------------------------------------------------------- */

/* Options of the standard EPS writer; zero them, set size to
 * sizeof(zreps_save_options), then what differs from the defaults. */
typedef struct zreps_save_options {
    size_t size;
    int level;        /* LanguageLevel 1, 2 or 3; 0 for 3 */
    int binary;       /* 1: binary data instead of ASCII85 */
    int tiff_preview; /* 1: a DOS binary EPS with a TIFF preview */
} zreps_save_options;

/* Fills row (width * layout bytes) with the stored row row_index; the writer
 * asks for every row twice, top first each time.  Non-zero stops the save. */
typedef int (*zreps_row_source)(void *user, int row_index, unsigned char *row);

/* Writes an EPS file at path from rows of the layout.  The file is written
 * beside the target and renamed over it when complete: a failed save leaves
 * what was there.  options may be null.  message as for zreps_library_open. */
ZREPS_API zreps_status zreps_save_rows(zreps_library *library, const char *path, zreps_layout layout, int width,
                                       int height, zreps_row_source row_source, void *user,
                                       const zreps_save_options *options, char *message, size_t message_size);
/* The same from a buffer of height rows of stride bytes. */
ZREPS_API zreps_status zreps_save(zreps_library *library, const char *path, zreps_layout layout, int width,
                                  int height, const unsigned char *pixels, size_t stride,
                                  const zreps_save_options *options, char *message, size_t message_size);

#ifdef __cplusplus
}
#endif

#endif /* ZREPS_ZREPS_H */
