// The gate's own origin splitter against origin_of on the URL parser, over the URL fuzz corpus and
// a generated set of URL forms: prints every input where the two disagree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "commands/gate.hpp"
#include "lib/url.hpp"

namespace norvo::commands {
namespace {

// Reduces each URL to a "scheme host port" key twice, through split_origin and through origin_of,
// and prints the URLs whose keys differ. inputs() supplies the corpus files followed by generated
// combinations. The count of disagreements is printed, not asserted, so the output is what there
// is to read.
int default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

// scheme, host, effective port; nullopt when the URL has no origin to compare.
std::optional<std::string> old_key(const std::string& url) {
  auto o = split_origin(url);
  // An empty host counts as no origin, so the key is nullopt here just as when the splitter
  // returns nothing.
  if (!o || o->host.empty()) return std::nullopt;
  return o->scheme + " " + o->host + " " + std::to_string(o->port);
}

std::optional<std::string> new_key(const std::string& url) {
  auto o = origin_of(url);
  if (!o) return std::nullopt;
  // A port the parser leaves out is filled in by scheme, so https without a port gives 443. A
  // scheme without a known default shows up as -1.
  return o->scheme + " " + o->host + " " +
         std::to_string(o->port ? int(*o->port) : default_port(o->scheme));
}

std::vector<std::string> inputs() {
  std::vector<std::string> out;
  for (const auto& f : std::filesystem::directory_iterator(NORVO_URL_CORPUS)) {
    std::ifstream in(f.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Yields 3 x 6 x 4 x 3 x 7 x 6 x 3 = 27216 URLs, so one more value in a list adds thousands.
  for (const char* lead : {"", " ", "\t"}) {
    for (const char* scheme : {"https:", "HTTPS:", "http:", "wss:", "splash:", "blob:https:"}) {
      for (const char* slashes : {"//", "\\\\", "/", ""}) {
        for (const char* user : {"", "ana@", "ana:pw@"}) {
          // The literal is split after \xBC because the c that follows is a hex digit and would be
          // read as part of the escape.
          for (const char* host : {"pos.norvo.app", "POS.Norvo.App", "pos%2Enorvo.app",
                                   "b\xC3\xBC"
                                   "cher.de",
                                   "0x7f.1", "[0:0::1]", ""}) {
            // Covers an empty port, a leading zero and 99999, which is above the largest port,
            // 65535.
            for (const char* port : {"", ":", ":443", ":0443", ":8081", ":99999"}) {
              for (const char* tail : {"/", "\\@evil.invalid/", "#@evil.invalid"}) {
                out.push_back(std::string(lead) + scheme + slashes + user + host + port + tail);
              }
            }
          }
        }
      }
    }
  }
  return out;
}

TEST(OriginDifferential, PrintsWhereTheSplitterAndTheUrlParserDisagree) {
  std::size_t disagreements = 0;
  for (const auto& url : inputs()) {
    const auto a = old_key(url);
    const auto b = new_key(url);
    // Two empty optionals compare equal, so a URL that both sides reject is not reported, while
    // one that only one side accepts is.
    if (a == b) continue;
    ++disagreements;
    std::cout << "[" << url << "] splitter=" << (a ? *a : "none") << " parser=" << (b ? *b : "none")
              << "\n";
  }
  std::cout << disagreements << " disagreements\n";
}

}  // namespace
}  // namespace norvo::commands
