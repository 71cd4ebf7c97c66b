// logo_to_escpos_bytes against a real HTTP server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http_server.hpp"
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

void route(const std::string& path, Connection& c) {
  if (path == "/logo.pgm") {
    c.send(HttpServer::response(200, small_image()));
  } else if (path.starts_with("/redirect/")) {
    const int n = std::stoi(path.substr(10));
    if (n == 0)
      c.send(HttpServer::response(200, small_image()));
    else
      c.send(HttpServer::response(302, "moved",
                                  "Location: /redirect/" + std::to_string(n - 1) + "\r\n"));
  } else if (path == "/to-file") {
    c.send(HttpServer::response(302, "", "Location: file:///etc/hostname\r\n"));
  } else if (path == "/stall") {
    c.stall(60s);  // never answers
  } else if (path == "/slow-body") {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nP5 16 2 255\n");
    c.stall(60s);
  } else if (path == "/cut-body") {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nP5 16 2 255\n");
  } else {
    c.send(HttpServer::response(404, "<html><body><h1>Not Found</h1></body></html>",
                                "Content-Type: text/html\r\n"));
  }
}

class LogoDownload : public ::testing::Test {
 protected:
  HttpServer server{route};
  LogoOptions fast{std::chrono::milliseconds(500)};
};

TEST_F(LogoDownload, DownloadsAndRasterises) {
  auto logo = logo_to_escpos_bytes(server.url("/logo.pgm"), 384);
  ASSERT_TRUE(logo.ok()) << logo.error();
  EXPECT_EQ(*logo, (std::vector<std::uint8_t>{0x1b, 0x61, 0x01, 0x1d, 0x76, 0x30, 0x00, 2, 0, 2, 0,
                                              0xff, 0x00, 0xff, 0x00, 0x0a, 0x1b, 0x61, 0x00}));
}

TEST_F(LogoDownload, NotFoundPageFailsAtDecoding) {
  auto logo = logo_to_escpos_bytes(server.url("/missing.png"), 384);
  ASSERT_FALSE(logo.ok());
  EXPECT_EQ(logo.error(), "Error decodificando imagen del logo: unrecognised image format");
}

TEST_F(LogoDownload, FollowsTenRedirectsButNotEleven) {
  auto ten = logo_to_escpos_bytes(server.url("/redirect/10"), 384);
  EXPECT_TRUE(ten.ok()) << ten.error();
  const std::string url = server.url("/redirect/11");
  auto eleven = logo_to_escpos_bytes(url, 384);
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error(),
            "Error descargando logo desde '" + url + "': Maximum (10) redirects followed");
}

TEST_F(LogoDownload, RequestFailuresCarryTheUrl) {
  struct Case {
    std::string url;
    std::string description_start;
  };
  const Case cases[] = {
      {server.url("/to-file"), "Protocol \"file\" not supported"},
      {"file:///etc/hostname", "Protocol \"file\" not supported"},
      {"ftp://127.0.0.1/logo.png", "Protocol \"ftp\" not supported"},
      {"not a url", "URL using bad/illegal format"},
      {"http://logo.invalid/logo.png", "Could not resolve host: logo.invalid"},
      {"http://127.0.0.1:1/logo.png", "Failed to connect to 127.0.0.1 port 1"},
      {" " + server.url("/logo.pgm"), ""},  // kept exactly as given, so it fails
      {server.url("/stall"), "Operation timed out after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto logo = logo_to_escpos_bytes(c.url, 384, fast);
    ASSERT_FALSE(logo.ok());
    const std::string prefix = "Error descargando logo desde '" + c.url + "': ";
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto cut = logo_to_escpos_bytes(server.url("/cut-body"), 384, fast);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().starts_with("Error leyendo bytes del logo: ")) << cut.error();
}

TEST_F(LogoDownload, BodyLargerThanTheCapIsRefusedWhileArriving) {
  HttpGetOptions options;
  options.max_body = 10;
  const HttpGetOutcome got = http_get(server.url("/logo.pgm"), options);
  ASSERT_TRUE(got.failure.has_value());
  EXPECT_EQ(got.failure->stage, HttpGetStage::body);
  EXPECT_EQ(got.failure->description, "the response is larger than 10 bytes");
  EXPECT_TRUE(got.body.empty());
}

}  // namespace
}  // namespace norvo::printing
