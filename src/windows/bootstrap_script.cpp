// The bridge bootstrap script, apart from the setup step so that tests can take it alone.
#include "windows/setup.hpp"

namespace norvo::windows {

std::string_view bootstrap_script() {
  return "\n"
         "(function () {\n"
         "  try {\n"
         "    window.__NORVO_POS__ = Object.assign(window.__NORVO_POS__ || {}, {\n"
         "      client: 'webkitgtk',\n"
         "      bridgeVersion: 2,\n"
         "      capabilities: ['printing']\n"
         "    });\n"
         "  } catch (_) {}\n"
         "})();\n";
}

}  // namespace norvo::windows
