# Every compile goes through ccache. The base directory is the source root and
# the working directory is not hashed, so a clone at another path (CI's clean
# checkout) hits the cache that an earlier build on this machine filled.
find_program(BRELLIX_CCACHE ccache)
if(BRELLIX_CCACHE)
  set(_launcher
      ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${BRELLIX_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()
