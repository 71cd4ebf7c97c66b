#pragma once
// Readable names for the cases of parameterised tests, made from the text a case is about.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace norvo::test {

/// "3_https_pos_norvo_app_caja": the case index, then the letters and digits of `text` with every
/// other run of characters as one underscore (test names allow nothing else).
inline std::string case_name(std::size_t index, std::string_view text) {
  std::string out = std::to_string(index);
  bool gap = true;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      if (gap) out += '_';
      out += static_cast<char>(c);
      gap = false;
    } else {
      gap = true;
    }
    if (out.size() >= 60) break;
  }
  return out;
}

/// A name generator for INSTANTIATE_TEST_SUITE_P over cases whose member `Member` holds the text.
template <auto Member>
struct NameFrom {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return case_name(info.index, info.param.*Member);
  }
};

}  // namespace norvo::test
