# Embedding of the page files at build time.
#
# velmora_embed_assets(<target> UI_DIR <dir> NODE_MODULES <dir>)
#   Adds to <target> a generated source that defines velmora::framework::embedded_assets():
#   every file under UI_DIR keyed by its path with a leading "/", and the xterm.js files of the
#   pinned npm packages under "/vendor/xterm/" (lib/*.js UMD bundles and css/xterm.css without
#   their source-map lines, the licence, and a VERSION.txt note), each Brotli-compressed, with
#   the policy hash source of every script. A changed, added or removed file regenerates it.
#
# velmora_embed_text(<target> FILE <file> SYMBOL <name>)
#   Adds the file as the character array velmora::framework::<name> (plus <name>_size).

if(NOT TARGET velmora_embed_tool)
  add_executable(velmora_embed_tool ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp)
  target_link_libraries(velmora_embed_tool PRIVATE PkgConfig::BROTLI OpenSSL::Crypto
                        nlohmann_json::nlohmann_json)
endif()

function(velmora_embed_assets target)
  cmake_parse_arguments(ARG "" "UI_DIR;NODE_MODULES" "" ${ARGN})
  set(manifest "")
  set(inputs "")
  file(GLOB_RECURSE ui_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_UI_DIR}/*")
  list(SORT ui_files)
  foreach(f IN LISTS ui_files)
    file(RELATIVE_PATH rel "${ARG_UI_DIR}" "${f}")
    # The terminal emulator comes from the pinned packages, not from a copy in the page folder.
    if(rel MATCHES "^vendor/xterm/")
      continue()
    endif()
    string(APPEND manifest "/${rel}\t${f}\t0\n")
    list(APPEND inputs "${f}")
  endforeach()

  set(xterm "${ARG_NODE_MODULES}/@xterm")
  set(vendor
    "xterm.js|${xterm}/xterm/lib/xterm.js|1"
    "xterm.css|${xterm}/xterm/css/xterm.css|1"
    "addon-fit.js|${xterm}/addon-fit/lib/addon-fit.js|1"
    "addon-search.js|${xterm}/addon-search/lib/addon-search.js|1"
    "addon-unicode11.js|${xterm}/addon-unicode11/lib/addon-unicode11.js|1"
    "addon-web-links.js|${xterm}/addon-web-links/lib/addon-web-links.js|1"
    "LICENSE|${xterm}/xterm/LICENSE|0")
  foreach(item IN LISTS vendor)
    string(REPLACE "|" ";" parts "${item}")
    list(GET parts 0 name)
    list(GET parts 1 path)
    list(GET parts 2 strip)
    if(EXISTS "${path}")
      string(APPEND manifest "/vendor/xterm/${name}\t${path}\t${strip}\n")
      list(APPEND inputs "${path}")
    endif()
  endforeach()
  if(EXISTS "${xterm}/xterm/package.json")
    string(APPEND manifest "/vendor/xterm/VERSION.txt\t@version-note\t${ARG_NODE_MODULES}\n")
    foreach(pkg xterm addon-fit addon-search addon-unicode11 addon-web-links)
      if(EXISTS "${xterm}/${pkg}/package.json")
        list(APPEND inputs "${xterm}/${pkg}/package.json")
      endif()
    endforeach()
  endif()

  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  file(MAKE_DIRECTORY "${out_dir}")
  set(manifest_file "${out_dir}/${target}_assets.manifest")
  # Rewritten only when the list changes, so that the generated table rebuilds only when needed.
  file(CONFIGURE OUTPUT "${manifest_file}" CONTENT "${manifest}" @ONLY)
  set(out "${out_dir}/${target}_assets.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND velmora_embed_tool table "${manifest_file}" "${out}"
    DEPENDS velmora_embed_tool "${manifest_file}" ${inputs}
    COMMENT "Embedding page files"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

function(velmora_embed_text target)
  cmake_parse_arguments(ARG "" "FILE;SYMBOL" "" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/${ARG_SYMBOL}.cpp")
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/generated")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND velmora_embed_tool text "${ARG_FILE}" "${out}" "${ARG_SYMBOL}"
    DEPENDS velmora_embed_tool "${ARG_FILE}"
    COMMENT "Embedding ${ARG_SYMBOL}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
