# The administration web interface's files are compiled into brellix_admin:
# every file of server/ui becomes an entry of the embedded file table.
set(_admin_ui_dir ${CMAKE_CURRENT_SOURCE_DIR}/ui)
set(_admin_ui_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/admin_ui_files.cpp)
file(GLOB_RECURSE _admin_ui_files CONFIGURE_DEPENDS ${_admin_ui_dir}/*)
add_custom_command(
  OUTPUT ${_admin_ui_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DFOLDER=${_admin_ui_dir} -DOUTPUT=${_admin_ui_cpp}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/../cmake/embed_folder.cmake
  DEPENDS ${_admin_ui_files} ${CMAKE_CURRENT_SOURCE_DIR}/../cmake/embed_folder.cmake
  COMMENT "Embedding the administration web interface"
  VERBATIM)
target_sources(brellix_admin PRIVATE ${_admin_ui_cpp})
