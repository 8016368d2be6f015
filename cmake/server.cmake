# The MCP tool contract document is compiled into the server.
set(mcp_doc ${CMAKE_SOURCE_DIR}/src/server/mcp_tools.json)
set(mcp_gen ${CMAKE_BINARY_DIR}/generated/mcp_tools_doc.cc)
add_custom_command(
  OUTPUT ${mcp_gen}
  COMMAND ${CMAKE_COMMAND} -DIN=${mcp_doc} -DOUT=${mcp_gen} -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake.in
  DEPENDS ${mcp_doc} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake.in
  VERBATIM)
if(TARGET halvex_server)
  get_target_property(server_type halvex_server TYPE)
  if(server_type STREQUAL "STATIC_LIBRARY")
    target_sources(halvex_server PRIVATE ${mcp_gen})
  endif()
endif()
