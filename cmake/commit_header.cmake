# Writes commit.h with the seven-digit source revision: COMMIT when given
# (package builds work on a copy without history), else git's; a tree without
# either gets a fixed placeholder. The file is rewritten only when it changes.
if(COMMIT)
  set(commit "${COMMIT}")
  set(result 0)
else()
  execute_process(
    COMMAND git -C ${SOURCE_DIR} rev-parse --short=7 HEAD
    OUTPUT_VARIABLE commit
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE result
    ERROR_QUIET)
endif()
if(NOT result EQUAL 0 OR NOT commit MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]+$")
  set(commit "0000000")
endif()
string(SUBSTRING "${commit}" 0 7 commit)
set(content "// Generated at build time; do not edit.\n#pragma once\nnamespace tolv {\ninline constexpr const char* Commit = \"${commit}\";\n}\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
