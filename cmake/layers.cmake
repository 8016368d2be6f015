# Every build checks that includes under src/ point down the layer order,
# in every file there whatever its ending (.h, .cc, .inc, .ipp, ...): the
# check itself passes over the files that cannot hold an include.
file(GLOB_RECURSE halvex_layer_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*)
set(halvex_layer_stamp ${CMAKE_BINARY_DIR}/generated/layers.ok)
add_custom_command(
  OUTPUT ${halvex_layer_stamp}
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -DSTAMP=${halvex_layer_stamp}
          -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake.in
  DEPENDS ${halvex_layer_sources} ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake.in
  COMMENT "Checking includes against the layers"
  VERBATIM)
add_custom_target(halvex_layers ALL DEPENDS ${halvex_layer_stamp})

# Every target that compiles anything waits for the check, the engine, the
# generators, tests and benchmarks included: a wrong-way include fails the
# build before the first object is compiled. Run once all targets exist.
function(halvex_layers_first)
  get_directory_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      add_dependencies(${t} halvex_layers)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL halvex_layers_first)

# The check itself, on small trees written for the test.
if(HALVEX_TESTS)
  enable_testing()
  add_test(NAME layers
           COMMAND ${CMAKE_COMMAND} -DCHECK=${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake.in
                   -DWORK=${CMAKE_BINARY_DIR}/layers_test -P ${CMAKE_SOURCE_DIR}/cmake/check_layers_test.cmake.in)
endif()
