# The log server's folders are layers. A folder's code includes headers of
# its own folder and of the folders below it, never of one above, so no
# cycle can grow between them. Run as a build step before the server's code
# compiles (cmake -DROOT=<LogServer dir> -DSTAMP=<file> -P check_layers.cmake):
# an include that points upwards fails the build, naming the file.
#
# The layers, lowest first.
set(layers store seal resources runtime format config catalogue logbook history sealing frame)
# Includes that still point upwards, each "<file> <folder it includes>":
# the state of the server object is shared through frame/server_object.h
# until each concern owns its own (docs/architecture.md). The list only
# shrinks: an entry that no longer holds fails the check too, so it is
# taken out when the include goes.
set(known_upward
  "history/entry_notes.cc frame"
  "history/index_refresh.cc frame"
  "history/log_query.cc frame"
  "logbook/create_db.cc frame"
  "logbook/current_logbook.cc frame"
  "logbook/current_logbook.cc history"
  "logbook/damaged_logbook.cc frame"
  "logbook/entry_writer.cc frame"
  "logbook/size_control.cc frame"
  "logbook/size_control.cc history"
)

if(NOT ROOT)
  message(FATAL_ERROR "check_layers: ROOT (the LogServer folder) is not set")
endif()
set(failures "")
set(seen "")
list(LENGTH layers count)
math(EXPR last "${count} - 1")
foreach(rank RANGE ${last})
  list(GET layers ${rank} folder)
  file(GLOB files RELATIVE "${ROOT}" "${ROOT}/${folder}/*.cc" "${ROOT}/${folder}/*.h")
  foreach(file IN LISTS files)
    # Tests and fuzz targets are built on their own and may use any layer.
    if(file MATCHES "_test\\.cc$|_fuzz\\.cc$")
      continue()
    endif()
    file(STRINGS "${ROOT}/${file}" lines REGEX "^#include \"[a-z_]+/")
    set(targets "")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" target "${line}")
      list(APPEND targets ${target})
    endforeach()
    list(REMOVE_DUPLICATES targets)
    foreach(target IN LISTS targets)
      list(FIND layers ${target} target_rank)
      if(target_rank GREATER rank)
        list(FIND known_upward "${file} ${target}" known)
        if(known EQUAL -1)
          string(APPEND failures
                 "\n  ${file} includes ${target}/, a layer above ${folder}/")
        else()
          list(APPEND seen "${file} ${target}")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
foreach(entry IN LISTS known_upward)
  list(FIND seen "${entry}" found)
  if(found EQUAL -1)
    string(APPEND failures
           "\n  \"${entry}\" is listed as an upward include in cmake/check_layers.cmake but "
           "no longer is one: take it out of the list")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "the log server's folders are layers (${layers}, lowest first):"
          "${failures}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
