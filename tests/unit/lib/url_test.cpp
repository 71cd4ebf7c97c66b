// URL parsing and normalisation, checked against the results browsers give for the same inputs.
#include "lib/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>
#include "case_name.hpp"

namespace norvo {
namespace {

struct Normalised {
  const char* input;
  const char* href;  // nullptr: refused
};

class UrlNormalisation : public ::testing::TestWithParam<Normalised> {};

TEST_P(UrlNormalisation, GivesTheStandardForm) {
  const auto& c = GetParam();
  auto url = parse_url(c.input);
  if (c.href == nullptr) {
    EXPECT_FALSE(url.ok()) << c.input << " parsed as " << (url ? url->href() : "");
  } else {
    ASSERT_TRUE(url.ok()) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlNormalisation,
    ::testing::Values(
        // Scheme and host case, default ports, empty paths.
        Normalised{"HTTPS://POS.Norvo.APP/Ventas", "https://pos.norvo.app/Ventas"},
        Normalised{"https://pos.norvo.app:443", "https://pos.norvo.app/"},
        Normalised{"https://pos.norvo.app:8443/a?b#c", "https://pos.norvo.app:8443/a?b#c"},
        Normalised{"http://localhost:80/", "http://localhost/"},
        Normalised{"http://localhost:08081/x", "http://localhost:8081/x"},
        Normalised{"  http://localhost:8081/\t\n ", "http://localhost:8081/"},
        Normalised{"http:\\\\localhost\\a\\b", "http://localhost/a/b"},
        Normalised{"https:pos.norvo.app", "https://pos.norvo.app/"},
        // Internationalised hosts: percent-decoded, then punycode.
        Normalised{"https://B\xC3\xBC"
                   "cher.de/",
                   "https://xn--bcher-kva.de/"},
        Normalised{"https://b%C3%BCcher.de/", "https://xn--bcher-kva.de/"},
        Normalised{"https://XN--BCHER-KVA.de/", "https://xn--bcher-kva.de/"},
        Normalised{"https://\xE2\x84\xAA.example/", "https://k.example/"},  // KELVIN SIGN
        Normalised{"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/"},     // non-transitional
        Normalised{"https://pos\xE3\x80\x82norvo.app/",
                   "https://pos.norvo.app/"},  // ideographic dot
        // IPv4 in all its numeric spellings.
        Normalised{"http://127.0.0.1:8081/", "http://127.0.0.1:8081/"},
        Normalised{"http://0x7f.1/", "http://127.0.0.1/"},
        Normalised{"http://2130706433/", "http://127.0.0.1/"},
        Normalised{"http://0177.0.0.01/", "http://127.0.0.1/"},
        Normalised{"http://127.1/", "http://127.0.0.1/"},
        Normalised{"http://127.0.0.1./", "http://127.0.0.1/"},
        Normalised{"http://0x/", "http://0.0.0.0/"}, Normalised{"http://256.0.0.1/", nullptr},
        Normalised{"http://1.2.3.4.5/", nullptr}, Normalised{"http://08.1.1.1/", nullptr},
        Normalised{"http://4294967296/", nullptr}, Normalised{"http://foo.09/", nullptr},
        Normalised{"http://1.2.3.09x/", "http://1.2.3.09x/"},
        // IPv6: brackets, lower case, longest zero run compressed, embedded IPv4.
        Normalised{"http://[::1]/", "http://[::1]/"},
        Normalised{"http://[0:0:0:0:0:0:0:1]:8081/", "http://[::1]:8081/"},
        Normalised{"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
        Normalised{"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
        Normalised{"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
        Normalised{"http://[::1/", nullptr}, Normalised{"http://[1::2::3]/", nullptr},
        Normalised{"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
        // Credentials are kept apart from the host.
        Normalised{"https://pos.norvo.app@evil.invalid/", "https://pos.norvo.app@evil.invalid/"},
        Normalised{"https://user:pa ss@pos.norvo.app/", "https://user:pa%20ss@pos.norvo.app/"},
        Normalised{"https://a@b@pos.norvo.app/", "https://a%40b@pos.norvo.app/"},
        Normalised{"https://pos.norvo.app\\@evil.invalid/", "https://pos.norvo.app/@evil.invalid/"},
        // Paths: dot segments, percent-encoding; query and fragment sets.
        Normalised{"https://h.invalid/a/./b/../c/%2e%2E/d", "https://h.invalid/a/d"},
        Normalised{"https://h.invalid/a b<>\"{}", "https://h.invalid/a%20b%3C%3E%22%7B%7D"},
        Normalised{"https://h.invalid/?q='x y'#f g", "https://h.invalid/?q=%27x%20y%27#f%20g"},
        Normalised{"https://h.invalid/\xC3\xA9", "https://h.invalid/%C3%A9"},
        // Non-special schemes.
        Normalised{"ABOUT:blank", "about:blank"}, Normalised{"about:blank#top", "about:blank#top"},
        Normalised{"about:srcdoc?x=1", "about:srcdoc?x=1"},
        Normalised{"splash://index", "splash://index"},
        Normalised{"mailto:ventas@norvo.invalid", "mailto:ventas@norvo.invalid"},
        Normalised{"data:text/html,<b>x</b>", "data:text/html,<b>x</b>"},
        Normalised{"blob:https://pos.norvo.app/1234", "blob:https://pos.norvo.app/1234"},
        Normalised{"file:///etc/passwd", "file:///etc/passwd"},
        Normalised{"file://localhost/etc", "file:///etc"},
        Normalised{"wss://pos.norvo.app:443/s", "wss://pos.norvo.app/s"},
        // Refused: no scheme, no host, forbidden code points, bad ports and domains.
        Normalised{"", nullptr}, Normalised{"pos.norvo.app", nullptr},
        Normalised{"//pos.norvo.app/", nullptr}, Normalised{"1http://x/", nullptr},
        Normalised{"https://", nullptr}, Normalised{"https://:443/", nullptr},
        Normalised{"https:///pos.norvo.app", "https://pos.norvo.app/"},
        Normalised{"http://user@/", nullptr}, Normalised{"http://a b/", nullptr},
        Normalised{"http://a<b/", nullptr}, Normalised{"http://a%20b/", nullptr},
        Normalised{"http://a%2Fb/", nullptr}, Normalised{"http://a^b/", nullptr},
        Normalised{"http://a|b/", nullptr}, Normalised{"http://a%00b/", nullptr},
        Normalised{"http://localhost:65536/", nullptr}, Normalised{"http://localhost:8a/", nullptr},
        Normalised{"http://%zz/", nullptr}, Normalised{"http://xn--/", nullptr},
        Normalised{"http://%ff.invalid/", nullptr}, Normalised{"splash://in dex", nullptr}),
    norvo::test::NameFrom<&Normalised::input>{});

TEST(UrlParts, AboutPathQueryAndFragmentAreSeparate) {
  auto url = parse_url("about:blank?x#y");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "about");
  EXPECT_FALSE(url->host.has_value());
  EXPECT_EQ(url->path_text(), "blank");
  EXPECT_EQ(url->query, "x");
  EXPECT_EQ(url->fragment, "y");
}

TEST(UrlParts, CredentialsAndPortAreNotPartOfTheHost) {
  auto url = parse_url("HTTPS://Ana:Secreto@POS.NORVO.APP:8443/x");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->username, "Ana");
  EXPECT_EQ(url->password, "Secreto");
  EXPECT_EQ(url->host, "pos.norvo.app");
  EXPECT_EQ(url->port, 8443);
}

TEST(UrlParts, TrailingDotStaysOnTheHost) {
  auto url = parse_url("https://pos.norvo.app./");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->host, "pos.norvo.app.");
}

struct OriginCase {
  const char* url;
  std::optional<Origin> expected;  // nullopt: no origin (does not parse, or opaque)
};

TEST(OriginOf, Table) {
  const std::vector<OriginCase> cases{
      {"https://pos.norvo.app/venta?x=1#y", Origin{"https", "pos.norvo.app", std::nullopt}},
      {"HTTPS://User:Pw@POS.Norvo.App:443/", Origin{"https", "pos.norvo.app", std::nullopt}},
      {"https://pos.norvo.app:0443", Origin{"https", "pos.norvo.app", std::nullopt}},
      {"https://pos.norvo.app:8443/", Origin{"https", "pos.norvo.app", 8443}},
      {"http://localhost:8081/app", Origin{"http", "localhost", 8081}},
      {"http://[0:0::1]:80/", Origin{"http", "[::1]", std::nullopt}},
      {"http://0x7f.1/", Origin{"http", "127.0.0.1", std::nullopt}},
      {"https://B\xC3\xBC"
       "cher.DE/",
       Origin{"https", "xn--bcher-kva.de", std::nullopt}},
      {"https://pos%2Enorvo.app/", Origin{"https", "pos.norvo.app", std::nullopt}},
      {"https:pos.norvo.app", Origin{"https", "pos.norvo.app", std::nullopt}},
      {" https://pos.norvo.app/", Origin{"https", "pos.norvo.app", std::nullopt}},
      {"https://evil.invalid\\@pos.norvo.app/", Origin{"https", "evil.invalid", std::nullopt}},
      {"https://user:pw@pos.norvo.example@evil.invalid/",
       Origin{"https", "evil.invalid", std::nullopt}},
      {"blob:https://pos.norvo.app/uuid", Origin{"https", "pos.norvo.app", std::nullopt}},
      {"splash://index/x", Origin{"splash", "index", std::nullopt}},
      {"about:blank", std::nullopt},
      {"data:text/html,<b>x</b>", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"blob:null/uuid", std::nullopt},
      {"https://pos.norvo.app:99999/", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto origin = origin_of(c.url);
    if (!c.expected) {
      EXPECT_FALSE(origin.ok()) << c.url;
      continue;
    }
    ASSERT_TRUE(origin.ok()) << c.url << ": " << origin.error();
    EXPECT_EQ(origin->scheme, c.expected->scheme) << c.url;
    EXPECT_EQ(origin->host, c.expected->host) << c.url;
    EXPECT_EQ(origin->port, c.expected->port) << c.url;
  }
}

}  // namespace
}  // namespace norvo
