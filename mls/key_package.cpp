/*
 * Builds, checks, identifies and stores MLS key packages. build_key_package draws fresh init and
 * leaf-encryption HPKE key pairs and fills the leaf from the caller's parameters. It then signs
 * the leaf, then the whole package, whose signed body already holds the signed leaf, and finally
 * hashes the finished encoding into the package reference. The storing overload passes that bundle
 * to store_key_package, which saves the package and both private keys under a key built from a
 * fixed prefix and the reference; load_key_package and delete_key_package find the same entry by
 * reference.
 */
#include "mls/key_package.hpp"

#include <algorithm>

namespace tessary::mls {

namespace {

constexpr std::string_view kPackagePrefix = "mls/key_package/";

// Joins the 16-byte prefix and the reference into one storage key, so a 32-byte reference gives a
// 48-byte key and package entries stay apart from keys with other prefixes.
Bytes package_key(BytesView ref) {
  Bytes key(kPackagePrefix.size() + ref.size());
  std::copy(kPackagePrefix.begin(), kPackagePrefix.end(), key.begin());
  // The offset is cast because iterator arithmetic takes the signed difference type.
  std::copy(ref.begin(), ref.end(), key.begin() + static_cast<std::ptrdiff_t>(kPackagePrefix.size()));
  return key;
}

}  // namespace

Extension last_resort_extension() { return Extension{kExtensionLastResort, {}}; }

// Looks only at the package's own extensions, not the leaf's, and matches on type alone; the
// extension data is ignored.
bool is_last_resort(const KeyPackage& kp) {
  return std::any_of(kp.extensions.begin(), kp.extensions.end(),
                     [](const Extension& e) { return e.extension_type == kExtensionLastResort; });
}

// The hash covers the full encoding, signature included, so a reference is only meaningful once
// the package is fully signed.
Result<Bytes, MlsError> key_package_ref(const CipherSuite& s, const KeyPackage& kp) {
  auto encoded = try_encode(kp);
  if (!encoded) return unexpected(encoded.error());
  return ref_hash(s, "MLS 1.0 KeyPackage Reference", *encoded);
}

// Order matters: the leaf is signed first because key_package_tbs writes the leaf with its
// signature, and the reference comes last because it hashes the package signature. Any failure
// returns the error and discards the half-built bundle.
Result<KeyPackageBundle, MlsError> build_key_package(const CipherSuite& s, const KeyPackageParams& params,
                                                     Rng& rng) {
  auto sig_pub = signature_public_key(s, params.signature_private_key);
  if (!sig_pub) return unexpected(sig_pub.error());
  auto init = generate_hpke_key_pair(s, rng);
  if (!init) return unexpected(init.error());
  // A second pair keeps init_key and the leaf encryption key apart, which validate_key_package
  // requires.
  auto enc = generate_hpke_key_pair(s, rng);
  if (!enc) return unexpected(enc.error());

  KeyPackageBundle out;
  auto& kp = out.key_package;
  kp.version = kProtocolVersionMls10;
  kp.cipher_suite = s.id;
  kp.init_key = init->public_key;
  kp.extensions = params.extensions;

  auto& leaf = kp.leaf_node;
  leaf.encryption_key = enc->public_key;
  leaf.signature_key = *sig_pub;
  leaf.credential = params.credential;
  leaf.capabilities = params.capabilities;
  leaf.leaf_node_source = LeafNodeSource::KeyPackage;
  leaf.lifetime = params.lifetime;
  leaf.extensions = params.leaf_extensions;
  // The empty context is enough because leaf_node_tbs adds no group binding for a
  // KeyPackage-source leaf.
  auto leaf_sig = sign_with_label(s, params.signature_private_key, "LeafNodeTBS", leaf_node_tbs(leaf, {}));
  if (!leaf_sig) return unexpected(leaf_sig.error());
  leaf.signature = std::move(*leaf_sig);

  auto kp_sig = sign_with_label(s, params.signature_private_key, "KeyPackageTBS", key_package_tbs(kp));
  if (!kp_sig) return unexpected(kp_sig.error());
  kp.signature = std::move(*kp_sig);

  auto ref = key_package_ref(s, kp);
  if (!ref) return unexpected(ref.error());
  out.ref = std::move(*ref);
  out.init_private_key = std::move(init->private_key);
  out.encryption_private_key = std::move(enc->private_key);
  return out;
}

Result<KeyPackageBundle, MlsError> build_key_package(const CipherSuite& s, const KeyPackageParams& params,
                                                     KeyValueStore& store, Rng& rng) {
  auto bundle = build_key_package(s, params, rng);
  // The bundle is stored only after a successful build.
  if (!bundle) return bundle;
  store_key_package(store, *bundle);
  return bundle;
}

// Half-open range: with not_before 100 and not_after 200, 100 is valid and 200 is not; if
// not_after <= not_before, no time is valid.
bool lifetime_valid_at(const Lifetime& lifetime, std::uint64_t at) noexcept {
  return lifetime.not_before <= at && at < lifetime.not_after;
}

// Checks run in a fixed order and the first failure decides the error, so a badly signed package
// that has also expired reports BadSignature.
Status<MlsError> validate_key_package(const KeyPackage& kp, std::uint64_t at,
                                      std::optional<std::uint16_t> expected_suite) {
  const auto* s = find_suite(kp.cipher_suite);
  // An unknown suite and a suite that differs from expected_suite give the same error.
  if (!s || (expected_suite && *expected_suite != kp.cipher_suite)) return unexpected(MlsError::UnsupportedSuite);
  if (kp.version != kProtocolVersionMls10) return unexpected(MlsError::UnsupportedVersion);
  const auto& leaf = kp.leaf_node;
  if (leaf.leaf_node_source != LeafNodeSource::KeyPackage) return unexpected(MlsError::InvalidKeyPackage);
  // Both signatures are checked with the leaf's own signature key; the credential is not examined
  // here.
  if (!verify_with_label(*s, leaf.signature_key, "KeyPackageTBS", key_package_tbs(kp), kp.signature) ||
      !verify_with_label(*s, leaf.signature_key, "LeafNodeTBS", leaf_node_tbs(leaf, {}), leaf.signature)) {
    return unexpected(MlsError::BadSignature);
  }
  if (kp.init_key == leaf.encryption_key) return unexpected(MlsError::InvalidKeyPackage);
  if (!lifetime_valid_at(leaf.lifetime, at)) return unexpected(MlsError::Lifetime);
  return {};
}

// Value layout: the encoded package, then the init and encryption private keys, each
// length-prefixed; the reference is not written into the value.
void store_key_package(KeyValueStore& store, const KeyPackageBundle& bundle) {
  Writer w;
  tls_write(w, bundle.key_package);
  w.opaque(bundle.init_private_key);
  w.opaque(bundle.encryption_private_key);
  SecretBytes value = SecretBytes::take(w.take());
  store.put(package_key(bundle.ref), value);
}

Result<KeyPackageBundle, MlsError> load_key_package(const KeyValueStore& store, BytesView ref) {
  auto value = store.get(package_key(ref));
  if (!value) return unexpected(MlsError::NotFound);
  // Reads follow the order store_key_package writes in, and the reader's state is tested once
  // after all of them.
  Reader r(*value);
  KeyPackageBundle out;
  tls_read(r, out.key_package);
  Bytes init = r.opaque();
  Bytes enc = r.opaque();
  out.init_private_key = SecretBytes::take(std::move(init));
  out.encryption_private_key = SecretBytes::take(std::move(enc));
  if (!r.ok()) return unexpected(r.error());
  // Bytes left after the second key mean the entry has a different layout, so it is rejected.
  if (!r.at_end()) return unexpected(MlsError::TrailingBytes);
  // The reference comes from the argument and is not recomputed from the loaded package.
  out.ref = Bytes(ref.begin(), ref.end());
  return out;
}

void delete_key_package(KeyValueStore& store, BytesView ref) { store.erase(package_key(ref)); }

}  // namespace tessary::mls
