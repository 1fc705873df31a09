# GoogleTest is compiled from Debian's source package for both targets, so the
# native and the cross build test against the same code.
set(KORVEX_GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${KORVEX_GTEST_SRC}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found at ${KORVEX_GTEST_SRC}: run scripts/install-deps.sh")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(${KORVEX_GTEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
add_library(korvex_gtest_main INTERFACE)
target_link_libraries(korvex_gtest_main INTERFACE gmock gtest gtest_main)

# One precompiled header for every test program: GoogleTest and the standard
# headers the tests share. The test programs reuse it, so it is built by a
# test program of its own (an empty one), with their flags.
add_executable(korvex_test_pch ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
target_link_libraries(korvex_test_pch PRIVATE korvex_options korvex_gtest_main)
target_link_options(korvex_test_pch PRIVATE ${KORVEX_ORDINARY_LINK})
set_target_properties(korvex_test_pch PROPERTIES KORVEX_TEST_CODE ON)
target_precompile_headers(korvex_test_pch PRIVATE
  <gtest/gtest.h> <chrono> <filesystem> <fstream> <functional> <map> <optional> <string> <thread> <vector>)
