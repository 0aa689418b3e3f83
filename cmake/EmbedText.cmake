# ostrand_embed_text(<output.cpp> <input> <namespace> <function>): a source file whose function
# returns the input file's bytes as a std::string_view. Reconfigures when the input changes.
function(ostrand_embed_text output input ns function)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  file(CONFIGURE OUTPUT ${output} CONTENT "// Generated from ${input}; do not edit.
#include <string_view>
namespace ${ns} {
namespace {
constexpr char kBytes[] = {${bytes} '\\0'};
} // namespace
std::string_view ${function}() { return std::string_view(kBytes, ${size}); }
} // namespace ${ns}
" @ONLY)
endfunction()
