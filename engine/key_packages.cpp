/*
 * Builds one MLS key package for this device and queues it for posting. The package's lifetime
 * depends on its kind and starts kPackageBackdate before now. It is built with the device's
 * credential and signing key into the library storage, encoded as an MLS message behind a one-byte
 * format marker, and checked against the ledger's post room. Only after every check passes are a
 * PackageRec and an outbox entry at the device's key-package tag appended, so an error return
 * leaves the records untouched.
 */
#include "engine/key_packages.hpp"

#include <limits>

#include "core/device.hpp"
#include "core/labels.hpp"
#include "mls/key_package.hpp"
#include "mls/suite.hpp"

namespace tessary::engine {

Status<EngineError> publish_key_packages(Engine& engine, PackageKind kind, std::uint64_t now) {
  auto context = make_context(engine);
  if (!context) return unexpected(context.error());
  const auto& device = engine.device();
  const auto credential = core::make_credential(engine.wallet(), device.public_key);

  const std::uint64_t lifetime = kind == PackageKind::Reserve ? kReservePackageLifetime : kOrdinaryPackageLifetime;
  // Rejects a now so large that now + lifetime would wrap past the top of uint64.
  if (now > std::numeric_limits<std::uint64_t>::max() - lifetime) return unexpected(core::CoreError::time_overflow());
  // Floored at 0. For an ordinary package at now = 10000, not_before is 6400 and not_after is
  // 269200; at now = 1000, not_before is 0.
  const std::uint64_t not_before = now < kPackageBackdate ? 0 : now - kPackageBackdate;
  const std::uint64_t not_after = now + lifetime;

  mls::KeyPackageParams params;
  params.credential = credential.credential;
  params.signature_private_key = device.private_key;
  params.lifetime = mls::Lifetime{not_before, not_after};
  params.capabilities = core::leaf_capabilities();
  const auto* suite = mls::find_suite(mls::kSuiteXWingAes256Sha384Ed25519);
  auto bundle = mls::build_key_package(*suite, params, context->storage, context->rng);
  if (!bundle) return unexpected(core::CoreError::library(std::string(mls::mls_error_text(bundle.error()))));

  auto encoded = mls::try_encode(mls::MlsMessage{1, bundle->key_package});
  if (!encoded) return unexpected(EngineError::mls("encoding a key package"));
  Bytes data;
  data.reserve(encoded->size() + 1);
  data.push_back(kKeyPackagePostFormat);
  data.insert(data.end(), encoded->begin(), encoded->end());
  // The size compared includes the format byte.
  if (data.size() > context->post_room) {
    return unexpected(EngineError::refused("this ledger's posts are too small for a key package; enable v1 transactions"));
  }

  auto& records = engine.records();
  records.packages.push_back(store::PackageRec{bundle->ref, kind == PackageKind::Reserve, not_before, not_after});
  store::OutboxRec entry;
  entry.purpose.value = store::OutboxPurpose::KeyPackage{};
  entry.tag = core::key_package_tag(device.public_key);
  entry.data = std::move(data);
  records.outbox.push_back(std::move(entry));
  return {};
}

}  // namespace tessary::engine
