#include "code_pages.hpp"

#include <iconv.h>

#include <cstring>
#include <map>
#include <mutex>

namespace norvo::virtual_printer {
namespace {

struct TableName {
  int number;            // ESC t n
  const char* name;      // as printed in the transcript of ESC t
  const char* iconv_id;  // the converter that decodes it
};

constexpr TableName kTables[] = {
    {0, "PC437", "CP437"},     {2, "PC850", "CP850"},           {3, "PC860", "CP860"},
    {4, "PC863", "CP863"},     {5, "PC865", "CP865"},           {13, "PC857", "CP857"},
    {14, "PC737", "CP737"},    {15, "ISO8859-7", "ISO-8859-7"}, {16, "WPC1252", "CP1252"},
    {17, "PC866", "CP866"},    {18, "PC852", "CP852"},          {19, "PC858", "CP858"},
    {32, "PC720", "CP720"},    {33, "WPC775", "CP775"},         {34, "PC855", "CP855"},
    {35, "PC861", "CP861"},    {36, "PC862", "CP862"},          {37, "PC864", "CP864"},
    {38, "PC869", "CP869"},    {39, "ISO8859-2", "ISO-8859-2"}, {40, "ISO8859-15", "ISO-8859-15"},
    {44, "PC1125", "CP1125"},  {45, "WPC1250", "CP1250"},       {46, "WPC1251", "CP1251"},
    {47, "WPC1253", "CP1253"}, {48, "WPC1254", "CP1254"},       {49, "WPC1255", "CP1255"},
    {50, "WPC1256", "CP1256"}, {51, "WPC1257", "CP1257"},       {52, "WPC1258", "CP1258"},
};

const char* kUnprintable = "\xEF\xBF\xBD";  // U+FFFD for a byte the table leaves undefined

/// Characters printer makers put in their tables where the standard code page (and so the C
/// library's converter) leaves the byte undefined: the euro sign of the Turkish table.
struct Addition {
  int number;
  std::uint8_t byte;
  const char* utf8;
};
constexpr Addition kPrinterAdditions[] = {
    {13, 0xD5, "\xE2\x82\xAC"},  // PC857: euro
};

/// Decodes every byte of one table with iconv; nullopt when the system has no converter for it.
std::optional<CodeTable> build(const TableName& t) {
  iconv_t cd = ::iconv_open("UTF-8", t.iconv_id);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  CodeTable table{t.name, {}};
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    char out[8] = {};
    char* inp = &in;
    char* outp = out;
    std::size_t in_left = 1, out_left = sizeof out;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::size_t r = ::iconv(cd, &inp, &in_left, &outp, &out_left);
    // CP1255 and CP1258 hold a letter back in case a combining mark follows: flush it out.
    if (r != static_cast<std::size_t>(-1)) r = ::iconv(cd, nullptr, nullptr, &outp, &out_left);
    table.chars[b] = (r == static_cast<std::size_t>(-1) || outp == out)
                         ? kUnprintable
                         : std::string(out, static_cast<std::size_t>(outp - out));
  }
  ::iconv_close(cd);
  // The DOS tables print glyphs, not controls, at 0x7F (a small house in PC437).
  if (std::strncmp(t.name, "PC", 2) == 0) table.chars[0x7F] = "\xE2\x8C\x82";
  for (const Addition& a : kPrinterAdditions) {
    if (a.number == t.number) table.chars[a.byte] = a.utf8;
  }
  return table;
}

std::mutex g_mutex;

}  // namespace

const CodeTable* code_table(int n) {
  static std::map<int, std::optional<CodeTable>> cache;
  std::lock_guard lock(g_mutex);
  if (auto it = cache.find(n); it != cache.end()) return it->second ? &*it->second : nullptr;
  std::optional<CodeTable> table;
  for (const TableName& t : kTables) {
    if (t.number == n) table = build(t);
  }
  auto [it, inserted] = cache.emplace(n, std::move(table));
  return it->second ? &*it->second : nullptr;
}

const CodeTable& default_code_table() {
  static const CodeTable* t = [] {
    const CodeTable* p = code_table(0);
    if (p == nullptr) std::abort();  // glibc always has CP437; without it nothing prints right
    return p;
  }();
  return *t;
}

std::optional<std::string> international_char(int set, std::uint8_t byte) {
  // The twelve ASCII positions the national sets replace, in this order.
  static constexpr std::uint8_t kPositions[12] = {0x23, 0x24, 0x40, 0x5B, 0x5C, 0x5D,
                                                  0x5E, 0x60, 0x7B, 0x7C, 0x7D, 0x7E};
  // "" keeps the ASCII character.
  static const char* const kSets[][12] = {
      /* 0 USA */ {"", "", "", "", "", "", "", "", "", "", "", ""},
      /* 1 France */ {"", "", "à", "°", "ç", "§", "", "", "é", "ù", "è", "¨"},
      /* 2 Germany */ {"", "", "§", "Ä", "Ö", "Ü", "", "", "ä", "ö", "ü", "ß"},
      /* 3 UK */ {"£", "", "", "", "", "", "", "", "", "", "", ""},
      /* 4 Denmark I */ {"", "", "", "Æ", "Ø", "Å", "", "", "æ", "ø", "å", ""},
      /* 5 Sweden */ {"", "¤", "É", "Ä", "Ö", "Å", "Ü", "é", "ä", "ö", "å", "ü"},
      /* 6 Italy */ {"", "", "", "°", "", "é", "", "ù", "à", "ò", "è", "ì"},
      /* 7 Spain I */ {"₧", "", "", "¡", "Ñ", "¿", "", "", "¨", "ñ", "", ""},
      /* 8 Japan */ {"", "", "", "", "¥", "", "", "", "", "", "", ""},
      /* 9 Norway */ {"", "¤", "É", "Æ", "Ø", "Å", "Ü", "é", "æ", "ø", "å", "ü"},
      /* 10 Denmark II */ {"", "", "É", "Æ", "Ø", "Å", "Ü", "é", "æ", "ø", "å", "ü"},
      /* 11 Spain II */ {"", "", "á", "¡", "Ñ", "¿", "é", "", "í", "ñ", "ó", "ú"},
      /* 12 Latin America */ {"", "", "á", "¡", "Ñ", "¿", "é", "ü", "í", "ñ", "ó", "ú"},
      /* 13 Korea */ {"", "", "", "", "₩", "", "", "", "", "", "", ""},
  };
  if (set < 0 || set >= static_cast<int>(std::size(kSets))) return std::nullopt;
  for (int i = 0; i < 12; ++i) {
    if (kPositions[i] == byte && kSets[set][i][0] != '\0') return std::string(kSets[set][i]);
  }
  return std::nullopt;
}

}  // namespace norvo::virtual_printer
