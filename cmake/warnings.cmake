# Known GCC 12 false positives, silenced only where they appear.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # At -O3, a std::string moved out of a Result<std::string> (a variant of two
  # strings) reads to GCC as possibly uninitialised when the Word reader
  # checks its first bytes.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/src/convert/binary_office.cc
                              PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
endif()
