# cmake -DNPM=<npm> -DROOT=<workspace root> -P npm_ci.cmake
# Runs `npm ci` unless node_modules was installed from the current lock file already (npm's own
# record of the tree is newer than the lock). Build trees of one checkout take turns.
file(LOCK ${ROOT}/node_modules.lock GUARD PROCESS TIMEOUT 900)
set(record ${ROOT}/node_modules/.package-lock.json)
if(EXISTS ${record} AND ${record} IS_NEWER_THAN ${ROOT}/package-lock.json)
  return()
endif()
execute_process(COMMAND ${NPM} ci --no-audit --no-fund --prefer-offline
                WORKING_DIRECTORY ${ROOT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${result})")
endif()
