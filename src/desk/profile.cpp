// Opening the profile, the session view, creating a profile and starting over.
#include <fmt/format.h>

#include <array>

#include "chain/file_ledger.hpp"
#include "chain/identity_directory.hpp"
#include "chain/services.hpp"
#include "core/base58.hpp"
#include "core/device.hpp"
#include "crypto/payer.hpp"
#include "platform/file_lock.hpp"
#include "src/desk/desk_state.hpp"
#include "src/desk/ledger_select.hpp"
#include "src/desk/plain_files.hpp"
#include "src/desk/text.hpp"
#include "store/profile_error_text.hpp"
#include "store/profile_store.hpp"
#include "store/sealed_file.hpp"

namespace tessary::desk {
namespace {

using store::StoreError;

// Shown when the desktop-format marker is missing or differs from kDesktopFormat. It is recorded
// with the problem "old_build", one of the two problems desk_start_over accepts.
constexpr std::string_view kOldBuild =
    "This profile was made by an earlier preview build. Messages changed format since then, so its chats cannot "
    "reach people on this version.";

// A failure split into the sentence the page shows and an optional short problem word. The word is
// absent when there is no store error, or when the store kind is not one of those listed below.
struct Classified {
  std::string sentence;
  std::optional<std::string> problem;
};

// Only store errors can get a problem word, and several kinds share one: Rejected, UnknownVersion
// and SealedOpen all become "unreadable". Other engine errors keep the engine's own text and get
// no word.
Classified classify_open_error(const engine::EngineError& error) {
  const StoreError* s = error.store();
  if (s == nullptr) return {engine::to_string(error), std::nullopt};
  std::optional<std::string> problem;
  switch (s->kind) {
    case StoreError::Kind::InUse: problem = "in_use"; break;
    case StoreError::Kind::Rejected:
    case StoreError::Kind::UnknownVersion:
    case StoreError::Kind::SealedOpen: problem = "unreadable"; break;
    case StoreError::Kind::NoKeyStore:
    case StoreError::Kind::CredentialStore: problem = "no_key_store"; break;
    case StoreError::Kind::KeyLost: problem = "key_lost"; break;
    case StoreError::Kind::KeeperMismatch: problem = "protection"; break;
    default: break;
  }
  return {store::profile_error_text(*s), std::move(problem)};
}

std::string engine_text(const engine::EngineError& e) {
  if (const auto* s = e.store()) return store::profile_error_text(*s);
  return engine::to_string(e);
}

// True only when the marker reads exactly kDesktopFormat after Unicode white space is trimmed, so
// " 2\n" passes and "1" does not. A missing or unreadable file counts as not current.
bool format_is_current(const std::filesystem::path& folder) {
  const auto text = read_plain_file(folder / kFormatFile);
  return text && trim_space(*text) == kDesktopFormat;
}

// Creation writes `address` last, so a folder with the format marker and both devnet keys but no
// `address` was cut short just before it: finish that write.
void rebuild_address(const DeskState& state, const LaunchConfig& config) {
  const auto& folder = config.profile_dir;
  // With the wallet key pair variable set, nothing is rebuilt. The caller then still finds no
  // address and stops without recording an error.
  if (state.env().has_value(kWalletKeypairVariable)) return;
  if (!format_is_current(folder)) return;
  if (!entry_exists(folder / "devnet-wallet-key.sealed") || !entry_exists(folder / "devnet-payer-key.sealed")) return;
  // The wallet comes from the saved state: a profile made with a wallet key pair file keeps an
  // unused devnet wallet key beside it, which is not its wallet.
  auto opened = store::open_state(folder, config.key_store, state.options.engine.store);
  // Failures to open the state or to write the file are dropped here. The caller looks up address
  // again and treats its absence as no profile.
  if (!opened) return;
  (void)write_plain_file(folder, kAddressFile, core::base58_encode(opened->records.wallet));
}

// `address` alone is looked up strictly: a folder this program may not search must not pass for
// one without a profile, where creation would then refuse it for a reason that is not the real one.
Result<bool, std::string> address_present(const DeskState& state, const std::filesystem::path& folder) {
  auto found = look_up_entry(folder / kAddressFile, *state.options.engine.store.files);
  if (!found) return unexpected(io_text("looking up the profile's address", found.error()));
  return *found;
}

// Sets both fields together, so a call without a problem also clears any word left over from an
// earlier failure.
void record(DeskState& state, std::string text, std::optional<std::string> problem = std::nullopt) {
  state.open_error = std::move(text);
  state.open_problem = std::move(problem);
}

std::uint64_t wall_seconds(const Clock& clock) {
  const auto s = clock.wall_seconds();
  // A clock set before the epoch gives 0 rather than a wrapped, huge unsigned number in the aside
  // name.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The folder as a sibling: its last name, the tag and the seconds.
std::filesystem::path aside_path(const std::filesystem::path& folder, std::string_view tag, const Clock& clock) {
  std::filesystem::path p = folder;
  while (p.has_parent_path() && !p.has_filename() && p != p.root_path()) p = p.parent_path();
  const auto name = last_component(folder.native());
  // An absent last name falls back to "profile". For "/data/prof", tag "-unfinished-" and 1700
  // seconds, the result is "/data/prof-unfinished-1700".
  return p.parent_path() / fmt::format("{}{}{}", name ? lossy_utf8(*name) : "profile", tag, wall_seconds(clock));
}

IoKind rename_kind(const std::error_code& ec) { return io_kind_from_errno(ec.value()); }

// Names accepted as leftovers of an unfinished profile: the eight fixed names, plus anything
// ending in .sealed or .tmp.
bool is_profile_file_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {"lock",         "profile",        "state.bin",
                                                             "local.key",    "started-here",   "unsent-notices",
                                                             "starter-funds", "desktop-format"};
  for (const auto n : kNames)
    if (name == n) return true;
  return name.ends_with(".sealed") || name.ends_with(".tmp");
}

// Two fresh 32-byte seeds, made only for an identity source with a chain. They are stored as the
// profile's devnet wallet and fee-payer keys.
struct DevnetSeeds {
  SecretArray<32> wallet;
  SecretArray<32> payer;
};

// Stores the devnet keys first when seeds exist, then the format marker, then address last. Any
// failure before address leaves a folder that prepare_profile_folder treats as unfinished and sets
// aside.
Status<std::string> write_profile_files(const std::optional<DevnetSeeds>& seeds, const LaunchConfig& config,
                                        const chain::Address& wallet, platform::FileOps& ops) {
  const auto& folder = config.profile_dir;
  if (seeds) {
    if (auto s = store::store_devnet_key(folder, store::DevnetKeyKind::Wallet, seeds->wallet, config.key_store); !s)
      return unexpected(s.error());
    if (auto s = store::store_devnet_key(folder, store::DevnetKeyKind::FeePayer, seeds->payer, config.key_store); !s)
      return unexpected(s.error());
  }
  if (auto w = write_plain_file(folder, kFormatFile, kDesktopFormat, ops); !w)
    return unexpected(io_text("writing the profile's format", w.error()));
  if (auto w = write_plain_file(folder, kAddressFile, core::base58_encode(wallet), ops); !w)
    return unexpected(io_text("writing the address", w.error()));
  return {};
}

// Each failure records its text and returns with no engine kept. Only full success fills
// profile_engine, time_ledger and identity_source and clears open_error.
void open_profile_steps(DeskState& state) {
  const LaunchConfig* current = state.launch_config();
  if (current == nullptr) return;
  const LaunchConfig config = *current;
  const auto& folder = config.profile_dir;

  const auto present = address_present(state, folder);
  if (!present) return record(state, present.error());
  // With no address, first try to finish a creation cut short. If address is still absent, return
  // without recording, because a folder without a profile is not an error here.
  if (!*present) {
    rebuild_address(state, config);
    if (const auto rebuilt = address_present(state, folder); !rebuilt || !*rebuilt) return;
  }
  // Checked only once address is known to exist, so an old folder reports "old_build" rather than
  // looking empty.
  if (!format_is_current(folder)) return record(state, std::string(kOldBuild), "old_build");

  // Proves the profile record and its key are there before anything else is opened.
  if (auto check = store::read_sealed_file(folder, "key-check", config.key_store);
      !check && check.error().kind != StoreError::Kind::NoSealedFile) {
    // A missing key-check file is passed over. Any other failure is classified the same way as an
    // engine failure, so it gets the same problem words.
    auto c = classify_open_error(engine::EngineError(check.error()));
    return record(state, std::move(c.sentence), std::move(c.problem));
  }

  auto identities = open_identity_source(config.ledger_spec, config.identities_dir, state.env());
  if (!identities) return record(state, identities.error());
  tune_clients(state, *identities);

  // The address must be valid UTF-8. A failed read is reported as "no profile in this folder",
  // even though the lookup above found the entry.
  const auto address_text = read_plain_file(folder / kAddressFile, /*utf8=*/true);
  if (!address_text) return record(state, "no profile in this folder");
  const auto wallet = parse_solana_address(trim_space(*address_text));
  if (!wallet) return record(state, wallet.error());

  // Two separate handles are opened with the same arguments. Both go to the engine, and a copy of
  // the first is kept as the time ledger.
  auto one = open_profile_ledger(config.ledger_spec, *wallet, config, *wallet, state.env(), *state.options.clock);
  if (!one) return record(state, one.error());
  auto two = open_profile_ledger(config.ledger_spec, *wallet, config, *wallet, state.env(), *state.options.clock);
  if (!two) return record(state, two.error());
  tune_clients(state, *one);
  tune_clients(state, *two);

  // Copied before open_engine takes both handles by move.
  chain::LedgerHandle time_ledger = *one;
  auto opened = engine::open_engine(folder, config.key_store, std::move(*one), std::move(*two), *identities,
                                    state.options.engine);
  if (!opened) {
    auto c = classify_open_error(opened.error());
    return record(state, std::move(c.sentence), std::move(c.problem));
  }
  // The state is filled only after the engine has opened, so every earlier return leaves these
  // members as they were.
  state.profile_engine.emplace(std::move(*opened));
  state.time_ledger.emplace(std::move(time_ledger));
  state.identity_source.emplace(std::move(*identities));
  state.open_error.reset();
}

}  // namespace

// An exception here must not end the engine thread: the page is told why, and the next `session`
// tries again.
void open_desk_profile(DeskState& state) {
  std::string what;
  try {
    return open_profile_steps(state);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // Clears whatever the steps had set, so a failed attempt leaves no half-filled profile state
  // behind.
  state.profile_engine.reset();
  state.time_ledger.reset();
  state.identity_source.reset();
  record(state, fmt::format("an unexpected failure: {}", what));
}

SessionView desk_session(DeskState& state) {
  // The open happens lazily. Every session call that has a config but no engine retries it, so a
  // problem that has been put right clears on the next request.
  if (!state.profile_engine && state.launch_config() != nullptr) open_desk_profile(state);

  SessionView v;
  const LaunchConfig* config = state.launch_config();
  if (config == nullptr) {
    v.ledger = "file";
    v.network = "file";
    v.keys = "file";
    // The code dereferences config_error here, so it must be set whenever there is no launch
    // config.
    v.config_error = *state.config_error();
  } else {
    const auto name = last_component(config->profile_dir.native());
    v.profile_name = name ? lossy_utf8(*name) : std::string();
    v.ledger = config->ledger_spec.is_rpc() ? "rpc" : "file";
    v.network = std::string(network_name(config->ledger_spec));
    if (!config->ledger_spec.is_rpc()) v.keys = "file";
    else if (state.env().has_value(kWalletKeypairVariable)) v.keys = "override";
    else v.keys = "app";
  }
  if (state.profile_engine) {
    v.me = MeView{core::base58_encode(state.profile_engine->wallet()),
                  core::base58_encode(state.profile_engine->device_key())};
  } else if (v.keys == "override") {
    auto pair = read_env_keypair(kWalletKeypairVariable, "wallet", state.env());
    if (pair) v.wallet = core::base58_encode(pair->public_key());
    else v.wallet_error = pair.error();
  }
  v.open_error = state.open_error;
  // open_problem is passed on only together with an error, so a leftover word never shows without
  // its sentence.
  if (state.open_error) v.open_problem = state.open_problem;
  return v;
}

// Readies the folder for creation. A path that is not a directory, an empty folder, or one holding
// address returns success and is left untouched. Otherwise every entry must be a regular file with
// a profile name, and the folder is then renamed aside as unfinished.
Status<std::string> prepare_profile_folder(const std::filesystem::path& folder, const Clock& clock) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return {};
  if (std::filesystem::is_empty(folder, ec) && !ec) return {};
  if (entry_exists(folder / kAddressFile)) return {};

  const std::string foreign =
      fmt::format("{} holds files that are not part of a profile. Choose an empty folder for the profile.",
                  folder.native());
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return unexpected(foreign);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    // Symbolic links, subfolders and unknown names all mark the folder as foreign, so the move
    // happens only when every entry has a profile file name.
    if (ec || !std::filesystem::is_regular_file(status) || !is_profile_file_name(it->path().filename().native()))
      return unexpected(foreign);
  }
  if (ec) return unexpected(foreign);

  // A no-wait exclusive lock on the existing lock file tests whether another process holds the
  // profile. With create false, a missing lock file is not made.
  auto lock = platform::FileLock::acquire(folder / "lock", platform::LockMode::Exclusive, platform::LockWait::NoWait,
                                          /*create=*/false);
  // Only a failure at the lock step counts as in use. Any other failure to acquire the lock does
  // not stop the move.
  if (!lock && lock.error().step == platform::LockFailure::Step::Lock)
    return unexpected(store::profile_error_text(StoreError::make(StoreError::Kind::InUse)));
  // Released at once, because it only tested whether the folder was in use.
  if (lock) lock->release();

  // A rename within the same parent, so the old files stay on disk under the new name and the
  // original path is free afterwards.
  std::filesystem::rename(folder, aside_path(folder, "-unfinished-", clock), ec);
  if (ec) return unexpected(io_text("moving an unfinished profile aside", rename_kind(ec)));
  return {};
}

Result<SessionView, std::string> desk_create_profile(DeskState& state) {
  // Creation needs no open engine, a valid config, and a folder whose address lookup succeeds and
  // finds nothing.
  if (state.profile_engine) return unexpected(std::string("a profile is already open"));
  if (const auto* error = state.config_error()) return unexpected(*error);
  const LaunchConfig config = *state.launch_config();
  const auto& folder = config.profile_dir;
  const Env& env = state.env();
  const auto present = address_present(state, folder);
  if (!present) return unexpected(present.error());
  if (*present) return unexpected(std::string("this folder already holds a profile"));

  auto identities = open_identity_source(config.ledger_spec, config.identities_dir, env);
  if (!identities) return unexpected(identities.error());
  tune_clients(state, *identities);

  std::optional<DevnetSeeds> seeds;
  chain::Address wallet{};
  // An identity source with a chain gets two fresh seeds, and load_profile_key may still prefer
  // key pair files named in the environment. Otherwise the wallet address is only the public half
  // of a new device key pair.
  if (identities->chain() != nullptr) {
    auto wallet_seed = crypto::new_payer_seed(*state.options.engine.rng);
    if (!wallet_seed) return unexpected(crypto::format_payer_key_error(wallet_seed.error()));
    auto payer_seed = crypto::new_payer_seed(*state.options.engine.rng);
    if (!payer_seed) return unexpected(crypto::format_payer_key_error(payer_seed.error()));
    seeds.emplace(DevnetSeeds{*wallet_seed, *payer_seed});
    auto wallet_pair = load_profile_key(KeyRole::Wallet, config, &seeds->wallet, env);
    if (!wallet_pair) return unexpected(wallet_pair.error());
    auto payer_pair = load_profile_key(KeyRole::FeePayer, config, &seeds->payer, env);
    if (!payer_pair) return unexpected(payer_pair.error());
    // Both keys may come from environment files, and those files could name the same pair.
    if (wallet_pair->public_key() == payer_pair->public_key())
      return unexpected(std::string("the wallet and the fee payer must be two different keys"));
    wallet = wallet_pair->public_key();
  } else {
    auto pair = core::generate_device_key_pair(*state.options.engine.rng);
    if (!pair) return unexpected(core::to_string(pair.error()));
    wallet = pair->public_key;  // the private half is wiped as the pair goes
  }

  state.progress->set("keys");
  ProgressGuard guard{*state.progress};

  // Null when no seeds were made, which is when the identity source has no chain.
  const SecretArray<32>* payer_seed = seeds ? &seeds->payer : nullptr;
  auto one = create_profile_ledger(config.ledger_spec, wallet, config, payer_seed, env, *state.options.clock);
  if (!one) return unexpected(one.error());
  auto two = create_profile_ledger(config.ledger_spec, wallet, config, payer_seed, env, *state.options.clock);
  if (!two) return unexpected(two.error());
  tune_clients(state, *one);
  tune_clients(state, *two);
  // The slot is read up front so that a failure stops creation before the folder is touched. The
  // slot later becomes the device's added slot in a file identity directory.
  const auto slot = chain::current_slot(*one);
  if (!slot) return unexpected(slot.error().text());
  chain::LedgerHandle time_ledger = *one;

  // The folder is prepared only once the keys, ledgers and slot are in hand, so any failure above
  // leaves existing files where they are.
  if (auto prepared = prepare_profile_folder(folder, *state.options.clock); !prepared)
    return unexpected(prepared.error());

  auto created = engine::create_engine(folder, config.key_store, wallet, std::move(*one), std::move(*two), *identities,
                                       state.options.engine);
  if (!created) return unexpected(engine_text(created.error()));
  // Held in an optional so it can be dropped if writing the files below fails.
  std::optional<engine::Engine> made(std::move(*created));

  // The device goes into the record before `address` is written: a failure here leaves an
  // unfinished profile, which the next creation sets aside, not a finished one without its device.
  if (const auto* directory = identities->directory()) {
    if (auto added = chain::file_add_device(*directory, wallet, made->device_key(), *slot); !added)
      return unexpected(added.error().text());
  }

  // A failure here leaves files without address, which marks the folder as an unfinished profile.
  if (auto written = write_profile_files(seeds, config, wallet, *state.options.engine.store.files); !written) {
    made.reset();  // releases the profile lock before the folder is looked at again
    // Once the engine is gone, the same folder is set aside at once. The reply joins both errors
    // if the move fails too.
    auto moved = prepare_profile_folder(folder, *state.options.clock);
    if (!moved) return unexpected(fmt::format("{}; {}", written.error(), moved.error()));
    return unexpected(written.error());
  }

  // Only now does the state take the engine, the time ledger and the identity source.
  state.profile_engine = std::move(made);
  state.time_ledger.emplace(std::move(time_ledger));
  state.identity_source.emplace(std::move(*identities));
  state.open_error.reset();
  // On success the progress step is cleared before the session view is built.
  state.progress->set(std::nullopt);
  return desk_session(state);
}

// Moves an unopenable folder aside. This is allowed only when the last open failed with key_lost
// or old_build and no engine is open.
Result<SessionView, std::string> desk_start_over(DeskState& state) {
  if (!state.open_error || state.profile_engine ||
      (state.open_problem != "key_lost" && state.open_problem != "old_build"))
    return unexpected(std::string("a new profile is offered only when this one's key is lost or it is from an earlier build"));
  if (const auto* error = state.config_error()) return unexpected(*error);
  const auto& folder = state.launch_config()->profile_dir;
  std::error_code ec;
  // After the rename the path no longer exists. desk_session's retry then finds no address and
  // returns without recording, so the view carries no open error.
  std::filesystem::rename(folder, aside_path(folder, "-unopenable-", *state.options.clock), ec);
  if (ec) return unexpected(io_text("moving the old profile aside", rename_kind(ec)));
  state.open_error.reset();
  return desk_session(state);
}

}  // namespace tessary::desk
