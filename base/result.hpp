#pragma once
// Failures are values. g++ 12's <expected> lacks and_then/transform, so callers use early returns:
//   auto x = step();
//   if (!x) return std::unexpected(x.error());
#include <expected>

namespace tessary {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
using Status = std::expected<void, E>;

using std::unexpected;

}  // namespace tessary
