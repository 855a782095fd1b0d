// A temporary home folder made current through VYR_HOME for a test's
// duration, on top of the store tests' helpers.
#pragma once

#include <string_view>

#include "../../vyr-store/tests/store_fixture.h"

namespace vyr::testing {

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
