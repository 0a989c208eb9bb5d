/* The boundary headers compile as C, and their records keep their layout. */
#include "frame/filter_abi.h"
#include "frame/kernel.h"

#include <stdio.h>

int main(void) {
    printf("FileInfo %u, InfoRequest %u, LoadRequest %u, SaveRequest %u, BitmapDescriptor %u bytes\n",
           (unsigned)sizeof(FileInfo), (unsigned)sizeof(InfoRequest), (unsigned)sizeof(LoadRequest),
           (unsigned)sizeof(SaveRequest), (unsigned)sizeof(BitmapDescriptor));
    return sizeof(FileInfo) == FLT_FILE_INFO_SIZE ? 0 : 1;
}
