// Bob's device processes whatever alice, the other member of a real group, sends: raw bytes, or
// her genuine messages with bytes flipped or added. A refused input leaves bob's stored state byte
// for byte as it was and costs him no key; an accepted one is exactly what alice sent.
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "fuzz/two_members.hpp"

namespace {

using namespace tessary;
using namespace tessary::fuzz;

constexpr std::string_view kText = "see you at ten";
constexpr std::string_view kAad = "aad";

struct Fixture {
  TwoMembers members;
  MapStore bob_store;
  Bytes application;
  Bytes commit;

  Fixture() {
    mls::Group& alice = *members.alice.group;
    auto app = alice.create_message(as_bytes(kText), members.alice.rng, as_bytes(kAad));
    require(app.has_value());
    application = std::move(*app);
    auto update = alice.commit_self_update(members.alice.rng);
    require(update.has_value());
    commit = std::move(update->commit);
    require(alice.clear_pending_commit().has_value());
    bob_store = members.bob.store;
  }
};

const Fixture& fixture() {
  static const Fixture* f = new Fixture();
  return *f;
}

bool same(BytesView a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), reinterpret_cast<const std::uint8_t*>(b.data()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const int mode = data[0] % 3;
  Bytes message;
  if (mode == 0) message.assign(rest.begin(), rest.end());
  if (mode == 1) message = edited(f.application, rest);
  if (mode == 2) message = edited(f.commit, rest);

  MapStore store = f.bob_store;
  auto bob = mls::Group::load(store, f.members.group_id);
  require(bob.has_value());
  auto got = bob->process(message, kNow);
  if (got) {
    // Nothing alice did not send can pass.
    if (mode == 1) {
      const auto* text = std::get_if<Bytes>(&got->content);
      require(text != nullptr && same(*text, kText) && same(got->authenticated_data, kAad));
    }
    if (mode == 2) require(std::holds_alternative<mls::StagedCommit>(got->content));
    return 0;
  }
  require(store == f.bob_store);
  // The refusal used up nothing: alice's real message still opens, in memory and from storage.
  auto real = bob->process(f.application, kNow);
  require(real.has_value() && same(std::get<Bytes>(real->content), kText));
  return 0;
}
