# The log server's folders are layers. A folder's code includes headers of
# its own folder and of the folders below it, never of one above, so no
# cycle can grow between them. Run as a build step before the server's code
# compiles (cmake -DROOT=<LogServer dir> -DSTAMP=<file> -P check_layers.cmake):
# an include that points upwards fails the build, naming the file.
#
# The layers, lowest first.
set(layers store seal resources runtime format config catalogue logbook history sealing frame)

if(NOT ROOT)
  message(FATAL_ERROR "check_layers: ROOT (the LogServer folder) is not set")
endif()
set(failures "")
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
        string(APPEND failures "\n  ${file} includes ${target}/, a layer above ${folder}/")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "the log server's folders are layers (${layers}, lowest first):"
          "${failures}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
