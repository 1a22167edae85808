# Helpers shared by every folder's CMakeLists.txt.

# Partly-initialised aggregates are idiomatic here (tables of cases, designated options).
set(TQ_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(TQ_WERROR)
  # GCC 12 reports optionals and variants at -O2 as maybe-uninitialized when they are not;
  # it stays a warning.
  list(APPEND TQ_WARNINGS -Werror -Wno-error=maybe-uninitialized)
endif()

# tq_library(NAME <target> DIR <folder> [LINK <libs...>])
# Sources are every .cpp in the folder (and subfolders), so modules can be added without
# touching this file. A folder with no sources yet yields an interface library.
# A library may link only libraries of ours already defined, i.e. below it in the order of
# the top-level add_subdirectory calls; a link upwards would need a cycle to resolve.
function(tq_library)
  cmake_parse_arguments(A "" "NAME;DIR" "LINK" ${ARGN})
  foreach(_l ${A_LINK})
    if(_l MATCHES "^tarnquill_" AND NOT TARGET ${_l})
      message(FATAL_ERROR "${A_NAME} links ${_l}, which is not below it in the library order")
    endif()
  endforeach()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${A_DIR}/*.cpp")
  if(_srcs)
    add_library(${A_NAME} STATIC ${_srcs})
    target_include_directories(${A_NAME} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_compile_options(${A_NAME} PRIVATE ${TQ_WARNINGS})
    target_link_libraries(${A_NAME} PUBLIC ${A_LINK})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${A_NAME} INTERFACE ${A_LINK})
  endif()
endfunction()

# tq_tests(DIR <folder> [LINK <libs...>])
# One executable per *_test.cpp; each test case becomes its own CTest test.
function(tq_tests)
  cmake_parse_arguments(A "" "DIR" "LINK" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS "${A_DIR}/*_test.cpp")
  get_filename_component(_sub "${A_DIR}" NAME)
  foreach(_t ${_tests})
    get_filename_component(_n "${_t}" NAME_WE)
    set(_exe "${_sub}_${_n}")
    add_executable(${_exe} "${_t}")
    target_compile_options(${_exe} PRIVATE ${TQ_WARNINGS})
    target_include_directories(${_exe} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
    target_link_libraries(${_exe} PRIVATE tq_test_support ${A_LINK} GTest::gmock_main)
    # Tests that drive the shared virtual display with real X input, or play into or record
    # from the shared sound server's null sink, take turns: one lock for both, since a desktop
    # window test also plays into that sink (and a test property holds a single lock here).
    set(_lock "")
    if(_n MATCHES "^window_" OR _exe MATCHES "^(audio_audio_test|audio_retro_test|platform_audio_input_test|helper_process_test)$")
      set(_lock RESOURCE_LOCK shared_desktop)
    endif()
    gtest_discover_tests(${_exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      # Two properties with one value each: gtest_discover_tests splits a value at ";", which
      # would lose the second variable of a two-variable ENVIRONMENT.
      PROPERTIES ENVIRONMENT "TQ_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "TQ_BUILD_DIR=set:${PROJECT_BINARY_DIR}" ${_lock})
  endforeach()
endfunction()
