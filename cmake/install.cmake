# What `cmake --install build --prefix P` puts where, the manual pages, and
# the Debian package (`cpack -G DEB` in the build directory):
#   P/bin                     slabfit, slabsim, slabconv, slabplot
#   P/share/slabfit           slabplot's script (the launcher runs it)
#   P/share/doc/slabfit       README.md, the documents and figures of docs/
#                             (*.md, *.png; not the site's build files) and
#                             the bundled examples (the shipped files only,
#                             not what a run left there), laid out as in the
#                             source tree so the documents' links hold
#   P/share/man/man1          a manual page per tool, made by help2man from
#                             the tool's --help and --version
# Nothing installed names the source or the build tree (the install test
# checks it), so the tools keep working once both are deleted.  The
# companion tools' own rules are in tools/CMakeLists.txt.

install(TARGETS slabfit RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
set(SLABFIT_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/slabfit")
install(FILES README.md DESTINATION "${SLABFIT_DOC_DIR}")
install(DIRECTORY docs/ DESTINATION "${SLABFIT_DOC_DIR}/docs" FILES_MATCHING PATTERN "*.png" PATTERN "*.md")

include("${CMAKE_CURRENT_LIST_DIR}/install_examples.cmake")

# Manual pages.  help2man (scripts/setup.sh installs it) turns each tool's
# --help and --version into a page, so the pages never drift from the
# programs; the pages are part of the default build.  slabplot's help needs
# no matplotlib, so any python3 runs it.
find_program(SLABFIT_HELP2MAN help2man)
find_program(SLABFIT_PYTHON3 python3)
set(_man_dir "${CMAKE_BINARY_DIR}/man")
# Each page gets its EXAMPLES (the quick starts, cmake/man/TOOL.h2m), a SEE
# ALSO of the other tools (written here, so that no page names itself) and
# the closing text that all pages share (cmake/man/common.h2m); help2man
# joins the sections of the same name in the order of its includes.
set(_man_src "${PROJECT_SOURCE_DIR}/cmake/man")
set(_man_tools slabfit slabsim slabconv slabplot)
set(_man_pages)
# slabfit_man(tool "description" command-to-run depends...)
function(slabfit_man tool what cmd)
  set(page "${_man_dir}/${tool}.1")
  set(see_also "${CMAKE_BINARY_DIR}/man-include/${tool}-see-also.h2m")
  set(text "[SEE ALSO]\n")
  set(others ${_man_tools})
  list(REMOVE_ITEM others ${tool})
  list(LENGTH others n)
  set(i 0)
  foreach(other IN LISTS others)
    math(EXPR i "${i} + 1")
    if(i LESS n)
      string(APPEND text ".BR ${other} (1),\n")
    else()
      string(APPEND text ".BR ${other} (1)\n")
    endif()
  endforeach()
  file(WRITE "${see_also}" "${text}")
  add_custom_command(
    OUTPUT "${page}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_man_dir}"
    COMMAND "${CMAKE_COMMAND}" -E env "SLABPLOT_VERSION=${PROJECT_VERSION}"
            "${SLABFIT_HELP2MAN}" --no-info --section=1 "--name=${what}"
            "--manual=slabfit manual" "--source=slabfit ${PROJECT_VERSION}"
            "--include=${_man_src}/${tool}.h2m" "--include=${see_also}"
            "--include=${_man_src}/common.h2m" "--output=${page}" "${cmd}"
    DEPENDS ${ARGN} "${_man_src}/${tool}.h2m" "${_man_src}/common.h2m" "${see_also}"
    COMMENT "Manual page ${tool}.1"
    VERBATIM)
  set(_man_pages ${_man_pages} "${page}" PARENT_SCOPE)
endfunction()

if(SLABFIT_HELP2MAN)
  slabfit_man(slabfit "fit the complex permittivity of a slab to its measured S21"
              "$<TARGET_FILE:slabfit>" slabfit)
  if(TARGET slabsim)
    slabfit_man(slabsim "model the S21 spectrum of a slab from its permittivity"
                "$<TARGET_FILE:slabsim>" slabsim)
    slabfit_man(slabconv "convert a Touchstone export to slabfit's measured-data file"
                "$<TARGET_FILE:slabconv>" slabconv)
    if(SLABFIT_PYTHON3)
      # help2man runs its program through the shell: interpreter and script
      # as one command.
      set(_script "${PROJECT_SOURCE_DIR}/tools/slabplot/slabplot.py")
      slabfit_man(slabplot "report figures of a slabfit run" "${SLABFIT_PYTHON3} ${_script}" "${_script}")
    else()
      message(WARNING "slabfit: no python3 found: the manual page of slabplot is not made.")
    endif()
  endif()
  add_custom_target(man_pages ALL DEPENDS ${_man_pages})
  install(FILES ${_man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
else()
  message(WARNING "slabfit: help2man not found: the manual pages are not made or installed "
                  "(scripts/setup.sh installs it).")
endif()

# The Debian package: the files above under /usr, its run-time dependencies
# found by dpkg-shlibdeps from the programs' own library needs (dpkg-dev and
# file; scripts/setup.sh installs both), and Python 3 with matplotlib and
# numpy recommended for slabplot.  scripts/package.sh builds it from the
# portable CPU build.  A CUDA build makes a package of its own, slabfit-cuda,
# which replaces slabfit: the same files, GPU mode on an NVIDIA GPU (the
# static CUDA runtime is linked in; the driver is needed to run GPU mode).
set(SLABFIT_PACKAGE_MAINTAINER "slabfit maintainers <maintainers@slabfit.invalid>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME slabfit)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SLABFIT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-matplotlib, python3-numpy")
# One string (not a list); the summary line is CPACK_PACKAGE_DESCRIPTION_SUMMARY.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "slabfit fits the complex relative permittivity of a flat sample versus\n"
       "frequency to its measured transmission S21 with a transmission-line slab\n"
       "model, by exhaustive grid search.  With slabsim (the forward model),\n"
       "slabconv (Touchstone import) and slabplot (report figures; needs\n"
       "python3-matplotlib).  Examples in /usr/share/doc/slabfit/examples.")
if(SLABFIT_GPU_BACKEND STREQUAL "cuda")
  set(CPACK_PACKAGE_NAME slabfit-cuda)
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS slabfit)
  set(CPACK_DEBIAN_PACKAGE_REPLACES slabfit)
  set(CPACK_DEBIAN_PACKAGE_PROVIDES slabfit)
endif()
include(CPack)

# The install test: a copy of the source tree configured, built and
# installed into a temporary prefix, the copy deleted, the installed tools
# run from the prefix alone.  It runs on slabplot's interpreter, which has
# matplotlib, and builds with the cmake of this build.  The copy is a plain
# Release build whatever this one is, so a sanitizer build (which the
# reliability suite runs) does not repeat it.
if(SLABFIT_TESTS AND TARGET slabsim AND NOT SLABFIT_SANITIZE)
  add_test(NAME install_test
           COMMAND "${SLABPLOT_PYTHON}" -m unittest -v test_install
           WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/tests")
  # A whole build of its own: started first in a parallel run.
  set_tests_properties(install_test PROPERTIES COST 1000
    ENVIRONMENT "SLABFIT_SOURCE_DIR=${PROJECT_SOURCE_DIR};SLABFIT_VERSION=${PROJECT_VERSION};SLABFIT_BIN=$<TARGET_FILE:slabfit>;CMAKE_COMMAND=${CMAKE_COMMAND};PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT 600)
endif()
