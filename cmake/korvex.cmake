# Shared build rules: warnings, sanitizers, the fenced include directory and
# the helpers every component folder uses to declare its library and tests.

add_library(korvex_options INTERFACE)
target_compile_options(korvex_options INTERFACE -Wall -Wextra -Werror)
target_include_directories(korvex_options INTERFACE ${PROJECT_SOURCE_DIR}/src)

# Test programs are never shipped: their own sources are compiled for a
# quick build whatever the build type (line tables only, light optimisation,
# no link-time form), while the code they test keeps the build's flags. A
# target is test code when its KORVEX_TEST_CODE property is set.
set(korvex_is_test_code "$<BOOL:$<TARGET_PROPERTY:KORVEX_TEST_CODE>>")
target_compile_options(korvex_options INTERFACE
  "$<${korvex_is_test_code}:-g1>"
  "$<$<AND:${korvex_is_test_code},$<CONFIG:RelWithDebInfo,Release>>:-Og>")

if(KORVEX_ASAN)
  target_compile_options(korvex_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(korvex_options INTERFACE -fsanitize=address,undefined)
endif()
if(KORVEX_FUZZ)
  target_compile_options(korvex_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  target_link_options(korvex_options INTERFACE -fsanitize=address,undefined)
endif()

if(WIN32)
  # Static runtime so the .exe runs anywhere; a larger main-thread stack.
  target_link_options(korvex_options INTERFACE -static -static-libgcc -static-libstdc++ -Wl,--stack,8388608)
  target_compile_definitions(korvex_options INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 UNICODE _UNICODE)
endif()

# The manager on Linux carries its C++ runtime inside (a third of its
# start-up went to the dynamic loader relocating it) but keeps the C library
# shared and stays position independent; libcrypto is the system's, opened
# at its first use. Turn the option off to link the shared C++ runtime.
option(KORVEX_STATIC_RUNTIME "Link libstdc++ and libgcc statically into the Linux manager" ON)
set(KORVEX_LEAN_LINK OFF)
if(KORVEX_STATIC_RUNTIME AND NOT WIN32 AND NOT KORVEX_ASAN AND NOT KORVEX_FUZZ)
  set(KORVEX_LEAN_LINK ON)
  # The manager is optimised across files at its link: its code shrinks by a
  # third and what start-up runs lies close together. The objects keep their
  # ordinary code too, and the test programs and tools take that (the driver
  # would otherwise optimise every program that links them); the tests' own
  # sources carry no link-time form at all.
  target_compile_options(korvex_options INTERFACE "$<$<NOT:${korvex_is_test_code}>:-flto=auto;-ffat-lto-objects>")
  set(KORVEX_ORDINARY_LINK -fno-lto)
  set(CMAKE_AR ${CMAKE_CXX_COMPILER_AR})
  set(CMAKE_RANLIB ${CMAKE_CXX_COMPILER_RANLIB})
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" KORVEX_LINKER_HAS_RELR)

# korvex_lean_executable(target): the link of a shipped Linux program: static
# C++ runtime, optimised across files, unused sections dropped, compact
# relative relocations.
function(korvex_lean_executable target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(NOT KORVEX_LEAN_LINK)
    return()
  endif()
  target_link_options(${target} PRIVATE -flto=auto -static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed -Wl,-O1)
  if(KORVEX_LINKER_HAS_RELR)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
endfunction()

# Header-only Debian libraries are reached through a directory that holds
# links to exactly those libraries, never through /usr/include as a whole
# (the cross build must not pick up Linux headers).
set(KORVEX_FENCED_INCLUDE ${CMAKE_BINARY_DIR}/fenced-include)
file(MAKE_DIRECTORY ${KORVEX_FENCED_INCLUDE})
foreach(lib boost toml++)
  if(NOT EXISTS ${KORVEX_FENCED_INCLUDE}/${lib})
    if(NOT EXISTS /usr/include/${lib})
      message(FATAL_ERROR "/usr/include/${lib} is missing: run scripts/install-deps.sh")
    endif()
    file(CREATE_LINK /usr/include/${lib} ${KORVEX_FENCED_INCLUDE}/${lib} SYMBOLIC)
  endif()
endforeach()
add_library(korvex_fenced_headers INTERFACE)
target_include_directories(korvex_fenced_headers SYSTEM INTERFACE ${KORVEX_FENCED_INCLUDE})

# The files of a library or test program are compiled as one (a unity
# build): they share most of their headers, which are then parsed once a
# target, not once a file; a full build takes a third less compile time. One
# batch a target: smaller batches parse more and finish no sooner. A file that
# cannot stand beside the others of its target sets SKIP_UNITY_BUILD_INCLUSION.
option(KORVEX_UNITY_BUILD "Compile the files of a library or test program as one" ON)
function(korvex_unity target)
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(KORVEX_UNITY_BUILD AND count GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
endfunction()

# korvex_library(name SOURCES ... DEPS ...): a component library.
function(korvex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC korvex_options ${ARG_DEPS})
  korvex_unity(${name})
endfunction()

# korvex_test(name SOURCES ... DEPS ...): one GoogleTest executable, one ctest entry.
# Cross builds run it through CMAKE_CROSSCOMPILING_EMULATOR (wine).
function(korvex_test name)
  if(NOT KORVEX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE korvex_options ${ARG_DEPS} korvex_gtest_main)
  target_link_options(${name} PRIVATE ${KORVEX_ORDINARY_LINK})
  set_target_properties(${name} PROPERTIES KORVEX_TEST_CODE ON)
  target_precompile_headers(${name} REUSE_FROM korvex_test_pch)
  korvex_unity(${name})
  add_test(NAME ${name} COMMAND ${name})
  # Test ports are reserved through locks in one folder for every suite of
  # the machine (Wine reaches it through its Z: drive).
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
                       "KORVEX_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin;KORVEX_TEST_PORT_LOCKS=/tmp/korvex-test-ports")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# korvex_tool(name SOURCES ... DEPS ... [SHIPPED_CODE | TEST_CODE]): a
# program built beside the tests; SHIPPED_CODE links it as the manager is
# optimised, for a benchmark of the manager's own code; TEST_CODE compiles it
# as the tests are, for a program only the tests run.
function(korvex_tool name)
  cmake_parse_arguments(ARG "SHIPPED_CODE;TEST_CODE" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE korvex_options ${ARG_DEPS})
  if(ARG_TEST_CODE)
    set_target_properties(${name} PROPERTIES KORVEX_TEST_CODE ON)
  endif()
  if(ARG_SHIPPED_CODE AND KORVEX_LEAN_LINK)
    target_link_options(${name} PRIVATE -flto=auto)
  else()
    target_link_options(${name} PRIVATE ${KORVEX_ORDINARY_LINK})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# korvex_stamp_build_date(target): the program's build date is the time its
# link runs (SOURCE_DATE_EPOCH when set): the step before the link writes and
# compiles the stamp, which the link takes ahead of the metadata library's
# unstamped date. Needs the metadata directory to have been added first.
function(korvex_stamp_build_date target)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-stamp)
  add_custom_command(TARGET ${target} PRE_LINK
                     COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DCXX=${CMAKE_CXX_COMPILER}
                             -P ${KORVEX_STAMP_BUILD_DATE_SCRIPT}
                     VERBATIM)
  target_link_options(${target} PRIVATE ${dir}/build_date.o)
endfunction()
