// Preview delegation: not built yet, so no preview is recognised.
#include "identify/preview_delegation.h"

namespace zreps {

int32_t delegatePreviewInfo(InfoRequest*, const uint8_t*) noexcept { return FLT_NOT_RECOGNISED; }

int32_t delegatePreviewLoad(LoadRequest*, int32_t) noexcept { return FLT_ERR_FORMAT; }

}  // namespace zreps
