# Builds the page with Vite into OUT. Installs the pinned packages first when they are missing.
if(NOT EXISTS "${WEB_DIR}/node_modules/.package-lock.json")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB_DIR}")
  endif()
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "TESSARY_WEB_OUT=${OUT}" "${NPM}" run build --silent
                WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the page build failed")
endif()
