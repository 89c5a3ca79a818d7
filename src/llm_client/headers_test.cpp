/*
 * Checks the header list for both formats: without a key, with a valid key, and with one that
 * holds a control byte. Lists are compared whole, so the order of the headers counts too.
 */
#include "llm_client/headers.h"

#include <gtest/gtest.h>

namespace vumo::llm {
namespace {

const HeaderList kBase = {
    {"Content-Type", "application/json"},
    {"Referer", "https://vumo.app"},
    {"User-Agent", "Vumo/1.0 (+https://vumo.app)"},
    {"X-Title", "Vumo"},
};

TEST(LlmHeaders, EmptyKeySendsNoCredentialsInEitherFormat) {
  EXPECT_EQ(build_llm_headers(ApiFormat::OpenAi, ""), kBase);
  EXPECT_EQ(build_llm_headers(ApiFormat::Anthropic, ""), kBase);
}

TEST(LlmHeaders, CredentialHeadersFollowTheFormat) {
  HeaderList openai = kBase;
  // The tab inside the key is the one control byte allowed, and it must arrive unchanged.
  openai.emplace_back("Authorization", "Bearer sk-1\tx");
  EXPECT_EQ(build_llm_headers(ApiFormat::OpenAi, "sk-1\tx"), openai);

  HeaderList anthropic = kBase;
  // The blanks around the key are kept; nothing trims it on the way.
  anthropic.emplace_back("x-api-key", " key ");
  anthropic.emplace_back("anthropic-version", "2023-06-01");
  EXPECT_EQ(build_llm_headers(ApiFormat::Anthropic, " key "), anthropic);
}

TEST(LlmHeaders, KeysWithControlBytesAreRefusedWithoutEchoingThem) {
  // Comparing the whole error text also proves that no part of the key is in it.
  auto openai = build_llm_headers(ApiFormat::OpenAi, "sk-secret\n");
  ASSERT_FALSE(openai);
  EXPECT_EQ(openai.error(), "Invalid authorization header value: failed to parse header value");
  auto anthropic = build_llm_headers(ApiFormat::Anthropic, "sk-secret\x7f");
  ASSERT_FALSE(anthropic);
  EXPECT_EQ(anthropic.error(), "Invalid API key header value: failed to parse header value");
  EXPECT_TRUE(is_valid_header_value("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_header_value("a\rb"));
}

}  // namespace
}  // namespace vumo::llm
