// Start at login through an XDG autostart entry: enabling writes
// "<config>/autostart/<name>.desktop" that starts the program with no
// arguments; disabling removes it.
//
// Any thread; calls on one manager from several threads are not ordered.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vumo::shell {

class Autostart {
 public:
  // `config_dir` is the user's configuration folder (XDG_CONFIG_HOME).
  Autostart(std::filesystem::path config_dir, std::string app_name, std::string executable);
  // The folder from XDG_CONFIG_HOME, else HOME/.config.
  static std::expected<Autostart, std::string> for_user(std::string app_name, std::string executable);

  std::expected<void, std::string> enable() const;
  std::expected<void, std::string> disable() const;  // succeeds when already off
  std::expected<bool, std::string> is_enabled() const;
  const std::filesystem::path& entry_file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::string app_name_;
  std::string executable_;
};

// The Exec value for one program path, quoted and escaped as desktop entries
// require.
std::string desktop_exec_value(std::string_view program);

}  // namespace vumo::shell
