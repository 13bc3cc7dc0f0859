# Turns a text file into a C++ source defining loginPageText().
file(READ "${IN}" content HEX)
string(LENGTH "${content}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUT}" "// Generated from login.html at build time.\n#include <string_view>\nnamespace { const char kPage[] = {${bytes}}; }\nstd::string_view loginPageText() { return std::string_view(kPage, ${size}); }\n")
