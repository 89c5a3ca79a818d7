# Writes a C++ source that holds a text file's bytes, for code that needs the
# file compiled in (g++ 12 has no #embed).
#
#   cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=ns -DFUNCTION=name -P embed_text.cmake
#
# The source defines `std::string_view ns::name()` over the bytes, with no
# terminating NUL counted.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# One line per 32 bytes keeps the generated file readable by tools.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${input_name} at build time; do not edit.
#include <cstddef>
#include <string_view>

namespace {
constexpr unsigned char kBytes[${byte_count} + 1] = {
${bytes}0x00};
}  // namespace

namespace ${NAMESPACE} {
std::string_view ${FUNCTION}() {
  return {reinterpret_cast<const char*>(kBytes), ${byte_count}};
}
}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
