/*
 * ZREPSX32's optional entry for the options of its loads: which picture of a
 * file and in which orientation.  A host that never calls it gets the picture
 * the page shows first, as the page shows it.  Plain C, beside filter_abi.h,
 * whose records it leaves as they are.
 */
#ifndef ZREPS_FRAME_PICTURE_OPTIONS_H
#define ZREPS_FRAME_PICTURE_OPTIONS_H

#include "frame/filter_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Orientations of the delivered rows. */
enum {
    FLT_ORIENT_PAGE = 0,   /* rows top to bottom, columns left to right, as the page shows them */
    FLT_ORIENT_STORED = 1  /* rows and columns in the order the file's data holds them */
};

/* PictureOptions.flags. */
enum {
    /* fltInfo may stop at the first image, when the picture wanted is the
     * first and the image is not shown turned a quarter: its FileInfo is then
     * that image's, as a survey of the whole program finds for a picture of
     * one piece, and the fltLoad that follows on this thread finds out whether
     * it was.  When more pieces join the first image into a larger picture,
     * that load ends with FLT_ERR_IDENTIFY_AGAIN (after the rows of the first
     * image alone, which the host throws away); the host then identifies the
     * file again without the flag and loads it again.  A host that cannot
     * take rows back (output to a device) does not set it. */
    FLT_PICTURE_FIRST_LOOK = 0x1
};

/* fltLoad's answer, only to a host that set FLT_PICTURE_FIRST_LOOK: the
 * picture is larger than the first image the identification looked at. */
#define FLT_ERR_IDENTIFY_AGAIN (-40)

typedef struct PictureOptions {
    int32_t size;          /* sizeof(PictureOptions); 12, without flags, from a host that knows no flags */
    int32_t orientation;   /* FLT_ORIENT_* */
    int32_t picture;       /* which picture, from 1; pieces joined into one picture count as one */
    int32_t flags;         /* FLT_PICTURE_* */
} PictureOptions;

/* The size of the record before it had flags. */
#define FLT_PICTURE_OPTIONS_SIZE_1 12

typedef struct PictureReport {
    int32_t size;          /* sizeof(PictureReport) */
    int32_t pictures;      /* pictures the file paints (0: the last identification found none) */
    int32_t pieces;        /* images joined into the identified picture (1: not joined) */
} PictureReport;

/* Sets the options of the fltInfo and fltLoad calls this thread makes next
 * (options null: as they are), and fills `survey` (when not null) with what
 * the last fltInfo on this thread found.  FLT_OK, or FLT_ERR_FORMAT for a
 * record of the wrong size or an option out of range (nothing is changed). */
typedef int32_t(FLT_CALL* FltPictureOptionsEntry)(const PictureOptions* options, PictureReport* survey);
FLT_EXPORT int32_t FLT_CALL fltPictureOptions(const PictureOptions* options, PictureReport* survey) FLT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
static_assert(sizeof(PictureOptions) == 16, "PictureOptions size");
static_assert(sizeof(PictureReport) == 12, "PictureReport size");
#else
_Static_assert(sizeof(PictureOptions) == 16, "PictureOptions size");
_Static_assert(sizeof(PictureReport) == 12, "PictureReport size");
#endif
#endif

#endif /* ZREPS_FRAME_PICTURE_OPTIONS_H */
