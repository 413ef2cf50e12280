/*
 * Reads a key pair file into a PayerKeypair: the file reader bounds the file's size, reads it
 * whole into wiped storage and hands the text to the grammar parser. The parser accepts only a
 * JSON array of exactly 64 decimal byte values with optional spaces, tabs and line breaks around
 * them. It rebuilds the key pair from the first 32 values as the seed and accepts it only if the
 * last 32 equal the public key derived from that seed.
 */
#include "chain/keypair_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/io_kind.hpp"
#include "base/secret.hpp"

namespace tessary::chain {
namespace {

using crypto::PayerKeyError;

PayerKeyError malformed(const char* text) { return {PayerKeyError::Kind::Malformed, text}; }
PayerKeyError io_error(int err) {
  return {PayerKeyError::Kind::Io, std::string(io_kind_description(io_kind_from_errno(err)))};
}

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Closes the descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<crypto::PayerKeypair, PayerKeyError> parse_payer_keypair_text(BytesView text) {
  SecretArray<64> values;
  std::size_t held = 0;
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  skip_space();
  if (i >= text.size() || text[i] != '[') return unexpected(malformed("not a JSON array"));
  ++i;
  for (;;) {
    skip_space();
    std::size_t digits = 0;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Only the first three digits are added up, so a long run of digits cannot overflow `value`;
      // the check below then rejects any run longer than three, so "0255" fails even though its
      // value fits.
      if (++digits <= 3) value = value * 10 + (text[i] - '0');
      ++i;
    }
    if (digits == 0 || digits > 3) return unexpected(malformed("expected a byte value"));
    if (value > 255) return unexpected(malformed("value above 255"));
    // Checked before storing, so a 65th value is refused before it would be written past the end
    // of the array.
    if (held == 64) return unexpected(malformed("not 64 bytes"));
    values[held++] = static_cast<std::uint8_t>(value);
    value = 0;
    skip_space();
    if (i >= text.size()) return unexpected(malformed("expected a comma or a closing bracket"));
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i] != ']') return unexpected(malformed("expected a comma or a closing bracket"));
    ++i;
    break;
  }
  skip_space();
  if (i != text.size()) return unexpected(malformed("trailing text"));
  if (held != 64) return unexpected(malformed("not 64 bytes"));

  // The stored public half is never trusted on its own: the key pair is derived from the seed, and
  // any difference in the last 32 bytes gives PublicMismatch.
  const SecretArray<32> seed(values.view().first(32));
  auto keypair = crypto::payer_from_seed(seed);
  const BytesView public_half = values.view().subspan(32, 32);
  if (!std::equal(public_half.begin(), public_half.end(), keypair.public_key().begin())) {
    return unexpected(PayerKeyError{PayerKeyError::Kind::PublicMismatch, {}});
  }
  return keypair;
}

Result<crypto::PayerKeypair, PayerKeyError> parse_payer_keypair_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return unexpected(io_error(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return unexpected(io_error(errno));
  // Refuses early on the size reported by fstat; the read below still guards against a file that
  // grows after this check.
  if (st.st_size > static_cast<off_t>(kKeypairFileLimit)) return unexpected(malformed("file too large"));

  // One byte of room beyond the limit tells a file that grew after the size was read.
  SecretBytes text(kKeypairFileLimit + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(io_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Reading more than the limit means the file grew after fstat, so it is refused as too large
  // even though the stat check passed.
  if (got > kKeypairFileLimit) return unexpected(malformed("file too large"));
  return parse_payer_keypair_text(text.view().first(got));
}

}  // namespace tessary::chain
