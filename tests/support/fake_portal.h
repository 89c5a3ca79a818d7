// A stand-in for the XDG desktop portal's Settings interface on the session
// bus, with one setting: the appearance's colour scheme.
//
//   FakePortal portal(2);        // prefers light; owns org.freedesktop.portal.Desktop
//   ... start the application ...
//   portal.set_color_scheme(1);  // prefers dark: SettingChanged is sent
//
// Serves org.freedesktop.portal.Settings (version 2: Read, ReadOne, ReadAll
// and the SettingChanged signal) at /org/freedesktop/portal/desktop on the
// bus named by DBUS_SESSION_BUS_ADDRESS, from a thread of its own, until the
// object goes.
#pragma once

#include <cstdint>
#include <memory>

namespace vumo::testing {

class FakePortal {
 public:
  explicit FakePortal(std::uint32_t color_scheme);
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // Whether the portal owns its name on the bus.
  bool ready() const;
  // Changes the scheme (0 no preference, 1 dark, 2 light) and announces it.
  void set_color_scheme(std::uint32_t color_scheme);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vumo::testing
