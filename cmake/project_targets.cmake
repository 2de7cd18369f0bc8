# Target helpers: one per kind of target, so every library, plug-in, program, test, fuzz target and benchmark
# is built the same way.
#
#   project_library(NAME platform_base ALIAS platform::base SHARED SRCS a.cpp DEPS SQLite::SQLite3)
#   project_plugin(NAME CapGate OUTPUT "CapGate.dll" SRCS … DEPS cap RESOURCES CapGate.res)
#   project_connector(NAME OexLink5 OUTPUT "OexLink5.dll" SRCS … DEPS … STANDIN wab32 CONFORMANCE instance.cpp)
#   project_translator(NAME TestXlat OUTPUT "TestXlat.dll" SRCS … DEPS … TABLE testxlat.itb)
#   project_program(NAME regtool SRCS regtool.cpp DEPS platform::registry)
#   project_test(NAME db_test SRCS db_test.cpp DEPS platform::base NEEDS comreg)  # labelled with its top folder
#   project_fuzz(NAME path_fuzz SRCS path_fuzz.cpp DEPS platform::base)       # seeds in fuzz/corpus/path_fuzz
#   project_bench(NAME db_bench SRCS db_bench.cpp DEPS platform::base)
#
# Shared objects and programs land in build/bin under their exact file name, with SONAME = file name, RUNPATH
# $ORIGIN, hidden visibility (exports are marked with NIMBO_EXPORT) and -Bsymbolic, so a module binds its own
# symbols first and code compiled into several modules keeps one state per module.

set(NIMBO_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
cmake_path(NORMAL_PATH NIMBO_SOURCE_ROOT)

# The top-level folder of the current source directory: the CTest label of its tests.
function(_nimbo_top_folder out)
  file(RELATIVE_PATH rel ${NIMBO_SOURCE_ROOT} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" top "${rel}")
  if(top STREQUAL "")
    set(top "root")
  endif()
  set(${out} ${top} PARENT_SCOPE)
endfunction()

# The system's own code (libraries, plug-ins, programs; not tests, fuzz targets or benchmarks): a method that
# overrides a virtual one must say so, so a COM method written by hand always carries the `override` that
# scripts/check_com_boundary looks for.
function(_nimbo_system_code target)
  # C++ only: a module's generated resource table is C, where GCC warns that the option does not apply.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror=suggest-override>
                         $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-Werror=inconsistent-missing-override>)
endfunction()

# The settings of a library's or plug-in's own code: the system-code checks, the source root for includes, the
# caller's DEPS (public) and PRIVATE_DEPS, and its DEFINES (A_DEPS, A_PRIVATE_DEPS and A_DEFINES are read from
# the calling function's parsed arguments).
function(_nimbo_library_code target)
  _nimbo_system_code(${target})
  target_include_directories(${target} PUBLIC ${NIMBO_SOURCE_ROOT})
  target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(A_DEFINES)
    target_compile_definitions(${target} PRIVATE ${A_DEFINES})
  endif()
endfunction()

function(_nimbo_module_properties target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN"
    LIBRARY_OUTPUT_DIRECTORY ${NIMBO_BIN_DIR}
    RUNTIME_OUTPUT_DIRECTORY ${NIMBO_BIN_DIR})
  target_link_options(${target} PRIVATE -Wl,--enable-new-dtags -Wl,-Bsymbolic)
  # Every symbol of a module must resolve at link time, except in the fuzz build, where the fuzzer runtime
  # that the instrumentation refers to lives in the fuzz program.
  if(NOT NIMBO_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# In the fuzz build a library or plug-in is a static library of the sources fuzz targets name as their PARTS
# (project_fuzz), and of none until then. The folder's CMakeLists.txt stands in for its sources: it compiles to
# nothing, and an archive of no object links as nothing. A part joins the unity unit it has in the whole
# library's build (CMake's batches: the sources that may join a unit, in order, so many a unit), so parts share a
# unit only with files they share it with there, and their file-local names cannot clash.
function(_nimbo_fuzz_parts_library name)
  add_library(${name} STATIC ${CMAKE_CURRENT_LIST_FILE})
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX UNITY_BUILD_MODE GROUP)
  set(batch ${CMAKE_UNITY_BUILD_BATCH_SIZE})
  if(NOT batch)
    set(batch 8)
  endif()
  set(count_c 0)
  set(count_cxx 0)
  foreach(src ${ARGN})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    set_property(GLOBAL PROPERTY NIMBO_LIBRARY_OF_${src} ${name})
    # What keeps a source out of a unit: settings of its own.
    set(alone OFF)
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value ${src} ${property})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    if(alone)
      continue()
    endif()
    if(src MATCHES "\\.c$")
      set(lang c)
    elseif(src MATCHES "\\.(cpp|cxx|cc)$")
      set(lang cxx)
    else()
      continue()
    endif()
    math(EXPR unit "${count_${lang}} / ${batch}")
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP "${name}_${lang}_${unit}")
    math(EXPR count_${lang} "${count_${lang}} + 1")
  endforeach()
endfunction()

# project_shared_object(NAME n): one shared object, lib<n>.so, made of the parts that libraries declare with
# project_library(… SHARED IN n). Each part keeps its name for link lines (an INTERFACE target that links the
# shared object and carries the include folder and the part's public DEPS) and compiles its sources with its own
# settings and unity units (an OBJECT library, <part>_objects); the parts' objects are linked in the order the
# parts are declared, so their static initialisers run in that order, the order of the libraries before. A
# process then maps, relocates and looks symbols up in one object where it took one per part. In the fuzz build
# there is no shared object: each part is a static library of its fuzz parts, as any other library.
function(project_shared_object)
  cmake_parse_arguments(A "" "NAME" "" ${ARGN})
  if(NIMBO_FUZZ)
    return()
  endif()
  add_library(${A_NAME} SHARED)
  _nimbo_module_properties(${A_NAME})
  set_target_properties(${A_NAME} PROPERTIES LINKER_LANGUAGE CXX)
endfunction()

# A part of a shared object (project_library … SHARED IN object).
function(_nimbo_shared_object_part object)
  cmake_parse_arguments(A "" "NAME;ALIAS" "SRCS;DEPS;PRIVATE_DEPS;DEFINES" ${ARGN})
  # Parts of the same object need no link to each other: their code is in it.
  get_property(parts TARGET ${object} PROPERTY NIMBO_PARTS)
  foreach(list DEPS PRIVATE_DEPS)
    set(kept)
    foreach(dep ${A_${list}})
      if(NOT dep IN_LIST parts)
        list(APPEND kept ${dep})
      endif()
    endforeach()
    set(A_${list} ${kept})
  endforeach()
  set(objects ${A_NAME}_objects)
  add_library(${objects} OBJECT ${A_SRCS})
  set_target_properties(${objects} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                              VISIBILITY_INLINES_HIDDEN ON)
  _nimbo_library_code(${objects})
  target_link_libraries(${object} PRIVATE ${objects})
  add_library(${A_NAME} INTERFACE)
  target_link_libraries(${A_NAME} INTERFACE ${object} ${A_DEPS})
  target_include_directories(${A_NAME} INTERFACE ${NIMBO_SOURCE_ROOT})
  set_property(TARGET ${object} APPEND PROPERTY NIMBO_PARTS ${A_NAME} ${A_ALIAS})
endfunction()

# project_library(NAME n [ALIAS ns::n] [SHARED [IN object]|STATIC|INTERFACE] [OUTPUT file] SRCS … DEPS …
#                 PRIVATE_DEPS …)
# Static by default. DEPS are public (part of the interface), PRIVATE_DEPS are not. SHARED IN object: a part of
# the shared object of project_shared_object.
# In the fuzz build every library is static and compiles only the sources that fuzz targets name as their PARTS
# (_nimbo_fuzz_parts_library): the parsers need a few files of each library they link, and the rest would be
# most of the tree, instrumented at -O2. The library keeps its settings (include folders, definitions, what it
# links), so a part is compiled as in the library's own build.
function(project_library)
  cmake_parse_arguments(A "SHARED;STATIC;INTERFACE" "NAME;ALIAS;OUTPUT;IN" "SRCS;DEPS;PRIVATE_DEPS;DEFINES" ${ARGN})
  if(A_SHARED AND A_IN AND NOT NIMBO_FUZZ)
    _nimbo_shared_object_part(${A_IN} NAME ${A_NAME} ALIAS ${A_ALIAS} SRCS ${A_SRCS} DEPS ${A_DEPS}
                              PRIVATE_DEPS ${A_PRIVATE_DEPS} DEFINES ${A_DEFINES})
  elseif(A_INTERFACE)
    add_library(${A_NAME} INTERFACE)
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
    target_include_directories(${A_NAME} INTERFACE ${NIMBO_SOURCE_ROOT})
  else()
    if(NIMBO_FUZZ AND NOT (A_SHARED AND A_OUTPUT))
      _nimbo_fuzz_parts_library(${A_NAME} ${A_SRCS})
      if(A_SHARED)
        # Compiled as the shared library's own code is: its functions are not exported, so the compiler may
        # inline and drop them.
        set_target_properties(${A_NAME} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                                   VISIBILITY_INLINES_HIDDEN ON)
      endif()
    elseif(A_SHARED)
      add_library(${A_NAME} SHARED ${A_SRCS})
      _nimbo_module_properties(${A_NAME})
      if(A_OUTPUT)
        set_target_properties(${A_NAME} PROPERTIES PREFIX "" SUFFIX "" OUTPUT_NAME "${A_OUTPUT}")
      endif()
      if(NIMBO_FUZZ)
        # A library the code opens by its file name (libnimbo_cipher.so) stays whole in the fuzz build, beside
        # the fuzz programs: the platform looks for it beside its own code, which they carry.
        set_target_properties(${A_NAME} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
      endif()
    else()
      add_library(${A_NAME} STATIC ${A_SRCS})
    endif()
    _nimbo_library_code(${A_NAME})
  endif()
  if(A_ALIAS)
    add_library(${A_ALIAS} ALIAS ${A_NAME})
  endif()
endfunction()

# project_plugin(NAME n OUTPUT "File.dll" SRCS … DEPS … [RESOURCES bundle.res] [ORDINALS …])
# A loadable module under its exact file name. RESOURCES are embedded when the resource compiler exists
# (nimbo_embed_resources, defined by platform/module).
function(project_plugin)
  cmake_parse_arguments(A "" "NAME;OUTPUT" "SRCS;DEPS;PRIVATE_DEPS;RESOURCES;ORDINALS;DEFINES" ${ARGN})
  if(NOT A_OUTPUT)
    set(A_OUTPUT "${A_NAME}.dll")
  endif()
  if(NIMBO_FUZZ)
    # A library the parsers link may link a plug-in by name (a stand-in's SYNC20.dll); they call none of it,
    # and its parts, if one day they do, compile as a library's (without its resources).
    _nimbo_fuzz_parts_library(${A_NAME} ${A_SRCS})
    set_target_properties(${A_NAME} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                               VISIBILITY_INLINES_HIDDEN ON)
    _nimbo_library_code(${A_NAME})
    return()
  endif()
  add_library(${A_NAME} SHARED ${A_SRCS})
  _nimbo_module_properties(${A_NAME})
  _nimbo_system_code(${A_NAME})
  # A module stays mapped once loaded, whatever the optimisation level: its last free runs its detach hook, but
  # the process keeps its code and data, as it always kept them when GCC happened to give the module a "unique"
  # symbol (most modules of the system had one at -O1, none at -Og). Modules keep process-wide state and may
  # leave work behind them (an object handed out, a thread ending). The loader's own throw-away test modules
  # (testing/modules and testing/com), HandUi.dll, which tests replace in place, and the FeSSLog.dll stand-in,
  # whose detach hook journals in the current home, unload at their last free
  # (NIMBO_MODULES_UNLOAD set where they are declared).
  if(NOT NIMBO_MODULES_UNLOAD)
    target_link_options(${A_NAME} PRIVATE LINKER:-z,nodelete)
  endif()
  set_target_properties(${A_NAME} PROPERTIES PREFIX "" SUFFIX "" OUTPUT_NAME "${A_OUTPUT}")
  target_include_directories(${A_NAME} PUBLIC ${NIMBO_SOURCE_ROOT})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(A_DEFINES)
    target_compile_definitions(${A_NAME} PRIVATE ${A_DEFINES})
  endif()
  if(A_RESOURCES)
    if(COMMAND nimbo_embed_resources)
      nimbo_embed_resources(${A_NAME} ${A_RESOURCES})
    else()
      message(FATAL_ERROR "${A_NAME}: RESOURCES need the resource compiler (platform/module)")
    endif()
  endif()
  if(A_ORDINALS)
    set_property(TARGET ${A_NAME} PROPERTY NIMBO_ORDINALS ${A_ORDINALS})
  endif()
endfunction()

# project_connector(NAME n OUTPUT "File.dll" SRCS … DEPS … [RESOURCES bundle.res]
#                   [RESOURCE_LIBRARY "FileRes.dll" bundle.res …]
#                   [REGISTRATION_TEST test_name source.cpp … REGISTRATION_DEPS …]
#                   [STANDIN standin]
#                   [CONFORMANCE instance.cpp … CONFORMANCE_DEPS …])
# A connector plug-in (project_plugin) with what comes with it, in one call:
#  - RESOURCE_LIBRARY: its resources-only library (project_resource_library), built with the plug-in;
#  - REGISTRATION_TEST: the test of its registration (project_test), which runs comreg on the plug-in;
#  - STANDIN: the stand-in library it runs against in tests (the target of outside/<standin>, library
#    outside::<standin>). Every test of the connector's folder (project_test after this call: its own tests,
#    its road tests) then needs the plug-in, the stand-in and comreg built, and is compiled with
#    NIMBO_STANDIN_DIR, the stand-in's build folder; so is its conformance instance;
#  - CONFORMANCE: its instance of the connector conformance suite (testing/conformance/conformance_fixture.h),
#    compiled into the one program connector_conformance_test with CONFORMANCE_DEPS (and the stand-in's
#    library), which then needs the plug-in built. The program is made once every connector has been declared
#    (at the end of the top-level CMakeLists.txt), so a new connector joins the suite with its CONFORMANCE file
#    alone.
function(project_connector)
  cmake_parse_arguments(A "" "NAME;OUTPUT;STANDIN"
    "SRCS;DEPS;PRIVATE_DEPS;RESOURCES;DEFINES;RESOURCE_LIBRARY;REGISTRATION_TEST;REGISTRATION_DEPS;CONFORMANCE;CONFORMANCE_DEPS"
    ${ARGN})
  set(plugin_args NAME ${A_NAME} OUTPUT "${A_OUTPUT}" SRCS ${A_SRCS} DEPS ${A_DEPS})
  foreach(list PRIVATE_DEPS RESOURCES DEFINES)
    if(A_${list})
      list(APPEND plugin_args ${list} ${A_${list}})
    endif()
  endforeach()
  project_plugin(${plugin_args})
  if(A_RESOURCE_LIBRARY)
    list(POP_FRONT A_RESOURCE_LIBRARY res_file)
    string(REGEX REPLACE "\\.dll$" "" res_target "${res_file}")
    project_resource_library(NAME ${res_target} OUTPUT "${res_file}" RESOURCES ${A_RESOURCE_LIBRARY})
    add_dependencies(${A_NAME} ${res_target})
  endif()
  if(A_STANDIN)
    # Read by project_test for the tests declared after this call in the same folder.
    set_property(DIRECTORY PROPERTY NIMBO_TESTED_CONNECTOR ${A_NAME})
    set_property(DIRECTORY PROPERTY NIMBO_TESTED_STANDIN ${A_STANDIN})
  endif()
  if(A_REGISTRATION_TEST)
    list(POP_FRONT A_REGISTRATION_TEST test_name)
    project_test(NAME ${test_name} SRCS ${A_REGISTRATION_TEST} DEPS ${A_REGISTRATION_DEPS}
                 NEEDS ${A_NAME} comreg rescomp)
  endif()
  if(A_CONFORMANCE)
    set(deps ${A_CONFORMANCE_DEPS})
    if(A_STANDIN)
      list(APPEND deps outside::${A_STANDIN})
    endif()
    _nimbo_join_conformance(NIMBO_CONFORMANCE MODULE ${A_NAME} STANDIN ${A_STANDIN} SRCS ${A_CONFORMANCE} DEPS ${deps})
  endif()
endfunction()

# Adds a plug-in's conformance instances to the suite whose global properties begin with `prefix` (_SRCS, _DEPS,
# _MODULES the program needs built, _STANDINS "source|stand-in"), made later by _nimbo_conformance_program or
# _nimbo_side_conformance_program.
function(_nimbo_join_conformance prefix)
  if(NOT BUILD_TESTING OR NIMBO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "MODULE;STANDIN" "SRCS;DEPS" ${ARGN})
  foreach(src ${A_SRCS})
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    set_property(GLOBAL APPEND PROPERTY ${prefix}_SRCS ${src})
    if(A_STANDIN)
      set_property(GLOBAL APPEND PROPERTY ${prefix}_STANDINS "${src}|${A_STANDIN}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ${prefix}_DEPS ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY ${prefix}_MODULES ${A_MODULE} ${A_STANDIN})
endfunction()

# Compiles each instance of the suite `prefix` with the build folder of the stand-in it was declared with.
function(_nimbo_standin_definitions prefix)
  get_property(standins GLOBAL PROPERTY ${prefix}_STANDINS)
  foreach(pair ${standins})
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 src)
    list(GET pair 1 standin)
    _nimbo_standin_definition(definition ${standin})
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_DEFINITIONS "${definition}")
  endforeach()
endfunction()

# The build folder of a stand-in library, as the definition its tests are compiled with.
function(_nimbo_standin_definition out standin)
  set(${out} "NIMBO_STANDIN_DIR=\"$<TARGET_FILE_DIR:${standin}>\"" PARENT_SCOPE)
endfunction()

# project_translator(NAME n OUTPUT "File.dll" SRCS … DEPS … TABLE file.itb [RESOURCE_LIBRARY "FileRes.dll" bundle.res …]
#                    [STANDIN standin] [CONFORMANCE instance.cpp … CONFORMANCE_DEPS …])
# A translator plug-in (project_plugin with ordinals 1 CVExport, 2 CVImport, 3 CVBeginSession, 4 CVEndSession;
# no COM server, so nothing to register with comreg), with what comes with it, in one call:
#  - TABLE: its field-definition table, copied beside it into build/bin under its own file name (what
#    `cvengine-tool register-translator` is given);
#  - RESOURCE_LIBRARY: its resources-only library (project_resource_library), built with the plug-in;
#  - STANDIN: the stand-in of the program it drives (the target outside/<standin> builds), as for a connector:
#    the folder's later tests and its conformance instance need it built and are compiled with NIMBO_STANDIN_DIR;
#  - CONFORMANCE: its instance of the side conformance suite (testing/conformance/side_conformance.h), compiled
#    into the one program side_conformance_test with CONFORMANCE_DEPS, which then needs the plug-in built.
function(project_translator)
  cmake_parse_arguments(A "" "NAME;OUTPUT;TABLE;STANDIN"
    "SRCS;DEPS;PRIVATE_DEPS;RESOURCES;DEFINES;RESOURCE_LIBRARY;CONFORMANCE;CONFORMANCE_DEPS" ${ARGN})
  set(plugin_args NAME ${A_NAME} OUTPUT "${A_OUTPUT}" SRCS ${A_SRCS} DEPS ${A_DEPS} ORDINALS 1 2 3 4)
  foreach(list PRIVATE_DEPS RESOURCES DEFINES)
    if(A_${list})
      list(APPEND plugin_args ${list} ${A_${list}})
    endif()
  endforeach()
  project_plugin(${plugin_args})
  if(A_TABLE)
    cmake_path(ABSOLUTE_PATH A_TABLE BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    cmake_path(GET A_TABLE FILENAME table_name)
    add_custom_command(OUTPUT ${NIMBO_BIN_DIR}/${table_name}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${A_TABLE} ${NIMBO_BIN_DIR}/${table_name}
      DEPENDS ${A_TABLE} VERBATIM)
    add_custom_target(${A_NAME}_table DEPENDS ${NIMBO_BIN_DIR}/${table_name})
    add_dependencies(${A_NAME} ${A_NAME}_table)
  endif()
  if(A_RESOURCE_LIBRARY)
    list(POP_FRONT A_RESOURCE_LIBRARY res_file)
    string(REGEX REPLACE "\\.dll$" "" res_target "${res_file}")
    project_resource_library(NAME ${res_target} OUTPUT "${res_file}" RESOURCES ${A_RESOURCE_LIBRARY})
    add_dependencies(${A_NAME} ${res_target})
  endif()
  if(A_STANDIN)
    set_property(DIRECTORY PROPERTY NIMBO_TESTED_CONNECTOR ${A_NAME})
    set_property(DIRECTORY PROPERTY NIMBO_TESTED_STANDIN ${A_STANDIN})
  endif()
  if(A_CONFORMANCE)
    _nimbo_join_conformance(NIMBO_SIDE_CONFORMANCE MODULE ${A_NAME} STANDIN ${A_STANDIN} SRCS ${A_CONFORMANCE}
                            DEPS ${A_CONFORMANCE_DEPS})
  endif()
endfunction()

# side_conformance_test: the side suite with its own sides (TestXlat, MemLink) and every translator's instance
# (see project_translator). Called once, at the end of the top-level CMakeLists.txt.
function(_nimbo_side_conformance_program)
  if(NOT TARGET cvengine_sync OR NOT TARGET TestXlat)
    return()
  endif()
  get_property(srcs GLOBAL PROPERTY NIMBO_SIDE_CONFORMANCE_SRCS)
  get_property(deps GLOBAL PROPERTY NIMBO_SIDE_CONFORMANCE_DEPS)
  get_property(modules GLOBAL PROPERTY NIMBO_SIDE_CONFORMANCE_MODULES)
  list(REMOVE_DUPLICATES deps)
  project_test(NAME side_conformance_test
    SRCS ${NIMBO_SOURCE_ROOT}/testing/conformance/side_conformance_test.cpp ${srcs}
    DEPS cvengine::sync testing::home ${deps}
    NEEDS MemLink comreg TestXlat CVTIF32 cvengineres ${modules})
  _nimbo_standin_definitions(NIMBO_SIDE_CONFORMANCE)
  set_tests_properties(side_conformance_test PROPERTIES LABELS "engine;conformance;translator")
endfunction()
if(BUILD_TESTING AND NOT NIMBO_FUZZ)
  cmake_language(DEFER DIRECTORY ${NIMBO_SOURCE_ROOT} CALL _nimbo_side_conformance_program)
endif()

# connector_conformance_test: the suite and every connector's instance (see project_connector). Called once, at
# the end of the top-level CMakeLists.txt.
function(_nimbo_conformance_program)
  get_property(srcs GLOBAL PROPERTY NIMBO_CONFORMANCE_SRCS)
  if(NOT srcs)
    return()
  endif()
  get_property(deps GLOBAL PROPERTY NIMBO_CONFORMANCE_DEPS)
  get_property(modules GLOBAL PROPERTY NIMBO_CONFORMANCE_MODULES)
  list(REMOVE_DUPLICATES deps)
  project_test(NAME connector_conformance_test
    SRCS ${NIMBO_SOURCE_ROOT}/testing/conformance/connector_conformance_test.cpp ${srcs}
    DEPS cvengine::core connectors::common outside::common platform::com testing::home ${deps}
    NEEDS ${modules} comreg)
  # Each instance is compiled with the folder of its own stand-in.
  _nimbo_standin_definitions(NIMBO_CONFORMANCE)
  set_tests_properties(connector_conformance_test PROPERTIES LABELS "connectors;conformance")
endfunction()
if(BUILD_TESTING AND NOT NIMBO_FUZZ)
  cmake_language(DEFER DIRECTORY ${NIMBO_SOURCE_ROOT} CALL _nimbo_conformance_program)
endif()

# project_program(NAME n [OUTPUT file] SRCS … DEPS …): a program or tool in build/bin.
function(project_program)
  cmake_parse_arguments(A "" "NAME;OUTPUT" "SRCS;DEPS;DEFINES" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  _nimbo_module_properties(${A_NAME})
  _nimbo_system_code(${A_NAME})
  if(A_OUTPUT)
    set_target_properties(${A_NAME} PROPERTIES OUTPUT_NAME "${A_OUTPUT}" SUFFIX "")
  endif()
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  if(A_DEFINES)
    target_compile_definitions(${A_NAME} PRIVATE ${A_DEFINES})
  endif()
endfunction()

# A test program's own code is compiled without optimisation in the test build: the GoogleTest assertions it is
# made of cost the optimiser the most and gain nothing from it, while the system's code the test drives keeps
# the build's -Og (cold, it is a third of the test tree's build time).
function(_nimbo_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
endfunction()

# project_tests_share_program(program): the tests the current folder declares after this call (project_test
# without NO_MAIN or ALONE) are compiled and linked into one program, build/tests/<program>, that holds them all;
# each stays a CTest test of its own (its name, labels, timeout, environment), which runs that program with
# --nimbo_sources=<its source files> (testing/test_main.cpp: only the GoogleTest tests written in those files run).
# GoogleTest and the system's headers are then parsed once per unity unit of the folder's tests instead of once
# per test, and one link replaces many: on a 2-core CI machine the test tree's build is mostly these units.
# Several folders may name the same program (the stand-ins of outside/): the first test declared creates it in its
# folder, and the later folders' tests join it; a folder's source properties then do not reach its tests there.
# The program links every test's DEPS and is compiled with every test's DEFINES and INCLUDES, so the folder's
# tests must agree on the value of each macro; a test that must not see what the others link, or that the
# folder changes after declaring it (target_* calls on its target), is declared ALONE.
function(project_tests_share_program program)
  if(BUILD_TESTING)
    set_property(DIRECTORY PROPERTY NIMBO_TEST_PROGRAM ${program})
  endif()
endfunction()

# The command line of test `name` (project_test), for a folder that adds tests running the same program with
# another filter.
function(project_test_command out name)
  get_property(command GLOBAL PROPERTY NIMBO_TEST_COMMAND_${name})
  if(NOT command)
    message(FATAL_ERROR "project_test_command: no test ${name}")
  endif()
  set(${out} ${command} PARENT_SCOPE)
endfunction()

# The program of a test declared in a folder of project_tests_share_program: created with the folder's first test,
# then given each later test's sources, libraries, definitions and include folders.
function(_nimbo_shared_test_program program name srcs_var defines_var includes_var)
  if(NOT TARGET ${program})
    add_executable(${program})
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${program} PRIVATE GTest::gmock testing::main)
    _nimbo_test_code(${program})
  endif()
  target_sources(${program} PRIVATE ${${srcs_var}})
  foreach(definition ${${defines_var}})
    string(REGEX MATCH "^[^=]*" macro "${definition}")
    get_property(have TARGET ${program} PROPERTY NIMBO_MACRO_${macro})
    get_property(by TARGET ${program} PROPERTY NIMBO_MACRO_BY_${macro})
    if(have AND NOT have STREQUAL definition)
      message(FATAL_ERROR "${name}: its ${definition} differs from ${have} of ${by}, which shares the program "
                          "${program} (declare one of them ALONE)")
    elseif(NOT have)
      set_property(TARGET ${program} PROPERTY NIMBO_MACRO_${macro} "${definition}")
      set_property(TARGET ${program} PROPERTY NIMBO_MACRO_BY_${macro} ${name})
      target_compile_definitions(${program} PRIVATE "${definition}")
    endif()
  endforeach()
  if(${includes_var})
    target_include_directories(${program} PRIVATE ${${includes_var}})
  endif()
endfunction()

# project_test(NAME n SRCS … DEPS … [LABELS …] [NEEDS target …] [INCLUDES dir …] [NO_MAIN] [ALONE]): a
# GoogleTest program in build/tests, run by CTest with a fresh platform home per test (testing/test_main.cpp) and
# labelled with its top-level folder. NEEDS: modules and programs the test starts or loads, built before it runs.
# In a folder of project_tests_share_program the test is part of the folder's program unless NO_MAIN or ALONE.
function(project_test)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(A "NO_MAIN;ALONE" "NAME;TIMEOUT" "SRCS;DEPS;LABELS;DEFINES;NEEDS;INCLUDES" ${ARGN})
  _nimbo_top_folder(top)
  get_property(program DIRECTORY PROPERTY NIMBO_TEST_PROGRAM)
  if(program AND NOT A_NO_MAIN AND NOT A_ALONE)
    set(target ${program})
    set(sources)
    foreach(src ${A_SRCS})
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE src)
      file(RELATIVE_PATH src ${NIMBO_SOURCE_ROOT} ${src})
      list(APPEND sources ${src})
    endforeach()
    list(JOIN sources "," sources)
    set(command ${program} --nimbo_sources=${sources})
  else()
    set(target ${A_NAME})
    set(command ${A_NAME})
    add_executable(${A_NAME} ${A_SRCS})
  endif()
  # A test of a connector's folder (project_connector … STANDIN) runs the connector against its stand-in.
  get_property(connector DIRECTORY PROPERTY NIMBO_TESTED_CONNECTOR)
  get_property(standin DIRECTORY PROPERTY NIMBO_TESTED_STANDIN)
  if(standin)
    list(APPEND A_NEEDS ${connector} ${standin} comreg)
    _nimbo_standin_definition(definition ${standin})
    list(APPEND A_DEFINES "${definition}")
  endif()
  if(target STREQUAL program)
    _nimbo_shared_test_program(${program} ${A_NAME} A_SRCS A_DEFINES A_INCLUDES)
    target_link_libraries(${program} PRIVATE ${A_DEPS})
  else()
    set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock)
    if(NOT A_NO_MAIN)
      target_link_libraries(${A_NAME} PRIVATE testing::main)
    endif()
    if(A_DEFINES)
      target_compile_definitions(${A_NAME} PRIVATE ${A_DEFINES})
    endif()
    if(A_INCLUDES)
      target_include_directories(${A_NAME} PRIVATE ${A_INCLUDES})
    endif()
    _nimbo_test_code(${A_NAME})
  endif()
  if(A_NEEDS)
    list(REMOVE_DUPLICATES A_NEEDS)
    add_dependencies(${target} ${A_NEEDS})
  endif()
  add_test(NAME ${A_NAME} COMMAND ${command})
  set_property(GLOBAL PROPERTY NIMBO_TEST_COMMAND_${A_NAME} ${command})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Tests run headless whatever display the developer has; those labelled visible draw on the display (Xvfb
  # under scripts/test), with the toolkit's own leaks suppressed.
  set(ui NIMBO_UI=headless)
  if("visible" IN_LIST A_LABELS)
    get_property(supp GLOBAL PROPERTY NIMBO_VISIBLE_LSAN_SUPPRESSIONS)
    set(ui "NIMBO_UI=visible;LSAN_OPTIONS=suppressions=${supp}")
  endif()
  set_tests_properties(${A_NAME} PROPERTIES
    LABELS "${top};${A_LABELS}"
    TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "NIMBO_TEST_ROOT=${CMAKE_BINARY_DIR}/test-homes;NIMBO_BUILD_BIN=${NIMBO_BIN_DIR};${NIMBO_TEST_ASAN_OPTIONS};${ui}")
  get_property(costs_queued DIRECTORY PROPERTY NIMBO_TEST_COSTS_QUEUED)
  if(NOT costs_queued)
    set_property(DIRECTORY PROPERTY NIMBO_TEST_COSTS_QUEUED ON)
    cmake_language(DEFER CALL _nimbo_test_costs)
  endif()
endfunction()

# The seconds the longest tests took in CI's last timed run (2 busy cores). CTest starts the dearest tests first
# once it has timed a run of the tree (Testing/Temporary/CTestCostData.txt); a clean clone has no such record and
# starts the tests in the order they are declared, so a crash matrix of minutes could start last and run alone at
# the end of the stage. A folder may set a test's COST itself (testing/outside_world, testing/demo); a test added
# by add_test after its project_test (a part of a matrix) is found too, as the list is applied at the end of each
# folder that declares tests.
set(NIMBO_TEST_COSTS
  online_recovery_test=283 addressbook_recovery_test=246 organizer_recovery_test=128 engine_recovery_test=119
  engine_translator_recovery_test=118 translator_act_recovery_test=80 handlink_crash_changes_test=61
  connector_conformance_test=60 capgate_test=51 handlink_mail_crash_changes_test=49
  translator_act_calendar_recovery_test=46 handlink_apply_recovery_test=38 hotsync_recovery_test=36
  handlink_crash_test=36 handlink_options_test=33 handlink_mail_crash_test=33 engine_settings_dialog_test=29
  hotsync_road_test=26 engine_fan_out_recovery_test=26 handlink_recovery_test=22 engine_translator_road_test=22
  engine_api_test=22 engine_tool_test=21)
function(_nimbo_test_costs)
  foreach(cost ${NIMBO_TEST_COSTS})
    string(REPLACE "=" ";" cost "${cost}")
    list(GET cost 0 name)
    if(TEST ${name})
      get_test_property(${name} COST have)
      if(NOT have)
        list(GET cost 1 seconds)
        set_tests_properties(${name} PROPERTIES COST ${seconds})
      endif()
    endif()
  endforeach()
endfunction()

# project_fuzz(NAME n SRCS … DEPS … [PARTS path …]): a libFuzzer target whose seeds are fuzz/corpus/<n>/. In the
# fuzz build (clang) it is a real fuzzer in build-fuzz/fuzzers and part of `fuzz_all`; in the test build the same
# entry point replays the seeds as a CTest, so a crash once found and added to the seeds stays found.
# PARTS: the sources of libraries (project_library) that the parser's code calls, directly or through other parts,
# by folder from the source root (ending in "/") and then file names in that folder:
#   PARTS platform/base/ fs.cpp path.cpp result.cpp translator/runtime/ filter_scanner.re
# a generated scanner or parser by the file it is generated from. The fuzz build compiles only those into the
# libraries they belong to (each file once, whichever targets name it), so a part left out shows as an undefined
# reference when the fuzz target links. The test build links the whole libraries of DEPS.
function(project_fuzz)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;PARTS" ${ARGN})
  set(corpus ${NIMBO_SOURCE_ROOT}/fuzz/corpus/${A_NAME})
  set(parts)
  set(folder)
  foreach(part ${A_PARTS})
    if(part MATCHES "/$")
      set(folder ${part})
      continue()
    endif()
    set(path ${NIMBO_SOURCE_ROOT}/${folder}${part})
    cmake_path(NORMAL_PATH path)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "fuzz target ${A_NAME}: its part ${folder}${part} does not exist")
    endif()
    list(APPEND parts ${path})
  endforeach()
  if(NIMBO_FUZZ)
    # A target named after what it reads may share its name with the library it reads with (memlink_store):
    # the CMake target is then <name>_fuzz, the program still build-fuzz/fuzzers/<name>.
    set(target ${A_NAME})
    if(TARGET ${A_NAME})
      set(target ${A_NAME}_fuzz)
    endif()
    add_executable(${target} ${A_SRCS})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers
                                               OUTPUT_NAME ${A_NAME})
    set(owners)
    foreach(path ${parts})
      get_property(generated GLOBAL PROPERTY NIMBO_GENERATED_FROM_${path})
      if(generated)
        set(path ${generated})
      endif()
      get_property(owner GLOBAL PROPERTY NIMBO_LIBRARY_OF_${path})
      if(NOT owner)
        file(RELATIVE_PATH rel ${NIMBO_SOURCE_ROOT} ${path})
        message(FATAL_ERROR "fuzz target ${A_NAME}: its part ${rel} is no source of a library (project_library)")
      endif()
      # Added to its library once; the library's folder compiles it with the library's settings.
      get_property(added GLOBAL PROPERTY NIMBO_FUZZ_PART_ADDED_${path})
      if(NOT added)
        target_sources(${owner} PRIVATE ${path})
        set_property(GLOBAL PROPERTY NIMBO_FUZZ_PART_ADDED_${path} ON)
      endif()
      list(APPEND owners ${owner})
    endforeach()
    list(REMOVE_DUPLICATES owners)
    target_link_libraries(${target} PRIVATE ${A_DEPS} ${owners})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    if(NOT TARGET fuzz_all)
      add_custom_target(fuzz_all)
    endif()
    add_dependencies(fuzz_all ${target})
  elseif(BUILD_TESTING)
    _nimbo_top_folder(top)
    # The replaying main is compiled once for every target.
    if(NOT TARGET nimbo_fuzz_replay_main)
      add_library(nimbo_fuzz_replay_main OBJECT ${NIMBO_SOURCE_ROOT}/fuzz/replay_main.cpp)
      _nimbo_test_code(nimbo_fuzz_replay_main)
    endif()
    add_executable(${A_NAME}_replay ${A_SRCS} $<TARGET_OBJECTS:nimbo_fuzz_replay_main>)
    set_target_properties(${A_NAME}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${A_NAME}_replay PRIVATE ${A_DEPS})
    _nimbo_test_code(${A_NAME}_replay)
    add_test(NAME ${A_NAME}_replay COMMAND ${A_NAME}_replay ${corpus})
    set_tests_properties(${A_NAME}_replay PROPERTIES LABELS "fuzz" TIMEOUT 120
      ENVIRONMENT "NIMBO_TEST_ROOT=${CMAKE_BINARY_DIR}/test-homes;NIMBO_BUILD_BIN=${NIMBO_BIN_DIR}")
  endif()
endfunction()

# project_bench(NAME n SRCS … DEPS …): a Google Benchmark program, built only in the Release preset.
function(project_bench)
  if(NOT NIMBO_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark_main)
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/generated_parsers.cmake)
