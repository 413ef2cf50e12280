// Decoding arbitrary bytes as MLS structures never crashes, and whatever decodes encodes back to the
// same bytes, since the codec accepts only the one canonical form.
#include <cstdint>
#include <cstdlib>

#include "mls/key_package.hpp"
#include "mls/messages.hpp"

namespace {

using namespace tessary;
using namespace tessary::mls;

template <class T>
const T* check_round_trip(BytesView in, std::optional<T>& slot) {
  auto decoded = decode<T>(in);
  if (!decoded) return nullptr;
  const auto again = encode(*decoded);
  if (again.size() != in.size() || !std::equal(again.begin(), again.end(), in.begin())) std::abort();
  slot = std::move(*decoded);
  return &*slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const BytesView in(data, size);
  std::optional<MlsMessage> message;
  if (const auto* m = check_round_trip(in, message)) {
    if (const auto* kp = std::get_if<KeyPackage>(&m->body)) (void)validate_key_package(*kp, 0);
  }
  std::optional<RatchetTree> tree;
  check_round_trip(in, tree);
  std::optional<GroupSecrets> secrets;
  check_round_trip(in, secrets);
  std::optional<Commit> commit;
  check_round_trip(in, commit);
  std::optional<Proposal> proposal;
  check_round_trip(in, proposal);
  std::optional<AuthenticatedContent> content;
  check_round_trip(in, content);
  return 0;
}
