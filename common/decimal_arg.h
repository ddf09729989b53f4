// Numbers given on a command line: plain unsigned decimal text only.
#pragma once

#include <cstdint>

namespace ov {

// True when text is one or more decimal digits (nothing else, no sign, no
// blanks) whose value is at most max; the value in *value.
bool parseDecimalArg(const char* text, uint64_t max, uint64_t* value);

} // namespace ov
