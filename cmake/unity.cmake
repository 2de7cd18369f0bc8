# Unity builds: the test and fuzz presets set CMAKE_UNITY_BUILD, so each target's sources are compiled a few at a
# time as one unit and the headers they share are parsed and their templates instantiated once per unit instead
# of once per file (a clean build costs about a third less CPU time). The Release preset compiles file by file.
#
# Sources of one target then share one scope: a file whose file-local names (anonymous namespace, static) clash
# with another file of its target, or whose macros or using-directives would leak into the next, is compiled on
# its own. List it here (path from the source root); the compiler's "redefinition of …" in a Unity/unity_*.cxx
# names the later file of the pair.
set(NIMBO_UNITY_ALONE
  cap/wire/cap_http.cpp
  connectors/handheld/address/address_list_test.cpp
  connectors/handheld/address/address_roundtrip_test.cpp
  connectors/handheld/address/address_scanners_test.cpp
  connectors/handheld/address_codec.cpp
  connectors/handheld/expense_codec.cpp
  connectors/handheld/mail_codec.cpp
  connectors/handheld/memo_codec.cpp
  connectors/handheld/pilot_cleanse.cpp
  connectors/handheld/record_codec.cpp
  connectors/handheld/todo_codec.cpp
  connectors/online/nimbo_connector.cpp
  connectors/online/xlator_data_api.cpp
  cvutil/registry_key.cpp
  engine/sync/value_spool.cpp
  outside/nimbo/exceptions_test.cpp
  outside/nimbo/faults_test.cpp
  outside/nimbo/handler.cpp
  outside/nimbo/server.cpp
  platform/module/resources.cpp
  platform/registry/regtext_test.cpp
  platform/ui/record.cpp
  platform/ui/script.cpp
  platform/ui/window.cpp
  translator/act/act3data.cpp
  translator/act/act_settings.cpp
  translator/runtime/descriptions.cpp
  translator/runtime/entry.cpp
  translator/runtime/filter_nodes.cpp
  translator/runtime/import_driver.cpp
  translator/runtime/interface_file.cpp
  translator/runtime/record_chooser.cpp
  translator/runtime/record_store.cpp
  translator/runtime/table_file.cpp
)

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
