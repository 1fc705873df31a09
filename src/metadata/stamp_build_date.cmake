# Run at the link of a stamped program: writes the build date (now, or
# SOURCE_DATE_EPOCH when set, which string(TIMESTAMP) honours) into
# DIR/build_date.cpp and compiles it with CXX into DIR/build_date.o, which
# the link then takes in place of the library's unstamped date. The file
# holds data only, so it needs none of the program's compile flags.
if(NOT DIR OR NOT CXX)
  message(FATAL_ERROR "stamp_build_date: DIR and CXX are required")
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(MAKE_DIRECTORY "${DIR}")
file(WRITE "${DIR}/build_date.cpp"
     "// Written at the link of the program; do not edit.\n"
     "namespace korvex::metadata::internal {\n"
     "extern const char kBuildDate[];\n"
     "const char kBuildDate[] = \"${date}\";\n"
     "}  // namespace korvex::metadata::internal\n")
execute_process(COMMAND "${CXX}" -c "${DIR}/build_date.cpp" -o "${DIR}/build_date.o" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "stamp_build_date: compiling ${DIR}/build_date.cpp failed")
endif()
