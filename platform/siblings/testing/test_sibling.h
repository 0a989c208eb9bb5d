/*
 * What the test siblings read from their section and what they report back.
 *
 * A section meant for a test sibling begins with a SiblingScript; its last four
 * bytes are whatever the test put there. The sibling reports what the kernel
 * showed it in a SiblingReport: fltInfo copies it into FileInfo.compression,
 * fltLoad hands it to RowSink as the bytes of row 0.
 */
#ifndef ZREPS_PLATFORM_SIBLINGS_TESTING_TEST_SIBLING_H
#define ZREPS_PLATFORM_SIBLINGS_TESTING_TEST_SIBLING_H

#include <stdint.h>

#define ZREPS_SCRIPT_MAGIC "ZRTS"
#define ZREPS_REPORT_MAGIC "ZRSR"

/* Ask the sibling to read four bytes past the section's end. */
#define ZREPS_SCRIPT_READ_PAST 0x1u
/* Ask fltLoad to write into read-only memory once it has delivered its row,
   as a faulty filter would: the process ends with an access violation. */
#define ZREPS_SCRIPT_CRASH 0x2u

typedef struct SiblingScript {
    char magic[4];        /* ZREPS_SCRIPT_MAGIC; anything else is not recognised */
    int32_t infoResult;   /* what fltInfo returns */
    int32_t loadResult;   /* what fltLoad returns when RowSink let it go on */
    int32_t width;        /* reported in FileInfo and set up in the bitmap */
    int32_t height;
    uint32_t flags;
} SiblingScript;

/* Kernel results, in the order the sibling asks for them. */
typedef struct SiblingReport {
    char magic[4];         /* ZREPS_REPORT_MAGIC */
    int32_t handle;        /* info: the request's handle; load: what opening the file name gave */
    int32_t startSeek;     /* seek 0 from the start */
    int32_t endSeek;       /* seek 0 from the end */
    int32_t backSeek;      /* seek -4 from the end */
    uint8_t tail[4];       /* the 4 bytes read there */
    int32_t currentSeek;   /* seek -2 from the current position, just after those */
    int32_t pastCount;     /* bytes read at the end when asked to read past it, else -1 */
    uint8_t past[4];
    int32_t openedHandle;  /* open of another name */
    uint8_t afterOpen[4];  /* the 4 bytes read just after that open */
    int32_t closeResult;   /* close of the handle that open gave */
    int32_t rewindSeek;    /* seek 0 from the start after that close */
    uint8_t afterClose[4]; /* the 4 bytes read there */
    int32_t beforeSeek;    /* seek -1 from the start */
} SiblingReport;

#endif
