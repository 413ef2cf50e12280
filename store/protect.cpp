/*
 * Turns the platform step that restricts a profile folder to its owner into store errors, all of
 * kind Protect, with one message for each step that can fail; an open or chmod failure adds the
 * description of its I/O kind.
 */
#include "store/protect.hpp"

#include <fmt/format.h>

#include "platform/folder_protect.hpp"

namespace tessary::store {

Status<StoreError> protect_profile_folder(const std::filesystem::path& folder, const StoreEnv& env) {
  auto r = platform::restrict_folder_to_owner(folder, *env.files);
  if (r) return {};
  using Step = platform::ProtectFailure::Step;
  const auto& f = r.error();
  // Each ProtectFailure step maps to its own message; a step value outside this switch falls
  // through to the last return, which reuses the message for an unreadable owner.
  switch (f.step) {
    case Step::Open:
      return unexpected(
          StoreError::protect(fmt::format("opening the profile folder: {}", io_kind_description(f.kind))));
    case Step::Stat: return unexpected(StoreError::protect("the profile folder's owner could not be read"));
    case Step::ForeignOwner:
      return unexpected(StoreError::protect(
          "the profile folder belongs to another account, which could open it to anyone; choose a folder this "
          "account created"));
    case Step::Chmod:
      return unexpected(
          StoreError::protect(fmt::format("restricting the profile folder: {}", io_kind_description(f.kind))));
    case Step::ModeIgnored:
      return unexpected(StoreError::protect(
          "this file system cannot restrict the profile folder to this account; choose a folder on another drive"));
  }
  return unexpected(StoreError::protect("the profile folder's owner could not be read"));
}

}  // namespace tessary::store
