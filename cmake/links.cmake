# The link graph read from the includes. A target links exactly the libraries of the folders its
# files include (cmake/layers.cmake names the folders): PUBLIC those its headers include, PRIVATE
# those only its sources include. Each library shows the layers above nothing but its own folder:
# its include directory is <build>/include/<target>, holding one link <folder> -> the source
# folder (server/<role> for the service's folders), and no target sees the whole source root. A
# file that includes a folder its target does not link therefore fails to compile.
#
# The includes are read when CMake configures; every file read is a configure dependency, so an
# include added or removed re-runs the configuration before the next build.

# The library of folder (engine/ is cargolane_engine_state: cargolane_engine is all engine layers).
function(cargolane_folder_target out folder)
  if(folder STREQUAL "engine")
    set(${out} cargolane_engine_state PARENT_SCOPE)
  elseif(folder STREQUAL "cli")
    set(${out} cargolane-cli PARENT_SCOPE)
  elseif(folder MATCHES "^server/(.+)$")
    set(${out} cargolane_server_${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} cargolane_${folder} PARENT_SCOPE)
  endif()
endfunction()

# Gives target the include directory that shows folder (relative to the source root) alone, with
# the visibility given (PUBLIC for a library, PRIVATE for a program).
function(cargolane_own_include_dir target folder visibility)
  set(dir ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${dir}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  # A link left by a configuration of another source tree is replaced.
  set(points_to "")
  if(IS_SYMLINK ${dir}/${folder})
    file(READ_SYMLINK ${dir}/${folder} points_to)
  endif()
  if(NOT points_to STREQUAL ${CMAKE_SOURCE_DIR}/${folder})
    file(REMOVE ${dir}/${folder})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${dir}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} ${visibility} ${dir})
endfunction()

# Links target to the libraries of the folders that files include. folder is the folder target's
# files belong to (its row in cmake/layers.cmake is checked: an include the row does not allow
# stops the configuration), or "" for a test, benchmark or fuzz program, whose includes of helper
# files beside it or under tests/ are followed into those files. Headers (.h) give PUBLIC links,
# sources PRIVATE ones.
function(cargolane_link_included target folder)
  set(public_folders)
  set(private_folders)
  set(visited)
  set(queue)
  foreach(path ${ARGN})
    if(path MATCHES "\\.(h|cpp)$")
      if(path MATCHES "\\.h$")
        list(APPEND queue "PUBLIC|${path}")
      else()
        list(APPEND queue "PRIVATE|${path}")
      endif()
    endif()
  endforeach()
  while(queue)
    list(POP_FRONT queue item)
    string(REPLACE "|" ";" item "${item}")
    list(GET item 0 kind)
    list(GET item 1 path)
    if("${kind}|${path}" IN_LIST visited)
      continue()
    endif()
    list(APPEND visited "${kind}|${path}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    get_filename_component(here ${path} DIRECTORY)
    file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      if(NOT line MATCHES "\"([^\"]+)\"")
        continue()
      endif()
      set(name ${CMAKE_MATCH_1})
      set(to_folder "")
      if(name MATCHES "^(.+)/[^/]+$")
        set(to_folder ${CMAKE_MATCH_1})
      endif()
      # A program's helper header beside it or under tests/ ("transfer/router_fixture.h") is read
      # in its turn (tests/support/ is a library of its own); a product file's own folder is read
      # whole anyway.
      if(name MATCHES "^support/")
        continue()
      elseif(folder STREQUAL "" AND EXISTS ${here}/${name})
        list(APPEND queue "${kind}|${here}/${name}")
      elseif(folder STREQUAL "" AND EXISTS ${CMAKE_SOURCE_DIR}/tests/${name})
        list(APPEND queue "${kind}|${CMAKE_SOURCE_DIR}/tests/${name}")
      elseif(to_folder IN_LIST CARGOLANE_LAYER_FOLDERS)
        if(kind STREQUAL "PUBLIC")
          list(APPEND public_folders ${to_folder})
        else()
          list(APPEND private_folders ${to_folder})
        endif()
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES public_folders)
  list(REMOVE_DUPLICATES private_folders)
  if(public_folders)
    list(REMOVE_ITEM private_folders ${public_folders})
  endif()

  set(allowed ${folder} ${CARGOLANE_LAYER_${folder}})
  foreach(visibility PUBLIC PRIVATE)
    set(targets)
    if(visibility STREQUAL "PUBLIC")
      set(folders ${public_folders})
    else()
      set(folders ${private_folders})
    endif()
    foreach(to_folder ${folders})
      if(NOT folder STREQUAL "" AND NOT to_folder IN_LIST allowed)
        message(FATAL_ERROR "${target} (${folder}/) includes ${to_folder}/, which its row in "
                            "cmake/layers.cmake does not allow")
      endif()
      cargolane_folder_target(to_target ${to_folder})
      if(NOT to_target STREQUAL target)
        list(APPEND targets ${to_target})
      endif()
    endforeach()
    if(targets)
      target_link_libraries(${target} ${visibility} ${targets})
    endif()
  endforeach()
endfunction()
