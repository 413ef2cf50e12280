/*
 * Implements Rng over the kernel's getrandom, as one shared static instance.
 */
#include "base/rng.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace tessary {
namespace {

class KernelRng final : public Rng {
 public:
  Status<IoKind> fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // Short reads advance by n and EINTR retries; any other failure returns its mapped IoKind
      // with the buffer only partly filled.
      const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(io_kind_from_errno(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

}  // namespace

Rng& system_rng() {
  static KernelRng r;
  return r;
}

}  // namespace tessary
