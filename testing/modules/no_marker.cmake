# Runs resdump on INPUT (the marker module) in an empty folder WORK; the module's constructor would write
# "marker-written" into the current folder if it ran.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${RESDUMP} ${INPUT} WORKING_DIRECTORY ${WORK} OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "resdump ${INPUT} failed (${rc}): ${errors}")
endif()
if(EXISTS ${WORK}/marker-written)
  message(FATAL_ERROR "resdump ran the code of ${INPUT}: ${WORK}/marker-written exists")
endif()
if(NOT listing MATCHES "STRING 1 \"marker\"")
  message(FATAL_ERROR "resdump ${INPUT} did not list the module's string:\n${listing}")
endif()
file(REMOVE_RECURSE ${WORK})
