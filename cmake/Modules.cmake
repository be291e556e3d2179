# The tree is made of modules: a folder with a CMakeLists.txt owns every source below it, down to the next such
# folder. The library is all modules of src/ together. A test links only the modules that it names and theirs, which
# keeps its build short and the dependencies between modules running one way.

# Lists the folders below the current one that have a CMakeLists.txt.
function(vrek_nested_folders result)
  file(GLOB lists CONFIGURE_DEPENDS */CMakeLists.txt)
  list(TRANSFORM lists REPLACE "/CMakeLists.txt$" "")
  set(${result} ${lists} PARENT_SCOPE)
endfunction()

function(vrek_add_nested_folders)
  vrek_nested_folders(folders)
  foreach(folder IN LISTS folders)
    add_subdirectory(${folder})
  endforeach()
endfunction()

# Lists the files that match the patterns and belong to the current folder.
function(vrek_own_files result)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARGN})
  vrek_nested_folders(folders)
  foreach(file IN LISTS files)
    foreach(folder IN LISTS folders)
      cmake_path(IS_PREFIX folder ${file} nested)
      if(nested)
        list(REMOVE_ITEM files ${file})
      endif()
    endforeach()
  endforeach()
  set(${result} ${files} PARENT_SCOPE)
endfunction()

# Compiles the current folder's schemas: src/formats/a.fbs is included as "formats/a_generated.h".
function(vrek_compile_schemas result)
  vrek_own_files(schemas *.fbs)
  set(headers "")
  foreach(schema IN LISTS schemas)
    find_program(FLATC flatc REQUIRED)
    file(RELATIVE_PATH header ${PROJECT_SOURCE_DIR}/src ${schema})
    string(REGEX REPLACE "\\.fbs$" "_generated.h" header ${PROJECT_BINARY_DIR}/generated/${header})
    cmake_path(GET header PARENT_PATH folder)
    add_custom_command(OUTPUT ${header} DEPENDS ${schemas} COMMAND ${FLATC} --cpp --scoped-enums -o ${folder} ${schema})
    list(APPEND headers ${header})
  endforeach()
  set(${result} ${headers} PARENT_SCOPE)
endfunction()

# Turns module names into their targets; any other library stays as it is.
function(vrek_link_modules target scope)
  foreach(name IN LISTS ARGN)
    target_link_libraries(${target} ${scope} $<IF:$<TARGET_EXISTS:vrek_${name}>,vrek_${name},${name}>)
  endforeach()
endfunction()

add_library(vrek_headers INTERFACE)
target_include_directories(vrek_headers INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src
                                                  ${PROJECT_SOURCE_DIR}/include)
target_include_directories(vrek_headers SYSTEM INTERFACE ${PROJECT_BINARY_DIR}/generated)

# vrek_module(<name> [DEPENDS <module or library>...])
#
# Whoever links the module gets all of its objects, so that those which only register something at load are kept.
function(vrek_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" DEPENDS)
  add_library(vrek_${name} INTERFACE)
  vrek_link_modules(vrek_${name} INTERFACE headers ${arg_DEPENDS})

  vrek_own_files(sources *.cpp)
  if(sources)
    vrek_compile_schemas(schema_headers)
    add_library(vrek_${name}_objects OBJECT ${sources} ${schema_headers})
    vrek_link_modules(vrek_${name}_objects PRIVATE headers ${arg_DEPENDS})
    target_link_libraries(vrek_${name} INTERFACE $<TARGET_OBJECTS:vrek_${name}_objects>)
    if(schema_headers)
      add_custom_target(vrek_${name}_schemas DEPENDS ${schema_headers})
      add_dependencies(vrek_${name} vrek_${name}_schemas)
      add_dependencies(vrek_${name}_objects vrek_${name}_schemas)
    endif()
  endif()

  set_property(GLOBAL APPEND PROPERTY VREK_MODULES ${name})
  vrek_add_nested_folders()
endfunction()

# vrek_link_library(<target> <scope> <module of testing/>...)
#
# For programs that run the whole library and also reach its insides, as the host's writers and clients do. They get
# the named modules' own objects and all of the library's, which libvrek_daxel.so does not export.
function(vrek_link_library target scope)
  foreach(module IN LISTS ARGN)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:vrek_${module}_objects>)
  endforeach()
  target_link_libraries(${target} ${scope} vrek_headers vrek_library_modules velkor_sim fmt::fmt)
endfunction()

# vrek_test(<name> [THREADS] [SIMD] [SHARDS <count>] DEPENDS <module or library>...)
#
# One executable of the folder's sources. THREADS marks those that the thread sanitizer's run includes. SIMD marks those
# that include the library's vector code and so are built for the tree's instruction set, not the baseline. SHARDS
# splits a long one into that many tests, each running its share of the cases, so that a parallel run need not wait on
# it.
function(vrek_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "THREADS;SIMD" SHARDS DEPENDS)
  vrek_own_files(sources *.cpp *.c)
  add_executable(${name} ${sources})
  if(arg_SIMD)
    vrek_build_for_tree(${name})
  endif()
  vrek_link_modules(${name} PRIVATE headers ${arg_DEPENDS} GTest::gmock_main)
  target_compile_options(${name} PRIVATE -O1)
  # A test's files share their headers and the instantiations of the test framework, so they compile as a few
  # translation units, in about a third of the time that one each takes. Names at file scope must then differ between
  # the files of a folder; a file that registers ops of its own, whose tables all have the same names, stays apart.
  # The portable build turns the batches off, so that a file that leans on the headers of its batch fails there.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${VREK_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 8)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} registers REGEX "OpRegistration")
    if(registers)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  # Op packages that a test loads find the runtime in the test's executable.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)

  if(NOT arg_SHARDS)
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set(tests ${name})
  else()
    set(tests)
    math(EXPR last "${arg_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}_${shard} COMMAND ${name} --gtest_brief=1)
      set_tests_properties(${name}_${shard} PROPERTIES ENVIRONMENT
                           "GTEST_TOTAL_SHARDS=${arg_SHARDS};GTEST_SHARD_INDEX=${shard}")
      list(APPEND tests ${name}_${shard})
    endforeach()
  endif()
  # Every test checks what its graphs read back from memory that graphs share against the shared memory ledger.
  set_tests_properties(${tests} PROPERTIES TIMEOUT 600 ENVIRONMENT_MODIFICATION VREK_CHECK_SHARED_MEMORY=set:1)
  if(arg_THREADS)
    set_tests_properties(${tests} PROPERTIES LABELS threads)
    add_dependencies(threaded_tests ${name})
  endif()
  vrek_add_nested_folders()
endfunction()
