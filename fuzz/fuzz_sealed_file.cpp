// Reading a profile record or opening a sealed file never crashes on any bytes, and whatever opens
// under the fixed key seals back and opens to the same plaintext.
#include <cstdint>
#include <cstdlib>

#include "store/profile.hpp"
#include "store/sealed_file.hpp"

namespace {

class CountingRng final : public tessary::Rng {
 public:
  tessary::Status<tessary::IoKind> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  std::uint8_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessary;
  const BytesView bytes(data, size);

  auto record = store::decode_profile_record(bytes);
  if (record && store::encode_profile_record(*record) != Bytes(bytes.begin(), bytes.end())) std::abort();

  const Bytes key(32, 0x42);
  auto opened = store::open_local(key, "file/key-check", bytes);
  if (opened) {
    CountingRng rng;
    auto sealed = store::seal_local(rng, key, "file/key-check", opened->view());
    if (!sealed) std::abort();
    auto again = store::open_local(key, "file/key-check", *sealed);
    if (!again || !(*again == *opened)) std::abort();
  }
  return 0;
}
