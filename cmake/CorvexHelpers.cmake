# corvex_library(NAME SOURCES... [LINKS ...]): a module library whose headers are included as
# "Module/Header.h" from the source root.
function(corvex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_LINKS} Threads::Threads PRIVATE corvex_warnings)
endfunction()

# corvex_test(NAME SOURCES... [LINKS ...] [LABELS ...] [TIMEOUT s]): one GoogleTest binary whose
# cases CTest runs one by one.
function(corvex_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINKS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} GTest::gtest GTest::gmock GTest::gtest_main
                                        Threads::Threads corvex_warnings)
  target_compile_definitions(${name} PRIVATE CORVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             CORVEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
