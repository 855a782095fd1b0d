/*
 * Derives a machine identifier that stays the same across runs. The source is the MachineGuid
 * registry value on Windows; otherwise, or when that value is missing, it is a fallback file that
 * holds a generated public key in hex. The source is trimmed, prefixed and hashed to SHA-256 hex.
 * Registry text arrives as UTF-16 and is decoded lossily.
 */
#include "vyr/daemon/machineid.h"

#include <algorithm>

#include "vyr/base/fs.h"
#include "vyr/daemon/release.h"
#include "vyr/proto/identity.h"
#include "vyr/store/atomic.h"
#include "vyr/store/perch.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vyr::machineid {

namespace {

constexpr std::size_t kGuidUnits = 128;

// Emits 1 to 4 UTF-8 bytes by range; for example U+00E9 gives 0xC3 (0xC0|3) then 0xA9 (0x80|0x29).
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf16_to_utf8_lossy(std::span<const char16_t> units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: 0xD83D, 0xDE00 gives 0x10000 + (0x3D<<10) + 0x200 = 0x1F600.
      put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put_utf8(out, 0xFFFD);
    } else {
      put_utf8(out, u);
    }
  }
  return out;
}

std::optional<std::string> non_blank(std::string_view s) {
  std::string_view t = perch::trim_unicode(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<std::string> guid_from_reg_value(std::span<const char16_t> buffer,
                                               std::uint32_t size_bytes) {
  // size_bytes includes the trailing NUL: 74 bytes give 37 units, which is 36 after dropping the
  // NUL. The count is then clamped to the buffer size and kGuidUnits.
  std::size_t units = size_bytes / 2;
  if (units > 0) --units;  // the terminating NUL
  units = std::min({units, kGuidUnits, buffer.size()});
  return non_blank(utf16_to_utf8_lossy(buffer.first(units)));
}

#ifdef _WIN32
std::optional<std::string> read_machine_guid() {
  wchar_t buf[kGuidUnits];
  DWORD size = sizeof buf;
  LSTATUS st = RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography",
                            L"MachineGuid", RRF_RT_REG_SZ, nullptr, buf, &size);
  if (st != ERROR_SUCCESS) return std::nullopt;
  return guid_from_reg_value({reinterpret_cast<const char16_t*>(buf), kGuidUnits},
                             static_cast<std::uint32_t>(size));
}
#else
// No Windows registry here: the fallback file is the source.
std::optional<std::string> read_machine_guid() { return std::nullopt; }
#endif

std::optional<std::string> machine_id() {
  auto source = read_machine_guid();
  // The file is consulted only when the registry yields nothing.
  if (!source) source = fallback_machine_id();
  if (!source) return std::nullopt;
  return hash_machine_guid(*source);
}

std::optional<std::string> fallback_machine_id() { return fallback_machine_id_at(perch::machine_id_path()); }

std::optional<std::string> fallback_machine_id_at(const std::filesystem::path& path) {
  if (auto text = fs::read_utf8_file(path)) {
    // A blank or whitespace-only file counts as absent and gets overwritten with a fresh value
    // below.
    if (auto value = non_blank(*text)) return value;
  }
  std::string fresh = identity::NodeIdentity::generate().public_key().to_hex();
  (void)fs::create_dir_all(path.parent_path());
  // An id that could not be persisted is not returned, so a later call never sees a different
  // value.
  if (!atomic::replace_file_atomically(path, as_bytes(fresh))) return std::nullopt;
  return fresh;
}

std::string hash_machine_guid(std::string_view source) {
  std::string input = "vyr-machine-id:";
  // Trimming here means surrounding whitespace in the source does not change the hash.
  input += perch::trim_unicode(source);
  return release::sha256_hex(as_bytes(input));
}

}  // namespace vyr::machineid
