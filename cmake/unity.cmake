# Unity builds: the test and fuzz presets set CMAKE_UNITY_BUILD, so each target's sources are compiled a few at a
# time as one unit and the headers they share are parsed and their templates instantiated once per unit instead
# of once per file (a clean build costs about a third less CPU time). The Release preset compiles file by file.
#
# Sources of one target then share one scope, so a file's file-local names (anonymous namespace, static) must
# not clash with those of another file of its target: give a helper a name of its own, or put a test file's
# helpers in a namespace named after the file (handheld::address::list_test). The compiler's "redefinition of …"
# in a Unity/unity_*.cxx names the later file of the pair. A file whose macros or using-directives would leak
# into the next, and that cannot do without them, is compiled on its own: list it here (path from the source
# root). Every file of the tree joins a unit today; each one compiled on its own parses its headers again (a test
# file, GoogleTest's as well), 5-20 CPU-s under the sanitizers.
set(NIMBO_UNITY_ALONE)

# Marks the listed sources in every folder of the tree (a source property belongs to the folder whose targets
# compile it, and a source may be compiled by targets of several folders). Run once, after every folder.
function(_nimbo_unity_alone)
  if(NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  set(alone)
  foreach(src ${NIMBO_UNITY_ALONE})
    list(APPEND alone ${NIMBO_SOURCE_ROOT}/${src})
  endforeach()
  set(dirs ${NIMBO_SOURCE_ROOT})
  while(dirs)
    list(POP_FRONT dirs dir)
    set_source_files_properties(${alone} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
  endwhile()
endfunction()
cmake_language(DEFER DIRECTORY ${NIMBO_SOURCE_ROOT} CALL _nimbo_unity_alone)
