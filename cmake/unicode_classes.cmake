# The pre-splitter's character classes come from the Unicode 16.0 character
# database (fetched and checked by scripts/setup), turned into a generated
# source of code point ranges by a build tool; the program reads no Unicode
# data at run time.
set(halvex_ucd_dir ${CMAKE_SOURCE_DIR}/third_party/ucd)
set(halvex_ucd_categories ${halvex_ucd_dir}/extracted/DerivedGeneralCategory.json)
set(halvex_ucd_props ${halvex_ucd_dir}/PropList.json)
foreach(f ${halvex_ucd_categories} ${halvex_ucd_props})
  if(NOT EXISTS ${f})
    message(STATUS "${f} is missing: scripts/setup fetches it before the build")
  endif()
endforeach()

add_executable(halvex_unicode_classes ${CMAKE_SOURCE_DIR}/tools/unicode_classes/main.cc)
target_include_directories(halvex_unicode_classes PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(halvex_unicode_classes PRIVATE rapidjson_headers)

set(halvex_unicode_classes_source ${CMAKE_BINARY_DIR}/generated/bpe_classes_unicode.cc)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
add_custom_command(
  OUTPUT ${halvex_unicode_classes_source}
  COMMAND halvex_unicode_classes ${halvex_ucd_categories} ${halvex_ucd_props} ${halvex_unicode_classes_source}
  DEPENDS halvex_unicode_classes ${halvex_ucd_categories} ${halvex_ucd_props}
  COMMENT "Building the pre-splitter's Unicode character classes"
  VERBATIM)
target_sources(halvex_tokens PRIVATE ${halvex_unicode_classes_source})
