// The standard EPS writer's entry (being built).
#include "compact_writer/standard_eps_writer.h"

namespace zreps::wide {

int32_t saveStandardEps(SaveRequest*) noexcept { return FLT_ERR_FORMAT; }

}  // namespace zreps::wide
