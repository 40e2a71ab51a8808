# Writes OUTPUT, a C++ source that holds the console's files (SOURCE_DIR) as byte arrays with
# their content types and strong entity tags, so the program serves them without reading
# anything at run time. Run as a script: cmake -DSOURCE_DIR=... -DOUTPUT=... -P EmbedConsole.cmake
# Each: address|file|media type (all of them text in UTF-8).
set(files
  "/ui/|index.html|text/html"
  "/ui/console.js|console.js|text/javascript"
  "/ui/console.css|console.css|text/css")

set(arrays "")
set(entries "")
set(index 0)
foreach(spec IN LISTS files)
  string(REPLACE "|" ";" parts "${spec}")
  list(GET parts 0 url)
  list(GET parts 1 name)
  list(GET parts 2 type)
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  file(SHA256 "${SOURCE_DIR}/${name}" digest)
  string(SUBSTRING "${digest}" 0 32 tag)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "constexpr unsigned char kFile${index}[] = {${bytes}};\n")
  string(APPEND entries
    "      {\"${url}\", \"${type}; charset=utf-8\", \"\\\"${tag}\\\"\",\n"
    "       std::string_view(reinterpret_cast<const char*>(kFile${index}), sizeof kFile${index})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from src/console by cmake/EmbedConsole.cmake; do not edit.

#include <string_view>
#include <vector>

#include \"api/internal/discovery.h\"

namespace tolvan::api::detail {

namespace {

${arrays}
}  // namespace

const std::vector<ConsoleAsset>& console_assets() {
  static const std::vector<ConsoleAsset> kAssets{
${entries}  };
  return kAssets;
}

}  // namespace tolvan::api::detail
")
# Rewritten only when it changes, so an unchanged console does not recompile anything.
file(WRITE "${OUTPUT}.new" "${content}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
