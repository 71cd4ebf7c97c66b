#pragma once
// Points the step log at a fresh temporary directory and reads its lines back without stamps.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/env.hpp"
#include "lib/step_log.hpp"

namespace norvo::test {

class StepLogDir {
 public:
  StepLogDir() {
    old_ = norvo::get_env("TMPDIR");
    std::string tmpl = (norvo::temp_dir() / "norvo-windows-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    (void)norvo::set_env("TMPDIR", dir_.string());
  }
  ~StepLogDir() {
    // An empty value reads as unset: the step log falls back to /tmp.
    (void)norvo::set_env("TMPDIR", old_.value_or(""));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  /// The step log's texts, the "[ms] " stamp removed.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "norvo-pos-debug.log");
    for (std::string line; std::getline(in, line);) {
      auto close = line.find("] ");
      out.push_back(line[0] == '[' && close != std::string::npos ? line.substr(close + 2) : line);
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_;
};

}  // namespace norvo::test
