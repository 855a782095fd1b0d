// The home folder, chosen from the environment, and the paths of the node
// files in its "identity" folder. Nothing is cached: every call reads the
// environment anew.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::perch {

// VYR_HOME when set, valid UTF-8 and not empty; otherwise default_home_dir().
std::filesystem::path home_dir();
// LOCALAPPDATA\vyr-core, else USERPROFILE\AppData\Local\vyr-core; off
// Windows then the platform's data folder; otherwise the process stops.
std::filesystem::path default_home_dir();

std::filesystem::path identity_dir();
std::filesystem::path subnet_path();
std::filesystem::path roster_path();
std::filesystem::path epoch_path();
std::filesystem::path peer_addrs_path();
std::filesystem::path attachment_path();
std::filesystem::path machine_id_path();
// The folder of the subnets' registry files.
std::filesystem::path registry_dir();

// COMPUTERNAME trimmed of white space; none when not UTF-8 or blank. Off
// Windows an unset COMPUTERNAME gives the host name, under the same rules.
std::optional<std::string> machine_name();

// Text with Unicode white space removed from both ends (UTF-8 in and out).
std::string_view trim_unicode(std::string_view text);

// The epoch file as read: every failure reads as epoch 0.
class EpochFile {
 public:
  EpochFile(std::filesystem::path path, std::uint64_t epoch)
      : path_(std::move(path)), epoch_(epoch) {}

  static EpochFile load();
  static EpochFile load_from(const std::filesystem::path& path);
  // The epoch a file with these bytes holds: 0 unless they are UTF-8 text of
  // one number (parse_epoch_text) with white space around it.
  static std::uint64_t parse(std::string_view text);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t epoch() const { return epoch_; }

 private:
  std::filesystem::path path_;
  std::uint64_t epoch_;
};

// An unsigned decimal of at most u64 range, optionally after one '+'.
std::optional<std::uint64_t> parse_epoch_text(std::string_view text);

}  // namespace vyr::perch
