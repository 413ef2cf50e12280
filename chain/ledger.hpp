#pragma once
// The one interface through which the engine and the shell reach a ledger and identity records.
// A LedgerHandle holds a file ledger, a shared RPC ledger, or a shared LedgerBackend (an in-process
// ledger for tests; the program never builds one), and each operation matches on which.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/io_kind.hpp"
#include "base/result.hpp"
#include "platform/file_ops.hpp"
#include "store/pos.hpp"

namespace tessary::chain {

using Address = ByteArray<32>;
using Signature = ByteArray<64>;
using store::Pos;

// ---- errors ----

// Variant order is fixed: callers match on it.
enum class LedgerErrorKind : std::uint8_t { Unavailable, Malformed, NotLanded, InvalidRequest };

struct LedgerError {
  LedgerErrorKind kind = LedgerErrorKind::Unavailable;
  std::string message;

  // The prefix of the kind followed by the message, e.g. "ledger unavailable: reading the ledger: ...".
  std::string text() const;

  static LedgerError unavailable(std::string m) { return {LedgerErrorKind::Unavailable, std::move(m)}; }
  static LedgerError malformed(std::string m) { return {LedgerErrorKind::Malformed, std::move(m)}; }
  static LedgerError not_landed(std::string m) { return {LedgerErrorKind::NotLanded, std::move(m)}; }
  static LedgerError invalid_request(std::string m) {
    return {LedgerErrorKind::InvalidRequest, std::move(m)};
  }
  // A failed file-system step: Unavailable "step: description of the failure's kind".
  static LedgerError io(std::string_view step, IoKind kind);
  static LedgerError io(std::string_view step, int err) { return io(step, io_kind_from_errno(err)); }

  bool operator==(const LedgerError&) const = default;
};

std::string_view ledger_error_prefix(LedgerErrorKind k) noexcept;

enum class IdentityErrorKind : std::uint8_t { Unavailable, Malformed, ChangeRefused };

struct IdentityError {
  IdentityErrorKind kind = IdentityErrorKind::Unavailable;
  std::string message;

  std::string text() const;

  static IdentityError unavailable(std::string m) { return {IdentityErrorKind::Unavailable, std::move(m)}; }
  static IdentityError malformed(std::string m) { return {IdentityErrorKind::Malformed, std::move(m)}; }
  static IdentityError change_refused(std::string m) {
    return {IdentityErrorKind::ChangeRefused, std::move(m)};
  }
  static IdentityError io(std::string_view step, IoKind kind);
  static IdentityError io(std::string_view step, int err) { return io(step, io_kind_from_errno(err)); }

  bool operator==(const IdentityError&) const = default;
};

std::string_view identity_error_prefix(IdentityErrorKind k) noexcept;

// Malformed keeps its kind and message; every other kind becomes Unavailable carrying the ledger
// error's whole text, prefix included.
IdentityError identity_error_from_ledger(const LedgerError& e);

// ---- shared records ----

// One instruction of a post; `data` is never empty.
struct PostInstruction {
  std::vector<Address> tags;
  Bytes data;
  bool operator==(const PostInstruction&) const = default;
};

// One instruction read back from a ledger.
struct LedgerPost {
  Pos pos;
  Address signer{};  // the address that signed and paid; on a file ledger its poster
  Bytes data;
  std::optional<std::int64_t> block_time;  // whole seconds since the UNIX epoch
  bool operator==(const LedgerPost&) const = default;
};

struct TagPage {
  std::optional<Pos> cursor;     // where the next read of that tag starts
  std::vector<LedgerPost> posts;  // ascending in position order
  bool more = false;              // the page stopped because of its limit
  bool operator==(const TagPage&) const = default;
};

struct FetchResult {
  enum class Kind : std::uint8_t { Found, Pending, Unknown };
  Kind kind = Kind::Unknown;
  std::vector<LedgerPost> posts;  // only for Found

  static FetchResult found(std::vector<LedgerPost> p) { return {Kind::Found, std::move(p)}; }
  static FetchResult pending() { return {Kind::Pending, {}}; }
  static FetchResult unknown() { return {Kind::Unknown, {}}; }
  bool operator==(const FetchResult&) const = default;
};

struct TagSignature {
  Signature signature{};
  std::uint64_t slot = 0;
  bool operator==(const TagSignature&) const = default;
};

// What a post answers: the transaction's signature and the slot it landed at.
struct PostReceipt {
  Signature signature{};
  std::uint64_t slot = 0;
  bool operator==(const PostReceipt&) const = default;
};

// ---- back ends ----

// A folder on disk that imitates the chain (chain/file_ledger.hpp has its operations). A small
// value: it holds no open file or lock between operations.
struct FileLedger {
  std::filesystem::path dir;
  std::uint64_t genesis_ms = 0;  // UNIX milliseconds of slot 0
  Address poster{};              // written as the signer of every post this process makes
  const Clock* clock = &system_clock();                // replaced by tests
  platform::FileOps* ops = &platform::system_file_ops();  // replaced by tests
};

// A ChainClient bound to the post program plus the fee payer's PayerKeypair. Defined with the chain
// client; shared by reference count between the holders of a handle.
class RpcLedger;

inline constexpr std::uint64_t kFilePostRoom = 3800;

// The seam for a ledger that is neither a folder nor a JSON-RPC endpoint: the same operations with
// the same meaning as the LedgerHandle operations below.
class LedgerBackend {
 public:
  virtual ~LedgerBackend() = default;
  virtual Result<std::uint64_t, LedgerError> current_slot() = 0;
  virtual Result<std::optional<std::int64_t>, LedgerError> get_block_time(std::uint64_t slot) = 0;
  virtual Result<std::uint64_t, LedgerError> post_room() = 0;
  virtual Result<PostReceipt, LedgerError> post(const std::vector<PostInstruction>& instructions) = 0;
  virtual Result<TagPage, LedgerError> list_posts_at_tag(const Address& tag, const std::optional<Pos>& cursor,
                                                         std::uint64_t limit) = 0;
  virtual Result<FetchResult, LedgerError> fetch_transaction(const Address& tag, const Signature& signature) = 0;
  virtual Result<std::vector<TagSignature>, LedgerError> list_signatures_at_tag(const Address& tag,
                                                                                std::uint64_t limit) = 0;
  virtual void reset_rpc_round() = 0;
};

class LedgerHandle {
 public:
  using Backend = std::variant<FileLedger, std::shared_ptr<RpcLedger>, std::shared_ptr<LedgerBackend>>;

  explicit LedgerHandle(FileLedger f) : backend_(std::move(f)) {}
  explicit LedgerHandle(std::shared_ptr<RpcLedger> r) : backend_(std::move(r)) {}
  explicit LedgerHandle(std::shared_ptr<LedgerBackend> b) : backend_(std::move(b)) {}

  const Backend& backend() const { return backend_; }
  const FileLedger* file() const { return std::get_if<FileLedger>(&backend_); }
  RpcLedger* rpc() const;
  LedgerBackend* other() const;

  Result<std::uint64_t, LedgerError> current_slot() const;
  Result<std::optional<std::int64_t>, LedgerError> get_block_time(std::uint64_t slot) const;
  Result<std::uint64_t, LedgerError> post_room() const;
  Result<PostReceipt, LedgerError> post(const std::vector<PostInstruction>& instructions) const;
  Result<TagPage, LedgerError> list_posts_at_tag(const Address& tag, const std::optional<Pos>& cursor,
                                                 std::uint64_t limit) const;
  Result<FetchResult, LedgerError> fetch_transaction(const Address& tag,
                                                     const Signature& signature) const;
  Result<std::vector<TagSignature>, LedgerError> list_signatures_at_tag(const Address& tag,
                                                                        std::uint64_t limit) const;
  // Clears an RPC client's give-up mark; a file ledger has none.
  void reset_rpc_round() const;

 private:
  Backend backend_;
};

// The RPC back end's operations, one per LedgerHandle operation, defined with the chain client.
Result<std::uint64_t, LedgerError> rpc_current_slot(RpcLedger& l);
Result<std::optional<std::int64_t>, LedgerError> rpc_block_time(RpcLedger& l, std::uint64_t slot);
Result<std::uint64_t, LedgerError> rpc_post_room(RpcLedger& l);
Result<PostReceipt, LedgerError> rpc_post(RpcLedger& l, const std::vector<PostInstruction>& instructions);
Result<TagPage, LedgerError> rpc_list_posts_at_tag(RpcLedger& l, const Address& tag,
                                                   const std::optional<Pos>& cursor, std::uint64_t limit);
Result<FetchResult, LedgerError> rpc_fetch_transaction(RpcLedger& l, const Address& tag,
                                                       const Signature& signature);
Result<std::vector<TagSignature>, LedgerError> rpc_list_signatures_at_tag(RpcLedger& l, const Address& tag,
                                                                          std::uint64_t limit);
void reset_rpc_round(RpcLedger& l);

// ---- identity sources ----

// The identity folder of a file ledger (chain/identity_directory.hpp has its operations).
struct IdentityDirectory {
  std::filesystem::path dir;                              // the base folder
  platform::FileOps* ops = &platform::system_file_ops();  // replaced by tests
};

// The Solana client bound to one program. Defined with the chain client.
class ChainClient;

class IdentitySource {
 public:
  using Backend = std::variant<IdentityDirectory, std::shared_ptr<ChainClient>>;

  explicit IdentitySource(IdentityDirectory d) : backend_(std::move(d)) {}
  explicit IdentitySource(std::shared_ptr<ChainClient> c) : backend_(std::move(c)) {}

  const Backend& backend() const { return backend_; }
  const IdentityDirectory* directory() const { return std::get_if<IdentityDirectory>(&backend_); }
  ChainClient* chain() const;

  void reset_identity_rpc_round() const;

 private:
  Backend backend_;
};

// Clears the chain identity client's give-up mark; defined with the chain client.
// chain_read_identity_record is in chain/identity.hpp.
void reset_rpc_round(ChainClient& c);

}  // namespace tessary::chain
