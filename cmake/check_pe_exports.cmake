# Fails unless the DLL's export table lists exactly the names of the module
# definition, each at its ordinal.
#   cmake -DOBJDUMP=... -DDLL=qv_regis.dll -DDEF=qv_regis_win32.def -P check_pe_exports.cmake
execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
if(NOT dump MATCHES "Ordinal Base ([0-9]+)")
  message(FATAL_ERROR "${DLL} has no export table")
endif()
set(base ${CMAKE_MATCH_1})
# The name table: "\t[   5] NAME", the index counted from the ordinal base.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_@]*" entries "${table}")
set(found)
foreach(entry IN LISTS entries)
  string(REGEX MATCH "\\[ *([0-9]+)\\] (.*)" _ "${entry}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  list(APPEND found "${CMAKE_MATCH_2}@${ordinal}")
endforeach()

file(STRINGS "${DEF}" def_lines REGEX "^ +[A-Za-z_]")
set(wanted)
foreach(line IN LISTS def_lines)
  # NAME or its 32-bit decoration NAME@bytes, then the ordinal.
  string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)(@[0-9]+)? +@([0-9]+)" _ "${line}")
  list(APPEND wanted "${CMAKE_MATCH_1}@${CMAKE_MATCH_3}")
endforeach()
list(SORT found)
list(SORT wanted)
if(NOT found STREQUAL wanted)
  message(FATAL_ERROR "${DLL} exports differ from ${DEF}:\n  DLL: ${found}\n  .def: ${wanted}")
endif()
