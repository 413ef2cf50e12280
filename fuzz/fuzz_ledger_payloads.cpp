// What a peer posts on the ledger for this device to read: knocks, blob pointers, frames and
// sealed frames, as raw bytes or as genuine ones with bytes flipped or added. Nothing crashes,
// what decodes encodes back to the same bytes, and nothing altered opens.
#include <algorithm>
#include <cstdint>
#include <span>

#include "core/frame.hpp"
#include "core/knock.hpp"
#include "core/pointer.hpp"
#include "fuzz/two_members.hpp"

namespace {

using namespace tessary;
using namespace tessary::fuzz;

// An array with all 32 bytes set to v.
ByteArray<32> filled(std::uint8_t v) {
  ByteArray<32> out;
  out.fill(v);
  return out;
}

// Built once and shared by every run: bob's key package opens knocks, wallet is passed both when
// sealing and opening, and pointer_bytes is the encoding later inputs are compared with.
struct Fixture {
  Member bob{2};
  mls::KeyPackageBundle package = bob.key_package();
  ByteArray<32> wallet = filled(0xb0);
  core::Pointer pointer;
  Bytes pointer_bytes;
  Bytes knock;
  Bytes frame_key = Bytes(32, 0x4b);
  ByteArray<32> tag = filled(0x7a);
  Bytes body = Bytes(300, 0x62);
  Bytes sealed;

  Fixture() {
    pointer.context = filled(0x11);
    pointer.key = SecretArray<32>(filled(0x22));
    pointer.chunks = 3;
    pointer.length = 7000;
    pointer.digest.fill(0x33);
    pointer.last.fill(0x44);
    pointer_bytes = core::encode_blob_pointer(pointer);
    HashRng rng(5);
    auto made = core::seal_knock(rng, package.key_package, wallet, pointer);
    require(made.has_value());
    knock = std::move(*made);
    auto frame = core::seal_frame(rng, frame_key, core::SealDomain::Wire, tag,
                                  core::FrameClass{core::FrameClass::kApplication}, body);
    require(frame.has_value());
    sealed = std::move(*frame);
  }
};

const Fixture& fixture() {
  static const Fixture* f = new Fixture();
  return *f;
}

bool same(BytesView a, BytesView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

void open_knock(const Fixture& f, BytesView bytes, bool genuine_base) {
  auto parts = core::decode_knock(bytes);
  if (!parts) return;
  // Opening needs bob's init private key and the same wallet passed when sealing.
  auto opened = core::open_sealed_bundle(*parts, f.package.init_private_key.view(), f.wallet);
  if (!opened) return;
  // Only the knock as sealed opens, and it names the pointer that was sealed.
  require(same(core::encode_blob_pointer(*opened), f.pointer_bytes));
  // With an edited genuine knock as base, opening shows the edit changed nothing.
  if (genuine_base) require(same(bytes, f.knock));
}

void read_pointer(BytesView bytes) {
  auto p = core::decode_blob_pointer(bytes);
  // A pointer that decodes must encode to exactly the input bytes, so no two encodings give one
  // pointer.
  if (p) require(same(core::encode_blob_pointer(*p), bytes));
}

void read_frame(BytesView bytes) {
  auto frame = core::parse_frame(bytes);
  if (!frame) return;
  // Rebuilding from the parsed class and body must give back the input, byte for byte.
  auto again = core::build_frame(frame->frame_class, frame->body);
  require(again.has_value() && same(*again, bytes));
}

void open_sealed(const Fixture& f, BytesView bytes, bool genuine_base) {
  // Same key, domain and tag as sealing; from an edited base only the genuine sealed bytes may
  // open, with the original body.
  auto frame = core::open_sealed_frame(f.frame_key, core::SealDomain::Wire, f.tag, bytes);
  if (!frame) return;
  if (genuine_base) require(same(bytes, f.sealed) && same(frame->body, f.body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no first byte to choose a mode.
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const BytesView raw(rest.data(), rest.size());
  // Seven modes: cases 1, 3 and the default (6) edit a genuine payload, the others feed raw bytes;
  // plain frames are only ever read raw.
  switch (data[0] % 7) {
    case 0:
      open_knock(f, raw, false);
      break;
    case 1:
      open_knock(f, edited(f.knock, rest), true);
      break;
    case 2:
      read_pointer(raw);
      break;
    case 3:
      read_pointer(edited(f.pointer_bytes, rest));
      break;
    case 4:
      read_frame(raw);
      break;
    case 5:
      open_sealed(f, raw, false);
      break;
    default:
      open_sealed(f, edited(f.sealed, rest), true);
      break;
  }
  return 0;
}
