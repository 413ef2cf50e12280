/*
 * Fixes the configuration that new groups are created with. It checks a group's pending commit
 * before merging, and applies the key-package lifetime check to Add proposals only.
 */
#include "core/mls_settings.hpp"

#include <variant>

#include "core/device.hpp"
#include "mls/suite.hpp"

namespace tessary::core {

mls::GroupConfig group_create_config() {
  mls::GroupConfig c;
  c.cipher_suite = mls::kSuiteXWingAes256Sha384Ed25519;
  c.wire_format_policy = mls::WireFormatPolicy::CiphertextOnly;
  c.past_epochs = 1;
  c.ratchet_tree_extension = false;
  c.ratchet.out_of_order_tolerance = 5;
  c.ratchet.maximum_forward_distance = 1000;
  c.own_leaf_lifetime = 7257600;
  c.padding_block = 0;
  return c;
}

Status<CoreError> check_pending_commit(const mls::Group& group, std::uint64_t at) {
  if (group.cipher_suite() != mls::kSuiteXWingAes256Sha384Ed25519) {
    return unexpected(CoreError::cipher_suite(group.cipher_suite()));
  }
  const auto pending = group.pending_commit();
  if (!pending) return unexpected(CoreError::library("no pending commit"));
  // Proposals other than Add are skipped; the first Add whose key package fails at `at` ends the
  // loop with that error.
  for (const auto& p : pending->proposals) {
    const auto* add = std::get_if<mls::Add>(&p.proposal);
    if (add == nullptr) continue;
    auto lifetime = check_key_package_lifetime(add->key_package.leaf_node.lifetime, at);
    if (!lifetime) return lifetime;
  }
  return {};
}

}  // namespace tessary::core
