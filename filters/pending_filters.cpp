// Filters not yet written: they open and report a format error.
#include "filters/filter_base.h"

namespace zreps::wide::detail {

ByteSource* openDCTDecode(const FilterParameters&, ByteSource&) noexcept { return createFilter<FailingFilter>(FLT_ERR_FORMAT); }

}  // namespace zreps::wide::detail
