// Temporary folders and homes: a folder removed with its contents at the end
// of the test, whole-file text, a write step that runs out of room,
// environment variables restored afterwards, and a home folder made current
// through VYR_HOME.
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
#include <string_view>
#include <utility>
#include <vector>

#include "vyr/base/fs.h"

namespace vyr::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vyr-test-XXXXXX").string();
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

// A write step that takes `room` bytes and then fails as a full disk does.
inline fs::WriteStep disk_full_after(std::size_t room) {
  return [room](int fd, ByteView chunk) mutable -> IoResult<std::size_t> {
    if (room == 0) return std::unexpected(IoError::from_os(ENOSPC));
    auto n = fs::os_write(fd, chunk.first(std::min(room, chunk.size())));
    if (n) room -= *n;
    return n;
  };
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

// A temporary home folder made current through VYR_HOME for the object's
// lifetime.
class TempHome {
 public:
  TempHome() { EnvGuard::set("VYR_HOME", dir_.path().c_str()); }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path identity() const { return dir_.path() / "identity"; }
  // Writes a file below the identity folder, creating its folders.
  void write(const std::filesystem::path& rel, std::string_view text) const {
    auto p = identity() / rel;
    std::filesystem::create_directories(p.parent_path());
    write_text(p, std::string(text));
  }

 private:
  EnvGuard env_{"VYR_HOME"};
  TempDir dir_;
};

}  // namespace vyr::testing
