#pragma once
// The settings every group of this system is created with, and the check a pending commit must pass
// before it is merged.
#include <cstdint>

#include "base/result.hpp"
#include "core/error.hpp"
#include "mls/group.hpp"

namespace tessary::core {

// Suite 0x004E, ciphertext-only wire format, no ratchet tree extension, secrets of one past epoch;
// the MLS layer's defaults for the rest. The creator's leaf takes `leaf_capabilities()` through its
// MemberIdentity.
mls::GroupConfig group_create_config();

// In order: the group's suite must be 0x004E; it must have a pending commit; every key package that
// commit adds must be valid at `at` (UNIX seconds), the first that is not being reported.
Status<CoreError> check_pending_commit(const mls::Group& group, std::uint64_t at);

}  // namespace tessary::core
