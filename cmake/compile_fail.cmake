# Rules the compiler holds, checked by compiling code that breaks them: a
# heal of the lexical index needs an OperationBoundary, which only the
# runtime can make. The runtime's variant must compile; the others must fail
# on the boundary's private constructor.
if(HALVEX_TESTS)
  foreach(place IN ITEMS RUNTIME ASSEMBLY RETRIEVAL)
    string(TOLOWER ${place} name)
    set(target compile_heal_from_${name})
    add_library(${target} OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tests/compile_fail/heal_outside_runtime.cpp)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/compile_fail/heal_outside_runtime.cpp PROPERTIES LANGUAGE CXX)
    target_compile_definitions(${target} PRIVATE HEAL_FROM_${place})
    target_link_libraries(${target} PRIVATE halvex_storage)
    add_test(NAME ${target} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${target})
    # Two builds in one build directory at once would share ninja's logs.
    set_tests_properties(${target} PROPERTIES RESOURCE_LOCK build_directory)
    if(NOT place STREQUAL RUNTIME)
      set_tests_properties(${target} PROPERTIES
        PASS_REGULAR_EXPRESSION "OperationBoundary::OperationBoundary\\(\\)[^ ]* is private within this context")
    endif()
  endforeach()
endif()
