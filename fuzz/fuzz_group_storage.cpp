// Reading back what storage holds: staged-commit texts, and a group whose stored entries were
// damaged. Neither crashes; a text that reads back writes out to one that reads the same again.
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/two_members.hpp"

namespace {

using namespace tessary;
using namespace tessary::fuzz;

struct Fixture {
  TwoMembers members;
  std::string staged;
  Bytes application;

  Fixture() {
    mls::Group& alice = *members.alice.group;
    auto update = alice.commit_self_update(members.alice.rng);
    require(update.has_value());
    auto got = members.bob.group->process(update->commit, kNow);
    require(got.has_value());
    staged = std::get<mls::StagedCommit>(got->content).to_text();
    require(alice.clear_pending_commit().has_value());
    auto app = alice.create_message(as_bytes("hello"), members.alice.rng);
    require(app.has_value());
    application = std::move(*app);
  }
};

const Fixture& fixture() {
  static const Fixture* f = new Fixture();
  return *f;
}

void read_staged(std::string_view text) {
  auto staged = mls::StagedCommit::from_text(text);
  if (!staged) return;
  auto again = mls::StagedCommit::from_text(staged->to_text());
  require(again.has_value() && *again == *staged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      read_staged(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
      return 0;
    case 1: {
      const Bytes text = edited(Bytes(f.staged.begin(), f.staged.end()), rest);
      read_staged(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
      return 0;
    }
    default:
      break;
  }
  // Damage one stored entry: flip bytes of its value, or, with the top bit of the first byte,
  // put the rest in its place.
  if (rest.empty()) return 0;
  MapStore store = f.members.bob.store;
  auto entry = std::next(store.entries.begin(), static_cast<std::ptrdiff_t>((rest[0] & 0x7f) % store.entries.size()));
  if (rest[0] & 0x80) {
    entry->second.assign(rest.begin() + 1, rest.end());
  } else {
    entry->second = edited(entry->second, rest.subspan(1));
  }
  auto group = mls::Group::load(store, f.members.group_id);
  if (!group) return 0;
  (void)group->process(f.application, kNow);
  (void)group->export_tree();
  (void)group->leaves();
  HashRng rng(9);
  (void)group->create_message(as_bytes("reply"), rng);
  return 0;
}
