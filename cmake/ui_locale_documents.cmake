# The built-in interface locale documents ("en" and "ja", kept with the web
# interface in web/src/locales, one copy for both) are compiled into the
# library of texts/. A small host tool checks that each is one JSON object of
# strings without a repeated key and writes the source that embeds them; a
# broken document fails the build before anything uses it.
set(_ui_locale_dir ${CMAKE_CURRENT_SOURCE_DIR}/../web/src/locales)
set(_ui_locale_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/ui_locale_documents.cpp)
add_executable(brellix-embed-ui-documents ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_ui_documents.cpp)
target_link_libraries(brellix-embed-ui-documents PRIVATE brellix_warnings
                      nlohmann_json::nlohmann_json)
add_custom_command(
  OUTPUT ${_ui_locale_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND brellix-embed-ui-documents ${_ui_locale_cpp}
          en ${_ui_locale_dir}/en.json
          ja ${_ui_locale_dir}/ja.json
  DEPENDS brellix-embed-ui-documents
          ${_ui_locale_dir}/en.json ${_ui_locale_dir}/ja.json
  COMMENT "Checking and embedding the interface locale documents"
  VERBATIM)
target_sources(${BRELLIX_FOLDER_texts_TARGET} PRIVATE ${_ui_locale_cpp})
