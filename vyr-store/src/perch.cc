#include "vyr/store/perch.h"

#include <unistd.h>

#include <cstdlib>
#include <expected>

#include "vyr/base/error.h"
#include "vyr/base/fs.h"
#include "vyr/base/bytes.h"

namespace vyr::perch {

namespace {

enum class EnvFailure { NotPresent, NotUnicode };

// A variable's value as UTF-8 text. On POSIX the environment holds bytes, so
// a value that is not UTF-8 counts as unusable, as on Windows.
std::expected<std::string, EnvFailure> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::unexpected(EnvFailure::NotPresent);
  std::string_view s(v);
  if (!is_valid_utf8(s)) return std::unexpected(EnvFailure::NotUnicode);
  return std::string(s);
}

std::string_view reason_text(EnvFailure f) {
  return f == EnvFailure::NotPresent ? "environment variable not found"
                                     : "environment variable was not valid unicode";
}

#ifndef _WIN32
// Off Windows the two Windows folder variables are normally absent, so the
// platform's own data folder comes before the stop.
std::optional<std::filesystem::path> platform_data_dir() {
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute())
    return std::filesystem::path(*xdg) / "vyr-core";
  if (auto home = env_text("HOME"); home && !home->empty())
    return std::filesystem::path(*home) / ".local" / "share" / "vyr-core";
  return std::nullopt;
}

// The host name as UTF-8 text.
std::expected<std::string, EnvFailure> host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::unexpected(EnvFailure::NotPresent);
  std::string_view s(buf);
  if (!is_valid_utf8(s)) return std::unexpected(EnvFailure::NotUnicode);
  return std::string(s);
}
#endif

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence of len bytes at p; a broken one
// gives a value that is no white space.
char32_t decode(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0] < 0x80 ? p[0] : 0xFFFD;
  for (std::size_t i = 1; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0xFFFD;
  char32_t c = p[0] & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

std::size_t lead_length(unsigned char b) {
  if (b < 0xC0) return 1;  // ASCII, or a stray continuation byte
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  return 2;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t len = lead_length(s[begin]);
    if (begin + len > end || !is_white_space(decode(s + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (s[start] & 0xC0) == 0x80) --start;
    // A broken sequence is no white space: trimming stops there.
    if (lead_length(s[start]) != end - start || !is_white_space(decode(s + start, end - start)))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::filesystem::path default_home_dir() {
  auto local = env_text("LOCALAPPDATA");
  if (local && !local->empty()) return std::filesystem::path(*local) / "vyr-core";
  // An empty USERPROFILE is taken as it is: a folder relative to the current one.
  auto profile = env_text("USERPROFILE");
  if (profile) return std::filesystem::path(*profile) / "AppData" / "Local" / "vyr-core";
#ifndef _WIN32
  if (auto dir = platform_data_dir()) return *dir;
#endif
  fatal(std::string("LOCALAPPDATA or USERPROFILE must be set on Windows: ") +
        std::string(reason_text(profile.error())));
}

std::filesystem::path home_dir() {
  if (auto home = env_text("VYR_HOME"); home && !home->empty()) return *home;
  return default_home_dir();
}

std::filesystem::path identity_dir() { return home_dir() / "identity"; }
std::filesystem::path subnet_path() { return identity_dir() / "subnet.json"; }
std::filesystem::path roster_path() { return identity_dir() / "roster.json"; }
std::filesystem::path epoch_path() { return identity_dir() / "epoch"; }
std::filesystem::path peer_addrs_path() { return identity_dir() / "peer-addrs.json"; }
std::filesystem::path attachment_path() { return identity_dir() / "attachment.json"; }
std::filesystem::path machine_id_path() { return identity_dir() / "machine-id"; }
std::filesystem::path registry_dir() { return identity_dir() / "registry"; }

std::optional<std::string> machine_name() {
  auto name = env_text("COMPUTERNAME");
#ifndef _WIN32
  // Off Windows COMPUTERNAME is normally absent: the host name stands in.
  if (!name && name.error() == EnvFailure::NotPresent) name = host_name();
#endif
  if (!name) return std::nullopt;
  std::string_view trimmed = trim_unicode(*name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint64_t> parse_epoch_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

EpochFile EpochFile::load() { return load_from(epoch_path()); }

std::uint64_t EpochFile::parse(std::string_view text) {
  if (!is_valid_utf8(text)) return 0;
  return parse_epoch_text(trim_unicode(text)).value_or(0);
}

EpochFile EpochFile::load_from(const std::filesystem::path& path) {
  auto text = fs::read_utf8_file(path);
  return EpochFile(path, text ? parse(*text) : 0);
}

}  // namespace vyr::perch
