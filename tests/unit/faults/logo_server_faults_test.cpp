// A print with a logo from a hostile server: the job still reaches the printer whole, without
// the logo, within the download limit, and nothing crashes or allocates the announced image.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "http_server.hpp"
#include "loopback.hpp"
#include "services/printing/print_commands.hpp"

namespace norvo::printing {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::HttpServer;

// Runs print_raw against a local HTTP server whose route() answers each path with a different bad
// logo, and against a listener standing in for the printer. The helpers before route() build the
// image bytes: PNG chunks with correct checksums, and a grey PNM that can be cut short. For each
// path the test checks the reply, the bytes the printer received, the elapsed time and the start
// of the warning on standard error.
std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // Subtracting the low bit from 0 gives all ones or all zeros, so the polynomial is mixed in
    // only when the bit shifted out was 1.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Most significant byte first, as PNG stores integers: 100000 is 0x000186A0 and becomes 00 01 86
// A0.
std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string png_chunk(const std::string& type, const std::string& data) {
  // The length counts the data alone, while the checksum covers type and data. With a correct
  // checksum, a decoder cannot turn the chunk down as corrupt before it looks at the dimensions.
  return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A valid PNG signature and IHDR announcing width x height 8-bit RGBA, then a tiny IDAT.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  // The explicit length of 5 is needed because the bytes contain zeros, at which a plain literal
  // would end.
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
         png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
         png_chunk("IEND", "");
}

// A whole 64 x 64 grey PNM, so a truncated copy has a header that parses.
std::string grey_image() {
  std::string s = "P5 64 64 255\n";
  for (int i = 0; i < 64 * 64; ++i) s += char(i % 251);
  return s;
}

void route(const std::string& path, Connection& c) {
  if (path == "/loop") {
    c.send(HttpServer::response(302, "", "Location: /loop\r\n"));
  } else if (path == "/ping-pong-a") {
    c.send(HttpServer::response(301, "", "Location: /ping-pong-b\r\n"));
  } else if (path == "/ping-pong-b") {
    c.send(HttpServer::response(307, "", "Location: /ping-pong-a\r\n"));
  } else if (path == "/to-gopher") {
    c.send(HttpServer::response(302, "", "Location: gopher://127.0.0.1:1/logo\r\n"));
  } else if (path == "/to-data") {
    c.send(HttpServer::response(302, "", "Location: data:image/png;base64,iVBORw0KGgo=\r\n"));
  } else if (path == "/to-javascript") {
    c.send(HttpServer::response(302, "", "Location: javascript:alert(1)\r\n"));
  } else if (path == "/stall-mid-body") {
    std::string image = grey_image();
    // Announces the full size, 13 header bytes plus 4096 pixels = 4109, but sends only 2054 bytes.
    // The 60 s stall far outlasts the test's 1000 ms download limit, so the limit has to end the
    // read.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(image.size()) + "\r\n\r\n" +
           image.substr(0, image.size() / 2));
    c.stall(60s);
  } else if (path == "/truncated") {
    std::string image = grey_image();
    c.send(HttpServer::response(200, image.substr(0, image.size() / 2)));
  } else if (path == "/bomb-png") {
    // 100000 x 100000 pixels of 4 bytes would be 40 GB once decoded.
    c.send(HttpServer::response(200, png_header_only(100000, 100000)));
  } else if (path == "/bomb-pnm") {
    // Each side still fits in 32 bits, but 4000000000 squared times 3 bytes is 4.8e19, more than
    // 64 bits can hold. Three bytes of pixels follow.
    c.send(HttpServer::response(200, "P6 4000000000 4000000000 255\n\x01\x02\x03"));
  } else if (path == "/bomb-gif") {
    // Logical screen and image 65535 x 65535, no colour table, then the trailer.
    static const char gif[] =
        "GIF89a\xff\xff\xff\xff\x00\x00\x00"
        ",\x00\x00\x00\x00\xff\xff\xff\xff\x00\x02\x02\x44\x01\x00;";
    // sizeof minus 1 drops the terminating zero and keeps the zeros inside the image.
    c.send(HttpServer::response(200, std::string(gif, sizeof gif - 1)));
  } else {
    c.send(HttpServer::response(404, "no"));
  }
}

struct Case {
  const char* path;
  const char* warning_start;  // what the logo step failed with
};

TEST(LogoServerFaults, EveryHostileLogoLeavesThePrintWholeAndOnTime) {
  HttpServer server{route};
  const Case cases[] = {
      {"/loop", "Error descargando logo desde '"},
      {"/ping-pong-a", "Error descargando logo desde '"},
      {"/to-gopher", "Error descargando logo desde '"},
      {"/to-data", "Error descargando logo desde '"},
      {"/to-javascript", "Error descargando logo desde '"},
      {"/stall-mid-body", "Error leyendo bytes del logo: "},
      {"/truncated", "Error decodificando imagen del logo: "},
      {"/bomb-png", "Error decodificando imagen del logo: "},
      {"/bomb-pnm", "Error decodificando imagen del logo: "},
      {"/bomb-gif", "Error decodificando imagen del logo: "},
  };
  PrintOptions options;
  // Short, so that the stalled download ends quickly and the 5 s bound below leaves room for a
  // slow machine.
  options.logo.download_limit = 1000ms;
  const std::vector<std::uint8_t> job{0x1b, 0x40, 'H', 'o', 'l', 'a', 0x0a, 0x1d, 0x56, 0x00};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto printer = test::Listener::open(AF_INET);
    ASSERT_TRUE(printer);
    // Accepts on its own thread because print_raw connects and sends while this thread is busy
    // inside it. The future is declared after printer, so an early return waits for the task
    // before the listener is destroyed.
    auto received = std::async(std::launch::async, [&] {
      test::Fd connection = printer->accept(10s);
      return connection.valid() ? test::read_to_end(connection.get()) : std::vector<std::uint8_t>{};
    });
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    auto reply =
        print_raw({"network", "127.0.0.1", printer->port(), std::nullopt, std::nullopt, ""}, job,
                  server.url(c.path), 576, options);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Ends the capture before the assertions, since a fatal one returns from the test and would
    // leave standard error captured.
    const std::string warning = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(reply.ok()) << reply.error();
    // The count is the 10 bytes of job alone, so no logo bytes were added.
    EXPECT_EQ(*reply, "Impreso (10 bytes) en 127.0.0.1:" + std::to_string(printer->port()));
    EXPECT_EQ(received.get(), job);
    EXPECT_LT(elapsed, 5s);
    // rfind with position 0 looks only at the start, so 0 means the warning begins with this text.
    EXPECT_EQ(warning.rfind(std::string("Warning: logo omitido: ") + c.warning_start, 0), 0u)
        << warning;
  }
}

}  // namespace
}  // namespace norvo::printing
