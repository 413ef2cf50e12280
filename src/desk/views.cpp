/*
 * Converts the desk's view structs into JSON objects with camelCase keys, and renders JSON as
 * text. Each to_json builds one object field by field. The helpers turn an empty optional into
 * null, a present value into JSON directly or through its own to_json, and a vector into an array
 * of nested objects.
 */
#include "src/desk/views.hpp"

namespace tessary::desk {
namespace {

// An empty optional becomes null rather than a missing key, so each object always carries every
// one of its keys.
template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Like optional_json, but for nested views, which need this file's own to_json overloads.
template <class T>
Json optional_view(const std::optional<T>& v) {
  return v ? to_json(*v) : Json(nullptr);
}

// An empty vector still gives [] rather than null.
template <class T>
Json list_json(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& i : items) a.push_back(to_json(i));
  return a;
}

}  // namespace

Json to_json(const MeView& v) {
  Json j = Json::object();
  j["address"] = v.address;
  j["device"] = v.device;
  return j;
}

Json to_json(const SessionView& v) {
  Json j = Json::object();
  j["profileName"] = v.profile_name;
  j["ledger"] = v.ledger;
  j["network"] = v.network;
  // Null whenever the session view was built with no open profile.
  j["me"] = optional_view(v.me);
  j["keys"] = v.keys;
  j["wallet"] = optional_json(v.wallet);
  j["walletError"] = optional_json(v.wallet_error);
  j["openError"] = optional_json(v.open_error);
  j["openProblem"] = optional_json(v.open_problem);
  j["configError"] = optional_json(v.config_error);
  return j;
}

Json to_json(const MessageView& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["outgoing"] = v.outgoing;
  j["sender"] = v.sender;
  j["text"] = v.text;
  j["state"] = v.state;
  j["closure"] = v.closure;
  j["closed"] = v.closed;
  j["closedHere"] = v.closed_here;
  j["slot"] = optional_json(v.slot);
  j["time"] = optional_json(v.time);
  j["verified"] = v.verified;
  return j;
}

Json to_json(const ConversationView& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["peer"] = v.peer;
  j["state"] = v.state;
  j["peerVerified"] = v.peer_verified;
  j["epoch"] = v.epoch;
  j["messages"] = v.messages;
  j["inviting"] = v.inviting;
  j["stuck"] = v.stuck;
  j["unsent"] = v.unsent;
  j["retired"] = v.retired;
  j["startedHere"] = v.started_here;
  j["closedByPeer"] = v.closed_by_peer;
  j["renewedBy"] = optional_json(v.renewed_by);
  j["renewalDeclined"] = v.renewal_declined;
  j["answered"] = v.answered;
  j["last"] = optional_view(v.last);
  j["undelivered"] = v.undelivered;
  return j;
}

Json to_json(const DeviceView& v) {
  Json j = Json::object();
  j["key"] = v.key;
  j["addedSlot"] = v.added_slot;
  j["activeSlot"] = v.active_slot;
  j["revokedSlot"] = v.revoked_slot;
  j["state"] = v.state;
  j["thisDevice"] = v.this_device;
  return j;
}

Json to_json(const IdentityView& v) {
  Json j = Json::object();
  j["wallet"] = v.wallet;
  j["source"] = v.source;
  j["record"] = optional_json(v.record);
  j["exists"] = v.exists;
  j["kind"] = optional_json(v.kind);
  j["seq"] = optional_json(v.seq);
  j["updatedSlot"] = optional_json(v.updated_slot);
  j["readAt"] = v.read_at;
  j["devices"] = list_json(v.devices);
  return j;
}

Json to_json(const FundResult& v) {
  Json j = Json::object();
  j["address"] = v.address;
  j["state"] = v.state;
  j["lamports"] = v.lamports;
  j["code"] = optional_json(v.code);
  j["message"] = optional_json(v.message);
  j["signature"] = optional_json(v.signature);
  return j;
}

Json to_json(const SyncFault& v) {
  Json j = Json::object();
  j["conversation"] = optional_json(v.conversation);
  j["error"] = v.error;
  return j;
}

Json to_json(const SyncReport& v) {
  Json j = Json::object();
  // Writes [] explicitly when there are no requests, so the field is an array either way.
  j["requests"] = v.requests.empty() ? Json::array() : Json(v.requests);
  j["received"] = v.received;
  j["epochs"] = v.epochs;
  j["resent"] = v.resent;
  j["posted"] = v.posted;
  j["waiting"] = v.waiting;
  j["faults"] = list_json(v.faults);
  return j;
}

Json to_json(const StatusView& v) {
  Json j = Json::object();
  j["outbox"] = v.outbox;
  j["finalizedSlot"] = v.finalized_slot;
  j["pollSeconds"] = v.poll_seconds;
  return j;
}

// Lists of conversations and messages become arrays of the objects built above.
Json to_json(const std::vector<ConversationView>& v) { return list_json(v); }
Json to_json(const std::vector<MessageView>& v) { return list_json(v); }

// dump(-1) gives compact output with no indentation, and ensure_ascii false keeps non-ASCII
// characters as UTF-8 rather than escaping them.
std::string json_text(const Json& j) {
  // Replacing bad UTF-8 leaves dump nothing to throw about.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tessary::desk
