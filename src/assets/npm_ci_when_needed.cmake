# Runs `npm ci` in UI_DIR unless node_modules is already newer than the lock file.
# IS_NEWER_THAN is also true when a file is missing, which covers a first checkout.
if(NOT EXISTS ${UI_DIR}/node_modules OR
   ${UI_DIR}/package-lock.json IS_NEWER_THAN ${UI_DIR}/node_modules/.package-lock.json)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
