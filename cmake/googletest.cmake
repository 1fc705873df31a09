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
