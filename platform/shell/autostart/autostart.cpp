#include "platform/shell/autostart/autostart.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

namespace vumo::shell {

namespace fs = std::filesystem;

Autostart::Autostart(fs::path config_dir, std::string app_name, std::string executable)
    : file_(config_dir / "autostart" / (app_name + ".desktop")),
      app_name_(std::move(app_name)),
      executable_(std::move(executable)) {}

std::expected<Autostart, std::string> Autostart::for_user(std::string app_name, std::string executable) {
  if (const char* config = ::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    return Autostart(config, std::move(app_name), std::move(executable));
  }
  if (const char* home = ::getenv("HOME"); home && *home == '/') {
    return Autostart(fs::path(home) / ".config", std::move(app_name), std::move(executable));
  }
  return std::unexpected("neither XDG_CONFIG_HOME nor HOME is set");
}

std::string desktop_exec_value(std::string_view program) {
  // Inside the double quotes of an Exec argument, ", `, $ and \ take a
  // backslash; the string value then escapes every backslash once more, and
  // % is doubled because Exec treats it as a field code.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else if (c == '%') value += "%%";
    else value += c;
  }
  return value;
}

std::expected<void, std::string> Autostart::enable() const {
  for (char c : executable_ + app_name_) {
    if (c == '\n' || c == '\r') return std::unexpected("line breaks cannot go into an autostart entry");
  }
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + file_.parent_path().string() + ": " + ec.message());
  const fs::path temp = file_.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Version=1.0\n"
        << "Name=" << app_name_ << "\n"
        << "Comment=" << app_name_ << " startup script\n"
        << "Exec=" << desktop_exec_value(executable_) << "\n"
        << "StartupNotify=false\n"
        << "Terminal=false\n";
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return std::unexpected("cannot write " + temp.string());
    }
  }
  fs::rename(temp, file_, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected("cannot install " + file_.string() + ": " + ec.message());
  }
  return {};
}

std::expected<void, std::string> Autostart::disable() const {
  std::error_code ec;
  fs::remove(file_, ec);
  if (ec) return std::unexpected("cannot remove " + file_.string() + ": " + ec.message());
  return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  std::error_code ec;
  const bool exists = fs::exists(file_, ec);
  if (ec) return std::unexpected("cannot inspect " + file_.string() + ": " + ec.message());
  return exists;
}

}  // namespace vumo::shell
