// logo_to_escpos_bytes against a real HTTP server on loopback.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_server.hpp"
#include "lib/env.hpp"
#include "services/printing/address_space.hpp"
#include "services/printing/http_get.hpp"
#include "services/printing/logo.hpp"

namespace norvo::printing {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::HttpServer;

// 16 x 2 grey: left half black, right half white.
std::string small_image() {
  std::string s = "P5 16 2 255\n";
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 16; ++x) s += char(x < 8 ? 0 : 255);
  return s;
}

// Request paths are matched as sent, so a query string or different spelling ends in the 404
// branch. The proxy branch works because a client asks a proxy for the whole URL instead of just a
// path.
void route(const std::string& path, Connection& c) {
  if (path == "/logo.pgm") {
    c.send(HttpServer::response(200, small_image()));
  } else if (path.starts_with("/redirect/")) {
    // The 10 characters of "/redirect/" are dropped and the rest is the number of hops left.
    // "/redirect/2" answers 302 to "/redirect/1", then 302 to "/redirect/0", which answers the
    // image: n redirects and one final response. Text that is not a number makes std::stoi throw.
    const int n = std::stoi(path.substr(10));
    if (n == 0)
      c.send(HttpServer::response(200, small_image()));
    else
      c.send(HttpServer::response(302, "moved",
                                  "Location: /redirect/" + std::to_string(n - 1) + "\r\n"));
  } else if (path == "/to-file") {
    // Lets a test reach a file URL through a redirect, so the scheme rule is checked on the target
    // and not just on the URL passed in.
    c.send(HttpServer::response(302, "", "Location: file:///etc/hostname\r\n"));
  } else if (path == "/stall") {
    c.stall(60s);  // never answers
  } else if (path == "/slow-body") {
    // Promises 1000 body bytes but sends only the 12 of the PGM header, then keeps the connection
    // open. The client is left waiting for the other 988 bytes.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nP5 16 2 255\n");
    c.stall(60s);
  } else if (path == "/cut-body") {
    // Same promise as /slow-body, but the handler returns at once with 988 bytes unsent, so the
    // failure is a short body and not a timeout.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nP5 16 2 255\n");
  } else if (path == "/headers-then-stall") {
    // Complete headers with no body byte at all. This is the exact border between a request
    // failure and a body failure.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    c.stall(60s);
  } else if (path == "/headers-then-close") {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  } else if (path == "/redirect-then-stall") {
    // The 302 arrives with complete headers and only its target stalls, so the client times out
    // without having seen the headers of a final response.
    c.send(HttpServer::response(302, "", "Location: /stall\r\n"));
  } else if (path == "http://logo.invalid/logo.pgm") {
    // Only a proxy is asked for an absolute URL.
    c.send(HttpServer::response(200, small_image()));
  } else {
    // An HTML body lets a test show what happens when an error page is handed to the image
    // decoder.
    c.send(HttpServer::response(404, "<html><body><h1>Not Found</h1></body></html>",
                                "Content-Type: text/html\r\n"));
  }
}

// GoogleTest builds a new fixture object for each test, so each one gets its own server and port
// and no requests carry over.
class LogoDownload : public ::testing::Test {
 protected:
  HttpServer server{route};
  // Far below the 60 s stalls in route, so a test that waits for a timeout ends after about half a
  // second. Tests that expect a normal answer may leave it out and use the default limit.
  LogoOptions fast{std::chrono::milliseconds(500)};
};

TEST_F(LogoDownload, DownloadsAndRasterises) {
  auto logo = logo_to_escpos_bytes(server.url("/logo.pgm"), 384);
  ASSERT_TRUE(logo.ok()) << logo.error();
  // The run ff 00 ff 00 is the picture: 16 pixels pack into 2 bytes per row, the 8 black ones give
  // ff and the 8 white ones 00, and there are 2 rows. The image is not stretched to the 384 passed
  // in, which would need 48 bytes per row.
  EXPECT_EQ(*logo, (std::vector<std::uint8_t>{0x1b, 0x61, 0x01, 0x1d, 0x76, 0x30, 0x00, 2, 0, 2, 0,
                                              0xff, 0x00, 0xff, 0x00, 0x0a, 0x1b, 0x61, 0x00}));
}

// The 404 status does not fail the download by itself. The HTML page is passed on as image data
// and the decoder rejects it, so the message is the decoding one and carries no URL.
TEST_F(LogoDownload, NotFoundPageFailsAtDecoding) {
  auto logo = logo_to_escpos_bytes(server.url("/missing.png"), 384);
  ASSERT_FALSE(logo.ok());
  EXPECT_EQ(logo.error(), "Error decodificando imagen del logo: unrecognised image format");
}

TEST_F(LogoDownload, FollowsTenRedirectsButNotEleven) {
  // /redirect/10 uses up the whole allowance and still gets its image. /redirect/11 needs one hop
  // more and stops at the limit.
  auto ten = logo_to_escpos_bytes(server.url("/redirect/10"), 384);
  EXPECT_TRUE(ten.ok()) << ten.error();
  const std::string url = server.url("/redirect/11");
  auto eleven = logo_to_escpos_bytes(url, 384);
  ASSERT_FALSE(eleven.ok());
  // The message names the URL the caller passed, not the hop at which following stopped.
  EXPECT_EQ(eleven.error(),
            "Error descargando logo desde '" + url + "': Maximum (10) redirects followed");
}

TEST_F(LogoDownload, RequestFailuresCarryTheUrl) {
  struct Case {
    std::string url;
    std::string description_start;
  };
  // Only the start of each description is listed, because the rest can vary from run to run, such
  // as the elapsed time in a timeout. In the first case the rejected scheme comes from the
  // Location header, yet the message must still name the http URL that was asked for.
  const Case cases[] = {
      {server.url("/to-file"), "Protocol \"file\" not supported"},
      {"file:///etc/hostname", "Protocol \"file\" not supported"},
      {"ftp://127.0.0.1/logo.png", "Protocol \"ftp\" not supported"},
      {"not a url", "the URL has no scheme (only http and https are allowed)"},
      {"http://logo.invalid/logo.png", "Could not resolve host: logo.invalid"},
      {"http://127.0.0.1:1/logo.png", "Failed to connect to 127.0.0.1 port 1"},
      {server.url("/stall"), "Operation timed out after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto logo = logo_to_escpos_bytes(c.url, 384, fast);
    ASSERT_FALSE(logo.ok());
    const std::string prefix = "Error descargando logo desde '" + c.url + "': ";
    // This has to be an ASSERT: if the message were shorter than the prefix, the substr starting
    // at prefix.size() below would throw std::out_of_range instead of reporting a mismatch.
    ASSERT_EQ(logo.error().substr(0, prefix.size()), prefix) << logo.error();
    EXPECT_EQ(logo.error().substr(prefix.size(), c.description_start.size()), c.description_start)
        << logo.error();
  }
}

TEST_F(LogoDownload, FailuresWhileTheBodyArrivesUseTheBodyMessage) {
  const auto start = std::chrono::steady_clock::now();
  auto slow = logo_to_escpos_bytes(server.url("/slow-body"), 384, fast);
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().starts_with("Error leyendo bytes del logo: Operation timed out after"))
      << slow.error();
  // The server stalls for 60 s, so finishing within 5 s shows that the 500 ms limit also covers
  // the time spent reading the body.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto cut = logo_to_escpos_bytes(server.url("/cut-body"), 384, fast);
  ASSERT_FALSE(cut.ok());
  // Only the prefix is checked, which is enough to tell a body failure from a request failure. The
  // reason after it is left open.
  EXPECT_TRUE(cut.error().starts_with("Error leyendo bytes del logo: ")) << cut.error();
}

// libcurl would guess http:// for these and download the logo.
TEST_F(LogoDownload, UrlWithoutAnHttpSchemeFailsBeforeAnyRequest) {
  // The port is that of the live server, so a client that filled in a missing scheme would get a
  // real logo and the case would fail.
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string description;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port + "/logo.pgm",
       "the URL has no scheme (only http and https are allowed)"},
      {"localhost:" + port + "/logo.pgm",
       "Protocol \"localhost\" not supported (only http and https are allowed)"},
      {"//127.0.0.1:" + port + "/logo.pgm",
       "the URL has no scheme (only http and https are allowed)"},
      {"ftp.example:" + port + "/logo.pgm",
       "Protocol \"ftp.example\" not supported (only http and https are allowed)"},
      {"", "the URL has no scheme (only http and https are allowed)"},
  };
  for (const Case& c : cases) {
    auto logo = logo_to_escpos_bytes(c.url, 384, fast);
    ASSERT_FALSE(logo.ok()) << c.url;
    EXPECT_EQ(logo.error(), "Error descargando logo desde '" + c.url + "': " + c.description);
  }
  // The scheme is matched without regard to case, as URLs define it.
  auto upper = logo_to_escpos_bytes("HTTP://127.0.0.1:" + port + "/logo.pgm", 384, fast);
  EXPECT_TRUE(upper.ok()) << upper.error();
}

// Once the final response's headers are in, whatever fails is the body's failure; a redirect's
// headers do not count.
TEST_F(LogoDownload, FailureAfterTheHeadersIsABodyFailure) {
  struct Case {
    std::string path;
    std::string error_start;
  };
  // The first and last cases both time out after a full set of headers. Only in the first do those
  // headers belong to the final response, so only there is the body message due; the last one
  // keeps the request message with the original URL.
  const Case cases[] = {
      {"/headers-then-stall", "Error leyendo bytes del logo: Operation timed out after"},
      {"/headers-then-close", "Error leyendo bytes del logo: "},
      {"/redirect-then-stall", "Error descargando logo desde '" +
                                   server.url("/redirect-then-stall") +
                                   "': Operation timed out after"},
  };
  for (const Case& c : cases) {
    auto logo = logo_to_escpos_bytes(server.url(c.path), 384, fast);
    ASSERT_FALSE(logo.ok()) << c.path;
    EXPECT_TRUE(logo.error().starts_with(c.error_start)) << logo.error();
  }
}

// Standard proxy variables, read through the environment lock.
class LogoProxy : public LogoDownload {
 protected:
  // Clears whatever the shell or CI set, since a proxy inherited from there would change where the
  // requests go. The fixture's server is already running at this point, being a member of the base
  // class.
  void SetUp() override {
    for (const char* name : kNames) ::unsetenv(name);
  }
  // Runs after a failed ASSERT too, so a proxy set by one test does not reach later tests in the
  // same process.
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
  }
  // Add a name here when the code under test starts to read another variable: SetUp, TearDown and
  // the loop in VariablesAreChosenByScheme all clear exactly this list.
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
};

TEST_F(LogoProxy, HttpProxyVariableCarriesTheRequest) {
  // The fixture's server plays the proxy. The host logo.invalid cannot be resolved, so a
  // successful download can only have come through it.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(set_env("http_proxy", proxy).ok());
  auto through = logo_to_escpos_bytes("http://logo.invalid/logo.pgm", 384, fast);
  EXPECT_TRUE(through.ok()) << through.error();

  // http_proxy is still set here. The no_proxy entry alone sends the request direct, where it
  // fails on the name lookup.
  ASSERT_TRUE(set_env("no_proxy", "logo.invalid").ok());
  auto direct = logo_to_escpos_bytes("http://logo.invalid/logo.pgm", 384, fast);
  ASSERT_FALSE(direct.ok());
  EXPECT_NE(direct.error().find("Could not resolve host: logo.invalid"), std::string::npos)
      << direct.error();
}

TEST_F(LogoProxy, VariablesAreChosenByScheme) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> set;
    std::string scheme;
    std::optional<std::string> proxy;
  };
  // The rows fix the order of choice. A lower-case name wins over its upper-case twin, HTTPS_PROXY
  // and ALL_PROXY count but HTTP_PROXY does not, and a variable set to an empty string is passed
  // over, so the http row with an empty http_proxy falls through to all_proxy.
  const Case cases[] = {
      {{}, "http", std::nullopt},
      {{{"http_proxy", "http://a:1"}}, "http", "http://a:1"},
      {{{"HTTP_PROXY", "http://evil:1"}}, "http", std::nullopt},
      {{{"http_proxy", "http://a:1"}}, "https", std::nullopt},
      {{{"https_proxy", "http://b:1"}, {"HTTPS_PROXY", "http://c:1"}}, "https", "http://b:1"},
      {{{"HTTPS_PROXY", "http://c:1"}}, "https", "http://c:1"},
      {{{"ALL_PROXY", "http://d:1"}}, "http", "http://d:1"},
      {{{"http_proxy", ""}, {"all_proxy", "http://e:1"}}, "http", "http://e:1"},
  };
  for (const Case& c : cases) {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : c.set) ASSERT_TRUE(set_env(name, value).ok());
    EXPECT_EQ(proxy_from_environment(c.scheme).proxy, c.proxy)
        << c.scheme << " " << (c.set.empty() ? "" : c.set[0].first);
  }
}

TEST_F(LogoDownload, BodyLargerThanTheCapIsRefusedWhileArriving) {
  HttpGetOptions options;
  // The image is 44 bytes, a 12-byte header and 32 pixels, so it passes the cap. http_get is
  // called directly because its outcome shows the stage and the body, which the logo function
  // reduces to a message.
  options.max_body = 10;
  const HttpGetOutcome got = http_get(server.url("/logo.pgm"), options);
  ASSERT_TRUE(got.failure.has_value());
  EXPECT_EQ(got.failure->stage, HttpGetStage::body);
  EXPECT_EQ(got.failure->description, "the response is larger than 10 bytes");
  // Bytes that arrived before the cap was hit are not handed back.
  EXPECT_TRUE(got.body.empty());
}

// A page's logo URL read as a browser reads it: an unencoded file name is fetched, encoded.
TEST_F(LogoDownload, UrlIsReadAsABrowserReadsIt) {
  // The handler appends to paths while the test thread reads it, so both sides take this lock.
  // Both objects are declared before the server that refers to them and are therefore destroyed
  // after it.
  std::mutex mutex;
  std::vector<std::string> paths;
  HttpServer logos([&](const std::string& path, Connection& c) {
    {
      const std::lock_guard lock(mutex);
      paths.push_back(path);
    }
    c.send(HttpServer::response(200, small_image()));
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(logos.port());
  struct Case {
    std::string url;
    std::string path;  // what the server is asked for
  };
  // Spaces around the URL are trimmed and those inside become %20, in the query too. Each byte of
  // a UTF-8 character is encoded by itself, so C3 B1 gives %C3%B1. "/x/.." is resolved before
  // sending and "#top" is not sent. The literal with those bytes is split in two because a hex
  // escape would otherwise take the following "a" as another digit.
  const Case cases[] = {
      {base + "/logos/mi logo.pgm", "/logos/mi%20logo.pgm"},
      {"  " + base + "/logo.pgm \n", "/logo.pgm"},
      {base + "/a{b}\"<>`.pgm", "/a%7Bb%7D%22%3C%3E%60.pgm"},
      {base + "/ca\xC3\xB1"
              "a.pgm?v=1 2",
       "/ca%C3%B1a.pgm?v=1%202"},
      {base + "/x/../logo.pgm#top", "/logo.pgm"},
  };
  for (const Case& c : cases) {
    auto logo = logo_to_escpos_bytes(c.url, 384, fast);
    EXPECT_TRUE(logo.ok()) << c.url << ": " << logo.error();
    const std::lock_guard lock(mutex);
    // Stops the test if no request arrived, since back() on an empty vector is undefined. Requests
    // are made one at a time, so the last path belongs to this case.
    ASSERT_FALSE(paths.empty()) << c.url;
    EXPECT_EQ(paths.back(), c.path) << c.url;
  }
}

// Browsers reach loopback hosts directly, whatever the proxy and no_proxy say.
TEST_F(LogoProxy, LoopbackHostsNeverGoThroughTheProxy) {
  std::mutex mutex;
  std::vector<std::string> proxied;
  HttpServer proxy([&](const std::string& path, Connection& c) {
    {
      const std::lock_guard lock(mutex);
      proxied.push_back(path);
    }
    // The body is not an image, so a logo fetched through this proxy fails, and the list records
    // that it was asked.
    c.send(HttpServer::response(502, "proxy"));
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ASSERT_TRUE(set_env("http_proxy", proxy_url).ok());
  // Names an unrelated host, so the direct connections below cannot be the work of a no_proxy
  // entry.
  ASSERT_TRUE(set_env("no_proxy", "example.invalid").ok());
  const std::string port = std::to_string(server.port());
  for (const std::string& url :
       {"http://127.0.0.1:" + port + "/logo.pgm", "http://127.1.2.3:" + port + "/logo.pgm",
        "http://localhost:" + port + "/logo.pgm", "http://0x7f.0.0.1:" + port + "/logo.pgm"}) {
    auto logo = logo_to_escpos_bytes(url, 384, fast);
    if (url.find("127.1.2.3") != std::string::npos) {
      // The test server listens on 127.0.0.1 only: reached directly, this one is refused.
      ASSERT_FALSE(logo.ok());
      EXPECT_NE(logo.error().find("Failed to connect to 127.1.2.3"), std::string::npos)
          << logo.error();
    } else {
      EXPECT_TRUE(logo.ok()) << url << ": " << logo.error();
    }
  }
  auto proxied_count = [&] {
    const std::lock_guard lock(mutex);
    return proxied.size();
  };
  EXPECT_EQ(proxied_count(), 0u);
  // Any other host still goes through the proxy.
  auto other = logo_to_escpos_bytes("http://logo.invalid/logo.pgm", 384, fast);
  // The proxy's 502 text cannot be decoded as an image. The count of 1 is what proves that the
  // request took the proxy.
  EXPECT_FALSE(other.ok());
  EXPECT_EQ(proxied_count(), 1u);
}

// A test network of our own: a namespace in which this machine also holds public (203.0.113.7,
// TEST-NET-3), private (10.9.9.9) and link-local (169.254.9.9) addresses, so that a logo host
// can be "public" with nothing leaving the machine. Needs root (as CI runs) and iproute2.
class LogoRedirectNetworks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    // Only this thread (and the threads and programs it starts) enter the new namespace.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) failed";
    // A new network namespace starts with its loopback interface down and without these addresses.
    // The thread is not moved back afterwards, but each SetUp makes a fresh namespace, so adding
    // the addresses again does not clash with an earlier test.
    ASSERT_EQ(std::system("ip link set lo up && ip addr add 203.0.113.7/32 dev lo && "
                          "ip addr add 10.9.9.9/32 dev lo && ip addr add 169.254.9.9/32 dev lo"),
              0)
        << "iproute2 could not set up the test addresses";
  }

  // A server on `address` that counts its requests; /logo.pgm answers the logo, /to?URL
  // redirects to URL.
  struct Host {
    // The handler holds its own copies of these pointers, so the list and the mutex live as long
    // as either the handler or the Host needs them. Both must be declared before server, whose
    // handler copies them in the constructor.
    std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::unique_ptr<HttpServer> server;
    explicit Host(const std::string& address) {
      server = std::make_unique<HttpServer>(
          [seen = seen, mutex = mutex](const std::string& path, Connection& c) {
            {
              const std::lock_guard lock(*mutex);
              seen->push_back(path);
            }
            if (path.starts_with("/to?")) {
              // Everything after the 4 characters of "/to?" goes out unchanged as the target.
              // Targets can therefore be nested: each hop strips one "/to?" and leaves the next
              // URL whole.
              c.send(HttpServer::response(302, "", "Location: " + path.substr(4) + "\r\n"));
            } else {
              c.send(HttpServer::response(200, small_image()));
            }
          },
          address);
    }
    std::size_t requests() const {
      const std::lock_guard lock(*mutex);
      return seen->size();
    }
    std::string url(const std::string& path) const { return server->url(path); }
  };
  LogoOptions fast{std::chrono::milliseconds(2000)};
};

TEST_F(LogoRedirectNetworks, RedirectFromAPublicHostIntoThisMachineOrItsNetworkIsRefused) {
  // Two servers share the public address on different ports, which allows a redirect from one
  // public host to another.
  Host public_host("203.0.113.7");
  Host other_public("203.0.113.7");
  struct Case {
    std::string address;
    std::string space;
  };
  const Case cases[] = {
      {"127.0.0.1", "loopback"}, {"10.9.9.9", "private"}, {"169.254.9.9", "private"}};
  for (const Case& c : cases) {
    // A new server for each case, so its request count starts at zero.
    Host inside(c.address);
    const std::string secret = inside.url("/internal/secret");
    const std::string url = public_host.url("/to?" + secret);
    auto logo = logo_to_escpos_bytes(url, 384, fast);
    ASSERT_FALSE(logo.ok()) << c.address;
    EXPECT_EQ(logo.error(), "Error descargando logo desde '" + url +
                                "': redirect from the public address 203.0.113.7 to the " +
                                c.space + " address " + c.address + " refused");
    // The refusal must come before anything is sent. Checking the message alone would not show
    // whether the inner server had already been asked.
    EXPECT_EQ(inside.requests(), 0u) << c.address << ": the request was sent";
    // Named, not numbered: judged on the address the name led to.
    if (c.address == "127.0.0.1") {
      const std::string named = "http://localhost:" + std::to_string(inside.server->port()) + "/x";
      auto by_name = logo_to_escpos_bytes(public_host.url("/to?" + named), 384, fast);
      ASSERT_FALSE(by_name.ok());
      // Only this part is compared, because the address printed after it depends on what localhost
      // resolves to.
      EXPECT_NE(by_name.error().find("to the loopback address"), std::string::npos)
          << by_name.error();
      EXPECT_EQ(inside.requests(), 0u);
    }
    // Through another public hop first: still refused.
    const std::string chain = other_public.url("/to?" + public_host.url("/to?" + secret));
    EXPECT_FALSE(logo_to_escpos_bytes(chain, 384, fast).ok());
    EXPECT_EQ(inside.requests(), 0u) << c.address;
    // Named directly by the page, the same address keeps working.
    auto direct = logo_to_escpos_bytes(secret, 384, fast);
    // Must stay last in the loop, as this request does reach the inner server and would spoil the
    // zero counts above.
    EXPECT_TRUE(direct.ok()) << c.address << ": " << direct.error();
  }
}

TEST_F(LogoRedirectNetworks, RedirectsThatStayPublicOrStartInsideAreFollowed) {
  Host public_host("203.0.113.7");
  Host lan("10.9.9.9");
  Host loopback("127.0.0.1");
  // Only a step from a public address to a loopback or private one is refused. Moves between the
  // two inner kinds, or outwards, are allowed.
  const std::string cases[] = {
      public_host.url("/to?" + public_host.url("/logo.pgm")),  // public to public
      lan.url("/to?" + loopback.url("/logo.pgm")),             // private to loopback
      loopback.url("/to?" + lan.url("/logo.pgm")),             // loopback to private
      lan.url("/to?" + public_host.url("/logo.pgm")),          // private to public
  };
  for (const std::string& url : cases) {
    auto logo = logo_to_escpos_bytes(url, 384, fast);
    EXPECT_TRUE(logo.ok()) << url << ": " << logo.error();
  }
}

TEST(AddressSpace, Classification) {
  struct Case {
    const char* ip;
    std::optional<AddressSpace> space;
  };
  using enum AddressSpace;
  const Case cases[] = {
      {"127.0.0.1", loopback},
      {"127.255.1.2", loopback},
      {"0.0.0.0", loopback},
      {"::1", loopback},
      {"::", loopback},
      {"::ffff:127.0.0.1", loopback},
      {"10.0.0.1", private_network},
      {"172.16.0.1", private_network},
      {"172.31.255.255", private_network},
      {"172.32.0.1", public_internet},
      {"192.168.1.10", private_network},
      {"100.64.0.1", private_network},
      {"100.128.0.1", public_internet},
      {"169.254.169.254", private_network},
      {"198.18.0.1", private_network},
      {"198.51.100.7", public_internet},
      {"203.0.113.7", public_internet},
      {"8.8.8.8", public_internet},
      {"fd00::1", private_network},
      {"fc12::1", private_network},
      {"fe80::1%eth0", private_network},
      {"febf::1", private_network},
      {"fec0::1", public_internet},
      {"::ffff:192.168.0.1", private_network},
      {"2001:db8::1", public_internet},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(address_space(c.ip), c.space) << c.ip;
}

}  // namespace
}  // namespace norvo::printing
