# The compiler cache (ccache), when installed, runs every compile.
#
# Included by the top-level CMakeLists.txt before any folder is added (each
# takes these settings when it is added), and by the test of the precompiled
# header's cache hits (cmake/precompiled-test). Reads VUMO_PRECOMPILED_HEADERS.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  # ccache caches a file compiled with a precompiled header only when told
  # that the header's definitions and time macros may be trusted. It hashes
  # the checksum that the header's build writes beside it in place of the
  # header, whose bytes name the folder it was built in (see
  # vumo_precompiled_headers).
  if(VUMO_PRECOMPILED_HEADERS)
    set(VUMO_CCACHE_PCH_ENV ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
        CCACHE_PCH_EXTSUM=1)
    set(CMAKE_CXX_COMPILER_LAUNCHER ${VUMO_CCACHE_PCH_ENV} ${CCACHE_PROGRAM})
  endif()
  # __FILE__ names the source folder wherever a file is included by its
  # absolute path (the unity sources CMake generates include every file so,
  # and GoogleTest's macros expand __FILE__ at each check): a clone in
  # another folder would miss the cache for all of them. Written relative to
  # the source folder, the expansion is the same in every clone; ccache
  # hashes only the replacement of such a map.
  add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
endif()

# clang reads the precompiled header given by -include-pch alone. CMake also
# passes the header it was made from, behind -Xclang, where ccache keeps its
# absolute path: every file would hash the folder of its clone. Set before
# the folders are added, as each takes the setting when it is added.
if(VUMO_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Xclang -include-pch -Xclang <PCH_FILE>)
endif()
