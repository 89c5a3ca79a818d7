// The application module's entry point (see app_module.h).
#include <iostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cli/cli_args.h"
#include "entry/app_module.h"
#include "lib/startup/startup.h"

extern "C" __attribute__((visibility("default"))) int vumo_app_main(int argc, char** argv) {
  static_assert(std::is_same_v<decltype(&vumo_app_main), vumo::entry::AppMain>);
  auto args = vumo::cli::parse_cli_args(argc, argv, std::cout, std::cerr);
  if (!args) return args.error();
  // The application; the process ends inside.
  vumo::app::run(std::move(*args), std::vector<std::string>(argv, argv + argc));
}
