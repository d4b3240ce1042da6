# cmake -DINPUT=<file> -DOUTPUT=<cpp> -DFUNCTION=<name> -P embed_file.cmake
# Writes a C++ source whose function i18n::detail::<name>() returns the bytes of
# INPUT as a string view.
file(READ ${INPUT} _hex HEX)
get_filename_component(_name ${INPUT} NAME)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
# Twenty bytes a line (CMake's regular expressions have no counted repeats).
string(REPEAT "0x[0-9a-f][0-9a-f]," 20 _line)
string(REGEX REPLACE "(${_line})" "\\1\n    " _bytes "${_bytes}")
file(WRITE ${OUTPUT}
"// Generated from ${_name}; do not edit.
#include <string_view>

namespace i18n::detail {

namespace {
// A trailing zero keeps the array non-empty for an empty file.
constexpr unsigned char k_bytes[] = {
    ${_bytes}0x00};
}  // namespace

std::string_view ${FUNCTION}() noexcept {
    return std::string_view(reinterpret_cast<const char*>(k_bytes), sizeof(k_bytes) - 1);
}

}  // namespace i18n::detail
")
