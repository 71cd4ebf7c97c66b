/*
 * Turns CODE128 data with `{` escapes into one row of dark and light modules plus the readable
 * text. The encoder first collects symbol values, beginning with the start symbol and following
 * the code sets the data names, then appends the check symbol and the stop, and finally expands
 * each value through the width table. The first rule the data breaks ends the work with an error,
 * so no partial symbol is returned.
 */
#include "code128.hpp"

#include <cstdint>
#include <vector>

namespace norvo::virtual_printer {
namespace {

// Bar, space, bar, space, bar, space widths of each symbol value; 106 is the stop character.
constexpr const char* kWidths[107] = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212",
    "221213", "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221",
    "223211", "221132", "221231", "213212", "223112", "312131", "311222", "321122", "321221",
    "312212", "322112", "322211", "212123", "212321", "232121", "111323", "131123", "131321",
    "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331", "132131",
    "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131",
    "311123", "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111",
    "111224", "111422", "121124", "121421", "141122", "141221", "112214", "112412", "122114",
    "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111", "111242",
    "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};

constexpr int kShift = 98, kCodeC = 99, kCodeB = 100, kCodeA = 101, kFnc1 = 102;
// The start symbols of sets B and C follow as 104 and 105, which the encoder reaches by adding the
// set's distance from 'A'.
constexpr int kStartA = 103, kStop = 106;

/// The value of byte `c` in code set A or B, or -1 when the set has no such character.
int value_in(char set, std::uint8_t c) {
  // Set A puts 32 to 95 at values 0 to 63 and the control characters after them: 'A' (65) is 33, a
  // line feed (10) is 74. Lower case has no value here.
  if (set == 'A') return c < 32 ? c + 64 : c < 96 ? c - 32 : -1;
  return c >= 32 && c < 128 ? c - 32 : -1;
}

}  // namespace

const char* code128_widths(int value) {
  // The range check keeps the table index valid; other values give an empty string.
  return value >= 0 && value <= kStop ? kWidths[value] : "";
}

Result<SymbolModules> encode_code128(const std::string& data) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::size_t n = data.size();
  if (n < 2 || b[0] != '{' || (b[1] != 'A' && b[1] != 'B' && b[1] != 'C')) {
    return err("no code set at the start");
  }
  char set = static_cast<char>(b[1]);
  std::vector<int> values{kStartA + (set - 'A')};
  std::string text;
  bool shifted = false;
  for (std::size_t i = 2; i < n; ++i) {
    if (b[i] == '{') {
      if (i + 1 == n) return err("a lone { at the end");
      const char f = static_cast<char>(b[++i]);
      if (f == 'A' || f == 'B' || f == 'C') {
        // Naming the set already in force adds no symbol.
        if (f != set) values.push_back(f == 'A' ? kCodeA : f == 'B' ? kCodeB : kCodeC);
        set = f;
        continue;
      }
      if (f == '1') {
        values.push_back(kFnc1);
        continue;
      }
      // Placed after the set changes and `{1`, which set C allows, and before the escapes it
      // lacks; it refuses `{{` too.
      if (set == 'C') return err("code set C has no {" + std::string(1, f));
      if (f == 'S') {
        if (i + 1 == n) return err("{S with nothing to shift");
        values.push_back(kShift);
        shifted = true;
        continue;
      }
      if (f == '2' || f == '3') {
        values.push_back(f == '2' ? 97 : 96);
        continue;
      }
      if (f == '4') {
        // FNC4 has no value of its own: it is the code that would select the set already in force.
        values.push_back(set == 'A' ? kCodeA : kCodeB);
        continue;
      }
      // For `{{`, `i` now stands on the second brace, which goes on below as ordinary data. In set
      // B it becomes 123 - 32 = 91; set A has no value for it and fails.
      if (f != '{') return err("unknown {" + std::string(1, f));
      // "{{" is the brace itself, in code set B only.
    }
    // A shift swaps A and B for this one character; `set` itself stays unchanged.
    const char in = shifted ? (set == 'A' ? 'B' : 'A') : set;
    shifted = false;
    if (in == 'C') {
      if (b[i] > 99) return err("code set C takes values 0 to 99");
      values.push_back(b[i]);
      // The text always gets two digits, so byte 7 prints as "07".
      text += static_cast<char>('0' + b[i] / 10);
      text += static_cast<char>('0' + b[i] % 10);
      continue;
    }
    const int v = value_in(in, b[i]);
    if (v < 0)
      return err(std::string("code set ") + in + " has no character " + std::to_string(b[i]));
    values.push_back(v);
    text += static_cast<char>(b[i]);
  }
  if (values.size() < 2) return err("no data");
  int sum = values[0];
  // The start symbol counts once and each later one is multiplied by its position. For `{BA` the
  // values are 104 and 33, the sum is 137 and the check symbol is 137 % 103 = 34.
  for (std::size_t k = 1; k < values.size(); ++k) sum += static_cast<int>(k) * values[k];
  values.push_back(sum % 103);
  values.push_back(kStop);
  SymbolModules m;
  m.rows = 1;
  for (int v : values) {
    // Each symbol starts with a bar. Six widths end on a space, so the next bar stays separate;
    // the stop's seventh width closes the code with a bar.
    bool dark = true;
    for (const char* w = kWidths[v]; *w; ++w, dark = !dark) {
      m.dark.insert(m.dark.end(), static_cast<std::size_t>(*w - '0'), dark ? 1 : 0);
    }
  }
  m.columns = static_cast<int>(m.dark.size());
  m.text = text;
  return m;
}

}  // namespace norvo::virtual_printer
