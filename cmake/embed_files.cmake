# Helpers for the scripts that compile a folder of built files into a C++
# source, so that a program serves them from memory (the window's page, the
# relay's phone web app).

# Appends to the variable named `body_var` one constexpr array per file of
# `dir` (file0, file1, ...) and sets `entries_var` to the matching
# {"name", std::string_view(...)} initialisers, sorted by name.
function(embed_folder dir body_var entries_var)
  set(body "${${body_var}}")
  set(entries "")
  file(GLOB_RECURSE files RELATIVE "${dir}" "${dir}/*")
  list(SORT files)
  set(index 0)
  foreach(name IN LISTS files)
    embed_file_literal("${dir}/${name}" literal size)
    string(APPEND body "constexpr char file${index}[] = ${literal};\n")
    string(APPEND entries "      {\"${name}\", std::string_view(file${index}, ${size})},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(${body_var} "${body}" PARENT_SCOPE)
  set(${entries_var} "${entries}" PARENT_SCOPE)
endfunction()

# The bytes of `path` as one string literal of \x escapes (compilers take it
# far faster than a list of character constants), and its size.
function(embed_file_literal path literal_var size_var)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  file(SIZE "${path}" size)
  set(${literal_var} "\"${hex}\"" PARENT_SCOPE)
  set(${size_var} "${size}" PARENT_SCOPE)
endfunction()

# Writes `body` to `output` only when it changed, so that unchanged files do
# not recompile.
function(write_if_changed output body)
  if(EXISTS "${output}")
    file(READ "${output}" old)
    if(old STREQUAL body)
      return()
    endif()
  endif()
  file(WRITE "${output}" "${body}")
endfunction()
