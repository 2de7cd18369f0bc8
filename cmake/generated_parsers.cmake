# project_generated_sources(OUT <var> [RE2C <file.re>…] [RE2C_FLAGS <flag>…] [BISON <file.y>…] [BISON_FLAGS <flag>…])
#
# Generates scanners with re2c and parsers with bison into <current binary dir>/generated/ (never into the
# source tree) and sets <var> to the generated .cpp files, to be listed in a target's SRCS, and <var>_DIR to
# the folder, for the target's include directories (a bison parser's header is generated/<name>.h).
#   project_generated_sources(OUT gen RE2C list_scanner.re RE2C_FLAGS -c -w BISON list_parser.y)
#   project_library(NAME x SRCS x.cpp ${gen} …)
#   target_include_directories(x PRIVATE ${gen_DIR})
# A fuzz target names a generated source among its PARTS by the file it is generated from (list_scanner.re).
# Generated code is compiled without the warnings it cannot help (unused labels and values, always-true
# comparisons in 16-bit scanners, the yacc skeleton's stack reallocation). In the fuzz build (clang) a scanner is
# compiled without optimisation: its one function is a state machine of thousands of blocks, which clang's
# optimiser takes minutes over once instrumented (the address rewrite scanner: 576 CPU-s at -O2, 431 at -O1, 12
# at -O0), while the scanner fuzzes as well unoptimised.
find_program(NIMBO_RE2C re2c)
find_program(NIMBO_BISON bison)

function(project_generated_sources)
  cmake_parse_arguments(A "" "OUT" "RE2C;RE2C_FLAGS;BISON;BISON_FLAGS" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  file(MAKE_DIRECTORY ${dir})
  set(outputs)
  set(scanners)
  if(A_RE2C AND NOT NIMBO_RE2C)
    message(FATAL_ERROR "re2c is needed to generate ${A_RE2C} (scripts/test installs it)")
  endif()
  if(A_BISON AND NOT NIMBO_BISON)
    message(FATAL_ERROR "bison is needed to generate ${A_BISON} (scripts/test installs it)")
  endif()
  foreach(src ${A_RE2C})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(abs ${src} ABSOLUTE)
    add_custom_command(OUTPUT ${dir}/${name}.cpp
      COMMAND ${NIMBO_RE2C} ${A_RE2C_FLAGS} -W -Werror -o ${dir}/${name}.cpp ${abs}
      DEPENDS ${abs} COMMENT "re2c ${src}" VERBATIM)
    set_property(GLOBAL PROPERTY NIMBO_GENERATED_FROM_${abs} ${dir}/${name}.cpp)
    list(APPEND outputs ${dir}/${name}.cpp)
    list(APPEND scanners ${dir}/${name}.cpp)
  endforeach()
  foreach(src ${A_BISON})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(abs ${src} ABSOLUTE)
    add_custom_command(OUTPUT ${dir}/${name}.cpp ${dir}/${name}.h
      COMMAND ${NIMBO_BISON} ${A_BISON_FLAGS} -Wall -Werror --header=${dir}/${name}.h -o ${dir}/${name}.cpp ${abs}
      DEPENDS ${abs} COMMENT "bison ${src}" VERBATIM)
    set_property(GLOBAL PROPERTY NIMBO_GENERATED_FROM_${abs} ${dir}/${name}.cpp)
    list(APPEND outputs ${dir}/${name}.cpp)
  endforeach()
  set_source_files_properties(${outputs} PROPERTIES GENERATED TRUE
    COMPILE_OPTIONS "-Wno-unused-label;-Wno-unused-variable;-Wno-unused-but-set-variable;-Wno-type-limits;-Wno-unused-function;-Wno-unknown-warning-option;-Wno-free-nonheap-object")
  if(NIMBO_FUZZ AND scanners)
    set_property(SOURCE ${scanners} APPEND PROPERTY COMPILE_OPTIONS -O0)
  endif()
  set(${A_OUT} ${outputs} PARENT_SCOPE)
  set(${A_OUT}_DIR ${dir} PARENT_SCOPE)
endfunction()
