/*
 * Makes a folder owner-only through FileOps. It refuses a folder owned by another user and reads
 * the mode back to confirm the change held.
 */
#include "platform/folder_protect.hpp"

#include <fcntl.h>

#include <cerrno>

namespace tessary::platform {

Status<ProtectFailure> restrict_folder_to_owner(const std::filesystem::path& folder, FileOps& ops) {
  using Step = ProtectFailure::Step;
  // O_NOFOLLOW refuses a symlink as the last component. The ownership check, fchmod and mode check
  // below all use this one descriptor, so they act on the same folder.
  const int raw = ops.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (raw < 0) return unexpected(ProtectFailure{Step::Open, io_kind_from_errno(errno)});
  UniqueFd fd(ops, raw);

  struct stat st {};
  if (ops.fstat(fd.get(), &st) != 0) return unexpected(ProtectFailure{Step::Stat});
  // Another user could open a folder it owns to anyone again, whatever mode we set now.
  if (st.st_uid != ops.geteuid()) return unexpected(ProtectFailure{Step::ForeignOwner});

  if (ops.fchmod(fd.get(), S_IRWXU) != 0) return unexpected(ProtectFailure{Step::Chmod, io_kind_from_errno(errno)});

  if (ops.fstat(fd.get(), &st) != 0) return unexpected(ProtectFailure{Step::Stat});
  // Masks in the setuid, setgid and sticky bits too, so any of those left set also counts as
  // ModeIgnored.
  if ((st.st_mode & 07777) != S_IRWXU) return unexpected(ProtectFailure{Step::ModeIgnored});
  return {};
}

}  // namespace tessary::platform
