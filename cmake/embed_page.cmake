# Joins the web page's files into one document and writes it, with the program
# icon, as a C++ source: index.html holds the line "/*@page.css@*/" where the
# style sheet goes and "/*@page.js@*/" where the script goes. Run as
#   cmake -DPAGE_DIR=... -DICON=... -DOUT=... -P embed_page.cmake
file(READ "${PAGE_DIR}/index.html" _html)
file(READ "${PAGE_DIR}/page.css" _css)
file(READ "${PAGE_DIR}/page.js" _js)
string(FIND "${_html}" "/*@page.css@*/" _css_at)
string(FIND "${_html}" "/*@page.js@*/" _js_at)
if(_css_at EQUAL -1 OR _js_at EQUAL -1)
  message(FATAL_ERROR "index.html lacks the places of page.css or page.js")
endif()
string(REPLACE "/*@page.css@*/" "${_css}" _html "${_html}")
string(REPLACE "/*@page.js@*/" "${_js}" _html "${_html}")

# The text as raw string pieces of at most 8000 bytes each (compilers limit the
# length of one literal). The page's files are ASCII, so a cut never splits a
# character.
string(LENGTH "${_html}" _len)
set(_pieces "")
set(_at 0)
while(_at LESS _len)
  string(SUBSTRING "${_html}" ${_at} 8000 _piece)
  string(APPEND _pieces "    R\"fwpage(${_piece})fwpage\"\n")
  math(EXPR _at "${_at} + 8000")
endwhile()

file(READ "${ICON}" _icon HEX)
string(LENGTH "${_icon}" _icon_hex_len)
math(EXPR _icon_len "${_icon_hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _icon_bytes "${_icon}")

file(WRITE "${OUT}.tmp" "// Made by the build from the web page's files and the program icon.
#include \"webui/remote/page_assets.hpp\"

namespace webui {

namespace {
constexpr char k_page[] =
${_pieces};
constexpr char k_icon[] = {${_icon_bytes}};
}  // namespace

std::string_view page_template() noexcept { return {k_page, sizeof k_page - 1}; }
std::string_view favicon_png() noexcept { return {k_icon, sizeof k_icon}; }

}  // namespace webui
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
