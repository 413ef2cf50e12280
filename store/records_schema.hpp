/*
 * Tables that describe each persisted record type: its field names, their order, and how a missing
 * field is treated. They also name the alternatives of the variant-based enumerations. Each record
 * type gets a Schema specialisation holding a tuple of Field entries. The helpers each_field and
 * at_field walk that tuple in order, or jump to one position in it, while at_alt and alt_index
 * turn a runtime variant index or name into a compile-time alternative. The recursive wipe_value,
 * assign_value and make_room use these tables to reach every buffer inside a record, so plaintext
 * can be overwritten, reused or grown without leaving stray copies in memory.
 */
#pragma once
// Field and variant tables of the persisted records: names, order and what a missing field holds.
// Internal to store/: the JSON codec and the wiping walk over the records share them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/secret.hpp"
#include "store/records.hpp"

namespace tessary::store::records_schema {

// What a field holds when the reader does not find it.
enum class Need : std::uint8_t {
  Required,     // refused when missing
  Optional,     // none when missing from an object; an array form must still hold it
  Default,      // value-initialised when missing, in either form
  DefaultTrue,  // a flag that reads as true when missing
};

// One entry of a record's table: the JSON key, a pointer to the member it fills, and its Need. The
// entry's position in the Schema tuple is the position that each_field visits it in and that
// at_field selects it by.
template <class R, class T>
struct Field {
  using Value = T;
  std::string_view name;
  T R::*member;
  Need need;
};

// Builders that let a Schema list its fields without spelling out Field's template arguments; the
// four differ only in the Need they record.
template <class R, class T>
constexpr Field<R, T> req(std::string_view n, T R::*m) {
  return {n, m, Need::Required};
}
template <class R, class T>
constexpr Field<R, T> opt(std::string_view n, T R::*m) {
  return {n, m, Need::Optional};
}
template <class R, class T>
constexpr Field<R, T> def(std::string_view n, T R::*m) {
  return {n, m, Need::Default};
}
template <class R, class T>
constexpr Field<R, T> def_true(std::string_view n, T R::*m) {
  return {n, m, Need::DefaultTrue};
}

// Left undefined, so only types given a specialisation below have a table at all.
template <class R>
struct Schema;

// A type counts as a Record exactly when Schema is specialised for it; wipe_value and assign_value
// use this to recurse field by field.
template <class R>
concept Record = requires { Schema<R>::fields; };

template <>
struct Schema<Pos> {
  static constexpr auto fields = std::tuple{
      req("slot", &Pos::slot),
      req("signature", &Pos::signature),
      req("instruction", &Pos::instruction),
  };
};

template <>
struct Schema<PackageRec> {
  static constexpr auto fields = std::tuple{
      req("hash_ref", &PackageRec::hash_ref),
      req("reserve", &PackageRec::reserve),
      req("not_before", &PackageRec::not_before),
      req("not_after", &PackageRec::not_after),
  };
};

template <>
struct Schema<PendingKnock> {
  static constexpr auto fields = std::tuple{
      req("pos", &PendingKnock::pos),
      req("attempts", &PendingKnock::attempts),
      req("tried_at", &PendingKnock::tried_at),
  };
};

template <>
struct Schema<EpochRec> {
  static constexpr auto fields = std::tuple{
      req("number", &EpochRec::number),
      req("tag", &EpochRec::tag),
      req("wire", &EpochRec::wire),
      req("start_slot", &EpochRec::start_slot),
      opt("previous_committer", &EpochRec::previous_committer),
      opt("cursor", &EpochRec::cursor),
      def("read_through", &EpochRec::read_through),
  };
};

template <>
struct Schema<PastRec> {
  static constexpr auto fields = std::tuple{
      req("tag", &PastRec::tag),
      req("wire", &PastRec::wire),
      opt("cursor", &PastRec::cursor),
      req("close", &PastRec::close),
      req("winner_slot", &PastRec::winner_slot),
      req("removed", &PastRec::removed),
  };
};

template <>
struct Schema<CandStatus::Valid> {
  static constexpr auto fields = std::tuple{
      req("sender", &CandStatus::Valid::sender),
      req("staged", &CandStatus::Valid::staged),
      req("removed", &CandStatus::Valid::removed),
  };
};

template <>
struct Schema<CandStatus::Unresolved> {
  static constexpr auto fields = std::tuple{
      req("data", &CandStatus::Unresolved::data),
      def("unknown", &CandStatus::Unresolved::unknown),
  };
};

template <>
struct Schema<CandRec> {
  static constexpr auto fields = std::tuple{
      req("pos", &CandRec::pos),
      req("status", &CandRec::status),
  };
};

template <>
struct Schema<InviteRec> {
  static constexpr auto fields = std::tuple{
      req("welcome", &InviteRec::welcome),
      req("invitees", &InviteRec::invitees),
  };
};

// The flag "answered" is the one field listed with def_true, so a conversation saved without that
// key reads back as answered.
template <>
struct Schema<ConvRec> {
  static constexpr auto fields = std::tuple{
      req("id", &ConvRec::id),
      req("peer", &ConvRec::peer),
      req("state", &ConvRec::state),
      req("peer_verified", &ConvRec::peer_verified),
      req("epoch", &ConvRec::epoch),
      opt("previous", &ConvRec::previous),
      req("candidates", &ConvRec::candidates),
      req("own_posts", &ConvRec::own_posts),
      req("sent_since_update", &ConvRec::sent_since_update),
      req("last_update", &ConvRec::last_update),
      req("needs_update", &ConvRec::needs_update),
      opt("pending_invite", &ConvRec::pending_invite),
      def("undelivered", &ConvRec::undelivered),
      def("retired", &ConvRec::retired),
      def("replaces", &ConvRec::replaces),
      def("closed_by_peer", &ConvRec::closed_by_peer),
      def("renewed_by", &ConvRec::renewed_by),
      def_true("answered", &ConvRec::answered),
      def("renewal_declined", &ConvRec::renewal_declined),
      def("peer_device", &ConvRec::peer_device),
      def("heard_epoch", &ConvRec::heard_epoch),
      def("closure_requeues", &ConvRec::closure_requeues),
  };
};

template <>
struct Schema<MsgRec> {
  static constexpr auto fields = std::tuple{
      req("id", &MsgRec::id),
      req("conv", &MsgRec::conv),
      req("outgoing", &MsgRec::outgoing),
      req("sender", &MsgRec::sender),
      req("text", &MsgRec::text),
      opt("pos", &MsgRec::pos),
      req("epoch", &MsgRec::epoch),
      req("verified", &MsgRec::verified),
      def("not_sent", &MsgRec::not_sent),
      def("closes", &MsgRec::closes),
      def("closer", &MsgRec::closer),
      def("closed", &MsgRec::closed),
      def("closed_here", &MsgRec::closed_here),
      def("not_read", &MsgRec::not_read),
      def("digest", &MsgRec::digest),
  };
};

template <>
struct Schema<Deferred::Chunk> {
  static constexpr auto fields = std::tuple{
      req("pointer", &Deferred::Chunk::pointer),
      req("index", &Deferred::Chunk::index),
      req("piece", &Deferred::Chunk::piece),
  };
};

template <>
struct Schema<Deferred::Reference> {
  static constexpr auto fields = std::tuple{
      req("pointer", &Deferred::Reference::pointer),
      req("wire", &Deferred::Reference::wire),
      req("epoch", &Deferred::Reference::epoch),
  };
};

template <>
struct Schema<Deferred::Knock> {
  static constexpr auto fields = std::tuple{
      req("pointer", &Deferred::Knock::pointer),
      req("wallet", &Deferred::Knock::wallet),
      req("package", &Deferred::Knock::package),
  };
};

template <>
struct Schema<OutboxRec> {
  static constexpr auto fields = std::tuple{
      req("purpose", &OutboxRec::purpose),
      req("tag", &OutboxRec::tag),
      req("data", &OutboxRec::data),
      def("batch", &OutboxRec::batch),
      def("conv", &OutboxRec::conv),
      def("deferred", &OutboxRec::deferred),
      def("link", &OutboxRec::link),
  };
};

// The top-level value of the state file; every other Schema is reached from its fields.
template <>
struct Schema<Records> {
  static constexpr auto fields = std::tuple{
      req("wallet", &Records::wallet),
      req("packages", &Records::packages),
      opt("inbox_cursor", &Records::inbox_cursor),
      def("inbox_retry", &Records::inbox_retry),
      def("inbox_pending", &Records::inbox_pending),
      req("seen_bundles", &Records::seen_bundles),
      req("conversations", &Records::conversations),
      req("messages", &Records::messages),
      req("outbox", &Records::outbox),
      req("next_id", &Records::next_id),
  };
};

// Computed from the tuple itself, so adding an entry to a Schema updates the count without further
// edits.
template <Record R>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_const_t<decltype(Schema<R>::fields)>>;

// Calls fn on each field in declaration order while it returns true.
template <Record R, class Fn>
constexpr bool each_field(Fn&& fn) {
  // The && fold stops at the first field whose call returns false, and the result is false then;
  // it is true only if every call returned true.
  return std::apply([&](const auto&... f) { return (fn(f) && ...); }, Schema<R>::fields);
}

// Calls fn on the field at `index` and returns its answer.
template <Record R, class Fn>
constexpr bool at_field(std::size_t index, Fn&& fn) {
  // i counts the fields visited; the || fold stops at the matching position, so fn runs at most
  // once.
  std::size_t i = 0;
  bool result = false;
  std::apply([&](const auto&... f) { (void)((i++ == index ? (result = fn(f), true) : false) || ...); },
             Schema<R>::fields);
  // An index at or beyond field_count matches nothing, so the result stays false; callers cannot
  // tell that case apart from fn returning false.
  return result;
}

// Variants of the four enumerations, by name. A variant carries nothing, one value (`inner`), or
// named fields (it then has a Schema).
template <class A>
struct Alt;

// The names given here are the names alt_index compares against when a variant is read by name.
template <>
struct Alt<CandStatus::Own> {
  static constexpr std::string_view name = "Own";
};
template <>
struct Alt<CandStatus::Valid> {
  static constexpr std::string_view name = "Valid";
};
template <>
struct Alt<CandStatus::Unresolved> {
  static constexpr std::string_view name = "Unresolved";
};
template <>
struct Alt<CandStatus::Invalid> {
  static constexpr std::string_view name = "Invalid";
};
template <>
struct Alt<OutboxPurpose::Message> {
  static constexpr std::string_view name = "Message";
  // Message is the only alternative listed with an inner value: it carries a single id.
  static constexpr auto inner = &OutboxPurpose::Message::id;
};
template <>
struct Alt<OutboxPurpose::Commit> {
  static constexpr std::string_view name = "Commit";
};
template <>
struct Alt<OutboxPurpose::Invite> {
  static constexpr std::string_view name = "Invite";
};
template <>
struct Alt<OutboxPurpose::KeyPackage> {
  static constexpr std::string_view name = "KeyPackage";
};
template <>
struct Alt<Deferred::Chunk> {
  static constexpr std::string_view name = "Chunk";
};
template <>
struct Alt<Deferred::Reference> {
  static constexpr std::string_view name = "Reference";
};
template <>
struct Alt<Deferred::Knock> {
  static constexpr std::string_view name = "Knock";
};

// An alternative carries one value exactly when its Alt gives an inner member pointer.
template <class A>
concept NewtypeAlt = requires { Alt<A>::inner; };
// Any alternative that is neither a Record nor a NewtypeAlt must be an empty type, or the
// static_asserts in wipe_value and assign_value fail at compile time.
template <class A>
concept UnitAlt = std::is_empty_v<A>;

// Matches any wrapper whose `value` member has index(), which is how the std::variant-holding
// enumerations are recognised.
template <class E>
concept Enumeration = requires(E e) { e.value.index(); };

inline constexpr std::string_view conv_state_names[] = {"Request", "Active"};

// Calls fn with a std::integral_constant for the alternative at `index` of E's variant.
template <Enumeration E, class Fn>
bool at_alt(std::size_t index, Fn&& fn) {
  using V = decltype(E::value);
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool result = false;
    (void)((index == I ? (result = fn(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
    return result;
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// The index of the alternative named `name`, or -1.
template <Enumeration E>
int alt_index(std::string_view name) {
  using V = decltype(E::value);
  // The comparison is exact and case-sensitive, and the fold stops at the first match. An unknown
  // name stays -1, so callers can refuse it rather than pick an alternative.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    int found = -1;
    (void)((Alt<std::variant_alternative_t<I, V>>::name == name ? (found = static_cast<int>(I), true) : false) ||
           ...);
    return found;
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// Type traits that pick the branch for each container shape in wipe_value and assign_value.
template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_pair = false;
template <class A, class B>
inline constexpr bool is_pair<std::pair<A, B>> = true;
template <class T>
inline constexpr bool is_byte_array = false;
template <std::size_t N>
inline constexpr bool is_byte_array<ByteArray<N>> = true;

// Overwrites what a value holds, including spare capacity of byte and text buffers, then empties it.
template <class T>
void wipe_value(T& v) noexcept {
  if constexpr (std::is_same_v<T, std::string>) {
    // Resizing up to capacity makes the whole buffer addressable without allocating, so the bytes
    // beyond the old size are overwritten too.
    v.resize(v.capacity());  // within capacity: no allocation
    wipe(v.data(), v.size());
    v.clear();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    v = T{};
  } else if constexpr (is_byte_array<T>) {
    // A fixed array has no capacity to spare and cannot be emptied, so it is only overwritten.
    wipe(v.data(), v.size());
  } else if constexpr (is_vector<T>) {
    // Each element is wiped first, so heap buffers owned by nested strings or vectors are also
    // cleared.
    for (auto& x : v) wipe_value(x);
    if constexpr (std::is_trivially_copyable_v<typename T::value_type>) {
      // For plain elements the whole allocation is overwritten, spare capacity included; other
      // element types are covered only by the per-element wipe above.
      wipe(v.data(), v.capacity() * sizeof(typename T::value_type));
    }
    v.clear();
  } else if constexpr (is_optional<T>) {
    if (v) wipe_value(*v);
    v.reset();
  } else if constexpr (is_pair<T>) {
    wipe_value(v.first);
    wipe_value(v.second);
  } else if constexpr (Enumeration<T>) {
    // Only the active alternative is wiped; the variant keeps its index.
    std::visit([](auto& a) { wipe_value(a); }, v.value);
  } else if constexpr (Record<T>) {
    each_field<T>([&](const auto& f) {
      wipe_value(v.*f.member);
      return true;
    });
  } else if constexpr (NewtypeAlt<T>) {
    // A newtype alternative is wiped through its single inner member.
    wipe_value(v.*Alt<T>::inner);
  } else {
    static_assert(UnitAlt<T>, "every stored value kind is wiped");
  }
}

// Makes `to` equal to `from` in the buffers `to` already has, so a copy kept from one save to the next
// costs no allocations. What of the old value is not overwritten is wiped; a buffer too small is
// wiped whole and made afresh.
template <class T>
void assign_value(T& to, const T& from) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    // When from does not fit in the capacity, a reallocation cannot be avoided, so the old buffer
    // is wiped before the copy replaces it.
    if (from.size() > to.capacity()) {
      wipe_value(to);
      to = from;
    } else {
      // Bytes past the new length would otherwise remain in the buffer's spare capacity. For
      // example, 10 old bytes assigned 4 new ones: bytes 4 to 9 are wiped, then 4 are written.
      if (to.size() > from.size()) wipe(to.data() + from.size(), to.size() - from.size());
      to.assign(from.begin(), from.end());
    }
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || is_byte_array<T>) {
    to = from;
  } else if constexpr (is_vector<T>) {
    if (from.size() > to.capacity()) {
      wipe_value(to);
      to = from;
      return;
    }
    // Elements present in both are updated in place and reuse their own buffers. For example, with
    // 5 old and 3 new elements, the first 3 are assigned and the last 2 are wiped, then erased.
    const std::size_t common = std::min(to.size(), from.size());
    for (std::size_t i = 0; i < common; ++i) assign_value(to[i], from[i]);
    if (to.size() > from.size()) {
      for (std::size_t i = from.size(); i < to.size(); ++i) wipe_value(to[i]);
      to.erase(to.begin() + static_cast<std::ptrdiff_t>(from.size()), to.end());
    } else {
      // Because from.size() is at most capacity here, the appended copies fit without
      // reallocating.
      to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(common), from.end());
    }
  } else if constexpr (is_optional<T>) {
    if (!from) {
      // wipe_value also resets the optional, so an absent source leaves `to` empty.
      wipe_value(to);
    } else if (to) {
      assign_value(*to, *from);
    } else {
      to.emplace(*from);
    }
  } else if constexpr (is_pair<T>) {
    assign_value(to.first, from.first);
    assign_value(to.second, from.second);
  } else if constexpr (Enumeration<T>) {
    if (to.value.index() == from.value.index()) {
      // The same alternative can be updated in place; a different one must replace the variant, so
      // the old contents are wiped first.
      std::visit([&](auto& a) { assign_value(a, std::get<std::decay_t<decltype(a)>>(from.value)); }, to.value);
    } else {
      wipe_value(to);
      to = from;
    }
  } else if constexpr (Record<T>) {
    each_field<T>([&](const auto& f) {
      assign_value(to.*f.member, from.*f.member);
      return true;
    });
  } else if constexpr (NewtypeAlt<T>) {
    assign_value(to.*Alt<T>::inner, from.*Alt<T>::inner);
  } else {
    static_assert(UnitAlt<T>, "every stored value kind is assigned");
  }
}

// Makes room for one more element. When the buffer must grow, the old one is wiped before it is
// freed, so a growing buffer leaves no stray copies behind.
template <class V>
void make_room(V& v) {
  // Appending still fits in the current buffer, so nothing moves.
  if (v.size() < v.capacity()) return;
  V bigger;
  // Capacity doubles, starting at 16 for an empty buffer: 0 becomes 16, and a full 16 becomes 32.
  bigger.reserve(std::max<std::size_t>(16, v.capacity() * 2));
  if constexpr (std::is_same_v<V, std::string>) {
    bigger.append(v);
  } else {
    for (auto& x : v) bigger.push_back(std::move(x));
  }
  // The old buffer, holding the moved-from elements and any spare capacity, is overwritten before
  // swap hands it to `bigger` to be freed.
  wipe_value(v);
  v.swap(bigger);
}

}  // namespace tessary::store::records_schema
