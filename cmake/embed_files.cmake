# Build-time step (cmake -P): writes a C++ source that holds every file of a
# folder matching a pattern as a byte array, with a table of (name, bytes) sorted
# by name, the name being the file name without its extension.
#
#   -DEMBED_DIR=folder -DEMBED_GLOB=*.png -DEMBED_OUT=file.cpp
#   -DEMBED_INCLUDE=header that declares the entry type and the function
#   -DEMBED_NAMESPACE=ns -DEMBED_TYPE=Entry -DEMBED_FUNCTION=name
#
# Entry must be an aggregate {std::string_view name; std::span<const std::uint8_t> bytes;}
# and the function is defined as std::span<const Entry> FUNCTION().
foreach(_var EMBED_DIR EMBED_GLOB EMBED_OUT EMBED_INCLUDE EMBED_NAMESPACE EMBED_TYPE EMBED_FUNCTION)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "embed_files: ${_var} is not set")
  endif()
endforeach()

file(GLOB _files LIST_DIRECTORIES false "${EMBED_DIR}/${EMBED_GLOB}")
list(SORT _files)

set(_arrays "")
set(_entries "")
set(_index 0)
foreach(_file IN LISTS _files)
  get_filename_component(_name "${_file}" NAME_WLE)
  file(READ "${_file}" _hex HEX)
  string(LENGTH "${_hex}" _length)
  if(_length EQUAL 0)
    message(FATAL_ERROR "embed_files: ${_file} is empty")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _arrays "const std::uint8_t file_${_index}[] = {${_bytes}};\n")
  string(APPEND _entries "        ${EMBED_TYPE}{\"${_name}\", std::span<const std::uint8_t>(file_${_index})},\n")
  math(EXPR _index "${_index} + 1")
endforeach()
if(_index EQUAL 0)
  message(FATAL_ERROR "embed_files: no ${EMBED_GLOB} in ${EMBED_DIR}")
endif()

file(WRITE "${EMBED_OUT}.tmp"
"// Generated at build time by embed_files.cmake; do not edit.
#include \"${EMBED_INCLUDE}\"

#include <array>
#include <cstdint>
#include <span>

namespace {

${_arrays}
}  // namespace

namespace ${EMBED_NAMESPACE} {

std::span<const ${EMBED_TYPE}> ${EMBED_FUNCTION}() {
    static const std::array<${EMBED_TYPE}, ${_index}> table = {{
${_entries}    }};
    return table;
}

}  // namespace ${EMBED_NAMESPACE}
")
file(COPY_FILE "${EMBED_OUT}.tmp" "${EMBED_OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${EMBED_OUT}.tmp")
