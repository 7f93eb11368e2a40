# cmake -DCLANGXX=... -DSOURCE_DIR=... -DUNIT=file.cpp -DEXPECT=pass|fail -P this
# Checks UNIT with clang's thread-safety analysis as errors, the same options
# scripts/thread-safety.sh gives every unit. EXPECT=fail passes only when the
# analysis itself rejects the unit (its diagnostics name -Wthread-safety), so
# a unit broken some other way does not pass.
execute_process(
  COMMAND ${CLANGXX} -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L
          -I${SOURCE_DIR} -fsyntax-only -Wall -Wextra -Wthread-safety -Werror=thread-safety
          ${UNIT}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
message("${output}")

if(EXPECT STREQUAL "pass")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${UNIT} should compile, but clang said no (${result})")
  endif()
  if(output MATCHES "warning")
    message(FATAL_ERROR "${UNIT} should compile without warnings")
  endif()
else()
  if(result EQUAL 0)
    message(FATAL_ERROR "${UNIT} compiled, but its missing lock should have stopped it")
  endif()
  # Both mistakes, each reported by the analysis, and nothing else wrong.
  foreach(expected IN ITEMS
          "writing variable 'count' requires holding mutex 'mu' exclusively"
          "calling function 'bumpLocked' requires holding mutex 'mu' exclusively")
    string(FIND "${output}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "no \"${expected}\" in clang's output")
    endif()
  endforeach()
  string(REGEX MATCHALL "error: [^\n]*" errors "${output}")
  foreach(error IN LISTS errors)
    if(NOT error MATCHES "\\[-Werror,-Wthread-safety")
      message(FATAL_ERROR "an error other than the analysis': ${error}")
    endif()
  endforeach()
endif()
