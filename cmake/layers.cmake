# Every build checks that includes under src/ point down the layer order.
file(GLOB_RECURSE halvex_layer_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.cc)
set(halvex_layer_stamp ${CMAKE_BINARY_DIR}/generated/layers.ok)
add_custom_command(
  OUTPUT ${halvex_layer_stamp}
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -DSTAMP=${halvex_layer_stamp}
          -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake.in
  DEPENDS ${halvex_layer_sources} ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake.in
  COMMENT "Checking includes against the layers"
  VERBATIM)
add_custom_target(halvex_layers ALL DEPENDS ${halvex_layer_stamp})
# The lowest library waits for the check, so no build gets past a wrong-way include.
add_dependencies(halvex_base halvex_layers)
