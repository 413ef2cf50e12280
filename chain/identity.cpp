/*
 * Converts identity records, device entries and kinds to and from compact JSON, and holds the rule
 * for adding a device and the test for whether a device is active at a slot. Encoding appends text
 * directly: each 32-byte key becomes an array of decimal numbers, and fields follow declaration
 * order. Decoding runs in two steps. identity_json::parse first builds a Value tree, then a reader
 * checks its shape field by field. The readers nest: a record reads an address, a kind and a list,
 * and the list reads entries. decode turns either kind of failure into Malformed.
 */
#include "chain/identity.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "chain/identity_json.hpp"

namespace tessary::chain {
namespace {

using identity_json::Value;

// ---- writer ----

void write_bytes(std::string& out, BytesView b) {
  // Each byte is written as a decimal number, so bytes 0x00 and 0xFF give [0,255]. This is the
  // form read_address reads back.
  out += '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(b[i]);
  }
  out += ']';
}

// The three slots and the flags are written as plain integers. In the format string, `{}}}` prints
// the flags value and then one literal brace, which closes the entry object.
void write_entry(std::string& out, const DeviceEntry& e) {
  out += "{\"key\":";
  write_bytes(out, e.key);
  out += fmt::format(",\"added_slot\":{},\"active_slot\":{},\"revoked_slot\":{},\"flags\":{}}}", e.added_slot,
                     e.active_slot, e.revoked_slot, e.flags);
}

// ---- reader ----

using Error = std::string;

Error wrong_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", identity_json::type_name(v.type), expected);
}

// Needs exactly 32 elements, each an integer from 0 to 255. An array of 31 fails on its length,
// and an element 256 or 1.0 fails as an invalid byte. Both messages name `field`.
Result<Address, Error> read_address(const Value& v, std::string_view field) {
  if (v.type != Value::Type::Array) return unexpected(wrong_type(v, fmt::format("32 bytes for `{}`", field)));
  if (v.items.size() != 32) {
    return unexpected(fmt::format("invalid length {}, expected 32 bytes for `{}`", v.items.size(), field));
  }
  Address a{};
  for (std::size_t i = 0; i < 32; ++i) {
    auto n = identity_json::as_uint(v.items[i], 0xFF);
    if (!n) return unexpected(fmt::format("invalid byte in `{}`, expected an integer from 0 to 255", field));
    a[i] = static_cast<std::uint8_t>(*n);
  }
  return a;
}

// Accepts only digit-only literals up to `max`. With flags (max 0xFF), 255 passes, while 256, -1,
// 1.5 and 1e2 all fail, because as_uint refuses signs, fractions and exponents.
Result<std::uint64_t, Error> read_uint(const Value& v, std::string_view field, std::uint64_t max) {
  auto n = identity_json::as_uint(v, max);
  if (!n) return unexpected(fmt::format("invalid value for `{}`, expected an integer from 0 to {}", field, max));
  return *n;
}

// Takes two spellings: the bare string "Person", or an object whose only key is the name with a
// null value, such as {"Bot":null}. Any other shape fails as a wrong type, and an unrecognised
// name fails as an unknown variant. encode_identity_kind writes only the string form.
Result<IdentityKind, Error> read_kind(const Value& v) {
  const std::string* name = nullptr;
  if (v.type == Value::Type::String) {
    name = &v.text;
  } else if (v.type == Value::Type::Object && v.members.size() == 1 &&
             v.members[0].value.type == Value::Type::Null) {
    name = &v.members[0].key;
  } else {
    return unexpected(wrong_type(v, "`Person` or `Bot`"));
  }
  if (*name == "Person") return IdentityKind::Person;
  if (*name == "Bot") return IdentityKind::Bot;
  return unexpected(fmt::format("unknown variant `{}`, expected `Person` or `Bot`", *name));
}

// Gathers the fields of a record given as an object (unknown keys skipped) or as an array of its
// fields in order; none for a field the object lacks.
template <std::size_t N>
Result<std::array<const Value*, N>, Error> fields(const Value& v, const std::array<std::string_view, N>& names,
                                                  std::string_view what) {
  // Each slot stays null until a value is found for it, so the final loop can detect missing
  // fields. In array form the length must be exactly N, and position alone decides the field.
  std::array<const Value*, N> out{};
  if (v.type == Value::Type::Array) {
    if (v.items.size() != N) {
      return unexpected(fmt::format("invalid length {}, expected {} with {} fields", v.items.size(), what, N));
    }
    for (std::size_t i = 0; i < N; ++i) out[i] = &v.items[i];
    return out;
  }
  if (v.type != Value::Type::Object) return unexpected(wrong_type(v, what));
  // The parser already refuses repeated keys, so each slot is set at most once here.
  for (const auto& [key, value] : v.members) {
    const auto it = std::find(names.begin(), names.end(), key);
    if (it != names.end()) out[static_cast<std::size_t>(it - names.begin())] = &value;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!out[i]) return unexpected(fmt::format("missing field `{}`", names[i]));
  }
  return out;
}

// {"key":[32 bytes],"added_slot":5,"active_slot":5,"revoked_slot":0,"flags":0} and the array [[32
// bytes],5,5,0,0] decode to the same entry.
Result<DeviceEntry, Error> read_entry(const Value& v) {
  static constexpr std::array<std::string_view, 5> kNames{"key", "added_slot", "active_slot", "revoked_slot",
                                                          "flags"};
  auto f = fields(v, kNames, "a device entry");
  if (!f) return unexpected(f.error());
  DeviceEntry e;
  auto key = read_address(*(*f)[0], "key");
  if (!key) return unexpected(key.error());
  e.key = *key;
  // The three slot fields share one loop through pointers. Index i + 1 lines each slot up with
  // kNames, so an error names the right field.
  std::uint64_t* slots[] = {&e.added_slot, &e.active_slot, &e.revoked_slot};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = read_uint(*(*f)[i + 1], kNames[i + 1], UINT64_MAX);
    if (!n) return unexpected(n.error());
    *slots[i] = *n;
  }
  // Limiting flags to 0xFF means the narrowing cast below cannot lose bits.
  auto flags = read_uint(*(*f)[4], "flags", 0xFF);
  if (!flags) return unexpected(flags.error());
  e.flags = static_cast<std::uint8_t>(*flags);
  return e;
}

// Stops at the first bad entry, so a list decodes either whole or not at all. An empty array
// yields an empty vector.
Result<std::vector<DeviceEntry>, Error> read_list(const Value& v) {
  if (v.type != Value::Type::Array) return unexpected(wrong_type(v, "a list of device entries"));
  std::vector<DeviceEntry> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto e = read_entry(item);
    if (!e) return unexpected(e.error());
    out.push_back(*e);
  }
  return out;
}

// Reads wallet, kind and devices in that order and returns the first failure. The device count is
// not checked against kMaxDevices on this path.
Result<IdentityRecord, Error> read_record(const Value& v) {
  static constexpr std::array<std::string_view, 3> kNames{"wallet", "kind", "devices"};
  auto f = fields(v, kNames, "an identity record");
  if (!f) return unexpected(f.error());
  IdentityRecord r;
  auto wallet = read_address(*(*f)[0], "wallet");
  if (!wallet) return unexpected(wallet.error());
  r.wallet = *wallet;
  auto kind = read_kind(*(*f)[1]);
  if (!kind) return unexpected(kind.error());
  r.kind = *kind;
  auto devices = read_list(*(*f)[2]);
  if (!devices) return unexpected(devices.error());
  r.devices = std::move(*devices);
  return r;
}

// Both parse and shape failures become IdentityError::malformed carrying the reader's text, for
// example "trailing characters at byte 12" or "missing field `kind`".
template <class T>
Result<T, IdentityError> decode(std::string_view text, Result<T, Error> (*read)(const Value&)) {
  auto v = identity_json::parse(text);
  if (!v) return unexpected(IdentityError::malformed(v.error()));
  auto out = read(*v);
  if (!out) return unexpected(IdentityError::malformed(out.error()));
  return std::move(*out);
}

}  // namespace

// Refuses a key equal to Address{} or to the wallet itself before looking at the record. With no
// existing record, it starts a Person record for `wallet` with no devices, so the first device
// creates the record. A key already listed is refused whatever its revoked_slot. A record holding
// kMaxDevices entries is full. The new entry has added and active both set to `slot`, revoked_slot
// 0 and flags 0.
Result<IdentityRecord, IdentityError> add_device_rule(const std::optional<IdentityRecord>& existing,
                                                      const Address& wallet, const Address& device_key,
                                                      std::uint64_t slot) {
  if (device_key == Address{} || device_key == wallet) {
    return unexpected(IdentityError::change_refused("that key cannot be a device"));
  }
  IdentityRecord record = existing ? *existing : IdentityRecord{wallet, IdentityKind::Person, {}};
  for (const auto& e : record.devices) {
    if (e.key == device_key) return unexpected(IdentityError::change_refused("the device is already in the record"));
  }
  if (record.devices.size() >= kMaxDevices) return unexpected(IdentityError::change_refused("the record is full"));
  record.devices.push_back(DeviceEntry{device_key, slot, slot, 0, 0});
  return record;
}

// Take an entry with active_slot 10 and revoked_slot 20: it answers true for slots 10 through 19
// and false for 9 and 20. With revoked_slot 0 it stays true for every slot from 10 on. One
// matching entry is enough.
bool device_active_at(const IdentityRecord& record, const Address& device_key, std::uint64_t slot) {
  return std::any_of(record.devices.begin(), record.devices.end(), [&](const DeviceEntry& e) {
    return e.key == device_key && e.active_slot <= slot && (e.revoked_slot == 0 || e.revoked_slot > slot);
  });
}

// Returns the quoted string form that read_kind accepts, so a kind round-trips through encode and
// decode.
std::string encode_identity_kind(IdentityKind k) { return k == IdentityKind::Bot ? "\"Bot\"" : "\"Person\""; }

std::string encode_device_entry(const DeviceEntry& e) {
  std::string out;
  write_entry(out, e);
  return out;
}

// Writes each device with write_entry, which gives the object form that decode_identity_record
// reads back to an equal record.
std::string encode_identity_record(const IdentityRecord& r) {
  std::string out = "{\"wallet\":";
  write_bytes(out, r.wallet);
  out += ",\"kind\":";
  out += encode_identity_kind(r.kind);
  out += ",\"devices\":[";
  for (std::size_t i = 0; i < r.devices.size(); ++i) {
    if (i) out += ',';
    write_entry(out, r.devices[i]);
  }
  out += "]}";
  return out;
}

// All four public decoders share decode and differ only in the reader they pass to it.
Result<IdentityRecord, IdentityError> decode_identity_record(std::string_view json) {
  return decode<IdentityRecord>(json, read_record);
}
Result<DeviceEntry, IdentityError> decode_device_entry(std::string_view json) {
  return decode<DeviceEntry>(json, read_entry);
}
Result<std::vector<DeviceEntry>, IdentityError> decode_device_list(std::string_view json) {
  return decode<std::vector<DeviceEntry>>(json, read_list);
}
Result<IdentityKind, IdentityError> decode_identity_kind(std::string_view json) {
  return decode<IdentityKind>(json, read_kind);
}

}  // namespace tessary::chain
