/*
 * Plain records that carry what the page shows, each paired with a to_json overload that returns
 * an ordered JSON object. Records nest: a MeView inside SessionView, a MessageView as a
 * conversation's last message, DeviceViews inside IdentityView and SyncFaults inside SyncReport.
 * Two vector overloads cover whole lists of conversations and messages. json_text renders any of
 * these as the text handed to the page. Every field has an initializer, so a default-built record
 * is already complete.
 */
#pragma once
// The view records the page receives, and their JSON: compact, keys in field order, every key
// always written, absent values as null. Writing never fails: text that is not UTF-8 is replaced.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::desk {

using Json = nlohmann::ordered_json;

struct MeView {
  std::string address{};
  std::string device{};
};

struct SessionView {
  std::string profile_name{};
  std::string ledger{};
  std::string network{};
  // Held in an optional, so "no MeView" is a separate state from a MeView with empty strings; the
  // header's rule writes the absent case as null.
  std::optional<MeView> me{};
  std::string keys{};
  std::optional<std::string> wallet{};
  std::optional<std::string> wallet_error{};
  std::optional<std::string> open_error{};
  std::optional<std::string> open_problem{};
  std::optional<std::string> config_error{};
};

struct MessageView {
  std::uint64_t id = 0;
  bool outgoing = false;
  std::string sender{};
  std::string text{};
  std::string state{};
  bool closure = false;
  std::uint32_t closed = 0;
  bool closed_here = false;
  // Absent slot and time are written as null rather than 0, so a real 0 keeps its meaning.
  std::optional<std::uint64_t> slot{};
  std::optional<std::int64_t> time{};
  bool verified = false;
};

struct ConversationView {
  std::string id{};
  std::string peer{};
  std::string state{};
  bool peer_verified = false;
  std::uint64_t epoch = 0;
  std::uint64_t messages = 0;
  bool inviting = false;
  bool stuck = false;
  bool unsent = false;
  bool retired = false;
  bool started_here = false;
  bool closed_by_peer = false;
  std::optional<std::string> renewed_by{};
  bool renewal_declined = false;
  bool answered = false;
  std::optional<MessageView> last{};
  bool undelivered = false;
};

struct DeviceView {
  std::string key{};
  std::uint64_t added_slot = 0;
  std::uint64_t active_slot = 0;
  std::uint64_t revoked_slot = 0;
  std::string state{};
  bool this_device = false;
};

struct IdentityView {
  std::string wallet{};
  std::string source{};
  std::optional<std::string> record{};
  bool exists = false;
  std::optional<std::string> kind{};
  std::optional<std::uint64_t> seq{};
  std::optional<std::uint64_t> updated_slot{};
  std::uint64_t read_at = 0;
  // A plain vector, so an identity can list no devices or many.
  std::vector<DeviceView> devices{};
};

struct FundResult {
  std::string address{};
  std::string state{};
  std::uint64_t lamports = 0;
  std::optional<std::string> code{};
  std::optional<std::string> message{};
  std::optional<std::string> signature{};
};

struct SyncFault {
  std::optional<std::string> conversation{};
  std::string error{};
  // Defaulted equality compares the conversation and then the error text. A fault with no
  // conversation equals only another fault with none and the same text.
  bool operator==(const SyncFault&) const = default;
};

struct SyncReport {
  std::vector<std::string> requests{};
  std::uint64_t received = 0;
  std::uint64_t epochs = 0;
  std::uint64_t resent = 0;
  std::uint64_t posted = 0;
  std::uint64_t waiting = 0;
  std::vector<SyncFault> faults{};
};

struct StatusView {
  std::uint64_t outbox = 0;
  std::uint64_t finalized_slot = 0;
  // Unsigned 32-bit, unlike the 64-bit counters beside it.
  std::uint32_t poll_seconds = 0;
};

Json to_json(const MeView& v);
Json to_json(const SessionView& v);
Json to_json(const MessageView& v);
Json to_json(const ConversationView& v);
Json to_json(const DeviceView& v);
Json to_json(const IdentityView& v);
Json to_json(const FundResult& v);
Json to_json(const SyncFault& v);
Json to_json(const SyncReport& v);
Json to_json(const StatusView& v);
Json to_json(const std::vector<ConversationView>& v);
Json to_json(const std::vector<MessageView>& v);

// Compact text; never throws.
std::string json_text(const Json& j);

}  // namespace tessary::desk
