#pragma once
// Folder protection: the profile folder must belong to this user and be open to it alone.
#include <filesystem>

#include "base/result.hpp"
#include "store/error.hpp"
#include "store/profile.hpp"

namespace tessary::store {

// Every failure is `Protect`; the folder may keep whatever the steps that ran changed.
Status<StoreError> protect_profile_folder(const std::filesystem::path& folder, const StoreEnv& env = {});

}  // namespace tessary::store
