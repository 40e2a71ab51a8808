#pragma once

// GoogleTest prints a Value in failure messages in its literal form. For tests only.

#include <ostream>

#include "value/value.h"

namespace tolvan {

inline void PrintTo(const Value& v, std::ostream* os) {
  *os << to_literal(v);
}

}  // namespace tolvan
