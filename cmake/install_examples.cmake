# The bundled examples' install rule, included by install.cmake (and, for
# its test, by a small project of its own around a copy of examples/): the
# files go to ${SLABFIT_DOC_DIR}/examples, laid out as in the source tree.
#
# Only what the project ships goes there.  A walkthrough or a test run
# inside examples/ leaves its results beside the inputs (eps_r.out,
# eps_r.csv, figures, converted data), and those must not reach the
# installed tree or the package.  In a git checkout the files are the ones
# git tracks, listed when CMake configures (and again whenever the index
# changes); they are matched by their full path at install time, so a file
# written after configuring is left out too.  A source tree without git (an
# unpacked archive) ships everything but the names that slabfit, slabplot
# and the walkthroughs write.
set(_examples_tracked)
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE _git_top RESULT_VARIABLE _git_rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_git_rc EQUAL 0)
    get_filename_component(_git_top "${_git_top}" REALPATH)
    get_filename_component(_src_real "${PROJECT_SOURCE_DIR}" REALPATH)
  endif()
  # Only when this tree is the checkout's top: an archive unpacked inside
  # some other repository is no checkout of slabfit.
  if(_git_rc EQUAL 0 AND _git_top STREQUAL _src_real)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" -c core.quotePath=off
                            ls-files -- examples
                    OUTPUT_VARIABLE _ls RESULT_VARIABLE _git_rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_git_rc EQUAL 0 AND _ls)
      string(REPLACE "\n" ";" _examples_tracked "${_ls}")
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --git-path index
                      OUTPUT_VARIABLE _index ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(_index)
        get_filename_component(_index "${_index}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_index}")
      endif()
    endif()
  endif()
endif()
if(_examples_tracked)
  set(_examples_match)
  foreach(_f IN LISTS _examples_tracked)
    if(EXISTS "${PROJECT_SOURCE_DIR}/${_f}") # not deleted in the working tree
      string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" _re "${CMAKE_CURRENT_SOURCE_DIR}/${_f}")
      list(APPEND _examples_match REGEX "^${_re}$")
    endif()
  endforeach()
  list(LENGTH _examples_match _n)
  math(EXPR _n "${_n} / 2")
  message(STATUS "slabfit: installs the ${_n} example files git tracks")
  install(DIRECTORY examples/ DESTINATION "${SLABFIT_DOC_DIR}/examples" USE_SOURCE_PERMISSIONS
          FILES_MATCHING ${_examples_match})
else()
  message(STATUS "slabfit: no git checkout: installs examples/ without the files runs write there")
  install(DIRECTORY examples/ DESTINATION "${SLABFIT_DOC_DIR}/examples" USE_SOURCE_PERMISSIONS
          REGEX "/(eps_r\\.out|eps_r\\.csv|d_sweep\\.csv|h\\.txt)$" EXCLUDE
          REGEX "/[^/]*\\.tmp[0-9]+\\.[0-9]+$" EXCLUDE
          REGEX "\\.(png|svg|pdf)$" EXCLUDE)
endif()
