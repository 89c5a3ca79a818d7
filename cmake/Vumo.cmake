# Project-wide helpers for declaring tests.
#
#   vumo_test(NAME name SOURCES a_test.cpp ... [LIBS lib ...]
#             [LABEL unit|integration|accuracy|memory|desktop|ui|concurrency] [ENVIRONMENT VAR=value ...]
#             [ENGINE_FIXTURES] [RESOURCE_LOCK name] [COST seconds])
#
# RESOURCE_LOCK: the test's cases never run at the same time as another test
# holding the same lock (heavy web pages that time out when two load at once
# on a busy machine).
#
# COST: about how many seconds one of the test's cases takes on a busy two-core
# machine; give it where that is ten seconds or more. ctest starts the
# costliest tests first when it has no times of its own from an earlier run
# (a fresh clone, as in CI), so that a long test does not start last and
# leave the other cores idle while it runs.
#
# Builds one GoogleTest executable and registers each of its tests with ctest
# under the given label (default: unit). Discovery happens when ctest runs, so
# a build never executes test binaries.
#
# Label `concurrency`: tests of lock-free and multi-threaded code. They also
# belong to the target vumo_concurrency_tests, which the ThreadSanitizer
# build (preset tsan) builds alone before it runs `ctest -L concurrency`.
#
# Labels `unit` and `integration`: the test belongs to the target
# vumo_unit_and_integration_tests, which the address-sanitizer build (preset
# asan) builds instead of everything, since it runs only those labels. What a
# test starts or reads at run time (the executable, the engine library, the
# models) must be among its dependencies (add_dependencies), or that build
# does not make it. Tests declared with add_test() name what they need with
# vumo_test_needs().
#
# The other labels (`accuracy`, `memory`, `desktop`, `ui`, `concurrency`): the test
# belongs to the target vumo_normal_build_tests, which the normal build of
# tools/test.sh builds instead of everything when the address-sanitizer
# build runs the unit and integration tests (so those compile in one build).
# That target also builds the application, its helper programs and the
# benchmarks.
#
# Label `accuracy`: recognition accuracy measured on long audio. These run in
# the normal build only: under a sanitizer they take minutes and find nothing
# that the normal build's run and the short engine tests labelled
# `integration` (which stream and decode through the same code) do not.
#
# Label `memory`: bounds on the memory a long input holds. These run in the
# normal build only: a sanitizer keeps freed memory aside, so resident memory
# says nothing there.
#
# ENGINE_FIXTURES: the test (and every program it starts) loads the test build
# of the engine library, which also runs the scripted "fixture" model
# architecture, instead of the shipped one.
set(VUMO_TEST_ENGINE_DIR ${CMAKE_BINARY_DIR}/engine-test)
add_custom_target(vumo_concurrency_tests)
add_custom_target(vumo_unit_and_integration_tests)
add_custom_target(vumo_normal_build_tests)

# What tests declared with add_test() under the given label need built (the
# programs they run, the files they read).
#   vumo_test_needs(LABEL unit TARGETS prog ...)
function(vumo_test_needs)
  cmake_parse_arguments(P "" "LABEL" "TARGETS" ${ARGN})
  if(P_LABEL MATCHES "^(unit|integration)$")
    add_dependencies(vumo_unit_and_integration_tests ${P_TARGETS})
  else()
    add_dependencies(vumo_normal_build_tests ${P_TARGETS})
  endif()
  if(P_LABEL STREQUAL "concurrency")
    add_dependencies(vumo_concurrency_tests ${P_TARGETS})
  endif()
endfunction()

function(vumo_test)
  cmake_parse_arguments(T "ENGINE_FIXTURES" "NAME;LABEL;TIMEOUT;RESOURCE_LOCK;COST" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  # A test's own code gets line tables only (-g1, after the build type's -g)
  # and the light optimization meant for debugging (-Og, after its -O2):
  # enough for its failure reports and stack traces. The first saves about
  # an eighth of a test file's compile, the second a fifth more. The code
  # under test keeps full debug information and its release optimization:
  # the tests spend their time in it, not in their own code.
  target_compile_options(${T_NAME} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-g1;-Og>")
  vumo_test_needs(LABEL ${T_LABEL} TARGETS ${T_NAME})
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_ENGINE_FIXTURES)
    # A property of its own: test discovery passes properties on as one flat
    # list, so ENVIRONMENT can carry only one assignment.
    list(APPEND props ENVIRONMENT_MODIFICATION
         VUMO_ENGINE_LIBRARY=set:${VUMO_TEST_ENGINE_DIR}/libtranscribe.so)
    add_dependencies(${T_NAME} vumo_transcribe_fixture)
  endif()
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_COST)
    list(APPEND props COST ${T_COST})
  endif()
  # Listing the cases is quick, but on a loaded machine a sanitizer build's
  # binary can take longer than the default 5 s to start.
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props})
endfunction()

# Packs the US English PocketSphinx model of Debian's pocketsphinx package
# into one GGUF file with gguf-pack (tools/gguf).
#
#   vumo_pack_pocketsphinx_model(OUTPUT file NAME "display name" COMMENT text
#                                CAPABILITIES streaming=true translate=false ...)
#
# Each capability becomes the header value stt.capability.<name> (a bool).
function(vumo_pack_pocketsphinx_model)
  cmake_parse_arguments(P "" "OUTPUT;NAME;COMMENT" "CAPABILITIES" ${ARGN})
  set(ps /usr/share/pocketsphinx/model/en-us)
  file(GLOB hmm_files CONFIGURE_DEPENDS ${ps}/en-us/*)
  set(capabilities)
  foreach(c IN LISTS P_CAPABILITIES)
    string(REPLACE "=" ";" pair "${c}")
    list(GET pair 0 name)
    list(GET pair 1 value)
    list(APPEND capabilities --meta stt.capability.${name}=bool:${value})
  endforeach()
  get_filename_component(out_dir ${P_OUTPUT} DIRECTORY)
  add_custom_command(OUTPUT ${P_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND gguf-pack -o ${P_OUTPUT}
      --meta general.architecture=str:pocketsphinx
      --meta "general.name=str:${P_NAME}"
      --meta general.languages=strs:en
      --meta stt.variant=str:en-us
      ${capabilities}
      --meta pocketsphinx.hmm=str:en-us
      --meta pocketsphinx.lm=str:en-us.lm.bin
      --meta pocketsphinx.dict=str:cmudict-en-us.dict
      --dir en-us=${ps}/en-us
      --blob en-us.lm.bin=${ps}/en-us.lm.bin
      --blob cmudict-en-us.dict=${ps}/cmudict-en-us.dict
    DEPENDS gguf-pack ${hmm_files} ${ps}/en-us.lm.bin ${ps}/cmudict-en-us.dict
    COMMENT "${P_COMMENT}"
    VERBATIM)
endfunction()

# The targets of this tree (every folder under the top one) that compile
# code: executables and libraries other than interface ones.
function(vumo_compiled_targets out_var)
  set(dirs ${CMAKE_SOURCE_DIR})
  set(targets)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    get_property(dir_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${subdirs})
    foreach(target IN LISTS dir_targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        list(APPEND targets ${target})
      endif()
    endforeach()
  endwhile()
  set(${out_var} ${targets} PARENT_SCOPE)
endfunction()

# Each target of two or more C++ files compiles as one file (a unity build:
# its files included one after another). Most of a file's compile is parsing
# the headers its target's other files parse too (the standard library, the
# JSON library, the test framework), so together they take a quarter to two
# thirds of the processor time. A target whose files cannot share one
# compile sets UNITY_BUILD OFF itself and says why; this leaves a target
# whose UNITY_BUILD is set alone. A file that cannot join the others sets
# SKIP_UNITY_BUILD_INCLUSION.
#
# Called once, after every target is defined.
function(vumo_unity_builds)
  vumo_compiled_targets(targets)
  foreach(target IN LISTS targets)
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT unity STREQUAL "unity-NOTFOUND")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    # The generated file of the tree's paths compiles on its own.
    list(FILTER sources EXCLUDE REGEX "/tree-paths/")
    list(LENGTH sources count)
    if(count GREATER 1)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    endif()
  endforeach()
endfunction()

# Moves the paths of this tree out of the targets' compile definitions.
#
# A definition such as VUMO_TEST_EXECUTABLE="$<TARGET_FILE:vumo>" names the
# folder the tree was cloned to, so every file of the target compiles
# differently in each clone and misses the compiler cache (CCACHE_BASEDIR
# rewrites the paths of arguments, not the values of definitions). Each such
# definition becomes a `const char* const` in a small generated source file,
# declared by a generated header that the target's files include first; the
# macro then names that constant. The header is the same in every clone, so
# only the one-line source file recompiles. The macro is no longer a string
# literal, which code concatenating it with one would notice at once.
#
# Called once, after every target is defined.
function(vumo_move_tree_paths_out_of_definitions)
  vumo_compiled_targets(targets)
  set(out ${CMAKE_BINARY_DIR}/tree-paths)
  foreach(target IN LISTS targets)
    get_target_property(definitions ${target} COMPILE_DEFINITIONS)
    if(NOT definitions)
      continue()
    endif()
    string(MAKE_C_IDENTIFIER ${target} id)
    set(kept)
    set(header "// Generated: the tree's paths that ${target} uses.\n#pragma once\n")
    set(source "#include \"${id}.h\"\n")
    foreach(definition IN LISTS definitions)
      set(in_tree FALSE)
      if(definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
        set(name ${CMAKE_MATCH_1})
        set(value "${CMAKE_MATCH_2}")
        string(FIND "${value}" "${CMAKE_SOURCE_DIR}/" in_source)
        string(FIND "${value}" "${CMAKE_BINARY_DIR}/" in_build)
        if(in_source EQUAL 0 OR in_build EQUAL 0 OR value MATCHES "^\\$<TARGET_FILE")
          set(in_tree TRUE)
        endif()
      endif()
      if(in_tree)
        set(symbol vumo_tree_path_${id}_${name})
        string(APPEND header "extern const char* const ${symbol};\n")
        string(APPEND source "const char* const ${symbol} = \"${value}\";\n")
        list(APPEND kept ${name}=${symbol})
      else()
        list(APPEND kept "${definition}")
      endif()
    endforeach()
    if(header MATCHES "extern")
      file(GENERATE OUTPUT ${out}/${id}.h CONTENT "${header}")
      file(GENERATE OUTPUT ${out}/${id}.cpp CONTENT "${source}")
      set_property(TARGET ${target} PROPERTY COMPILE_DEFINITIONS "${kept}")
      target_sources(${target} PRIVATE ${out}/${id}.cpp)
      # Compiled on its own: inside the target's unity file its paths would
      # make that file differ in every clone too.
      set_source_files_properties(${out}/${id}.cpp TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      target_compile_options(${target} PRIVATE "SHELL:-include ${out}/${id}.h")
    endif()
  endforeach()
endfunction()

# One precompiled header for every C++ file of a clang build: the standard
# library, GoogleTest and the JSON library, parsed (and their templates that
# the headers themselves use instantiated, -fpch-instantiate-templates, which
# CMake adds for clang) once per build instead of in every file. Reading them
# costs most of a sanitizer build's compile, whose optimizer and code
# generation are light at -O0, and a good part of an optimized one's.
#
# clang loads a precompiled header lazily, so a file that does not use
# GoogleTest or JSON pays little for their being in it, and it accepts macros
# defined on the command line of one target only. GCC's precompiled headers
# did not pay for themselves (it instantiates the test framework's templates
# again in every file, and refuses the header when definitions differ), so a
# GCC build parses its headers as written.
#
# The header's bytes name the folder it was built in, so the compiler cache
# hashes a checksum of what it was made from in their place (written by
# precompiled-compile.sh; CompilerCache.cmake turns the cache's use of it
# on): a clone at another path reuses the files compiled in this one.
# cmake/precompiled-test checks both that and that a changed header of the
# set compiles everything again.
#
# Called once, after every target is defined.
function(vumo_precompiled_headers)
  set(headers
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <deque>
    <expected> <filesystem> <functional> <map> <memory> <mutex> <optional>
    <span> <sstream> <stop_token> <string> <string_view> <thread>
    <unordered_map> <utility> <variant> <vector>
    <gtest/gtest.h> <nlohmann/json.hpp>)
  vumo_compiled_targets(targets)
  # Code for libraries (-fPIC) and for programs (-fPIE) need headers of
  # their own: clang refuses one made for the other.
  add_library(vumo_precompiled OBJECT ${CMAKE_SOURCE_DIR}/cmake/precompiled.cpp)
  add_library(vumo_precompiled_program OBJECT ${CMAKE_SOURCE_DIR}/cmake/precompiled.cpp)
  set_target_properties(vumo_precompiled_program PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(vumo_precompiled_program PRIVATE -fPIE)
  foreach(pch IN ITEMS vumo_precompiled vumo_precompiled_program)
    target_precompile_headers(${pch} PRIVATE ${headers})
    # GoogleTest's definitions, which the tests compile with: a file's
    # definition that the header lacks would be redefined after it.
    target_link_libraries(${pch} PRIVATE GTest::gtest)
    # -pthread: see below. The compiler cache reuses what was compiled with
    # a clang header only when it holds no time stamp.
    target_compile_options(${pch} PRIVATE -pthread "SHELL:-Xclang -fno-pch-timestamp")
    if(VUMO_CCACHE_PCH_ENV)
      set_target_properties(${pch} PROPERTIES CXX_COMPILER_LAUNCHER
        "${VUMO_CCACHE_PCH_ENV};bash;${CMAKE_SOURCE_DIR}/cmake/precompiled-compile.sh;${CMAKE_SOURCE_DIR};${CMAKE_BINARY_DIR};${CCACHE_PROGRAM}")
    endif()
  endforeach()
  foreach(target IN LISTS targets)
    # So do targets that hide their symbols (the few small libraries that
    # go into the engine library), and those that say they cannot use it:
    # they parse their headers themselves.
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    get_target_property(no_pch ${target} DISABLE_PRECOMPILE_HEADERS)
    if(visibility OR no_pch)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_precompile_headers(${target} REUSE_FROM vumo_precompiled_program)
    else()
      target_precompile_headers(${target} REUSE_FROM vumo_precompiled)
    endif()
    # Libraries that the desktop's pkg-config flags bring in add -pthread;
    # every file compiles with it so that all agree with the header (it
    # only defines _REENTRANT, which the C library no longer reads).
    target_compile_options(${target} PRIVATE -pthread)
  endforeach()
  # A clone at another path reuses the compiler cache's files compiled with
  # the header, and never after a header of its set changed. It compiles the
  # header several times: minutes on a busy machine.
  add_test(NAME precompiled_header.cache_hits_across_folders
    COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/precompiled-test/check.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(precompiled_header.cache_hits_across_folders PROPERTIES
    LABELS unit TIMEOUT 600 ENVIRONMENT VUMO_CHECK_CXX=${CMAKE_CXX_COMPILER})
endfunction()
