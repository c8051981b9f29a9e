# Runs a generator and fails when its output differs from the committed file.
# -DPYTHON=... -DGENERATOR=... -DARGS=... -DEXPECTED=...
execute_process(COMMAND ${PYTHON} ${GENERATOR} ${ARGS}
  OUTPUT_VARIABLE generated RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${GENERATOR} failed (${status})")
endif()
file(READ ${EXPECTED} committed)
if(NOT generated STREQUAL committed)
  message(FATAL_ERROR "${EXPECTED} is not what ${GENERATOR} ${ARGS} writes: regenerate it")
endif()
