#include "llm_client/transport_error.h"

#include <gtest/gtest.h>

namespace vumo::llm {
namespace {

using Kind = LlmTransportError::Kind;

TEST(LlmErrorText, RendersKindsUrlAndCauses) {
  LlmTransportError builder{.kind = Kind::Builder};
  EXPECT_EQ(llm_error_text("Failed to build HTTP client", builder),
            "Failed to build HTTP client (kind: builder): builder error");

  LlmTransportError connect{.kind = Kind::Request,
                            .connect = true,
                            .url = "http://user:pw@127.0.0.1:9/chat/completions?key=k#f",
                            .causes = {"Couldn't connect to server", "Connection refused"}};
  EXPECT_EQ(llm_error_text("HTTP request failed", connect),
            "HTTP request failed (kind: connect, request, url: http://127.0.0.1:9/chat/completions): "
            "caused by: Couldn't connect to server -> Connection refused");

  LlmTransportError timeout{.kind = Kind::Request, .timeout = true, .url = "http://127.0.0.1:9/x"};
  EXPECT_EQ(llm_error_text("HTTP request failed", timeout),
            "HTTP request failed (kind: request, timeout, url: http://127.0.0.1:9/x)");

  // A decode failure never lists its causes.
  LlmTransportError decode{.kind = Kind::Decode, .causes = {"expected value at line 1 column 1"}};
  EXPECT_EQ(llm_error_text("Failed to parse API response", decode),
            "Failed to parse API response (kind: decode): error decoding response body");
}

TEST(LlmErrorText, ListsAtMostSixteenCauses) {
  LlmTransportError error{.kind = Kind::Body};
  for (int i = 0; i < 20; ++i) error.causes.push_back("c" + std::to_string(i));
  std::string text = llm_error_text("ctx", error);
  EXPECT_NE(text.find("c0 -> c1"), std::string::npos);
  EXPECT_NE(text.find("-> c15"), std::string::npos);
  EXPECT_EQ(text.find("c16"), std::string::npos);
  EXPECT_TRUE(text.starts_with("ctx (kind: body): caused by: "));
}

TEST(UrlForLog, DropsCredentialsQueryAndFragment) {
  EXPECT_EQ(url_for_log("https://alice:secret@api.example.com:8443/v1/chat?key=abc#frag"),
            "https://api.example.com:8443/v1/chat");
  EXPECT_EQ(url_for_log("https://api.example.com:443/v1"), "https://api.example.com/v1");
  EXPECT_EQ(url_for_log("/chat/completions"), "<invalid URL>");
  EXPECT_EQ(url_for_log(""), "<invalid URL>");
}

TEST(StatusText, UsesStandardPhrasesOrTheUnknownMarker) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(status_text(529), "529 <unknown status code>");
}

TEST(DecodeBodyText, FollowsTheDeclaredCharsetAndReplacesBadBytes) {
  EXPECT_EQ(decode_body_text("caf\xe9", "text/plain; charset=ISO-8859-1"), "caf\u00e9");
  EXPECT_EQ(decode_body_text("ok \xff!", "application/json"), "ok \ufffd!");
  EXPECT_EQ(decode_body_text("\xe2\x82", ""), "\ufffd");
  EXPECT_EQ(decode_body_text("caf\xc3\xa9", "text/plain; charset=\"nonsense-charset\""), "caf\u00e9");
}

TEST(ErrorBodyForText, RedactsTheKeyAndBoundsTheLength) {
  EXPECT_EQ(error_body_for_text(R"({"error":"bad key sk-12345"})", "sk-12345"),
            R"({"error":"bad key [redacted]"})");
  std::string long_body(kMaxErrorBodyBytes - 1, 'a');
  long_body += "\u00e9\u00e9";  // a two-byte character straddles the limit
  std::string text = error_body_for_text(long_body, "");
  EXPECT_TRUE(text == std::string(kMaxErrorBodyBytes - 1, 'a') + "... (4 more bytes not shown)");
  EXPECT_EQ(error_body_for_text("short", ""), "short");
}

}  // namespace
}  // namespace vumo::llm
