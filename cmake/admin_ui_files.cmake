# The administration web interface: the Vite build of web/ into
# <build>/web/dist (type check, bundle, the twelve-file check), then every
# file of that folder becomes an entry of the administration service's
# embedded table, in the library of admin/.
# The build runs the local packages with node (never npm or npx, which may
# go online) and only when a source, a package file or a config changed.
set(_web_dir ${CMAKE_CURRENT_SOURCE_DIR}/../web)
set(_web_dist ${CMAKE_BINARY_DIR}/web/dist)
set(_web_stamp ${CMAKE_BINARY_DIR}/web/dist.stamp)
set(_admin_ui_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/admin_ui_files.cpp)
find_program(BRELLIX_NODE NAMES node nodejs)
file(GLOB_RECURSE _web_sources CONFIGURE_DEPENDS ${_web_dir}/src/*)
file(GLOB _web_scripts CONFIGURE_DEPENDS ${_web_dir}/scripts/*.mjs)
set(_web_inputs ${_web_sources} ${_web_scripts} ${_web_dir}/package.json ${_web_dir}/package-lock.json
    ${_web_dir}/tsconfig.json ${_web_dir}/vite.config.ts ${_web_dir}/index.html)
if(BRELLIX_NODE)
  set(_web_build_command ${BRELLIX_NODE} ${_web_dir}/scripts/build.mjs ${_web_dist})
else()
  set(_web_build_command ${CMAKE_COMMAND} -E echo "web build: node is missing: run scripts/bootstrap"
      COMMAND ${CMAKE_COMMAND} -E false)
endif()
add_custom_command(
  OUTPUT ${_web_stamp}
  COMMAND ${_web_build_command}
  COMMAND ${CMAKE_COMMAND} -E touch ${_web_stamp}
  DEPENDS ${_web_inputs}
  WORKING_DIRECTORY ${_web_dir}
  COMMENT "Building the administration web interface"
  VERBATIM)
add_custom_target(brellix-web-bundle DEPENDS ${_web_stamp})
add_executable(brellix-embed-folder ${CMAKE_CURRENT_SOURCE_DIR}/tools/embed_folder.cpp)
target_link_libraries(brellix-embed-folder PRIVATE brellix_warnings)
add_custom_command(
  OUTPUT ${_admin_ui_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND brellix-embed-folder ${_web_dist} ${_admin_ui_cpp}
  DEPENDS ${_web_stamp} brellix-embed-folder
  COMMENT "Embedding the administration web interface"
  VERBATIM)
target_sources(${BRELLIX_FOLDER_admin_TARGET} PRIVATE ${_admin_ui_cpp})
