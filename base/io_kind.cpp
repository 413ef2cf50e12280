/*
 * Maps errno values onto IoKind and gives each kind a name and a description from one static
 * table. io_kind_from_errno is a switch in which several errno values fold into one kind and every
 * unlisted value becomes Other. io_kind_name and io_kind_description look a kind up in the table
 * by its enumerator value, so the table's row order is what keeps their answers right.
 */
#include "base/io_kind.hpp"

#include <cerrno>

namespace tessary {
namespace {

// Lookups go by position in kRows, not by this kind field, so each row must sit at the index of
// its own enumerator.
struct Row {
  IoKind kind;
  std::string_view name;
  std::string_view description;
};

// Indexed by IoKind.
constexpr Row kRows[] = {
    {IoKind::NotFound, "NotFound", "entity not found"},
    {IoKind::PermissionDenied, "PermissionDenied", "permission denied"},
    {IoKind::ConnectionRefused, "ConnectionRefused", "connection refused"},
    {IoKind::ConnectionReset, "ConnectionReset", "connection reset"},
    {IoKind::HostUnreachable, "HostUnreachable", "host unreachable"},
    {IoKind::NetworkUnreachable, "NetworkUnreachable", "network unreachable"},
    {IoKind::ConnectionAborted, "ConnectionAborted", "connection aborted"},
    {IoKind::NotConnected, "NotConnected", "not connected"},
    {IoKind::AddrInUse, "AddrInUse", "address in use"},
    {IoKind::AddrNotAvailable, "AddrNotAvailable", "address not available"},
    {IoKind::NetworkDown, "NetworkDown", "network down"},
    {IoKind::BrokenPipe, "BrokenPipe", "broken pipe"},
    {IoKind::AlreadyExists, "AlreadyExists", "entity already exists"},
    {IoKind::WouldBlock, "WouldBlock", "operation would block"},
    {IoKind::NotADirectory, "NotADirectory", "not a directory"},
    {IoKind::IsADirectory, "IsADirectory", "is a directory"},
    {IoKind::DirectoryNotEmpty, "DirectoryNotEmpty", "directory not empty"},
    {IoKind::ReadOnlyFilesystem, "ReadOnlyFilesystem", "read-only filesystem"},
    {IoKind::FilesystemLoop, "FilesystemLoop", "filesystem loop"},
    {IoKind::StaleNetworkFileHandle, "StaleNetworkFileHandle", "stale network file handle"},
    {IoKind::InvalidInput, "InvalidInput", "invalid input parameter"},
    {IoKind::InvalidData, "InvalidData", "invalid data"},
    {IoKind::TimedOut, "TimedOut", "timed out"},
    {IoKind::WriteZero, "WriteZero", "write zero"},
    {IoKind::StorageFull, "StorageFull", "no storage space"},
    {IoKind::NotSeekable, "NotSeekable", "seek on unseekable file"},
    {IoKind::QuotaExceeded, "QuotaExceeded", "quota exceeded"},
    {IoKind::FileTooLarge, "FileTooLarge", "file too large"},
    {IoKind::ResourceBusy, "ResourceBusy", "resource busy"},
    {IoKind::ExecutableFileBusy, "ExecutableFileBusy", "executable file busy"},
    {IoKind::Deadlock, "Deadlock", "deadlock"},
    {IoKind::CrossesDevices, "CrossesDevices", "cross-device link or rename"},
    {IoKind::TooManyLinks, "TooManyLinks", "too many links"},
    {IoKind::InvalidFilename, "InvalidFilename", "invalid filename"},
    {IoKind::ArgumentListTooLong, "ArgumentListTooLong", "argument list too long"},
    {IoKind::Interrupted, "Interrupted", "operation interrupted"},
    {IoKind::Unsupported, "Unsupported", "unsupported"},
    {IoKind::UnexpectedEof, "UnexpectedEof", "unexpected end of file"},
    {IoKind::OutOfMemory, "OutOfMemory", "out of memory"},
    {IoKind::InProgress, "InProgress", "in progress"},
    {IoKind::TooManyOpenFiles, "TooManyOpenFiles", "too many open files"},
    {IoKind::InputOutputError, "InputOutputError", "input/output error"},
    {IoKind::Other, "Other", "other error"},
};

// Casts the enumerator to its index, so IoKind::PermissionDenied (1) reads the second row. The
// enum and the table each hold 43 entries in the same order; there is no bounds check, so k must
// be a declared enumerator, and a kind added to one but not the other at the same position would
// return another kind's text or read past the end.
const Row& row(IoKind k) noexcept { return kRows[static_cast<int>(k)]; }

}  // namespace

// EACCES and EPERM, ENOSYS and EOPNOTSUPP, and EMFILE and ENFILE each share a kind. Any value not
// listed, 0 included, becomes Other.
IoKind io_kind_from_errno(int err) noexcept {
  switch (err) {
    case ENOENT: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ENETDOWN: return IoKind::NetworkDown;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    // Only EAGAIN is listed; on a platform where EWOULDBLOCK is a distinct value it falls to
    // Other.
    case EAGAIN: return IoKind::WouldBlock;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case ELOOP: return IoKind::FilesystemLoop;
    case ESTALE: return IoKind::StaleNetworkFileHandle;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ENOSPC: return IoKind::StorageFull;
    case ESPIPE: return IoKind::NotSeekable;
    case EDQUOT: return IoKind::QuotaExceeded;
    case EFBIG: return IoKind::FileTooLarge;
    case EBUSY: return IoKind::ResourceBusy;
    case ETXTBSY: return IoKind::ExecutableFileBusy;
    case EDEADLK: return IoKind::Deadlock;
    case EXDEV: return IoKind::CrossesDevices;
    case EMLINK: return IoKind::TooManyLinks;
    // A name over the length limit is reported as an invalid filename. This switch never returns
    // InvalidData, WriteZero or UnexpectedEof.
    case ENAMETOOLONG: return IoKind::InvalidFilename;
    case E2BIG: return IoKind::ArgumentListTooLong;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    case EINPROGRESS: return IoKind::InProgress;
    case EMFILE:
    case ENFILE: return IoKind::TooManyOpenFiles;
    case EIO: return IoKind::InputOutputError;
    default: return IoKind::Other;
  }
}

// Both return views into string literals held by the static table, so they stay valid for the
// program's life.
std::string_view io_kind_name(IoKind k) noexcept { return row(k).name; }
std::string_view io_kind_description(IoKind k) noexcept { return row(k).description; }

}  // namespace tessary
