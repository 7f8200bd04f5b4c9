# Front ends never take the engine's job mutex nor hold a pointer into a job slot: their code
# (frontend/, cli/, ui/) names neither gJobMutex nor FindJob outside comments; live jobs reach them
# as copies through engine/job_snapshot.h. The same for the folder maps: no gFolderMapMutex and no
# pointer into the engine's lists (gIncomingFolderMaps, gOutgoingFolderMaps); a dialog edits a
# copy (CopyEngineFolderMaps) and saves it in one call (MergeFolderMapEdits).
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
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "front-end code reaches the engine's job mutex, a job slot or the folder map lists:\n  ${text}")
endif()
