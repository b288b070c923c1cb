# keldrun_module(<name> [DIRS <subfolders>...] [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds every non-test source file of the current folder (and of DIRS) into the static
# library keldrun_<name>, and every *_test.cpp there into one test program <name>_tests whose
# tests carry the CTest label "unit": in-process tests that run in a moment (`ctest -L unit`).
# Files named *_main.cpp are left out of the library (they belong to executables).
function(keldrun_module name)
  cmake_parse_arguments(KM "" "" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  set(_dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(_d IN LISTS KM_DIRS)
    list(APPEND _dirs ${CMAKE_CURRENT_SOURCE_DIR}/${_d})
  endforeach()
  set(_srcs "")
  set(_tests "")
  foreach(_d IN LISTS _dirs)
    file(GLOB _all CONFIGURE_DEPENDS ${_d}/*.cpp)
    foreach(_f IN LISTS _all)
      if(_f MATCHES "_test\\.cpp$")
        list(APPEND _tests ${_f})
      elseif(NOT _f MATCHES "_main\\.cpp$")
        list(APPEND _srcs ${_f})
      endif()
    endforeach()
  endforeach()
  set(_lib keldrun_${name})
  if(_srcs)
    add_library(${_lib} STATIC ${_srcs})
    target_include_directories(${_lib} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${_lib} PUBLIC ${KM_DEPS} Threads::Threads)
  else()
    add_library(${_lib} INTERFACE)
    target_include_directories(${_lib} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${_lib} INTERFACE ${KM_DEPS} Threads::Threads)
  endif()
  if(KELDRUN_TESTS AND _tests)
    keldrun_test_program(${name}_tests LABEL unit SOURCES ${_tests} DEPS ${_lib} ${KM_TEST_DEPS})
  endif()
endfunction()

# keldrun_test_program(<name> LABEL <label> SOURCES <files>... [DEPS <targets>...]
#                      [PROGRAMS <targets>...])
#
# One GoogleTest program <name> from SOURCES, linked with DEPS; CTest runs each of its tests
# with the label <label> ("unit" next to the code, "scenario" in tests/), and the build target
# <label> builds every test program of that label (`cmake --build build --target unit` for the
# quick loop: none of the programs a scenario starts). PROGRAMS are the executables the
# tests start: building the test program builds them too.
function(keldrun_test_program name)
  cmake_parse_arguments(KT "" "LABEL" "SOURCES;DEPS;PROGRAMS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  if(NOT TARGET ${KT_LABEL})
    add_custom_target(${KT_LABEL})
  endif()
  add_dependencies(${KT_LABEL} ${name})
  target_link_libraries(${name} PRIVATE ${KT_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KELDRUN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KELDRUN_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KELDRUN_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/testdata/vbox-samples")
  foreach(_p IN LISTS KT_PROGRAMS)
    add_dependencies(${name} ${_p})
  endforeach()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${KT_LABEL} ENVIRONMENT "KELDRUN_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
