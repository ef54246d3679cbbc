# Writes a C++ source holding the given files as byte arrays.
# cmake -DOUTPUT=out.cpp -DBASE_DIR=dir -DFILES="a;b" -P embed_assets.cmake
# FILES are paths relative to BASE_DIR and become the lookup names.
# Bytes are written as numbers, so no content can break out of a literal.
set(body "// Generated at build time from the bundled interface; do not edit.\n")
string(APPEND body "#include \"ui/embedded_files.h\"\n\n#include <array>\n\nnamespace ardimon {\nnamespace {\n\n")
set(entries "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Keep lines short enough for editors that open the generated file.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  # One spare zero byte keeps an empty file a valid array; it is not counted.
  string(APPEND body "const unsigned char file_${index}[] = {\n${bytes}0x00};\n\n")
  string(APPEND entries "    EmbeddedFile{\"${name}\", std::string_view(reinterpret_cast<const char*>(file_${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nstd::span<const EmbeddedFile> embedded_ui_files() {\n")
string(APPEND body "  static const std::array<EmbeddedFile, ${index}> files{\n${entries}  };\n  return files;\n}\n\n}  // namespace ardimon\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
