# Embeds the console's files into one C++ source: index.html with the content-hashed names of
# its script and style sheet, then the two assets, sorted by path, each with its media type and
# the SHA-256 of its bytes. Run as `cmake -DSRC_DIR=... -DOUT=... -P embed.cmake`; the output is
# rewritten only when its text changes.

function(hex_array out content_hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content_hex}")
  # One line per 24 bytes keeps the generated file readable by tools.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n    " bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

file(SHA256 "${SRC_DIR}/index.js" js_sha)
file(SHA256 "${SRC_DIR}/index.css" css_sha)
string(SUBSTRING "${js_sha}" 0 12 js_hash)
string(SUBSTRING "${css_sha}" 0 12 css_hash)
set(js_name "index-${js_hash}.js")
set(css_name "index-${css_hash}.css")

file(READ "${SRC_DIR}/index.html" html)
string(REPLACE "@INDEX_JS@" "${js_name}" html "${html}")
string(REPLACE "@INDEX_CSS@" "${css_name}" html "${html}")
get_filename_component(out_dir "${OUT}" DIRECTORY)
file(WRITE "${out_dir}/index.html.tmp" "${html}")
file(SHA256 "${out_dir}/index.html.tmp" html_sha)
file(READ "${out_dir}/index.html.tmp" html_hex HEX)
file(REMOVE "${out_dir}/index.html.tmp")

file(READ "${SRC_DIR}/index.js" js_hex HEX)
file(READ "${SRC_DIR}/index.css" css_hex HEX)

# Sorted by path: "assets/index-*.css" < "assets/index-*.js" < "index.html".
set(paths "assets/${css_name}" "assets/${js_name}" "index.html")
set(types "text/css" "text/javascript" "text/html")
set(shas "${css_sha}" "${js_sha}" "${html_sha}")
set(hexes "${css_hex}" "${js_hex}" "${html_hex}")

set(text "// Generated from the console's sources at build time; do not edit.\n")
string(APPEND text "#include <trelvon/webapp_assets/assets.hpp>\n\n")
string(APPEND text "namespace trelvon::webapp_assets {\nnamespace {\n\n")
set(table "")
foreach(i RANGE 2)
  list(GET paths ${i} path)
  list(GET types ${i} type)
  list(GET shas ${i} sha)
  list(GET hexes ${i} hex)
  hex_array(bytes "${hex}")
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(APPEND text "constexpr unsigned char data_${i}[] = {\n    ${bytes}};\n\n")
  string(APPEND table "    Asset{\"${path}\", {data_${i}, ${size}}, \"${type}\", \"${sha}\"},\n")
endforeach()
string(APPEND text "constexpr Asset table[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND text "std::span<const Asset> Assets::all() {\n  return table;\n}\n\n")
string(APPEND text "}  // namespace trelvon::webapp_assets\n")

set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
