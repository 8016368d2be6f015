# Rules the compiler holds, checked by compiling code that breaks them. Each
# file in tests/compile_fail/ writes a few cases: built with a case's macro
# defined, it must fail with that case's error; built with ALLOWED (every
# case as the owner may write it), it must compile. Targets and tests:
# compile_<file>_allowed, compile_<file>_<case>. A rule the linker holds is
# checked the same way by linking a program: link_<file>_with_gtest,
# link_<file>_without_gtest.
if(HALVEX_TESTS)
  # One build of `file` (tests/compile_fail/<file>.cpp) with `-D<define>`.
  function(halvex_compile_check file define)
    string(TOLOWER ${define} name)
    set(target compile_${file}_${name})
    set(source ${CMAKE_SOURCE_DIR}/tests/compile_fail/${file}.cpp)
    add_library(${target} OBJECT EXCLUDE_FROM_ALL ${source})
    set_source_files_properties(${source} PROPERTIES LANGUAGE CXX)
    target_compile_definitions(${target} PRIVATE ${define})
    target_link_libraries(${target} PRIVATE halvex_storage)
    add_test(NAME ${target} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${target})
    # Two builds in one build directory at once would share ninja's logs.
    # The compiler's messages in the C locale: plain quotes, as below.
    set_tests_properties(${target} PROPERTIES RESOURCE_LOCK build_directory ENVIRONMENT LC_ALL=C)
    if(ARGC GREATER 2)
      set_tests_properties(${target} PROPERTIES PASS_REGULAR_EXPRESSION "${ARGV2}")
    endif()
  endfunction()

  # One link of tests/compile_fail/<file>.cpp into a program, with
  # GoogleTest when `gtest` is true.
  function(halvex_link_check file gtest)
    if(gtest)
      set(target link_${file}_with_gtest)
    else()
      set(target link_${file}_without_gtest)
    endif()
    set(source ${CMAKE_SOURCE_DIR}/tests/compile_fail/${file}.cpp)
    add_executable(${target} EXCLUDE_FROM_ALL ${source})
    target_link_libraries(${target} PRIVATE halvex_storage)
    if(gtest)
      target_link_libraries(${target} PRIVATE GTest::gtest)
    endif()
    add_test(NAME ${target} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${target})
    set_tests_properties(${target} PROPERTIES RESOURCE_LOCK build_directory ENVIRONMENT LC_ALL=C)
    if(ARGC GREATER 2)
      set_tests_properties(${target} PROPERTIES PASS_REGULAR_EXPRESSION "${ARGV2}")
    endif()
  endfunction()

  # Passing a const object as `this` to a writer, named with its class.
  set(const_this "passing 'const halvex::")
  set(discards "' as 'this' argument discards qualifiers")

  # A heal of the lexical index needs an OperationBoundary, which only the
  # runtime can make.
  set(boundary "OperationBoundary::OperationBoundary\\(\\)' is private within this context")
  halvex_compile_check(heal_outside_runtime ALLOWED)
  halvex_compile_check(heal_outside_runtime HEAL_FROM_ASSEMBLY "${boundary}")
  halvex_compile_check(heal_outside_runtime HEAL_FROM_RETRIEVAL "${boundary}")
  halvex_compile_check(heal_outside_runtime BOUNDARY_FOR_TESTS "${boundary}")

  # Only the Store opens its lexical index: the open takes a key only it can
  # make.
  set(owner "LexicalIndexOwner::LexicalIndexOwner\\(\\)' is private within this context")
  halvex_compile_check(open_outside_store ALLOWED)
  halvex_compile_check(open_outside_store OPEN "${owner}")
  halvex_compile_check(open_outside_store LOAD "${owner}")
  halvex_compile_check(open_outside_store FINISH_OPEN "${owner}")
  halvex_compile_check(open_outside_store OWNER_FOR_TESTS "${owner}")
  # A test program makes its keys from GoogleTest, which halvex does not link.
  halvex_link_check(key_outside_tests TRUE)
  halvex_link_check(key_outside_tests FALSE "undefined reference to `testing::UnitTest::GetInstance\\(\\)'")

  # A const Store cannot write. The error names the const object and the
  # note after it the writer called.
  set(engine "${const_this}engine_shim::Engine${discards}.*in call to '[^']* halvex::engine_shim::Engine::")
  set(local "passing 'const ghcore::LocalFileSystem${discards}.*in call to '[^']* ghcore::LocalFileSystem::")
  set(pellor "${const_this}pellor::PellorFs${discards}.*in call to '[^']* halvex::pellor::PellorFs::")
  set(lexical "${const_this}LexicalIndex${discards}.*in call to '[^']* halvex::LexicalIndex::")
  set(database "${const_this}lexical_store::Database${discards}.*in call to '[^']* halvex::lexical_store::Database::")
  halvex_compile_check(const_store_writes ALLOWED)
  halvex_compile_check(const_store_writes ENGINE_UPSERT "${engine}upsert\\(")
  halvex_compile_check(const_store_writes ENGINE_REMOVE "${engine}remove\\(")
  halvex_compile_check(const_store_writes ENGINE_RECOVER "${engine}recover\\(")
  halvex_compile_check(const_store_writes LOCAL_WRITE "${local}write\\(")
  halvex_compile_check(const_store_writes LOCAL_REMOVE "${local}remove\\(")
  halvex_compile_check(const_store_writes LOCAL_REMOVE_ALL "${local}remove_all\\(")
  halvex_compile_check(const_store_writes LOCAL_REPLACE "${local}replace\\(")
  halvex_compile_check(const_store_writes LOCAL_ENSURE_PARENT_DIRS "${local}ensure_parent_dirs\\(")
  halvex_compile_check(const_store_writes PELLOR_WRITE "${pellor}write\\(")
  halvex_compile_check(const_store_writes PELLOR_WRITE_WITH_RECEIPT "${pellor}write_with_receipt\\(")
  halvex_compile_check(const_store_writes PELLOR_REMOVE "${pellor}remove\\(")
  halvex_compile_check(const_store_writes PERSIST_MAP
    "'halvex::Status halvex::Store::persist_map\\(\\)' is private within this context")
  halvex_compile_check(const_store_writes LEXICAL_PUT "${lexical}put\\(")
  halvex_compile_check(const_store_writes LEXICAL_REMOVE "${lexical}remove\\(")
  halvex_compile_check(const_store_writes RELATION_INDEX
    "${const_this}Store${discards}.*in call to '[^']* halvex::Store::relation_index\\(\\)'")
  halvex_compile_check(const_store_writes DATABASE_EXEC "${database}exec\\(")
  halvex_compile_check(const_store_writes DATABASE_PREPARE "${database}prepare\\(halvex::lexical_store::Statement&")
  halvex_compile_check(const_store_writes DATABASE_PREPARE_ONCE
    "${database}prepare_once\\(halvex::lexical_store::Statement&")
  halvex_compile_check(const_store_writes STATEMENT_GET
    "${const_this}lexical_store::Statement${discards}.*in call to '[^']* halvex::lexical_store::Statement::get\\(")
  halvex_compile_check(const_store_writes STATEMENT_USE
    "binding reference of type 'halvex::lexical_store::Statement&' to 'const halvex::lexical_store::Statement' discards qualifiers")

  # Nothing a const Store hands out becomes a writer: its file systems are
  # not copied or moved out, none is opened anew on its paths without the
  # owner's key, and its writer lock keeps its descriptor.
  set(deleted "use of deleted function '")
  set(pellor_copy "${deleted}halvex::pellor::PellorFs::PellorFs\\(const halvex::pellor::PellorFs&\\)'")
  set(local_copy "${deleted}ghcore::LocalFileSystem::LocalFileSystem\\(const ghcore::LocalFileSystem&\\)'")
  halvex_compile_check(const_store_handles ALLOWED)
  halvex_compile_check(const_store_handles PELLOR_COPY "${pellor_copy}")
  halvex_compile_check(const_store_handles PELLOR_MOVE "${pellor_copy}")
  halvex_compile_check(const_store_handles LOCAL_COPY "${local_copy}")
  halvex_compile_check(const_store_handles PELLOR_OPEN
    "no matching function for call to 'halvex::pellor::PellorFs::open\\(const std::string&\\)'")
  halvex_compile_check(const_store_handles PELLOR_OPEN_KEY
    "PellorFsOwner::PellorFsOwner\\(\\)' is private within this context")
  halvex_compile_check(const_store_handles LOCAL_CREATE
    "no matching function for call to 'ghcore::LocalFileSystem::create\\(const std::string&\\)'")
  halvex_compile_check(const_store_handles LOCAL_CREATE_KEY
    "LocalFileSystemOwner::LocalFileSystemOwner\\(\\)' is private within this context")
  halvex_compile_check(const_store_handles WRITER_LOCK_CLOSE
    "'const class halvex::partition::WriterLock' has no member named 'fd'")

  # What a const member may change: only the listed caches. The check, and
  # the check itself on small trees.
  add_test(NAME mutable_members COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src
                                        -P ${CMAKE_SOURCE_DIR}/cmake/check_mutable.cmake.in)
  add_test(NAME mutable_check
           COMMAND ${CMAKE_COMMAND} -DCHECK=${CMAKE_SOURCE_DIR}/cmake/check_mutable.cmake.in
                   -DWORK=${CMAKE_BINARY_DIR}/mutable_test -P ${CMAKE_SOURCE_DIR}/cmake/check_mutable_test.cmake.in)
endif()
