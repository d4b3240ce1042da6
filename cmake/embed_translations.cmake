# Compiles the language documents of a folder into a target: one generated
# source per "<code>.json" file, holding its bytes, and an index that maps each
# locale code to its document (i18n::detail::builtin_documents).
# The JSON files stay the source of truth; nothing generated is committed.

set(_fw_embed_script ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(fw_embed_translations target folder)
  file(GLOB _docs CONFIGURE_DEPENDS ${folder}/*.json)
  list(SORT _docs)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/generated/lang)
  file(MAKE_DIRECTORY ${_out})
  set(_decls "")
  set(_entries "")
  foreach(_doc ${_docs})
    get_filename_component(_code ${_doc} NAME_WLE)
    string(MAKE_C_IDENTIFIER "${_code}" _ident)
    set(_func builtin_lang_${_ident})
    set(_cpp ${_out}/lang_${_ident}.cpp)
    add_custom_command(
      OUTPUT ${_cpp}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${_doc} -DOUTPUT=${_cpp} -DFUNCTION=${_func} -P ${_fw_embed_script}
      DEPENDS ${_doc} ${_fw_embed_script}
      COMMENT "Embedding ${_code}.json"
      VERBATIM)
    target_sources(${target} PRIVATE ${_cpp})
    string(APPEND _decls "std::string_view ${_func}() noexcept;\n")
    string(APPEND _entries "    {\"${_code}\", &${_func}},\n")
  endforeach()
  set(_index ${_out}/builtin_documents.cpp)
  file(CONFIGURE OUTPUT ${_index} CONTENT
"// Generated from the lang folder: the index of the compiled-in documents.
#include \"core/detail/builtin_documents.hpp\"

#include <iterator>

namespace i18n::detail {

@_decls@
std::span<const BuiltinDocument> builtin_documents() noexcept {
    static constexpr BuiltinDocument documents[] = {
@_entries@    {\"\", nullptr},
    };
    return std::span<const BuiltinDocument>(documents, std::size(documents) - 1);
}

}  // namespace i18n::detail
" @ONLY)
  target_sources(${target} PRIVATE ${_index})
endfunction()
