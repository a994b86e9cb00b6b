# Helpers shared by the libraries, the program, the tests and the benchmarks.

# Applies the project's warnings to one of our own targets.
function(tarnwick_warnings target)
  target_compile_options(${target} PRIVATE ${TARNWICK_WARNINGS})
endfunction()

# One test executable per *_test.cpp under DIR; each GoogleTest case becomes a CTest test.
# Usage: tarnwick_add_tests(DIR core/tests LIBS tarnwick_core tarnwick_config [LABELS unit]
#                           [SERIAL_WITH lock name_test...])
# The tests of the files named after SERIAL_WITH's lock never run at the same time as each other
# (for tests that watch every process of the machine, say).
function(tarnwick_add_tests)
  cmake_parse_arguments(T "" "DIR" "LIBS;LABELS;SERIAL_WITH" ${ARGN})
  set(lock "")
  set(locked_names "")
  if(T_SERIAL_WITH)
    list(POP_FRONT T_SERIAL_WITH lock)
    set(locked_names ${T_SERIAL_WITH})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${T_DIR}/*_test.cpp)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME_WE)
    string(REPLACE "/" "_" prefix ${T_DIR})
    set(target ${prefix}_${name})
    add_executable(${target} ${source})
    tarnwick_warnings(${target})
    target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target} PRIVATE TARNWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                 TARNWICK_BINARY_DIR="${CMAKE_BINARY_DIR}")
    set(properties LABELS "${T_LABELS}")
    if(name IN_LIST locked_names)
      list(APPEND properties RESOURCE_LOCK ${lock})
    endif()
    # NO_PRETTY_VALUES: a printed parameter may hold pointers and would rename tests on every run.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES
                         PROPERTIES ${properties})
  endforeach()
endfunction()

# A test that needs a desktop: its own Xvfb server with openbox inside a private session bus.
# Usage: tarnwick_add_desktop_test(NAME n COMMAND exe args... [TIMEOUT s])
function(tarnwick_add_desktop_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "COMMAND" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${CMAKE_SOURCE_DIR}/scripts/with-desktop ${T_COMMAND})
  # Serial: these tests measure frame rates and time-outs, which a parallel load would distort.
  set_tests_properties(${T_NAME} PROPERTIES LABELS desktop TIMEOUT ${T_TIMEOUT} RUN_SERIAL TRUE)
endfunction()

# Embeds files as byte arrays: for each file a symbol `<NAME>` of type std::span<const unsigned char>
# declared in the generated header `<header_name>.h`.
# Usage: tarnwick_embed(target HEADER shell_resources NAMESPACE tarnwick::shell::resources
#                       FILES shell/resources/bridge.js ...)
function(tarnwick_embed target)
  cmake_parse_arguments(E "" "HEADER;NAMESPACE" "FILES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(header ${out_dir}/${E_HEADER}.h)
  set(source ${out_dir}/${E_HEADER}.cpp)
  set(inputs)
  foreach(f IN LISTS E_FILES)
    list(APPEND inputs ${CMAKE_SOURCE_DIR}/${f})
  endforeach()
  # The list travels as one argument: its separators must not split the command line.
  string(REPLACE ";" "$<SEMICOLON>" inputs_argument "${inputs}")
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -DOUT_HEADER=${header} -DOUT_SOURCE=${source} -DNAMESPACE=${E_NAMESPACE}
            "-DINPUTS=${inputs_argument}" -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${E_HEADER}"
    VERBATIM)
  target_sources(${target} PRIVATE ${source} ${header})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()
