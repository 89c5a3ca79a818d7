// Serves the embedded web application on loopback for the end-to-end test of
// the pages, the way the desktop shell serves it: every file comes out of the
// asset table, and every answer carries the application's content security
// policy. Prints "listening on http://127.0.0.1:<port>" and stops when its
// standard input closes.

#include "app_context/app_context.h"

#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

int main() {
  const vumo::app_context::AppContext context =
      vumo::app_context::make_app_context(vumo::ui_assets::embedded());

  httplib::Server server;
  server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    auto asset = context.serve(request.path);
    if (!asset) {
      response.status = 404;
      return;
    }
    response.set_header("Content-Security-Policy", context.security.content_security_policy);
    response.set_header("Cache-Control", "no-store");
    // Sent as it is stored, never compressed: the shell hands the web view
    // the stored bytes too, and the library would otherwise compress every
    // answer of a compressible type again on each load (brotli at its
    // slowest setting, a tenth of a second for each script), which made
    // this server take more processor time than the browser. A content
    // provider of known length is the library's uncompressed path.
    auto bytes = std::make_shared<const std::vector<unsigned char>>(std::move(asset->bytes));
    response.set_content_provider(
        bytes->size(), asset->mime_type,
        [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(reinterpret_cast<const char*>(bytes->data()) + offset, length);
        });
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "ui_asset_server: cannot bind a loopback port\n");
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);

  std::thread([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
  }).detach();
  return server.listen_after_bind() ? 0 : 1;
}
