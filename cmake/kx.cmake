# Helpers so that each folder's CMakeLists.txt stays a few lines.

set(KX_MODULE_MAP ${CMAKE_CURRENT_LIST_DIR}/module.map)

# kx_module(NAME SOURCES...): an in-process server. Hidden visibility keeps
# our own symbols in; the version script also keeps in the instances of
# std:: templates that hidden visibility cannot reach, whose unique objects
# would otherwise make the loader keep the module for good.
function(kx_module name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    PREFIX "")
  target_link_libraries(${name} PRIVATE kxplatform Threads::Threads)
  target_link_options(${name} PRIVATE -Wl,--no-undefined "-Wl,--version-script=${KX_MODULE_MAP}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${KX_MODULE_MAP})
endfunction()

# kx_test(NAME SOURCES... [THREADS] [LIBS libs...] [PREFIX text]): one
# GoogleTest binary run through CTest. THREADS labels its tests "threads":
# suites whose code runs on several threads, which CI runs once more under
# ThreadSanitizer. PREFIX goes before each test's name there, so that
# `ctest -R` can select the binary's tests by it.
function(kx_test name)
  cmake_parse_arguments(T "THREADS" "PREFIX" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  # Test files share helper and fixture names: each is its own unit also in
  # a unity build.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${name} PRIVATE ${T_LIBS} kxplatform_testing GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  set(label unthreaded)
  if(T_THREADS)
    set(label threads)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_PREFIX}"
    PROPERTIES ENVIRONMENT "KX_BUILD_DIR=${CMAKE_BINARY_DIR}" LABELS ${label})
endfunction()

# kx_fuzz(NAME SOURCE [LIBS libs...]): a libFuzzer target (clang builds with
# KX_FUZZ=ON only) over the given libraries, the log server's code by default.
function(kx_fuzz name source)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  if(NOT F_LIBS)
    set(F_LIBS logserver_core)
  endif()
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()
