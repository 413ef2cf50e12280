// The RPC method replies past the JSON-RPC envelope, as a hostile endpoint may shape them: one
// transaction, signature listings and the posts they lead to, the identity account, a signature's
// status, and the starter-funds service's answer. The first byte picks the method; the rest holds
// the results of successive calls, separated by zero bytes. Nothing crashes or loops.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "chain/chain_client.hpp"
#include "chain/chain_reads.hpp"
#include "chain/identity_program.hpp"
#include "chain/listing.hpp"
#include "chain/posting.hpp"
#include "chain/starter_funds.hpp"
#include "core/base58.hpp"
#include "tools/fake_clock.hpp"

namespace {

using namespace tessary;
using namespace tessary::chain;

// Answers call i with part i; past the last part the endpoint is gone.
class ScriptedTransport final : public RpcTransport {
 public:
  explicit ScriptedTransport(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}
  Result<nlohmann::json, RpcError> call(std::string_view, const nlohmann::json&) override {
    if (next_ >= parts_.size()) return unexpected(RpcError::transport("connection failed"));
    auto doc = parse_json_reply(parts_[next_++]);
    if (!doc) return unexpected(RpcError::malformed("not JSON"));
    return std::move(*doc);
  }
  void reset_give_up() override {}

 private:
  std::vector<std::string_view> parts_;
  std::size_t next_ = 0;
};

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto zero = s.find('\0');
    parts.push_back(s.substr(0, zero));
    if (zero == std::string_view::npos) return parts;
    s.remove_prefix(zero + 1);
  }
}

Address filled(std::uint8_t v) {
  Address a;
  a.fill(v);
  return a;
}

// The post program, tag and signature of a real transaction, so seeds can carry it whole.
template <std::size_t N>
ByteArray<N> decoded(std::string_view text) {
  const auto bytes = core::base58_decode(text);
  if (!bytes || bytes->size() != N) std::abort();
  ByteArray<N> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  tools::FakeClock clock;
  tools::FakeSleeper sleeper(clock);
  ChainClient c;
  c.transport = std::make_unique<ScriptedTransport>(split(rest));
  static const Address program = decoded<32>("BZXGdz2AtLmk3RJaBC7994Xcmztm3a14p2HhBoxUajdj");
  static const Address tag = decoded<32>("Cgs2qQs5VLMLngCGUQih3KndrQEKkxrR133Ethy674K1");
  static const Signature signature = decoded<64>(
      "5iU5GdpZktYtZ7eKzBEuAw5Y7rhgyJ7PydNwALuE95YeuviDpJzgzGDgdwhh2PDDmTWjiLBhP9aPJcucHf64g11W");
  c.program = program;
  c.clock = &clock;
  c.sleeper = &sleeper;
  c.page_limit = 4;
  c.max_listed = 16;
  c.confirm_timeout = std::chrono::seconds(2);

  switch (data[0] % 7) {
    case 0:
      (void)rpc_fetch_transaction(c, tag, signature);
      break;
    case 1:
      (void)rpc_list_posts_at_tag(c, tag, std::nullopt, 8);
      break;
    case 2:
      (void)rpc_list_signatures_at_tag(c, tag, 8);
      break;
    case 3:
      (void)read_identity_account(c, filled(0x77));
      break;
    case 4:
      (void)signature_status(c, signature, true);
      break;
    case 5:
      (void)rpc_block_time(c, 42);
      (void)rpc_current_slot(c);
      break;
    default:
      (void)read_starter_funds_reply(200, rest);
      break;
  }
  return 0;
}
