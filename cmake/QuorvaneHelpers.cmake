# Target helpers. Every library, program and test of the tree goes through one of
# quorvane_add_library / quorvane_add_executable / quorvane_add_test: they set the
# warnings and hand the target the shared precompiled header.

# ---- precompiled headers -------------------------------------------------------------
#
# Qt, QCoro, GoogleTest and the standard library cost one to two seconds of parsing in
# every source file. They are compiled once per build folder into two shared precompiled
# headers, one for library and program code and one for tests, which every target reuses.
# Only third-party headers belong here: they never change while we work, so no edit of
# ours rebuilds the precompiled header and with it the whole tree. Nor does nlohmann's
# JSON header: loading it costs most of a second even where JSON goes unused, so the
# sources that use it include runtime/core/json.h themselves.
#
# The compiler takes a precompiled header only when the flags that matter match (-fPIC,
# the language standard, every macro defined when it was built); -Winvalid-pch turns a
# silent fallback to plain parsing into a visible warning. So each header is built with
# the fewest libraries: the library one with Qt Core only (which every Qt-based target
# has), the test one with what testkit gives every test. QtTest stays out: its headers
# test the QT_<MODULE>_LIB macros, which differ between tests.
set(QUORVANE_PCH_HEADERS
  <algorithm> <chrono> <coroutine> <exception> <functional> <map> <memory> <optional>
  <stdexcept> <string> <string_view> <utility> <variant> <vector>
  <QByteArray> <QCborArray> <QCborMap> <QCborValue> <QCoreApplication> <QDebug> <QHash>
  <QList> <QLocale> <QObject> <QPointer> <QString> <QStringList> <QTimer>)
set(QUORVANE_TEST_PCH_HEADERS ${QUORVANE_PCH_HEADERS}
  <QWidget> <qcoro/qcorotask.h> <gtest/gtest.h> <gmock/gmock.h>)

# Creates the targets that own the shared precompiled headers. Called once from the top
# level after the options that apply to the whole tree, which the headers must share.
function(quorvane_add_precompiled_headers)
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  set(anchor ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
  add_library(quorvane_pch OBJECT ${anchor})
  target_link_libraries(quorvane_pch PRIVATE Qt6::Core)
  target_precompile_headers(quorvane_pch PRIVATE ${QUORVANE_PCH_HEADERS})
  set_target_properties(quorvane_pch PROPERTIES AUTOMOC OFF)
  if(QUORVANE_BUILD_TESTS)
    add_library(quorvane_test_pch OBJECT ${anchor})
    target_link_libraries(quorvane_test_pch PRIVATE
      Qt6::Widgets QCoro6::Core GTest::gtest GTest::gmock)
    target_precompile_headers(quorvane_test_pch PRIVATE ${QUORVANE_TEST_PCH_HEADERS})
    set_target_properties(quorvane_test_pch PROPERTIES AUTOMOC OFF)
    quorvane_test_code(quorvane_test_pch)
  endif()
endfunction()

# quorvane_use_precompiled_headers(<target> [TEST])
# Lets a target that links Qt reuse the shared precompiled header; TEST takes the test
# one, for targets that link testkit.
function(quorvane_use_precompiled_headers target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  set(owner quorvane_pch)
  if(ARG_TEST)
    set(owner quorvane_test_pch)
  endif()
  if(TARGET ${owner})
    target_precompile_headers(${target} REUSE_FROM ${owner})
    # g++ 12 loses the headers' own "#pragma GCC diagnostic" state when it loads them
    # precompiled, so the standard library's suppression of its known false positives
    # in std::string (char_traits copies inlined into our code at -O2) no longer holds
    # and they show up as warnings in our sources. Off for precompiled-header builds on
    # that compiler; a build with -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON keeps them on.
    target_compile_options(${target} PRIVATE
      $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread>)
    # Most targets have nothing for moc, and loading the precompiled header into their
    # empty moc source costs most of a second; moc's output includes what it needs.
    set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
      PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# quorvane_test_code(<target>)
# Test drivers, fixtures and test-only programs compile without optimisation and with line
# tables only: they are most of the tree's compile time and nearly all of its debug
# information, while what they test stays the optimised build that ships. Failures still
# name files and lines. A Debug build keeps its own full debug information.
function(quorvane_test_code target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0;-g1>)
endfunction()

# quorvane_test_debug_information(<target> [KEEP])
# A test program would carry the debug information of every library it links: most of the
# build folder, and most of the time its link takes. GoogleTest names a failure's file and
# line itself and the symbol table stays, so stack traces still name functions; test
# programs therefore link without it. KEEP is for a test that reads its own debug
# information (stack traces with files and lines): it keeps it, compressed. Debug builds
# and the sanitizer build, where a debugger or a report wants lines, keep it everywhere.
# The shipped programs keep theirs uncompressed: the crash handler reads it from inside a
# signal handler.
function(quorvane_test_debug_information target)
  cmake_parse_arguments(ARG "KEEP" "" "" ${ARGN})
  if(ARG_KEEP OR QUORVANE_SANITIZE)
    target_link_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wl,--compress-debug-sections=zlib>)
  else()
    target_link_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wl,--strip-debug>)
  endif()
endfunction()

# ---- unity batches -------------------------------------------------------------------
#
# Loading the precompiled header and instantiating the same Qt, QCoro and GoogleTest
# templates again costs one to two seconds in every source file, more than many of our
# files cost themselves. So each target's sources are compiled in batches: one generated
# file per batch includes a handful of them, and they compile as one. A file in a batch
# shares its translation unit with its neighbours, so names at file scope (anonymous
# namespaces, static functions, macros) must not clash across the files of one target;
# a file that cannot live with neighbours (it includes X11's headers, whose macros break
# Qt's, or it has compile options of its own) is compiled alone. The batch files include
# their members by a path relative to themselves, so two checkouts with the build folder
# at the same place inside share one compiler cache.
option(QUORVANE_UNITY "Compile each target's sources in batches" ON)
set(QUORVANE_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

# quorvane_unity(<target>): registers a target for batching; the batches are made once
# every target exists (quorvane_make_unity_batches, at the end of the top level).
function(quorvane_unity target)
  if(QUORVANE_UNITY)
    set_property(GLOBAL APPEND PROPERTY QUORVANE_UNITY_TARGETS ${target})
  endif()
endfunction()

# The absolute paths of <target>'s own hand-written C++ sources in <out>.
function(quorvane_unity_sources target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(result "")
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<" OR NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    list(APPEND result ${path})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Whether <path> (a source of a target in <dir>) may share a batch.
function(quorvane_unity_candidate path dir out)
  set(${out} FALSE PARENT_SCOPE)
  cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} NORMALIZE generated_here)
  if(generated_here OR NOT EXISTS ${path})
    return()
  endif()
  foreach(property GENERATED SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS
                   INCLUDE_DIRECTORIES SKIP_PRECOMPILE_HEADERS HEADER_FILE_ONLY)
    get_source_file_property(value ${path} DIRECTORY ${dir} ${property})
    if(value)
      return()
    endif()
  endforeach()
  file(STRINGS ${path} x11 REGEX "^[ \t]*#[ \t]*include[ \t]*<X11/" LIMIT_COUNT 1)
  if(x11)
    return()
  endif()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

function(quorvane_make_unity_batches)
  get_property(targets GLOBAL PROPERTY QUORVANE_UNITY_TARGETS)
  # A source compiled into two targets keeps its own object in each.
  set(seen "")
  set(shared "")
  foreach(target IN LISTS targets)
    quorvane_unity_sources(${target} sources)
    foreach(path IN LISTS sources)
      if(path IN_LIST seen)
        list(APPEND shared ${path})
      else()
        list(APPEND seen ${path})
      endif()
    endforeach()
  endforeach()
  foreach(target IN LISTS targets)
    get_target_property(dir ${target} SOURCE_DIR)
    quorvane_unity_sources(${target} sources)
    set(members "")
    foreach(path IN LISTS sources)
      if(NOT path IN_LIST shared)
        quorvane_unity_candidate(${path} ${dir} ok)
        if(ok)
          list(APPEND members ${path})
        endif()
      endif()
    endforeach()
    list(SORT members)
    list(LENGTH members count)
    set(batch_dir ${CMAKE_BINARY_DIR}/unity/${target})
    set(index 0)
    set(start 0)
    while(start LESS count)
      math(EXPR remaining "${count} - ${start}")
      if(remaining LESS 2)
        break() # a lone file gains nothing from a batch
      endif()
      set(length ${QUORVANE_UNITY_BATCH})
      if(remaining LESS length)
        set(length ${remaining})
      endif()
      list(SUBLIST members ${start} ${length} batch)
      set(content "// Generated: compiles these sources of ${target} as one unit.\n")
      foreach(path IN LISTS batch)
        file(RELATIVE_PATH relative ${batch_dir} ${path})
        string(APPEND content "#include \"${relative}\"\n")
      endforeach()
      set(batch_file ${batch_dir}/batch_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch_file} CONTENT "${content}")
      target_sources(${target} PRIVATE ${batch_file})
      set_source_files_properties(${batch} DIRECTORY ${dir} PROPERTIES HEADER_FILE_ONLY ON)
      math(EXPR start "${start} + ${length}")
      math(EXPR index "${index} + 1")
    endwhile()
  endforeach()
endfunction()

function(quorvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Winvalid-pch)
endfunction()

# ---- targets -------------------------------------------------------------------------

# quorvane_add_library(<name> [SHARED|STATIC] [NO_QT] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# One library target per package folder. NO_QT marks a library that links no Qt (a
# build-time tool's core); it gets no precompiled header, which is built against Qt.
function(quorvane_add_library name)
  cmake_parse_arguments(ARG "SHARED;STATIC;NO_QT" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(kind STATIC)
  if(ARG_SHARED)
    set(kind SHARED)
  endif()
  add_library(${name} ${kind} ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  quorvane_warnings(${name})
  if(NOT ARG_NO_QT)
    quorvane_use_precompiled_headers(${name})
  endif()
  quorvane_unity(${name})
endfunction()

# quorvane_add_executable(<name> [NO_QT] SOURCES ... [LIBS ...])
# A program of the tree (not a test); NO_QT as for libraries.
function(quorvane_add_executable name)
  cmake_parse_arguments(ARG "NO_QT" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  quorvane_warnings(${name})
  if(NOT ARG_NO_QT)
    quorvane_use_precompiled_headers(${name})
  endif()
  quorvane_unity(${name})
endfunction()

# quorvane_test_timeout(<test> <seconds>)
# The bound after which CTest counts <test> as hung: <seconds> as measured on the normal
# build, times QUORVANE_TEST_TIME_FACTOR (set once at the top level for the kind of build).
function(quorvane_test_timeout test seconds)
  math(EXPR scaled "${seconds} * ${QUORVANE_TEST_TIME_FACTOR}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${scaled})
endfunction()

# quorvane_add_test(<name> [KEEP_DEBUG_INFO] SOURCES ... [LIBS ...])
# One test executable per package, run by CTest on Qt's offscreen platform. Does nothing
# when the tests are switched off. KEEP_DEBUG_INFO: see quorvane_test_debug_information.
function(quorvane_add_test name)
  if(NOT QUORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "KEEP_DEBUG_INFO" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE testkit ${ARG_LIBS})
  quorvane_warnings(${name})
  quorvane_test_code(${name})
  if(ARG_KEEP_DEBUG_INFO)
    quorvane_test_debug_information(${name} KEEP)
  else()
    quorvane_test_debug_information(${name})
  endif()
  quorvane_use_precompiled_headers(${name} TEST)
  quorvane_unity(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_LOGGING_RULES=*.debug=false")
  quorvane_test_timeout(${name} 300)
endfunction()
