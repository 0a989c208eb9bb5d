/*
 * The binary interface between the EPS filter module, its host and its sibling
 * filters: request records, host callbacks, result and format codes, and the
 * exported entries.  Plain C so that any host or sibling can include it.
 *
 * On 32-bit Windows every record is laid out at the host's fixed byte offsets
 * (checked below); on 64-bit builds the same fields keep their order with
 * natural widths, and the reserved gaps keep their byte counts.
 */
#ifndef ZREPS_FRAME_FILTER_ABI_H
#define ZREPS_FRAME_FILTER_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calling convention of everything that crosses a module boundary. */
#if defined(_WIN32) && !defined(_WIN64)
#define FLT_CALL __stdcall
#else
#define FLT_CALL
#endif

/* Entries are exported through a module definition file on Windows and by
 * default visibility elsewhere; everything else in a module stays hidden. */
#if defined(_WIN32)
#define FLT_EXPORT
#else
#define FLT_EXPORT __attribute__((visibility("default")))
#endif

#if defined(__cplusplus)
#define FLT_NOEXCEPT noexcept
#else
#define FLT_NOEXCEPT
#endif

/* Result codes. */
enum {
    FLT_OK = 1,
    FLT_NOT_RECOGNISED = 0,
    FLT_ERR_MEMORY = -1,
    FLT_ERR_WRITE = -5,
    FLT_ERR_READ = -7,
    FLT_ERR_FORMAT = -9,
    FLT_ERR_OPEN = -10,
    FLT_ERR_CREATE = -14,
    FLT_ERR_BPP = -27
};

/* Format codes written to FileInfo.format. */
enum {
    FMT_EPS_RASTER = 16,
    FMT_EPS_TIFF_PREVIEW = 63,
    FMT_EPS_WMF_PREVIEW = 64
};

/* Row flags handed to RowSink. */
enum {
    FLT_ROW_ANY = 3,
    FLT_ROW_FIRST = 4,
    FLT_ROW_LAST = 8
};

/* Bitmap flag: the host has already set the bitmap up. */
#define FLT_BITMAP_READY 0x1u
/* Save flag set by fltSave before conversion starts. */
#define FLT_SAVE_CONVERTING 0x800u

/* Options the host gives the standard EPS writer (ZREPSX32's fltSave) in
 * SaveRequest.saveFlags; ZREPSF32's save ignores them.  Level 0 means the
 * writer's default, LanguageLevel 3. */
#define FLT_SAVE_LEVEL_MASK 0x3u
#define FLT_SAVE_BINARY 0x4u
#define FLT_SAVE_TIFF_PREVIEW 0x8u

/* Sizes of the blocks the load builds for itself. */
#define FLT_INFO_REQUEST_SIZE 1088
#define FLT_FILE_INFO_SIZE 1124

/* A host value passed through unchanged: 32 bits wide on the 32-bit target. */
typedef uintptr_t FltUserWord;

typedef struct FileInfo {
    int32_t format;            /* 0x00 */
    uint8_t hostData1[16];     /* 0x04: never touched by the filter */
    int32_t width;             /* 0x14 */
    int32_t height;            /* 0x18 */
    int32_t bitsPerPixel;      /* 0x1C */
    uint8_t hostData2[4];      /* 0x20: never touched by the filter */
    int32_t imageSize;         /* 0x24 */
    char compression[FLT_FILE_INFO_SIZE - 0x28]; /* 0x28 */
} FileInfo;

typedef struct InfoRequest {
    uint32_t hostWord;         /* 0x00: passed on to a sibling unchanged */
    int32_t fileHandle;        /* 0x04 */
    FileInfo* fileInfo;        /* 0x08 */
    uint8_t hostData[FLT_INFO_REQUEST_SIZE - 12];
} InfoRequest;

typedef struct BitmapDescriptor {
    uint8_t hostData1[8];      /* 0x00 */
    int32_t width;             /* 0x08 */
    int32_t height;            /* 0x0C */
    uint8_t hostData2[16];     /* 0x10 */
    uint32_t flags;            /* 0x20 */
    int32_t colorsUsed;        /* 0x24 */
    FltUserWord paletteHandle; /* 0x28 */
    int32_t viewPerspective;   /* 0x2C */
    int32_t colorOrder;        /* 0x30 */
    uint8_t hostData3[12];     /* 0x34 */
} BitmapDescriptor;

typedef int32_t(FLT_CALL* InfoFunction)(const char* fileName, FileInfo* fileInfo);
typedef int32_t(FLT_CALL* RowSink)(FltUserWord rowSinkContext, BitmapDescriptor* bitmap,
                                    const uint8_t* row, int32_t rowFlags, int32_t rowIndex,
                                    int32_t rowCount, FltUserWord rowSinkUser);
typedef int32_t(FLT_CALL* ConvertStart)(BitmapDescriptor* bitmap,
                                         BitmapDescriptor** convertedBitmap,
                                         int32_t bitsPerPixel, uint32_t* saveFlags,
                                         uint8_t** rowBuffer, int32_t one,
                                         FltUserWord convertParam1, FltUserWord convertParam2,
                                         FltUserWord* conversionState);
typedef int32_t(FLT_CALL* ConvertRow)(BitmapDescriptor* bitmap,
                                       BitmapDescriptor* convertedBitmap, uint8_t* rowBuffer,
                                       int32_t rowIndex, int32_t one, uint32_t saveFlags,
                                       FltUserWord convertParam1, FltUserWord convertParam2,
                                       FltUserWord conversionState);
typedef int32_t(FLT_CALL* ConvertEnd)(BitmapDescriptor* bitmap,
                                       BitmapDescriptor** convertedBitmap, uint32_t* saveFlags,
                                       uint8_t** rowBuffer, FltUserWord* conversionState);

typedef struct LoadRequest {
    const char* fileName;      /* 0x000 */
    BitmapDescriptor* bitmap;  /* 0x004 */
    RowSink rowSink;           /* 0x008 */
    FltUserWord rowSinkUser;   /* 0x00C */
    uint8_t hostData1[0x430];  /* 0x010 */
    InfoFunction infoFunction; /* 0x440 */
    uint8_t hostData2[4];      /* 0x444 */
    int32_t bufferSize;        /* 0x448 */
    uint8_t hostData3[0x20];   /* 0x44C */
    FltUserWord rowSinkContext; /* 0x46C */
} LoadRequest;

typedef struct SaveRequest {
    const char* fileName;      /* 0x000 */
    BitmapDescriptor* bitmap;  /* 0x004 */
    int32_t bitsPerPixel;      /* 0x008 */
    uint8_t hostData1[4];      /* 0x00C */
    uint32_t saveFlags;        /* 0x010 */
    FltUserWord convertParam1; /* 0x014 */
    FltUserWord convertParam2; /* 0x018 */
    uint8_t hostData2[0x444];  /* 0x01C */
    ConvertStart convertStart; /* 0x460 */
    ConvertEnd convertEnd;     /* 0x464 */
    ConvertRow convertRow;     /* 0x468 */
} SaveRequest;

/* The three entries, as the module exports them and as siblings export the
 * first two. */
typedef int32_t(FLT_CALL* FltInfoEntry)(InfoRequest* request);
typedef int32_t(FLT_CALL* FltLoadEntry)(LoadRequest* request);
typedef int32_t(FLT_CALL* FltSaveEntry)(SaveRequest* request);

FLT_EXPORT int32_t FLT_CALL fltInfo(InfoRequest* request) FLT_NOEXCEPT;
FLT_EXPORT int32_t FLT_CALL fltLoad(LoadRequest* request) FLT_NOEXCEPT;
FLT_EXPORT int32_t FLT_CALL fltSave(SaveRequest* request) FLT_NOEXCEPT;

/* An optional entry of both modules (ordinal 103), which a host looks up by
 * name and may call after an fltInfo or fltLoad that gave no image: it copies why
 * the calling thread's last one ended so, in words for people, into buffer
 * (size bytes, always terminated when size >= 1; "" when that call succeeded)
 * and returns the reason's length before any cut. */
typedef int32_t(FLT_CALL* FltReasonEntry)(char* buffer, int32_t size);
/* Room that every reason fits in, terminator included. */
#define FLT_REASON_SIZE 192

#ifdef __cplusplus
}
#endif

/* The host's fixed layout, pinned on every 32-bit build. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
#define FLT_ABI_ASSERT(cond, what) static_assert(cond, what)
#else
#define FLT_ABI_ASSERT(cond, what) _Static_assert(cond, what)
#endif
FLT_ABI_ASSERT(offsetof(FileInfo, format) == 0x00, "FileInfo.format");
FLT_ABI_ASSERT(offsetof(FileInfo, width) == 0x14, "FileInfo.width");
FLT_ABI_ASSERT(offsetof(FileInfo, height) == 0x18, "FileInfo.height");
FLT_ABI_ASSERT(offsetof(FileInfo, bitsPerPixel) == 0x1C, "FileInfo.bitsPerPixel");
FLT_ABI_ASSERT(offsetof(FileInfo, imageSize) == 0x24, "FileInfo.imageSize");
FLT_ABI_ASSERT(offsetof(FileInfo, compression) == 0x28, "FileInfo.compression");
FLT_ABI_ASSERT(sizeof(FileInfo) == FLT_FILE_INFO_SIZE, "FileInfo size");
FLT_ABI_ASSERT(offsetof(InfoRequest, fileHandle) == 0x04, "InfoRequest.fileHandle");
FLT_ABI_ASSERT(offsetof(InfoRequest, fileInfo) == 0x08, "InfoRequest.fileInfo");
FLT_ABI_ASSERT(sizeof(InfoRequest) == FLT_INFO_REQUEST_SIZE, "InfoRequest size");
FLT_ABI_ASSERT(offsetof(BitmapDescriptor, width) == 0x08, "BitmapDescriptor.width");
FLT_ABI_ASSERT(offsetof(BitmapDescriptor, height) == 0x0C, "BitmapDescriptor.height");
FLT_ABI_ASSERT(offsetof(BitmapDescriptor, flags) == 0x20, "BitmapDescriptor.flags");
FLT_ABI_ASSERT(offsetof(BitmapDescriptor, colorsUsed) == 0x24, "BitmapDescriptor.colorsUsed");
FLT_ABI_ASSERT(offsetof(BitmapDescriptor, paletteHandle) == 0x28, "BitmapDescriptor.paletteHandle");
FLT_ABI_ASSERT(offsetof(BitmapDescriptor, viewPerspective) == 0x2C, "BitmapDescriptor.viewPerspective");
FLT_ABI_ASSERT(offsetof(BitmapDescriptor, colorOrder) == 0x30, "BitmapDescriptor.colorOrder");
FLT_ABI_ASSERT(sizeof(BitmapDescriptor) == 0x40, "BitmapDescriptor size");
FLT_ABI_ASSERT(offsetof(LoadRequest, fileName) == 0x000, "LoadRequest.fileName");
FLT_ABI_ASSERT(offsetof(LoadRequest, bitmap) == 0x004, "LoadRequest.bitmap");
FLT_ABI_ASSERT(offsetof(LoadRequest, rowSink) == 0x008, "LoadRequest.rowSink");
FLT_ABI_ASSERT(offsetof(LoadRequest, rowSinkUser) == 0x00C, "LoadRequest.rowSinkUser");
FLT_ABI_ASSERT(offsetof(LoadRequest, infoFunction) == 0x440, "LoadRequest.infoFunction");
FLT_ABI_ASSERT(offsetof(LoadRequest, bufferSize) == 0x448, "LoadRequest.bufferSize");
FLT_ABI_ASSERT(offsetof(LoadRequest, rowSinkContext) == 0x46C, "LoadRequest.rowSinkContext");
FLT_ABI_ASSERT(sizeof(LoadRequest) == 0x470, "LoadRequest size");
FLT_ABI_ASSERT(offsetof(SaveRequest, fileName) == 0x000, "SaveRequest.fileName");
FLT_ABI_ASSERT(offsetof(SaveRequest, bitmap) == 0x004, "SaveRequest.bitmap");
FLT_ABI_ASSERT(offsetof(SaveRequest, bitsPerPixel) == 0x008, "SaveRequest.bitsPerPixel");
FLT_ABI_ASSERT(offsetof(SaveRequest, saveFlags) == 0x010, "SaveRequest.saveFlags");
FLT_ABI_ASSERT(offsetof(SaveRequest, convertParam1) == 0x014, "SaveRequest.convertParam1");
FLT_ABI_ASSERT(offsetof(SaveRequest, convertParam2) == 0x018, "SaveRequest.convertParam2");
FLT_ABI_ASSERT(offsetof(SaveRequest, convertStart) == 0x460, "SaveRequest.convertStart");
FLT_ABI_ASSERT(offsetof(SaveRequest, convertEnd) == 0x464, "SaveRequest.convertEnd");
FLT_ABI_ASSERT(offsetof(SaveRequest, convertRow) == 0x468, "SaveRequest.convertRow");
FLT_ABI_ASSERT(sizeof(SaveRequest) == 0x46C, "SaveRequest size");
#endif

#endif /* ZREPS_FRAME_FILTER_ABI_H */
