/*
 * Tests the platform layer's file lock and whole-file reading inside a fresh scratch folder per
 * test. The fixture makes the folder with mkdtemp in SetUp and removes it in TearDown, so lock
 * files and written files never carry over from one test to the next. Each failure is checked by
 * comparing the whole failure value, which holds the step that failed and the I/O kind.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"

namespace tessary::platform {
namespace {

class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "platform-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place through templ.data(), so templ then holds the created
    // folder's name; a null return means no folder was made, and the test stops.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override {
    // The error_code overload keeps cleanup from throwing if the folder is already gone or cannot
    // be fully removed.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
};

TEST_F(ScratchFolder, SharedLocksCoexistAndExcludeAnExclusiveOne) {
  const auto path = dir / "ledger.lock";
  // Both shared requests use NoWait, so the second succeeds only if shared locks really coexist
  // rather than queuing.
  auto a = FileLock::acquire(path, LockMode::Shared, LockWait::NoWait, true);
  auto b = FileLock::acquire(path, LockMode::Shared, LockWait::NoWait, true);
  ASSERT_TRUE(a && b);

  auto writer = FileLock::acquire(path, LockMode::Exclusive, LockWait::NoWait, true);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error(), (LockFailure{LockFailure::Step::Lock, IoKind::WouldBlock, true}));

  a->release();
  b->release();
  // Block would hang here if either release had left its lock held, so reaching held() shows both
  // releases took effect.
  auto now = FileLock::acquire(path, LockMode::Exclusive, LockWait::Block, true);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->held());
}

TEST_F(ScratchFolder, LockFileIsOnlyCreatedWhenAsked) {
  // The last argument false forbids creating the file, so the acquire fails at Open with NotFound
  // and no file appears.
  auto missing = FileLock::acquire(dir / "lock", LockMode::Exclusive, LockWait::NoWait, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (LockFailure{LockFailure::Step::Open, IoKind::NotFound, false}));
  EXPECT_FALSE(std::filesystem::exists(dir / "lock"));
}

TEST_F(ScratchFolder, ReadsWholeFilesOfAnySize) {
  // Larger than the first guess when the size is unknown, and a file whose reported size is 0.
  Bytes big(10000);
  // i*7 cut to a byte gives a changing pattern, so a chunk read into the wrong place shows up as a
  // mismatch.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(write_file_atomically(dir, "big", "big.tmp", big));
  auto back = read_whole_file(dir / "big");
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->view().begin(), back->view().end()), big);

  auto proc = read_whole_file("/proc/self/status");
  ASSERT_TRUE(proc);
  EXPECT_GT(proc->size(), 0u);

  auto missing = read_whole_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (ReadFailure{ReadFailure::Step::Open, IoKind::NotFound}));
}

}  // namespace
}  // namespace tessary::platform
