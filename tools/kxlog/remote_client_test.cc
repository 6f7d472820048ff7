#include "remote_client.h"

#include <gtest/gtest.h>

#include <string>

namespace kxlog {
namespace {

struct UrlCase {
  const char* url;
  bool ok;
  bool tls;
  const char* host;   // ok: what it parses to
  uint16_t port;
  const char* base;
  const char* error;  // not ok: a part of the message
};

TEST(RemoteUrlTest, Parse) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:8470", true, false, "127.0.0.1", 8470, "", ""},
      {"http://logs.plant1", true, false, "logs.plant1", 80, "", ""},
      {"HTTP://Logs-1.example:1/", true, false, "Logs-1.example", 1, "", ""},
      {"http://host:65535/kx/api//", true, false, "host", 65535, "/kx/api", ""},
      {"http://[::1]:8470/base", true, false, "::1", 8470, "/base", ""},
      {"http://[fe80::1]", true, false, "fe80::1", 80, "", ""},
      {"https://host:8470", true, true, "host", 8470, "", ""},
      {"HTTPS://[::1]/kx", true, true, "::1", 443, "/kx", ""},
      {"ftp://host", false, false, "", 0, "", "must be http:// or https://"},
      {"host:8470", false, false, "", 0, "", "not a URL"},
      {"http://", false, false, "", 0, "", "no host"},
      {"http://:8470", false, false, "", 0, "", "no host"},
      {"http://host:", false, false, "", 0, "", "port must be 1 to 65535"},
      {"http://host:0", false, false, "", 0, "", "port must be 1 to 65535"},
      {"http://host:65536", false, false, "", 0, "", "port must be 1 to 65535"},
      {"http://host:84x0", false, false, "", 0, "", "port must be 1 to 65535"},
      {"http://host:-1", false, false, "", 0, "", "port must be 1 to 65535"},
      {"http://user:secret@host", false, false, "", 0, "", "KXLOGD_TOKEN"},
      {"http://host/x?token=1", false, false, "", 0, "", "query or fragment"},
      {"http://host/#top", false, false, "", 0, "", "query or fragment"},
      {"http://::1:8470", false, false, "", 0, "", "in brackets"},
      {"http://[::1", false, false, "", 0, "", "closing"},
      {"http://[host]:80", false, false, "", 0, "", "IPv6 address only"},
      {"http://[::1]8470", false, false, "", 0, "", "\":PORT\""},
      {"http://ho st", false, false, "", 0, "", "blanks"},
      {"http://host%2F", false, false, "", 0, "", "no host name"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    ParsedUrl url;
    std::string error;
    ASSERT_EQ(ParseUrl(c.url, &url, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(url.tls, c.tls);
      EXPECT_EQ(url.host, c.host);
      EXPECT_EQ(url.port, c.port);
      EXPECT_EQ(url.base, c.base);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_NE(error.find(c.url), std::string::npos) << error;
    }
  }
}

TEST(RemoteUrlTest, QueryStringEncodesValues) {
  EXPECT_EQ(QueryString({}), "");
  EXPECT_EQ(QueryString({{"logbook", "Early 2026/12"}, {"text", "a&b=c+d%"}, {"x", "~._-"}}),
            "?logbook=Early%202026%2F12&text=a%26b%3Dc%2Bd%25&x=~._-");
  EXPECT_EQ(UrlEncode("\xC3\xA4"), "%C3%A4");
}

TEST(RemoteUrlTest, DaemonErrors) {
  EXPECT_EQ(DaemonErrorText(400, R"({"error":{"status":400,"message":"no such category",)"
                                 R"("field":"[1].category","hresult":null}})"),
            "kxlogd answered 400: no such category (field [1].category)");
  EXPECT_EQ(DaemonErrorText(503, R"({"error":{"status":503,"message":"the store did not answer",)"
                                 R"("field":null,"hresult":"0x80004005"}})"),
            "kxlogd answered 503: the store did not answer (result 0x80004005)");
  EXPECT_EQ(DaemonErrorText(401, R"({"error":{"message":"the token is not valid"}})"),
            "kxlogd answered 401: the token is not valid; is KXLOGD_TOKEN a token of this daemon?");
  EXPECT_EQ(DaemonErrorText(502, "<html>Bad Gateway</html>"),
            "kxlogd answered 502: no error description");
}

}  // namespace
}  // namespace kxlog
