// Small helpers of the store tests: a temporary folder, whole-file text and
// an environment that each test sets and that is restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vyr/base/fs.h"

namespace vyr::testing {

// A write step that takes `room` bytes and then fails as a full disk does.
inline fs::WriteStep disk_full_after(std::size_t room) {
  return [room](int fd, ByteView chunk) mutable -> IoResult<std::size_t> {
    if (room == 0) return std::unexpected(IoError::from_os(ENOSPC));
    auto n = fs::os_write(fd, chunk.first(std::min(room, chunk.size())));
    if (n) room -= *n;
    return n;
  };
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vyr-store-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Saves the named variables and restores them when it goes.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = ::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) set(n.c_str(), v ? v->c_str() : nullptr);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // nullptr unsets the variable.
  static void set(const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Points VYR_HOME at a temporary folder for the test's lifetime.
class HomeFixture : public ::testing::Test {
 protected:
  EnvGuard env_{"VYR_HOME"};
  TempDir home_;
  void SetUp() override { EnvGuard::set("VYR_HOME", home_.path().c_str()); }
};

}  // namespace vyr::testing
