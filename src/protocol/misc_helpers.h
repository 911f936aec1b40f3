#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/string_list.h"
#include "protocol/variant.h"

namespace kevrin {

// `def` when `value` is Null, else the value converted (EVariantError when it cannot be).
int32_t VarToIntDef(const Variant& value, int32_t def);
int64_t VarToInt64Def(const Variant& value, int64_t def);

// Rounds `amount` to 1/`factor` (a power of ten, at most 10000). Mode 0 rounds half away
// from zero, mode 1 away from zero whenever anything is left, any other mode truncates
// toward zero. A factor above 10000 throws EAssertionFailed
// "More than 4 decimal places not allowed in function RND."; a factor below 1 is refused
// the same way.
TCurrency RND(int32_t factor, int32_t mode, TCurrency amount);

// A copy of `a` when `condition` holds, else of `b`.
Variant IfThenVar(bool condition, const Variant& a, const Variant& b);

// The size of the file in bytes. Throws kevrin::Exception when it cannot be opened or
// read, or when its size does not fit in 32 bits.
int32_t FileSizeOf(const std::string& file_name);

// The tokens of `text` between any of the `separators`; an empty token is kept only when
// `keep_empty` is set. A separator in the last position ends the last token and adds no
// empty token after it.
TStringList SplitByChars(std::string_view text, std::string_view separators, bool keep_empty);

}  // namespace kevrin
