# Writes the viewer page into a C++ source as a byte array, so that it is served as stored.
# Run with -DPAGE=<html> -DOUT=<cpp>.
file(READ "${PAGE}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
       "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from web_viewer.html by embed_page.cmake.\n"
  "#include \"tolva/web/web_gateway.hpp\"\n\n"
  "namespace tolva::web {\nnamespace {\nconstexpr unsigned char kPage[${size}] = {\n${bytes}\n};\n}\n\n"
  "std::string_view viewer_page() {\n"
  "  return std::string_view(reinterpret_cast<const char*>(kPage), sizeof kPage);\n}\n\n"
  "}  // namespace tolva::web\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
