/*
 * Each test gets a directory named after the process id, the suite and the test. SetUp clears and
 * recreates it, and TearDown deletes it. `write` fills it during the test.
 */
#pragma once
// A fresh temporary directory per test, removed afterwards, with a helper that
// writes files into it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

class TempDir : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("quorvex-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());

  void SetUp() override {
    // Clears a same-named directory left by an earlier process with this pid, so the test starts
    // empty.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner full rights back on a "locked" subdirectory a test may have closed, so
    // remove_all can enter it. Errors, such as no such entry, are ignored.
    std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir, ec);
  }

  // Writes `bytes` to dir / rel, creating parent directories.
  std::filesystem::path write(const std::filesystem::path& rel, std::string_view bytes) {
    const std::filesystem::path p = dir / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the path is returned.
    std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return p;
  }
  std::filesystem::path write(const std::filesystem::path& rel, const std::vector<uint8_t>& bytes) {
    return write(rel, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};
