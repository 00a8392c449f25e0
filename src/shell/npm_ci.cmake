# Installs the page's packages with `npm ci`, but only when they are missing
# or older than the lock file: a tree someone already installed is kept.
# Run as: cmake -DFRONTEND=... -DNPM=... -P
cmake_minimum_required(VERSION 3.25)
set(installed "${FRONTEND}/node_modules/.package-lock.json")
if(EXISTS "${installed}"
   AND NOT "${FRONTEND}/package-lock.json" IS_NEWER_THAN "${installed}"
   AND NOT "${FRONTEND}/package.json" IS_NEWER_THAN "${installed}")
  return()
endif()
message(STATUS "page: npm ci")
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci failed in ${FRONTEND}")
endif()
