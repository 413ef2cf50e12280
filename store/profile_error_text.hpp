#pragma once
// The sentence a person is shown for a store failure.
#include <string>

#include "store/error.hpp"

namespace tessary::store {

std::string profile_error_text(const StoreError& e);

}  // namespace tessary::store
