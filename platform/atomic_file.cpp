/*
 * Replaces files atomically and reads whole files. Every system call goes through a FileOps, so
 * each step can be made to fail. A write creates the temporary file, writes it, fsyncs and closes
 * it, renames it over the final name, then fsyncs the folder. Each failure names the step where it
 * happened and an IoKind taken from errno. A read sizes its buffer from fstat and loops until end
 * of file, growing the buffer if needed.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

namespace tessary::platform {
namespace {

unexpected<WriteFailure> write_failure(WriteFailure::Step step, int err) {
  return unexpected(WriteFailure{step, io_kind_from_errno(err)});
}

// Retries only while fsync is interrupted by a signal. Any other failure is returned with errno
// still set, for the caller to classify.
int fsync_retrying(FileOps& ops, int fd) {
  int rc;
  do rc = ops.fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

Status<WriteFailure> write_file_atomically(const std::filesystem::path& folder, std::string_view final_name,
                                           std::string_view temporary_name, BytesView bytes, FileOps& ops) {
  using Step = WriteFailure::Step;
  const std::filesystem::path temp_path = folder / temporary_name;
  const std::filesystem::path final_path = folder / final_name;

  // O_TRUNC discards what a temporary file left by an earlier failed write still holds. O_NOFOLLOW
  // refuses a symlink at the temporary name. Mode 0600 applies only when the file is newly
  // created.
  const int raw = ops.open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (raw < 0) return write_failure(Step::Create, errno);
  UniqueFd fd(ops, raw);

  std::size_t done = 0;
  // Loops because write may accept fewer bytes than asked. Empty input skips the loop and produces
  // an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ops.write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_failure(Step::Write, errno);
    }
    // A write that accepts zero bytes makes no progress, so it is reported instead of looping
    // forever.
    if (n == 0) return unexpected(WriteFailure{Step::Write, IoKind::WriteZero});
    done += static_cast<std::size_t>(n);
  }

  if (fsync_retrying(ops, fd.get()) != 0) return write_failure(Step::Flush, errno);
  // A failed close can report a deferred write error; the content is not known to be on disk then.
  if (fd.close() != 0 && errno != EINTR) return write_failure(Step::Flush, errno);

  // The rename replaces an existing final file in one step. If it fails, the old final file stays
  // in place.
  if (ops.rename(temp_path.c_str(), final_path.c_str()) != 0) return write_failure(Step::Replace, errno);

  // On Linux a rename is made durable by flushing the folder that holds the entry, not the file.
  const int dir_raw = ops.open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  // Once the rename has happened, the new content is in place. A failure from here on means only
  // that its durability is unknown, and it is reported as Flush.
  if (dir_raw < 0) return write_failure(Step::Flush, errno);
  UniqueFd dir(ops, dir_raw);
  if (fsync_retrying(ops, dir.get()) != 0) return write_failure(Step::Flush, errno);
  return {};
}

namespace {

// Reads into a buffer sized from fstat, growing it when the file grows meanwhile.
template <class Buffer>
Result<Buffer, ReadFailure> read_into(const std::filesystem::path& path, FileOps& ops) {
  using Step = ReadFailure::Step;
  const int raw = ops.open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
  if (raw < 0) return unexpected(ReadFailure{Step::Open, io_kind_from_errno(errno)});
  UniqueFd fd(ops, raw);

  struct stat st {};
  std::size_t room = 4096;
  // One extra byte lets a file of unchanged size end without a resize. For example, 100 bytes
  // gives a buffer of 101: the first read returns 100 and the next returns 0. A failed fstat, or a
  // reported size of 0, falls back to 4096.
  if (ops.fstat(fd.get(), &st) == 0 && st.st_size > 0) room = static_cast<std::size_t>(st.st_size) + 1;

  Buffer buf(room);
  std::size_t done = 0;
  for (;;) {
    // Doubles the buffer only when it is full, so a file that grew past its reported size needs
    // few resizes.
    if (done == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ops.read(fd.get(), buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(ReadFailure{Step::Read, io_kind_from_errno(errno)});
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Trims the buffer to the bytes actually read, dropping the unused spare.
  buf.resize(done);
  return buf;
}

}  // namespace

Result<SecretBytes, ReadFailure> read_whole_file(const std::filesystem::path& path, FileOps& ops) {
  return read_into<SecretBytes>(path, ops);
}

Result<Bytes, ReadFailure> read_plain_file(const std::filesystem::path& path, FileOps& ops) {
  return read_into<Bytes>(path, ops);
}

}  // namespace tessary::platform
