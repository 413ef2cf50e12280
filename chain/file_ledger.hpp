#pragma once
// The file ledger: a folder that imitates the chain. Slots of 400 ms from `genesis`, an append-only
// journal `ledger.log`, and `ledger.lock` (shared to read, exclusive to open or post).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "chain/ledger.hpp"
#include "platform/file_lock.hpp"

namespace tessary::chain {

inline constexpr std::uint64_t kSlotMillis = 400;

// One transaction of the journal.
struct JournalRecord {
  std::uint64_t slot = 0;
  Signature signature{};
  Address poster{};
  std::uint64_t block_time = 0;  // whole seconds since the UNIX epoch
  std::vector<PostInstruction> instructions;
  bool operator==(const JournalRecord&) const = default;
};

// Creates the folder, `ledger.lock` and `genesis` the first time; reads `genesis` afterwards.
Result<FileLedger, LedgerError> open_file_ledger(const std::filesystem::path& dir, const Address& poster,
                                                 const Clock& clock = system_clock(),
                                                 platform::FileOps& ops = platform::system_file_ops());

Result<std::uint64_t, LedgerError> file_current_slot(const FileLedger& l);
Result<std::optional<std::int64_t>, LedgerError> file_block_time(const FileLedger& l, std::uint64_t slot);
Result<PostReceipt, LedgerError> file_post(const FileLedger& l, const std::vector<PostInstruction>& instructions);
Result<TagPage, LedgerError> file_list_posts_at_tag(const FileLedger& l, const Address& tag,
                                                    const std::optional<Pos>& cursor, std::uint64_t limit);
Result<FetchResult, LedgerError> file_fetch_transaction(const FileLedger& l, const Address& tag,
                                                        const Signature& signature);
Result<std::vector<TagSignature>, LedgerError> file_list_signatures_at_tag(const FileLedger& l,
                                                                           const Address& tag,
                                                                           std::uint64_t limit);

// Opens (creating) the lock file and waits for a whole-file lock: "opening the ledger lock",
// "locking the ledger". The identity folder locks `identities.lock` the same way.
Result<platform::FileLock, LedgerError> lock_ledger(const std::filesystem::path& lock_path, platform::LockMode mode,
                                                   platform::FileOps& ops = platform::system_file_ops());

// The length-prefixed encoding of one record.
Result<Bytes, LedgerError> encode_journal_record(const JournalRecord& r);
// Parses a whole journal; one damaged record fails it all.
Result<std::vector<JournalRecord>, LedgerError> parse_journal(BytesView bytes);
// The journal of a folder (empty when `ledger.log` does not exist). Takes no lock.
Result<std::vector<JournalRecord>, LedgerError> read_journal(const std::filesystem::path& dir,
                                                             platform::FileOps& ops = platform::system_file_ops());

// Slot clock and the made signature of a slot.
std::uint64_t clock_slot(std::uint64_t genesis_ms, std::uint64_t now_ms);
std::uint64_t slot_block_time(std::uint64_t genesis_ms, std::uint64_t slot);
Signature file_signature(std::uint64_t slot);

// The page rule shared by the back ends: posts sorted in position order, cut so that no slot is
// split and the first transaction is always kept.
TagPage cut_tag_page(std::vector<LedgerPost> posts, const std::optional<Pos>& cursor, std::uint64_t limit);

}  // namespace tessary::chain
