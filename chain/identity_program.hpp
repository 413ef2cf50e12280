#pragma once
// The client side of the identity program: the record account at the program-derived address of
// ("id", wallet), its checks on reading, and the create-record and add-device instructions.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "chain/chain_client.hpp"
#include "chain/identity.hpp"
#include "chain/ledger.hpp"
#include "chain/solana_codec.hpp"

namespace tessary::chain {

inline constexpr std::size_t kIdentityHeaderSize = 166;
inline constexpr std::size_t kIdentityEntrySize = 57;
inline constexpr std::uint8_t kIdentityLayoutVersion = 1;

// The record account's data; the fields the client does not interpret are carried as read.
struct IdentityAccount {
  std::uint8_t layout_version = kIdentityLayoutVersion;
  std::uint8_t bump = 0;
  IdentityKind kind = IdentityKind::Person;
  Address wallet{};
  ByteArray<32> field_36{};
  std::uint64_t seq = 0;
  std::uint64_t updated_slot = 0;
  std::uint64_t field_84 = 0;
  std::uint32_t field_92 = 0;
  ByteArray<32> field_133{};
  std::vector<DeviceEntry> devices;  // in stored order
  bool operator==(const IdentityAccount&) const = default;
};

// The record address and its canonical bump.
Result<std::pair<Address, std::uint8_t>, LedgerError> record_address(const Address& program, const Address& wallet);
Result<std::pair<Address, std::uint8_t>, LedgerError> identity_record_address(const ChainClient& c,
                                                                              const Address& wallet);

Result<IdentityAccount, LedgerError> decode_identity_account(BytesView bytes);
// None when the wallet has no record.
Result<std::optional<IdentityAccount>, LedgerError> read_identity_account(ChainClient& c, const Address& wallet);

Bytes encode_create_record(IdentityKind kind, const Address& device_key);
Bytes encode_add_device(const Address& device_key);
Result<Instruction, LedgerError> create_record_instruction(const Address& program, const Address& wallet,
                                                           const Address& payer, IdentityKind kind,
                                                           const Address& device_key);
Result<Instruction, LedgerError> add_device_instruction(const Address& program, const Address& wallet,
                                                        const Address& payer, const Address& device_key);

// The signed legacy transaction of one identity instruction, ready to send.
Result<std::pair<Bytes, Signature>, LedgerError> build_identity_transaction(const crypto::PayerKeypair& payer,
                                                                            const crypto::PayerKeypair& wallet,
                                                                            const Instruction& instruction,
                                                                            const Address& recent_blockhash);
Result<PostReceipt, LedgerError> send_identity_transaction(ChainClient& c, const crypto::PayerKeypair& payer,
                                                           const crypto::PayerKeypair& wallet,
                                                           const Instruction& instruction);
Result<PostReceipt, LedgerError> create_identity_on_chain(ChainClient& c, const crypto::PayerKeypair& payer,
                                                          const crypto::PayerKeypair& wallet, IdentityKind kind,
                                                          const Address& device_key);
Result<PostReceipt, LedgerError> add_device_on_chain(ChainClient& c, const crypto::PayerKeypair& payer,
                                                     const crypto::PayerKeypair& wallet, const Address& device_key);

void reset_identity_rpc_round(ChainClient& c);

}  // namespace tessary::chain
