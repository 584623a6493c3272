# Writes a C++ source holding the two fonts of the sign-in callback pages as
# byte arrays. Run with -DSANS=<woff2> -DMONO=<woff2> -DOUT=<file.cpp>.
function(qm_font_array path name out_var)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  set(${out_var}
      "const unsigned char ${name}_bytes[] = {\n${bytes}\n};\nconst std::size_t ${name}_size = ${size};\n"
      PARENT_SCOPE)
endfunction()

qm_font_array("${SANS}" kCallbackSansFont sans)
qm_font_array("${MONO}" kCallbackMonoFont mono)
file(WRITE "${OUT}.tmp"
     "// Generated at build time from the fonts of the callback pages.\n#include <cstddef>\n\nnamespace qm::callback_fonts {\n\n"
     "extern const unsigned char kCallbackSansFont_bytes[];\nextern const std::size_t kCallbackSansFont_size;\n"
     "extern const unsigned char kCallbackMonoFont_bytes[];\nextern const std::size_t kCallbackMonoFont_size;\n\n"
     "${sans}\n${mono}\n}  // namespace qm::callback_fonts\n")
file(RENAME "${OUT}.tmp" "${OUT}")
