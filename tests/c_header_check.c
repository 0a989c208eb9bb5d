/* The boundary headers compile as C, and their records keep the host's layout:
 * every size is asserted when the program is compiled, and checked again when
 * it runs, so that a compiler that lays a record out differently fails both. */
#include "frame/filter_abi.h"
#include "frame/kernel.h"
#include "frame/picture_options.h"

#include <stdio.h>

#if UINTPTR_MAX == 0xFFFFFFFFu
_Static_assert(sizeof(BitmapDescriptor) == 0x40, "BitmapDescriptor is 0x40 bytes");
_Static_assert(sizeof(LoadRequest) == 0x470, "LoadRequest is 0x470 bytes");
_Static_assert(sizeof(SaveRequest) == 0x46C, "SaveRequest is 0x46C bytes");
#define EXPECTED_BITMAP 0x40u
#define EXPECTED_LOAD 0x470u
#define EXPECTED_SAVE 0x46Cu
#endif
_Static_assert(sizeof(FileInfo) == FLT_FILE_INFO_SIZE, "FileInfo is FLT_FILE_INFO_SIZE bytes");
_Static_assert(sizeof(InfoRequest) == FLT_INFO_REQUEST_SIZE || UINTPTR_MAX != 0xFFFFFFFFu,
               "InfoRequest is FLT_INFO_REQUEST_SIZE bytes on 32-bit builds");

static int check(const char* record, size_t size, size_t expected) {
    if (size == expected) return 0;
    fprintf(stderr, "%s is %u bytes, not %u\n", record, (unsigned)size, (unsigned)expected);
    return 1;
}

int main(void) {
    int failures = check("FileInfo", sizeof(FileInfo), FLT_FILE_INFO_SIZE);
#if UINTPTR_MAX == 0xFFFFFFFFu
    failures += check("InfoRequest", sizeof(InfoRequest), FLT_INFO_REQUEST_SIZE);
    failures += check("BitmapDescriptor", sizeof(BitmapDescriptor), EXPECTED_BITMAP);
    failures += check("LoadRequest", sizeof(LoadRequest), EXPECTED_LOAD);
    failures += check("SaveRequest", sizeof(SaveRequest), EXPECTED_SAVE);
#endif
    return failures == 0 ? 0 : 1;
}
