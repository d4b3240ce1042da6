// The web page and the program icon, built into the program from the page's
// own files (page/index.html, page.css and page.js, joined by the build).
#pragma once

#include <string_view>

namespace webui {

// The page template that index_page fills in.
[[nodiscard]] std::string_view page_template() noexcept;

// The program icon: a 256 by 256 RGBA PNG.
[[nodiscard]] std::string_view favicon_png() noexcept;

}  // namespace webui
