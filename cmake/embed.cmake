# Script mode: writes OUT, a C++ file that holds the bytes of IN as `norvo::embedded::VAR`.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR n "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace norvo::embedded {\nstatic const char data_[] = {${bytes} 0};\nextern const std::string_view ${VAR};\nconst std::string_view ${VAR}(data_, ${n});\n}\n")
