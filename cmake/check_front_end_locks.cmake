# Front ends never take the engine's job mutex nor hold a pointer into a job slot: their code
# (frontend/, cli/, ui/) names neither gJobMutex nor FindJob outside comments; live jobs reach them
# as copies through engine/job_snapshot.h. The same for the folder maps: no gFolderMapMutex and no
# pointer into the engine's lists (gIncomingFolderMaps, gOutgoingFolderMaps); a dialog edits a
# copy (CopyEngineFolderMaps) and saves it in one call (MergeFolderMapEdits).
# The engine's own code takes gJobMutex and gFolderMapMutex only through EngineLock
# (model/engine_lock.h), which counts them for the check that no box, connection or package is
# opened with one held.
# Run with -DSOURCE_DIR=<tree>; fails naming each file.
set(offenders)
foreach(dir frontend cli ui)
  file(GLOB_RECURSE files ${SOURCE_DIR}/${dir}/*.h ${SOURCE_DIR}/${dir}/*.cpp)
  foreach(f ${files})
    file(STRINGS ${f} lines)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "//.*$" "" code "${line}")
      if(code MATCHES "gJobMutex|FindJob[ \t]*\\(|gFolderMapMutex|gIncomingFolderMaps|gOutgoingFolderMaps")
        file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
        list(APPEND offenders "${rel}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
set(raw)
foreach(dir model store package codec engine net control transfer foldersync runner frontend cli ui)
  file(GLOB_RECURSE files ${SOURCE_DIR}/${dir}/*.h ${SOURCE_DIR}/${dir}/*.cpp)
  foreach(f ${files})
    file(STRINGS ${f} lines)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "//.*$" "" code "${line}")
      if(code MATCHES "(lock_guard|unique_lock|scoped_lock)[^;]*\\([ \t]*(gJobMutex|gFolderMapMutex)[ \t]*\\)|(gJobMutex|gFolderMapMutex)[ \t]*\\.[ \t]*(try_)?lock[ \t]*\\(")
        file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
        string(REPLACE ";" "" shown "${line}")
        list(APPEND raw "${rel}: ${shown}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(raw)
  list(JOIN raw "\n  " text)
  message(FATAL_ERROR "an engine lock taken without EngineLock (model/engine_lock.h):\n  ${text}")
endif()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "front-end code reaches the engine's job mutex, a job slot or the folder map lists:\n  ${text}")
endif()
