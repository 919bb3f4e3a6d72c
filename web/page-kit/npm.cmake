# The npm workspace of the desktop pages (package.json and package-lock.json at the repository
# root): `npm ci` once per build tree, then each page's build. Both run offline once the
# workspace's packages are in npm's cache.

set(WM_NPM_ROOT ${PROJECT_SOURCE_DIR})
set(WM_NPM_SCRIPTS ${CMAKE_CURRENT_LIST_DIR})

# Finds node and npm (Node 20.19 or later, as the page tools need); sets WM_NODE and WM_NPM.
function(wm_find_node)
  find_program(WM_NODE node)
  find_program(WM_NPM npm)
  if(NOT WM_NODE OR NOT WM_NPM)
    message(FATAL_ERROR "The pages are built with Node.js 20.19 or later and npm; neither was "
                        "found. Install them, or give prebuilt pages (see the page folders' "
                        "cache variables).")
  endif()
  execute_process(COMMAND ${WM_NODE} --version OUTPUT_VARIABLE version
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^v" "" version "${version}")
  if(version VERSION_LESS 20.19)
    message(FATAL_ERROR "Node.js ${version} is too old for the page tools: 20.19 or later")
  endif()
endfunction()

# The target `wm_npm_ci` and its stamp file `WM_NPM_STAMP`: the workspace's node_modules,
# installed from the lock file.
set(WM_NPM_STAMP ${CMAKE_BINARY_DIR}/npm-ci.stamp)
function(wm_npm_workspace)
  if(TARGET wm_npm_ci)
    return()
  endif()
  wm_find_node()
  file(GLOB manifests CONFIGURE_DEPENDS ${WM_NPM_ROOT}/package.json
       ${WM_NPM_ROOT}/web/*/package.json ${WM_NPM_ROOT}/main-window/*/package.json
       ${WM_NPM_ROOT}/tray/*/package.json)
  set(stamp ${WM_NPM_STAMP})
  add_custom_command(OUTPUT ${stamp}
                     COMMAND ${CMAKE_COMMAND} -DNPM=${WM_NPM} -DROOT=${WM_NPM_ROOT}
                             -P ${WM_NPM_SCRIPTS}/npm_ci.cmake
                     COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
                     DEPENDS ${WM_NPM_ROOT}/package-lock.json ${manifests}
                     COMMENT "Installing the pages' npm packages")
  add_custom_target(wm_npm_ci DEPENDS ${stamp})
endfunction()

# Builds the page of the current source folder with Vite into <binary folder>/dist, which must
# then hold exactly `files` (paths below it); sets `out_var` to those files.
function(wm_vite_page name files out_var)
  wm_npm_workspace()
  set(dist ${CMAKE_CURRENT_BINARY_DIR}/dist)
  list(TRANSFORM files PREPEND ${dist}/ OUTPUT_VARIABLE outputs)
  string(REPLACE ";" "," file_names "${files}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/src/* ${WM_NPM_SCRIPTS}/src/*
       ${PROJECT_SOURCE_DIR}/web/localization/dist/locales/*)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${WM_NPM} run build --silent -- --outDir ${dist} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -DDIR=${dist} -DFILES=${file_names}
            -P ${WM_NPM_SCRIPTS}/check_build.cmake
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    DEPENDS wm_npm_ci ${WM_NPM_STAMP} ${sources} ${CMAKE_CURRENT_SOURCE_DIR}/index.html
            ${CMAKE_CURRENT_SOURCE_DIR}/vite.config.js ${WM_NPM_SCRIPTS}/vite.js
            ${PROJECT_SOURCE_DIR}/web/localization/index.js
    COMMENT "Building the ${name}"
    VERBATIM)
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()

# The page tests' copy of the window shell's bridge script for window `label`, in `out_var`.
function(wm_page_bridge_script label out_var)
  set(bridge ${CMAKE_CURRENT_BINARY_DIR}/bridge.js)
  add_custom_command(OUTPUT ${bridge}
                     COMMAND page_bridge_script ${label} > ${bridge}
                     DEPENDS page_bridge_script)
  set(${out_var} ${bridge} PARENT_SCOPE)
endfunction()

# A desktop page: the current source folder built with Vite (or the prebuilt folder that the cache
# variable PREBUILT names) and packed into the static library `target` as the function
# `wm::shell::AssetTable <FUNCTION>()`. FILES is exactly what the build writes, NAME what the page
# is called in messages. With the tests: the unit test <FUNCTION>_test (<FUNCTION>_test.cpp), and
# the page tests tests/<suite>.test.mjs of SUITES as <TEST_PREFIX>_<suite>, run in Debian's
# chromium over the shell's own bridge script for the window BRIDGE_LABEL; SHOTS gives them a
# folder for their screenshots.
function(wm_desktop_page target)
  cmake_parse_arguments(ARG "SHOTS" "NAME;FUNCTION;PREBUILT;BRIDGE_LABEL;TEST_PREFIX"
                        "FILES;SUITES" ${ARGN})
  set(${ARG_PREBUILT} "" CACHE PATH
      "A prebuilt ${ARG_NAME} (the folder Vite writes); empty: build it here with npm")
  if(${ARG_PREBUILT})
    set(page_dir ${${ARG_PREBUILT}})
  else()
    set(page_dir ${CMAKE_CURRENT_BINARY_DIR}/dist)
    wm_vite_page("${ARG_NAME}" "${ARG_FILES}" page_outputs)
  endif()

  add_library(${target} STATIC)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC wm_window_shell_core)
  wm_embed_page(${target} ${page_dir} ${ARG_FUNCTION} FILES ${ARG_FILES})

  if(NOT BUILD_TESTING)
    return()
  endif()
  wm_unit_test(${ARG_FUNCTION}_test SOURCES ${ARG_FUNCTION}_test.cpp LIBS ${target})
  # The page tests run JavaScript alone, which a sanitized tree's checks never see: they run in
  # the plain tree.
  if(WM_SANITIZE)
    return()
  endif()
  wm_page_bridge_script(${ARG_BRIDGE_LABEL} bridge)
  # The tests need the workspace's packages (playwright-core) even for a prebuilt page.
  wm_npm_workspace()
  add_custom_target(${ARG_FUNCTION}_test_files ALL DEPENDS ${bridge} ${page_outputs})
  add_dependencies(${ARG_FUNCTION}_test_files wm_npm_ci)
  set(test_env WM_PAGE_DIST=${page_dir} WM_BRIDGE_SCRIPT=${bridge})
  if(ARG_SHOTS)
    list(APPEND test_env WM_PAGE_SHOTS=${CMAKE_CURRENT_BINARY_DIR}/shots)
  endif()
  # A minute or two each, so they start early.
  foreach(suite ${ARG_SUITES})
    add_test(NAME ${ARG_TEST_PREFIX}_${suite}
             COMMAND ${WM_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/tests/${suite}.test.mjs
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${ARG_TEST_PREFIX}_${suite} PROPERTIES
      ENVIRONMENT "${test_env}" TIMEOUT 300 COST 100)
  endforeach()
endfunction()
