# Writes the module definition that the Windows linker reads: the exports of
# exports/qv_regis.def at their ordinals, the extensions (listed there without
# an ordinal) at the ordinals after the highest one, in their order.  The
# directives of the old 16-bit linker (EXETYPE, CODE, DATA, HEAPSIZE,
# RESIDENTNAME) mean nothing to a Win32 DLL and are left out.
# On 32-bit Windows the __stdcall exports are named with their decoration
# (NAME@bytes of arguments, read with NM from the library's objects in CORE),
# and the DLL is linked with --kill-at: it exports the undecorated names, and
# its import library has the decorated ones that 32-bit callers link against.
#   cmake -DDEF=exports/qv_regis.def -DOUT=qv_regis_win32.def [-DNM=nm -DCORE=lib.a]
#         -P win32_def.cmake
set(decorated)
if(NM AND CORE)
  execute_process(COMMAND "${NM}" -g --defined-only "${CORE}" OUTPUT_VARIABLE symbols
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${CORE} failed")
  endif()
  string(REGEX MATCHALL " T _[A-Za-z_][A-Za-z0-9_]*@[0-9]+" decorated "${symbols}")
  list(TRANSFORM decorated REPLACE " T _" "")
endif()

# The exported symbol of `name`: its decorated form where there is one.
function(symbol_of name out)
  foreach(d IN LISTS decorated)
    if(d MATCHES "^${name}@[0-9]+$")
      set(${out} ${d} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

file(STRINGS "${DEF}" def_lines)
set(in_exports FALSE)
set(numbered)
set(extensions)
set(highest 0)
foreach(line IN LISTS def_lines)
  string(REGEX REPLACE ";.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "EXPORTS")
    set(in_exports TRUE)
  elseif(in_exports AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)( +@([0-9]+))?")
    set(ordinal "${CMAKE_MATCH_3}")
    symbol_of(${CMAKE_MATCH_1} symbol)
    if(ordinal)
      list(APPEND numbered "    ${symbol} @${ordinal}")
      if(ordinal GREATER highest)
        set(highest ${ordinal})
      endif()
    else()
      list(APPEND extensions ${symbol})
    endif()
  endif()
endforeach()
foreach(name IN LISTS extensions)
  math(EXPR highest "${highest} + 1")
  list(APPEND numbered "    ${name} @${highest}")
endforeach()
list(JOIN numbered "\n" body)
set(text "; Generated from exports/qv_regis.def by cmake/win32_def.cmake.\nLIBRARY qv_regis.dll\nEXPORTS\n${body}\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
