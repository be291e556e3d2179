# How everything in the tree is compiled and linked.

set(CMAKE_C_STANDARD 11)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)

# With the checkout as its base directory, one cache serves every checkout on the machine.
find_program(CCACHE ccache)
if(CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

find_program(MOLD mold)
if(MOLD)
  add_link_options(-fuse-ld=mold)
endif()

separate_arguments(arch_flags UNIX_COMMAND "${VREK_ARCH_FLAGS}")
set(VREK_ARCH_OPTIONS -march=${VREK_ARCH} ${arch_flags})
add_compile_options(${VREK_ARCH_OPTIONS} -Wall -Wextra -Werror -fno-semantic-interposition)

# The library, the platform and the benchmarks are built for the tree's instruction set. Tests that only call the
# library, their harness and the examples are built for a baseline that every x86-64 machine runs instead: their
# objects are then the same in every instruction-set tree, and the compiler cache builds them once for all of them.
# A test that steps through the library's vectors itself is built for the tree's set again (SIMD in vrek_test);
# src/kernels/simd.h refuses to compile for the baseline, so that none is missed.
set(VREK_BASELINE_OPTIONS -march=x86-64-v2 -DVREK_BASELINE_CALLER)

macro(vrek_build_for_baseline)
  get_directory_property(vrek_options COMPILE_OPTIONS)
  list(REMOVE_ITEM vrek_options ${VREK_ARCH_OPTIONS})
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${VREK_BASELINE_OPTIONS};${vrek_options}")
endmacro()

function(vrek_build_for_tree target)
  get_target_property(options ${target} COMPILE_OPTIONS)
  list(REMOVE_ITEM options ${VREK_BASELINE_OPTIONS})
  set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${VREK_ARCH_OPTIONS};${options}")
endfunction()

# Results must be the same on every CPU, so a multiply and an add are fused only where the code says so.
add_compile_options(-ffp-contract=off)

# GCC 12 raises these inside its own intrinsics and standard library once they are inlined.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-psabi -Wno-maybe-uninitialized -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread
                      -Wno-array-bounds)
endif()

# Records are filled by designated initializers that leave the other fields zero.
add_compile_options(-Wno-missing-field-initializers)

# Highway picks its one target at compile time, and needs no carry-less multiply for it.
add_compile_definitions(HWY_COMPILE_ONLY_STATIC HWY_DISABLE_PCLMUL_AES)

if(VREK_CHECK_LOCK_ORDER)
  add_compile_definitions(VREK_CHECK_LOCK_ORDER)
endif()
if(VREK_CHECK_SHARED_MEMORY)
  add_compile_definitions(VREK_CHECK_SHARED_MEMORY)
endif()

if(VREK_SANITIZE)
  add_compile_options(-fsanitize=${VREK_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VREK_SANITIZE})
endif()
