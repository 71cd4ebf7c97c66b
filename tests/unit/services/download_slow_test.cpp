// The default download limit is 30 seconds: a server that never answers fails after that long.
#include <gtest/gtest.h>

#include <chrono>

#include "http_server.hpp"
#include "services/printing/logo.hpp"

namespace norvo::printing {
namespace {

using namespace std::chrono_literals;

TEST(LogoDownloadSlow, DefaultLimitIsThirtySeconds) {
  test::HttpServer server([](const std::string&, test::Connection& c) { c.stall(120s); });
  const std::string url = server.url("/stall");
  const auto start = std::chrono::steady_clock::now();
  auto logo = logo_to_escpos_bytes(url, 384);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(logo.ok());
  EXPECT_TRUE(logo.error().starts_with("Error descargando logo desde '" + url +
                                       "': Operation timed out after 30"))
      << logo.error();
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 40s);
}

}  // namespace
}  // namespace norvo::printing
