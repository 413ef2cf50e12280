/*
 * Thin wrappers over the platform file layer for the profile's small files, turning its errors
 * into an IoKind. A write goes through write_file_atomically with "<name>.tmp" in the same folder
 * as its temporary. A read returns the whole file and can insist on UTF-8. Only look_up_entry
 * tells a missing entry apart from a lookup that failed.
 */
#include "src/desk/plain_files.hpp"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "src/desk/text.hpp"

namespace tessary::desk {

Status<IoKind> write_plain_file(const std::filesystem::path& folder, std::string_view name, std::string_view content,
                                platform::FileOps& ops) {
  const std::string temporary = fmt::format("{}.tmp", name);
  auto written = platform::write_file_atomically(folder, name, temporary, as_bytes(content), ops);
  if (!written) return unexpected(written.error().kind);
  return {};
}

Result<std::string, IoKind> read_plain_file(const std::filesystem::path& path, bool utf8) {
  auto bytes = platform::read_plain_file(path);
  if (!bytes) return unexpected(bytes.error().kind);
  std::string text(bytes->begin(), bytes->end());
  if (utf8 && !is_valid_utf8(text)) return unexpected(IoKind::InvalidData);
  return text;
}

bool entry_exists(const std::filesystem::path& path) noexcept {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

Result<bool, IoKind> look_up_entry(const std::filesystem::path& path, platform::FileOps& ops) {
  // O_PATH opens the entry without reading it, and O_NOFOLLOW makes a final symbolic link count as
  // the entry itself.
  const int fd = ops.open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return false;
    return unexpected(io_kind_from_errno(err));
  }
  (void)ops.close(fd);
  return true;
}

std::string io_text(std::string_view step, IoKind kind) { return fmt::format("{}: {}", step, io_kind_description(kind)); }

}  // namespace tessary::desk
