# Writes the commit header from the source's git commit (six hexadecimal
# digits), "000000" when the source is not a git checkout. Run at every
# build; the header is rewritten only when the commit changed, so nothing
# recompiles otherwise.
execute_process(COMMAND git rev-parse --short=6 HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE commit RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(status EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
  string(SUBSTRING "${commit}" 0 6 HOLVIK_COMMIT_ID)
else()
  set(HOLVIK_COMMIT_ID "000000")
endif()
configure_file(${INPUT} ${OUTPUT} @ONLY)
