/*
 * Checks the HTTP helpers that need no connection: status phrases, the range of statuses that
 * counts as an error, header lookup, and the check of default headers when a client is created.
 */
#include <gtest/gtest.h>

#include "base/http/client.h"

namespace vumo::http {
namespace {

TEST(HttpStatus, TextsAndStatusErrors) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(206), "206 Partial Content");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");

  // Errors run from 400 to 599, so the neighbours 399 and 600 must both give nothing.
  EXPECT_FALSE(error_for_status(200));
  EXPECT_FALSE(error_for_status(302));
  EXPECT_FALSE(error_for_status(399));
  auto e404 = error_for_status(404);
  ASSERT_TRUE(e404);
  EXPECT_EQ(e404->kind, Error::Kind::Status);
  EXPECT_EQ(e404->status, 404);
  EXPECT_EQ(e404->message, "HTTP status client error (404 Not Found)");
  EXPECT_EQ(error_for_status(503)->message, "HTTP status server error (503 Service Unavailable)");
  EXPECT_TRUE(error_for_status(599));
  EXPECT_FALSE(error_for_status(600));
}

TEST(HttpHeaders, FindIsCaseInsensitiveAndTakesTheFirst) {
  // The two X-Thing entries differ in value, so the lookup shows which one it took.
  Headers h{{"Content-Type", "a"}, {"X-Thing", "1"}, {"x-thing", "2"}};
  EXPECT_EQ(find_header(h, "content-type"), "a");
  EXPECT_EQ(find_header(h, "X-THING"), "1");
  EXPECT_FALSE(find_header(h, "missing"));
}

TEST(HttpClient, RefusesMalformedDefaultHeaders) {
  EXPECT_TRUE(Client::create({.default_headers = {{"User-Agent", "vumo/1"}}}));
  EXPECT_FALSE(Client::create({.default_headers = {{"Bad Name", "x"}}}));
  // A line break inside the value would end this header and start a second one.
  EXPECT_FALSE(Client::create({.default_headers = {{"X", "a\r\nInjected: 1"}}}));
  EXPECT_FALSE(Client::create({.default_headers = {{"", "x"}}}));
}

}  // namespace
}  // namespace vumo::http
