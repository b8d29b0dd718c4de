// The browser transport's token handling (the end-to-end test drives the transport itself).
#include <gtest/gtest.h>

#include <set>

#include "shell/browser_transport.h"

namespace tovrax::shell {
namespace {

TEST(BrowserToken, FreshSecretsAndConstantTimeMatch) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string t = newToken();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(t).second);
  }
  std::string secret = newToken();
  EXPECT_TRUE(tokenMatches(secret, secret));
  EXPECT_FALSE(tokenMatches(secret.substr(1), secret));
  EXPECT_FALSE(tokenMatches(secret + "0", secret));
  EXPECT_FALSE(tokenMatches("", ""));  // an unset secret never matches
  std::string other = secret;
  other.back() = other.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(tokenMatches(other, secret));
}

TEST(BrowserToken, FoundInCookiesAndQueries) {
  EXPECT_EQ(cookieValue("a=1; tovrax_token=abc; b=2", "tovrax_token"), "abc");
  EXPECT_EQ(cookieValue("tovrax_token=abc", "tovrax_token"), "abc");
  EXPECT_EQ(cookieValue("xtovrax_token=abc", "tovrax_token"), "");
  EXPECT_EQ(cookieValue("tovrax_token_old=abc", "tovrax_token"), "");
  EXPECT_EQ(cookieValue("", "tovrax_token"), "");
  EXPECT_EQ(queryValue("token=abc", "token"), "abc");
  EXPECT_EQ(queryValue("x=1&token=abc&y=2", "token"), "abc");
  EXPECT_EQ(queryValue("mytoken=abc", "token"), "");
  EXPECT_EQ(queryValue("token", "token"), "");
}

}  // namespace
}  // namespace tovrax::shell
