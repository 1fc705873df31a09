# The lifecycle manager, added to the lifecycle library by
# include(manager.cmake) in this folder's CMakeLists.txt.
target_sources(lifecycle PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/lifecycle_error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recent_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/readiness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ownership.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parent_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_start.cpp)
target_link_libraries(lifecycle PUBLIC discovery httpclient json metadata process protocol state)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/manager_test.cpp)
  korvex_test(lifecycle_manager_test SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/manager_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/manager_e2e_test.cpp
    DEPS lifecycle discovery)
  if(TARGET lifecycle_manager_test)
    # The end-to-end tests start the stand-in router built beside them.
    add_dependencies(lifecycle_manager_test test-router)
  endif()
endif()
