# Script mode: writes OUT, a C++ file holding TEMPLATE with ICON's bytes as base64 in place of
# @ICON_BASE64@, as `norvo::windows::detail::splash_html`.
execute_process(COMMAND base64 -w 0 "${ICON}" OUTPUT_VARIABLE b64 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR b64 STREQUAL "")
  message(FATAL_ERROR "base64 of ${ICON} failed")
endif()
string(STRIP "${b64}" b64)
file(READ "${TEMPLATE}" page)
string(REPLACE "@ICON_BASE64@" "${b64}" page "${page}")
file(WRITE "${OUT}.tmp" "// Generated from ${TEMPLATE} and ${ICON}; do not edit.\n#include <string_view>\nnamespace norvo::windows::detail {\nextern const std::string_view splash_html;\nconst std::string_view splash_html = R\"norvo_splash(${page})norvo_splash\";\n}  // namespace norvo::windows::detail\n")
file(RENAME "${OUT}.tmp" "${OUT}")
