# The names of the functions mensura.h declares (every MENSURA_API
# declaration), read from the header itself so that a new export needs no
# second list. The declaration's name and its "(" are on the MENSURA_API line.
function(mensura_header_exports header out_var)
  file(READ "${header}" text)
  set(text "\n${text}")
  # Comments out first: their words must never read as declarations.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX MATCHALL "\n[ ]*MENSURA_API [^;(]*[ *]([A-Za-z_][A-Za-z0-9_]*)[ ]*\\(" decls "${text}")
  set(names "")
  foreach(decl IN LISTS decls)
    string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)[ ]*\\($" _ "${decl}")
    list(APPEND names "${CMAKE_MATCH_1}")
  endforeach()
  list(SORT names)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()
