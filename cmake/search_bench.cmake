# The search benchmark runs SQLite FTS5 beside our search, in the same
# process; the relevance driver runs it over the files halvex stored.
if(HALVEX_BENCH)
  find_package(SQLite3 REQUIRED)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL target_link_libraries bench_search PRIVATE SQLite::SQLite3)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL target_link_libraries bench_relevance_driver PRIVATE SQLite::SQLite3)
endif()
