# keldrun_module(<name> [DIRS <subfolders>...] [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Builds every non-test source file of the current folder (and of DIRS) into the static
# library keldrun_<name>, and every *_test.cpp there into one test program <name>_tests.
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
    add_executable(${name}_tests ${_tests})
    target_link_libraries(${name}_tests PRIVATE ${_lib} ${KM_TEST_DEPS}
      GTest::gmock GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      KELDRUN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      KELDRUN_BINARY_DIR="${PROJECT_BINARY_DIR}"
      KELDRUN_SAMPLES_DIR="${PROJECT_SOURCE_DIR}/testdata/vbox-samples")
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "KELDRUN_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
