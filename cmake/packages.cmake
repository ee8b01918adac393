# One library target per package folder: dcf_<name>, built from every .cpp in the folder tree.
# A folder without sources yet gives an interface target so that dependants still configure.
function(dcf_package name)
  cmake_parse_arguments(P "" "DIR" "DEPS;EXCLUDE;EXCLUDE_DIRS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${P_DIR}/*.cpp)
  foreach(ex IN LISTS P_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${P_DIR}/${ex})
  endforeach()
  foreach(ex IN LISTS P_EXCLUDE_DIRS)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${P_DIR}/${ex}/")
  endforeach()
  set(target dcf_${name})
  set_property(GLOBAL APPEND PROPERTY DCF_PACKAGES ${target})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src/shared)
    target_link_libraries(${target} PUBLIC ${P_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src/shared)
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
endfunction()

# One test executable per folder under tests/, labelled by package. EXCLUDE_DIRS leaves out
# sub-folders that are test folders of their own, EXCLUDE files of the folder built elsewhere.
#
# WHOLE_PROGRAM marks a folder whose tests run the whole program (tests/app): they are labelled
# "whole_program" instead of by package and start first (they are the longest). The release
# variant runs them all; the sanitizer variant (scripts/test runs `ctest -LE release_only` there)
# runs only those that SANITIZED names (gtest patterns, ':' between them): the others are labelled
# "whole_program_release_only". (One label each: the test discovery of CMake 3.25 cannot give a
# discovered test two labels.)
#
# In a cross build, whose tests run under qemu-user (scripts/cross-test), the tests that
# DCF_QEMU_UNFIT_TESTS names (gtest patterns, ':' between them; tests/CMakeLists.txt gives each
# one's reason) need what qemu-user does not offer: they are labelled "qemu_unfit" instead.
#
# LONG marks a folder with tests of tens of seconds: its tests start right after the whole
# program's, so that none of them is left to run alone at the end of a run (ctest starts the
# tests of highest COST first when it has no timings of its own, as on a fresh clone).
function(dcf_test_folder folder)
  cmake_parse_arguments(T "WHOLE_PROGRAM;LONG" "SANITIZED" "DEPS;EXCLUDE;EXCLUDE_DIRS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  foreach(ex IN LISTS T_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${ex})
  endforeach()
  foreach(ex IN LISTS T_EXCLUDE_DIRS)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${folder}/${ex}/")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" tname "test_${folder}")
  add_executable(${tname} ${srcs})
  set(main dcf_test_main)
  if(T_WHOLE_PROGRAM)
    set(main dcf_whole_program_main)
  endif()
  target_link_libraries(${tname} PRIVATE ${T_DEPS} dcf_test_fixtures GTest::gtest GTest::gmock ${main})
  if(DCF_SANITIZE)
    # A test program's own code compiles at -O0 under the sanitizers, in half the processor time
    # of -O1: its tests spend their time in the product's code, which keeps -O1, and in waits.
    target_compile_options(${tname} PRIVATE -O0)
  endif()
  if(NOT T_WHOLE_PROGRAM AND CMAKE_CROSSCOMPILING AND DCF_QEMU_UNFIT_TESTS)
    gtest_discover_tests(${tname} TEST_FILTER "-${DCF_QEMU_UNFIT_TESTS}"
      PROPERTIES LABELS ${folder} DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${tname} TEST_FILTER "${DCF_QEMU_UNFIT_TESTS}"
      PROPERTIES LABELS qemu_unfit DISCOVERY_TIMEOUT 60)
  elseif(NOT T_WHOLE_PROGRAM)
    set(cost 0)
    if(T_LONG)
      set(cost 500)
    endif()
    gtest_discover_tests(${tname} PROPERTIES LABELS ${folder} COST ${cost} DISCOVERY_TIMEOUT 60)
  elseif(T_SANITIZED)
    gtest_discover_tests(${tname} TEST_FILTER "${T_SANITIZED}"
      PROPERTIES LABELS whole_program COST 1000 DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${tname} TEST_FILTER "-${T_SANITIZED}"
      PROPERTIES LABELS whole_program_release_only COST 1000 DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${tname}
      PROPERTIES LABELS whole_program_release_only COST 1000 DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
