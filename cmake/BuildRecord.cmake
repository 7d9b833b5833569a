# Run at every build (cmake -P): writes OUTPUT, a header with the commit of
# SOURCE_DIR and whether its tracked files had uncommitted changes, both
# "unknown" when SOURCE_DIR is not the top of a git checkout or git is
# missing (GIT may be empty). The file is rewritten only when that changed,
# so an unchanged tree rebuilds nothing.
set(commit unknown)
set(dirty unknown)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE top_status ERROR_QUIET)
  # A tree unpacked inside some other checkout is not that checkout.
  if(top_status EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(top_status EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
                    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE head_status ERROR_QUIET)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE status_status ERROR_QUIET)
    if(head_status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
      set(commit ${head})
      if(status_status EQUAL 0)
        if(changes STREQUAL "")
          set(dirty false)
        else()
          set(dirty true)
        endif()
      endif()
    endif()
  endif()
endif()
set(text "// Generated at build time by cmake/BuildRecord.cmake.\n#pragma once\n#define FFNN_BUILD_COMMIT \"${commit}\"\n#define FFNN_BUILD_DIRTY \"${dirty}\"\n")
file(WRITE ${OUTPUT}.new "${text}")
configure_file(${OUTPUT}.new ${OUTPUT} COPYONLY)
file(REMOVE ${OUTPUT}.new)
