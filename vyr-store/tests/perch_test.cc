/*
 * Tests for the helpers that place the data folder and the files under it, all read from
 * environment variables on each call. `home_dir` takes VYR_HOME as given. Otherwise it appends
 * "vyr-core" to LOCALAPPDATA, then to USERPROFILE plus AppData/Local, then to XDG_DATA_HOME, then
 * to HOME plus .local/share. Every identity path is built under that folder. Further cases cover
 * the trimmed machine name, Unicode-aware trimming, reading a single decimal from the epoch file,
 * and the process stopping when no base folder is usable.
 */
#include "vyr/store/perch.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "vyr/testing/temp_home.h"

using namespace vyr;
using vyr::testing::EnvGuard;
using vyr::testing::TempDir;

namespace {

// Handed to `EnvGuard::set`, a null value unsets the variable, whereas "" sets it empty; the cases
// treat these two apart.
constexpr const char* kUnset = nullptr;

class HomeEnv : public ::testing::Test {
 protected:
  // Saves all six variables when the fixture is built and restores them when it is destroyed, so
  // values set by one test never reach another.
  EnvGuard env_{"VYR_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "HOME", "COMPUTERNAME"};

  void set_env(const char* vyr_home, const char* local, const char* profile, const char* xdg,
               const char* home) {
    EnvGuard::set("VYR_HOME", vyr_home);
    EnvGuard::set("LOCALAPPDATA", local);
    EnvGuard::set("USERPROFILE", profile);
    EnvGuard::set("XDG_DATA_HOME", xdg);
    EnvGuard::set("HOME", home);
  }
};

// Each row sets or unsets all five variables through `set_env`, so nothing carries over from the
// previous row.
TEST_F(HomeEnv, ResolvesTheHomeFolderInOrder) {
  struct Case {
    const char *vyr_home, *local, *profile, *xdg, *home;
    const char* expected;
  } cases[] = {
      {"/h", "/l", "/u", "/x", "/home/u", "/h"},
      {" /h ", kUnset, kUnset, kUnset, kUnset, " /h "},  // used untrimmed
      {"", "/l", "/u", kUnset, kUnset, "/l/vyr-core"},   // empty counts as unset
      {"\xff", "/l", kUnset, kUnset, kUnset, "/l/vyr-core"},  // not UTF-8 counts as unset
      {kUnset, "", "/users/a", kUnset, kUnset, "/users/a/AppData/Local/vyr-core"},
      {kUnset, "\xfe", "/users/a", kUnset, kUnset, "/users/a/AppData/Local/vyr-core"},
      {kUnset, kUnset, "", "/x", "/home/u", "AppData/Local/vyr-core"},  // relative
      {kUnset, "/l/", kUnset, kUnset, kUnset, "/l/vyr-core"},  // no doubled separator
      // Off Windows the platform's data folder follows the Windows variables.
      {kUnset, kUnset, kUnset, "/x", "/home/u", "/x/vyr-core"},
      {kUnset, kUnset, "\xff", "/x", "/home/u", "/x/vyr-core"},
      {kUnset, kUnset, kUnset, "rel", "/home/u", "/home/u/.local/share/vyr-core"},
      {kUnset, kUnset, kUnset, "", "/home/u", "/home/u/.local/share/vyr-core"},
      {kUnset, kUnset, kUnset, kUnset, "/home/u", "/home/u/.local/share/vyr-core"},
  };
  for (const auto& c : cases) {
    set_env(c.vyr_home, c.local, c.profile, c.xdg, c.home);
    // Every path helper is checked against the same expected base, so all of them must derive from
    // `home_dir`.
    std::filesystem::path home(c.expected);
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(perch::home_dir(), home);
    EXPECT_EQ(perch::identity_dir(), home / "identity");
    EXPECT_EQ(perch::subnet_path(), home / "identity" / "subnet.json");
    EXPECT_EQ(perch::roster_path(), home / "identity" / "roster.json");
    EXPECT_EQ(perch::epoch_path(), home / "identity" / "epoch");
    EXPECT_EQ(perch::peer_addrs_path(), home / "identity" / "peer-addrs.json");
    EXPECT_EQ(perch::attachment_path(), home / "identity" / "attachment.json");
    EXPECT_EQ(perch::machine_id_path(), home / "identity" / "machine-id");
    EXPECT_EQ(perch::registry_dir(), home / "identity" / "registry");
  }
}

TEST_F(HomeEnv, TrailingSeparatorIsNotDoubled) {
  // The expected text has a single slash after "/h", even though VYR_HOME ends in one.
  set_env("/h/", kUnset, kUnset, kUnset, kUnset);
  EXPECT_EQ(perch::roster_path().string(), "/h/identity/roster.json");
}

TEST_F(HomeEnv, EveryCallReadsTheEnvironmentAnew) {
  set_env("/one", kUnset, kUnset, kUnset, kUnset);
  auto first = perch::roster_path();
  EnvGuard::set("VYR_HOME", "/two");
  // A path already returned does not change with the environment; only a new call sees "/two".
  EXPECT_EQ(first, "/one/identity/roster.json");
  EXPECT_EQ(perch::roster_path(), "/two/identity/roster.json");
}

using HomeEnvDeathTest = HomeEnv;

TEST_F(HomeEnvDeathTest, StopsWhenNoBaseFolderIsUsable) {
  // The "threadsafe" style runs the death check in a freshly started copy of the test program
  // instead of a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With every variable unset no base folder exists, and the message reports a variable that was
  // not found.
  set_env(kUnset, kUnset, kUnset, kUnset, kUnset);
  EXPECT_DEATH(perch::roster_path(),
               "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found");
  // Every variable is present but empty, relative or not UTF-8, and the expected message reports
  // invalid unicode instead.
  set_env("", "", "\xff", "relative", "");
  EXPECT_DEATH(perch::home_dir(),
               "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable was not "
               "valid unicode");
}

// Where COMPUTERNAME is unset (off Windows, as a rule), the host name.
std::optional<std::string> host_name() {
  // Gives the value expected when COMPUTERNAME is unset; a failed `uname` or an empty node name
  // gives no name at all.
  utsname u{};
  if (::uname(&u) != 0 || u.nodename[0] == '\0') return std::nullopt;
  return std::string(u.nodename);
}

// Surrounding white space is trimmed; a value that is blank, empty or not UTF-8 gives no name.
TEST_F(HomeEnv, MachineNameIsTrimmed) {
  struct Case {
    const char* value;
    std::optional<std::string> expected;
  } cases[] = {
      {" HOST-1 \n", "HOST-1"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {kUnset, host_name()},
      {"\xffHOST", std::nullopt},
      {"\xc2\xa0" "box one\xe3\x80\x80\t", "box one"},  // Unicode white space, inner space kept
  };
  for (const auto& c : cases) {
    // The fixture's guard restores COMPUTERNAME after the test.
    EnvGuard::set("COMPUTERNAME", c.value);
    EXPECT_EQ(perch::machine_name(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  // Several kinds of white space are stripped from both ends, while the single inner space stays.
  EXPECT_EQ(perch::trim_unicode(" \t\xc2\x85\xe2\x80\xa8x y\xe3\x80\x80\n"), "x y");
  EXPECT_EQ(perch::trim_unicode("\xe2\x80\x8b"), "\xe2\x80\x8b");  // zero width: not white space
  EXPECT_EQ(perch::trim_unicode(" \xe3\x80\x80 "), "");
  // Broken sequences are kept and stop the trimming, never read past the text.
  EXPECT_EQ(perch::trim_unicode(" \x80\x80\x80\x80\x80 "), "\x80\x80\x80\x80\x80");
  // A multi-byte sequence cut short at the end is kept as is, not read past.
  EXPECT_EQ(perch::trim_unicode("\xe3\x80"), "\xe3\x80");
  EXPECT_EQ(perch::trim_unicode("\x80\xa0x"), "\x80\xa0x");
}

// Accepts ASCII digits with at most one leading '+' and surrounding white space. Anything else
// gives 0: a value past the 64-bit range, a '-', an inner space, a hex prefix, a fraction, empty
// text or invalid bytes. 18446744073709551615 is read in full, and one more falls to 0.
TEST(EpochFile, ReadsOneDecimalOrZero) {
  TempDir dir;
  struct Case {
    const char* text;
    std::uint64_t expected;
  } cases[] = {
      {"42\n", 42},
      {"+42", 42},
      {" 7 ", 7},
      {"\xe2\x80\x83" "9\r\n", 9},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
      {"-1", 0},
      {"4 2", 0},
      {"", 0},
      {"+", 0},
      {"++1", 0},
      {"0x10", 0},
      {"1.0", 0},
      {"\xef\xbc\x91", 0},  // a full-width digit
      {"1\xff", 0},         // not UTF-8
  };
  auto path = dir / "epoch";
  for (const auto& c : cases) {
    vyr::testing::write_text(path, c.text);
    // `load_from` always returns a file object carrying the given path, even when the epoch falls
    // back to 0.
    auto file = perch::EpochFile::load_from(path);
    EXPECT_EQ(file.epoch(), c.expected) << c.text;
    EXPECT_EQ(file.path(), path);
  }
  EXPECT_EQ(perch::EpochFile::load_from(dir / "missing").epoch(), 0u);
  // A folder at the path also reads as epoch 0.
  EXPECT_EQ(perch::EpochFile::load_from(dir.path()).epoch(), 0u);  // a folder
}

TEST(EpochFile, LoadReadsTheHomeFolder) {
  EnvGuard env{"VYR_HOME"};
  TempDir home;
  EnvGuard::set("VYR_HOME", home.path().c_str());
  // The test creates the identity folder itself before writing the epoch file that `load` will
  // read.
  std::filesystem::create_directories(home / "identity");
  vyr::testing::write_text(home.path() / "identity" / "epoch", "3\n");
  EXPECT_EQ(perch::EpochFile::load().epoch(), 3u);
  EXPECT_EQ(perch::EpochFile::load().path(), home.path() / "identity" / "epoch");
}

}  // namespace
