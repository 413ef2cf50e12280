/*
 * These tests cover publishing key packages. publish_key_packages builds one package, records its
 * reference, reserve flag and lifetime, keeps its private parts in storage, and queues one outbox
 * entry under a tag taken from the device key. It refuses, and changes nothing, when a lifetime
 * end would overflow or the ledger's posts are too small. publish_packages adds an ordinary
 * package, and a reserve unless a held reserve has more than three days left, then posts what it
 * queued. A failed post leaves the records and outbox saved, so confirm_posts_or_fail can post
 * them later.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "core/device.hpp"
#include "crypto/primitives.hpp"
#include "engine/key_packages.hpp"
#include "engine/requests.hpp"
#include "engine/sending.hpp"
#include "mls/key_package.hpp"
#include "tests/engine/engine_fixture.hpp"

namespace tessary::engine {
namespace {

using testing::EngineTest;

// The largest now value; the overflow cases sit just below it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

class KeyPackageTest : public EngineTest {};

TEST_F(KeyPackageTest, APackageIsRecordedAndQueuedAtTheDeviceTag) {
  struct Case {
    const char* name;
    PackageKind kind;
    std::uint64_t now;
    std::uint64_t not_before;
    std::uint64_t not_after;
  };
  // An ordinary package lasts 259200 s (3 days) and a reserve 2592000 s (30 days), both starting
  // an hour back. With now at 3599 or 3600, now - 3600 would go below zero or reach it, so
  // not_before is 0.
  const Case cases[] = {
      {"ordinary", PackageKind::Ordinary, 1'700'000'000, 1'700'000'000 - 3600, 1'700'000'000 + 259200},
      {"reserve", PackageKind::Reserve, 1'700'000'000, 1'700'000'000 - 3600, 1'700'000'000 + 2592000},
      {"just after 1970", PackageKind::Ordinary, 3599, 0, 3599 + 259200},
      {"an hour after 1970", PackageKind::Reserve, 3600, 0, 3600 + 2592000},
  };
  auto& e = engine();
  // The tag hashes the 22 label bytes and the 32 key bytes, 54 bytes in all.
  Bytes input(std::string_view("corvane/v0/keypackages").begin(), std::string_view("corvane/v0/keypackages").end());
  input.insert(input.end(), e.device_key().begin(), e.device_key().end());
  ASSERT_EQ(input.size(), 54u);
  const auto tag = crypto::sha256(input);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists are cleared, so this case's package and entry are the only ones, at index 0.
    e.records().packages.clear();
    e.records().outbox.clear();
    ASSERT_TRUE(publish_key_packages(e, c.kind, c.now));

    ASSERT_EQ(e.records().packages.size(), 1u);
    const auto& rec = e.records().packages[0];
    EXPECT_EQ(rec.reserve, c.kind == PackageKind::Reserve);
    EXPECT_EQ(rec.not_before, c.not_before);
    EXPECT_EQ(rec.not_after, c.not_after);

    ASSERT_EQ(e.records().outbox.size(), 1u);
    const auto& entry = e.records().outbox[0];
    EXPECT_TRUE(std::holds_alternative<store::OutboxPurpose::KeyPackage>(entry.purpose.value));
    EXPECT_EQ(Bytes(entry.tag.begin(), entry.tag.end()), Bytes(tag.begin(), tag.end()));
    EXPECT_FALSE(entry.batch || entry.conv || entry.deferred || entry.link);

    ASSERT_FALSE(entry.data.empty());
    // The post is a format byte followed by the package as an MLS message, which is decoded from
    // offset 1.
    EXPECT_EQ(entry.data[0], 0x01);
    auto message = mls::decode_message(BytesView(entry.data).subspan(1), mls::WireFormat::KeyPackage);
    ASSERT_TRUE(message);
    const auto& kp = std::get<mls::KeyPackage>(message->body);
    EXPECT_EQ(kp.cipher_suite, 0x004E);
    EXPECT_EQ(kp.leaf_node.lifetime, (mls::Lifetime{c.not_before, c.not_after}));
    EXPECT_EQ(kp.leaf_node.credential, core::make_credential(e.wallet(), e.device_key()).credential);
    EXPECT_EQ(kp.leaf_node.capabilities, core::leaf_capabilities());
    EXPECT_FALSE(mls::is_last_resort(kp)) << "a reserve package is used up by its first join too";
    // The reference is computed from the decoded package, so the recorded hash_ref matches what
    // was actually posted.
    auto ref = mls::key_package_ref(*mls::find_suite(0x004E), kp);
    ASSERT_TRUE(ref);
    EXPECT_EQ(*ref, rec.hash_ref);
    EXPECT_TRUE(mls::load_key_package(e.storage(), rec.hash_ref)) << "the private parts are kept";
  }
}

TEST_F(KeyPackageTest, RefusalsAddNoPackage) {
  auto& e = engine();
  struct Case {
    const char* name;
    std::uint64_t room;
    PackageKind kind;
    std::uint64_t now;
    std::string text;
  };
  // Traced overflow: kMax - 259199 + 259200 = kMax + 1, and kMax - 2592000 + 1 + 2592000 = kMax +
  // 1. Both ends pass the largest value. 1029 bytes is too little post room for a package.
  const Case cases[] = {
      {"ordinary overflows", chain::kFilePostRoom, PackageKind::Ordinary, kMax - 259199, "time overflow"},
      {"reserve overflows", chain::kFilePostRoom, PackageKind::Reserve, kMax - 2592000 + 1, "time overflow"},
      {"legacy-sized posts", 1029, PackageKind::Ordinary, 1'700'000'000,
       "refused: this ledger's posts are too small for a key package; enable v1 transactions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.view(1).post_room = c.room;
    auto r = publish_key_packages(e, c.kind, c.now);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), c.text);
    EXPECT_TRUE(e.records().packages.empty());
    EXPECT_TRUE(e.records().outbox.empty());
  }
  fake.view(1).post_room = chain::kFilePostRoom;
  // kMax - 2592000 + 2592000 = kMax, the last end that still fits.
  EXPECT_TRUE(publish_key_packages(e, PackageKind::Reserve, kMax - 2592000)) << "the largest now that fits";
}

TEST_F(KeyPackageTest, PublishingAddsAReserveUnlessOneOutlivesThreeDays) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> reserve_left;  // none: no reserve held
    std::uint64_t posts;
  };
  // A reserve counts only while more than 259200 s remain: 259201 s left skips the reserve, while
  // exactly 259200 s or an expired one posts both.
  const Case cases[] = {
      {"no reserve", std::nullopt, 2},
      {"259201 s left", 259201, 1},
      {"259200 s left", 259200, 2},
      {"expired", 0, 2},
  };
  auto& e = engine();
  const std::uint64_t now = 1'700'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e.records().packages.clear();
    // A reserve record with ref {9}, not_before 0 and not_after now plus the case's time left.
    // save_state persists it before publishing.
    if (c.reserve_left) e.records().packages.push_back(store::PackageRec{Bytes{9}, true, 0, now + *c.reserve_left});
    ASSERT_TRUE(save_state(e));
    const auto held = e.records().packages.size();
    const auto posted_before = fake.transactions().size();

    auto posted = publish_packages(e);
    ASSERT_TRUE(posted) << to_string(posted.error());
    EXPECT_EQ(*posted, c.posts);
    EXPECT_EQ(fake.transactions().size() - posted_before, c.posts);
    // Every queued post was confirmed, so the outbox ends empty.
    EXPECT_TRUE(e.records().outbox.empty());
    ASSERT_EQ(e.records().packages.size(), held + c.posts);
    EXPECT_FALSE(e.records().packages[held].reserve) << "the ordinary package comes first";
    if (c.posts == 2) {
      EXPECT_TRUE(e.records().packages[held + 1].reserve);
    }
  }
}

TEST_F(KeyPackageTest, AFailedPublishKeepsWhatWasSaved) {
  auto& e = engine();
  fake.view(1).post_room = 1029;
  auto refused = publish_packages(e);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            "refused: this ledger's posts are too small for a key package; enable v1 transactions");
  // Reopening from disk shows that the refusal saved nothing, not just that memory was left alone.
  engine_.reset();
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->records().packages.empty()) << "refused before any record changes";
  EXPECT_TRUE(reopened->records().outbox.empty());
  EXPECT_TRUE(fake.transactions().empty());

  // A ledger that is down keeps both packages queued: the next run posts them.
  fake.view(1).post_room = chain::kFilePostRoom;
  // With posting failing, both packages stay recorded and queued. confirm_posts_or_fail then posts
  // those two once the ledger answers again.
  fake.view(1).failures[tools::LedgerOp::Post] = chain::LedgerError::unavailable("down");
  auto down = publish_packages(*reopened);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind(), EngineError::Kind::Ledger);
  EXPECT_EQ(reopened->records().packages.size(), 2u);
  EXPECT_EQ(reopened->records().outbox.size(), 2u);
  fake.view(1).failures.clear();
  auto later = confirm_posts_or_fail(*reopened);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, 2u);
}

}  // namespace
}  // namespace tessary::engine
