// Image header resolution: not built yet.
#include "postscript/image_header.h"

namespace zreps {

int32_t resolveImageHeader(InfoRequest*, char*) noexcept { return FLT_NOT_RECOGNISED; }

}  // namespace zreps
